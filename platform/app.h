// app: the desktop framework core the application is written against — the builder with its
// plug-ins, managed state, page commands, set-up step and event handlers; the thread-safe app handle;
// and the window and web-view interfaces. platform/gtk/ and platform/fake/ are the two backends.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "base/url.h"

namespace platform {

// The result of a framework operation whose failure is one readable text.
template <class T = void>
using Status = base::Result<T, std::string>;

// Logical pixels.
struct Size {
  int width = 0;
  int height = 0;
  bool operator==(const Size&) const = default;
};
struct Position {
  int x = 0;
  int y = 0;
  bool operator==(const Position&) const = default;
};

// An image as 4 bytes a pixel (red, green, blue, alpha), row after row, top row first.
struct Image {
  std::vector<std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
// Whether `image` has a size and exactly 4 bytes for each of its pixels.
bool is_whole_image(const Image& image);

// The scheme under which the application's own pages (the page table) are served; pages loaded from
// it are "local" callers of page commands.
inline constexpr std::string_view kLocalScheme = "tessel";

// One of the application's own pages: its bytes and content type.
struct LocalPage {
  std::string bytes;
  std::string mime_type;
};
// Looks a page up by its path ("/index.html"); none when there is no such page.
using PageSource = std::function<std::optional<LocalPage>(std::string_view path)>;

// ---------------------------------------------------------------------------------------------
// Web view and window. Every operation runs on the main thread only. Operations on a window that
// has been destroyed fail with "the window is gone"; nothing is ever undefined.

class WebView {
 public:
  virtual ~WebView() = default;
  virtual const std::string& label() const = 0;
  // The committed address of the page shown (empty before the first commit).
  virtual std::string url() const = 0;
  // Loads `url` in the top frame. Fails on an address that does not parse.
  virtual Status<> navigate(std::string_view url) = 0;
  // Runs `script` in the top frame's page world without waiting for its result.
  virtual Status<> eval(std::string_view script) = 0;
};

class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;
  virtual WebView& webview() = 0;

  virtual Status<std::string> title() const = 0;
  virtual Status<> set_title(std::string_view title) = 0;
  virtual Status<Size> inner_size() const = 0;
  virtual Status<> set_inner_size(Size size) = 0;
  // None: no minimum beyond the toolkit's own.
  virtual Status<> set_min_inner_size(std::optional<Size> size) = 0;
  // The window's outer position on the screen.
  virtual Status<Position> position() const = 0;
  virtual Status<> set_position(Position position) = 0;
  virtual Status<> set_icon(const Image& icon) = 0;

  virtual Status<bool> is_visible() const = 0;
  virtual Status<> show() = 0;
  virtual Status<> hide() = 0;
  virtual Status<bool> is_minimized() const = 0;
  virtual Status<> unminimize() = 0;
  // Brings the window to the front and gives it the keyboard focus.
  virtual Status<> set_focus() = 0;

  virtual Status<bool> is_maximized() const = 0;
  virtual Status<> set_maximized(bool maximized) = 0;
  virtual Status<bool> is_decorated() const = 0;
  virtual Status<> set_decorations(bool decorated) = 0;
  virtual Status<bool> is_fullscreen() const = 0;
  virtual Status<> set_fullscreen(bool fullscreen) = 0;

  // Asks the window to close, as the user's close button does: the window-event handlers see a
  // CloseRequested event and may prevent it.
  virtual Status<> close() = 0;
};

// A page's request for a new window (window.open, a link with a new-window target).
struct NewWindowRequest {
  std::string url;       // the address asked for, as the engine reports it (may be empty)
  std::string features;  // the window features text; empty when none
};

// Decides a navigation (links, scripts, form posts, server redirects, history): true lets it
// proceed, false refuses it and the page stays where it was. Runs on the main thread. The engine
// does not tell the frame of a navigation apart reliably, so frames' navigations to web addresses
// come here too. A navigation to a scheme the web view cannot load (mailto:, tel:, the app's own
// link scheme) comes here only from the top frame, on the user's gesture or a server redirect;
// any other such navigation is dropped unseen.
using NavigationHook = std::function<bool(const base::Url& url)>;
// Sees a request for a new window. The layer never opens a second window from a page: the request
// is refused after the hook has run. Runs on the main thread.
using NewWindowHook = std::function<void(const NewWindowRequest& request)>;

struct WindowConfig {
  std::string label;
  std::string title;
  // The remote address loaded at creation; none: the local page `local_path`.
  std::optional<std::string> url;
  std::string local_path = "/index.html";
  Size inner_size{800, 600};
  std::optional<Size> min_inner_size;
  bool visible = true;
  std::optional<Image> icon;
  // Run in the top frame only, at document start, before the page's own scripts, in every page.
  std::vector<std::string> initialization_scripts;
  NavigationHook on_navigation;
  NewWindowHook on_new_window;
};

// ---------------------------------------------------------------------------------------------
// Events

struct WindowEvent {
  // CloseRequested: the user (or Window::close) asks to close. Destroyed: the window goes, because
  // a close went ahead or the app ends; its state can still be read during the event, not after.
  enum class Kind { CloseRequested, Destroyed, Moved, Resized, Focused, Unfocused, StateChanged };
  Kind kind;
  // CloseRequested only: keeps the window open. Any handler may call it.
  void prevent_close() const { *close_prevented_ = true; }
  bool close_prevented() const { return *close_prevented_; }

  explicit WindowEvent(Kind k) : kind(k) {}

 private:
  std::shared_ptr<bool> close_prevented_ = std::make_shared<bool>(false);
};

struct RunEvent {
  // Ready: the loop runs (after the set-up step). ExitRequested: `exit` was called or the last
  // window closed; handlers may prevent it. Exit: the loop is about to end; last event of the app.
  enum class Kind { Ready, ExitRequested, Exit };
  Kind kind;
  int exit_code = 0;
  void prevent_exit() const { *exit_prevented_ = true; }
  bool exit_prevented() const { return *exit_prevented_; }

  RunEvent(Kind k, int code) : kind(k), exit_code(code) {}

 private:
  std::shared_ptr<bool> exit_prevented_ = std::make_shared<bool>(false);
};

// A later start of the program, handed to the running one.
struct LaterStart {
  std::vector<std::string> args;  // that start's arguments; the first is its program path
  std::string working_folder;     // that start's current folder
};

// ---------------------------------------------------------------------------------------------
// Page calls

// One call of a page command. `url` is none for a local caller (one of the application's own
// pages); otherwise the caller's page address, computed natively from the committed URI.
struct PageCall {
  std::string key;        // the command as the page sends it, e.g. "drive_status"
  std::string args_json;  // the arguments object as JSON text
  std::string window;     // window label
  std::string webview;    // web-view label
  std::optional<std::string> url;
};

// A command's answer: a JSON value, or a plain error text for the page.
using Answer = base::Result<nlohmann::json, std::string>;

class AppHandle;
using CommandHandler = std::function<Answer(AppHandle& app, const PageCall& call)>;

// ---------------------------------------------------------------------------------------------
// Plug-ins

// A plug-in: registered in order with the builder; every hook runs on the main thread, in
// registration order. The defaults do nothing.
class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string name() const = 0;
  // Page commands of the plug-in, keyed "plugin:<name>|<command>". Called once while building.
  virtual std::vector<std::pair<std::string, CommandHandler>> commands() { return {}; }
  // Page script added to every window's top frame at document start (after the framework's own).
  virtual std::optional<std::string> page_script() const { return std::nullopt; }
  // Called while the app is built, before the loop runs; an error stops the build.
  virtual Status<> setup(AppHandle& app);
  virtual void on_window_created(AppHandle& app, Window& window);
  virtual void on_window_event(AppHandle& app, Window& window, const WindowEvent& event);
  virtual void on_run_event(AppHandle& app, const RunEvent& event);
  // A later start handed over (single instance). Every plug-in sees it before the single-instance
  // plug-in's own callback runs.
  virtual void on_later_start(AppHandle& app, const LaterStart& start);
};

// The single-instance plug-in: with it registered, a later start of the program (same user, same
// session) hands its arguments and working folder to the running one and ends; `callback` then
// runs on the main thread of the running one, after every plug-in's on_later_start.
class SingleInstance final : public Plugin {
 public:
  using Callback = std::function<void(AppHandle& app, const LaterStart& start)>;
  explicit SingleInstance(Callback callback) : callback_(std::move(callback)) {}
  std::string name() const override { return "single-instance"; }
  void handed_over(AppHandle& app, const LaterStart& start) const;

 private:
  Callback callback_;
};

// ---------------------------------------------------------------------------------------------
// The running application as backends implement it (see platform/gtk/app.h, platform/fake/app.h).

class Runtime {
 public:
  virtual ~Runtime() = default;
  // Any thread. False when the loop has ended (the task is dropped).
  virtual bool post(std::function<void()> task) = 0;
  // Main thread only.
  virtual Status<std::shared_ptr<Window>> create_window(WindowConfig config) = 0;
  virtual std::shared_ptr<Window> window(std::string_view label) const = 0;
  virtual std::vector<std::shared_ptr<Window>> windows() const = 0;
  virtual void request_exit(int code) = 0;
};

struct AppShared;

// A handle of the running application: copyable, cheap, usable from any thread for post(), exit()
// and state(); every other member is main-thread only. A handle outliving the app is harmless:
// post() then answers false and window() none.
class AppHandle {
 public:
  explicit AppHandle(std::shared_ptr<AppShared> shared) : shared_(std::move(shared)) {}

  // Runs `task` on the main thread, after the tasks posted before it. False when the app has ended.
  bool post(std::function<void()> task) const;
  // Ends the loop with `code` (any thread): run-event handlers see ExitRequested, then Exit.
  void exit(int code) const;

  // The managed state of type T registered with the builder; null when none was.
  template <class T>
  std::shared_ptr<T> state() const {
    return std::static_pointer_cast<T>(state_of(typeid(T)));
  }

  // Main thread only.
  std::shared_ptr<Window> window(std::string_view label) const;
  std::vector<std::shared_ptr<Window>> windows() const;
  // Creates a window with its web view. Errors: "a window labelled <label> exists", or the
  // backend's text.
  Status<std::shared_ptr<Window>> create_window(WindowConfig config) const;
  // The first start's arguments (the first is the program path) and its working folder.
  const std::vector<std::string>& args() const;
  const std::string& working_folder() const;
  // The application identifier and the folder of the web views' persistent data.
  const std::string& identifier() const;
  const std::filesystem::path& data_folder() const;

 private:
  std::shared_ptr<void> state_of(std::type_index type) const;
  std::shared_ptr<AppShared> shared_;
};

using SetupStep = std::function<Status<>(AppHandle& app)>;
using WindowEventHandler =
    std::function<void(AppHandle& app, Window& window, const WindowEvent& event)>;
using RunEventHandler = std::function<void(AppHandle& app, const RunEvent& event)>;

// Decides whether a page call may reach its handler: none admits it, else the refusal text.
using Admission = std::function<std::optional<std::string>(const PageCall& call)>;

// Collects what the application is made of. Nothing runs until a backend builds it.
class Builder {
 public:
  Builder& plugin(std::unique_ptr<Plugin> plugin);
  template <class T>
  Builder& manage(std::shared_ptr<T> state) {
    states_[typeid(T)] = std::move(state);
    return *this;
  }
  // The handler of every page command no plug-in registered (the application's own commands).
  Builder& invoke_handler(CommandHandler handler);
  // Run once on the main thread when the loop is ready, before any other event; an error ends the
  // app with "Failed to setup app: error encountered during setup hook: " and the error.
  Builder& setup(SetupStep step);
  Builder& on_window_event(WindowEventHandler handler);
  // The grant check every page call passes before any handler. Without one every call is refused.
  Builder& admission(Admission admission);
  // The application identifier (single-instance name; "org.velmora.desktop").
  Builder& identifier(std::string identifier);
  // Where the web views keep cookies and website data.
  Builder& data_folder(std::filesystem::path folder);
  // The application's own pages, served under kLocalScheme.
  Builder& pages(PageSource source);
  // Scripts added to every window's top frame at document start, before the plug-ins' scripts.
  Builder& page_scripts(std::vector<std::string> scripts);
  // Schemes the web view cannot load whose allowed navigations are handed to the system's default
  // handler (as a browser does with a mail link): the top frame's only, and only on the user's
  // gesture or a server redirect. Navigations to any other such scheme (file:, say) are dropped.
  // Default: "mailto" and "tel".
  Builder& external_schemes(std::vector<std::string> schemes);

 private:
  friend class AppCore;
  std::vector<std::unique_ptr<Plugin>> plugins_;
  std::map<std::type_index, std::shared_ptr<void>> states_;
  CommandHandler invoke_handler_;
  SetupStep setup_;
  WindowEventHandler window_event_;
  Admission admission_;
  std::string identifier_ = "org.velmora.desktop";
  std::filesystem::path data_folder_;
  PageSource pages_;
  std::vector<std::string> page_scripts_;
  std::vector<std::string> external_schemes_{"mailto", "tel"};
};

}  // namespace platform

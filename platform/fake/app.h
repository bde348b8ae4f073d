// fake app: the headless double of the framework core. Tasks posted to the main thread wait in a
// queue until the test drives the loop; windows and web views log their operations and can fail on
// demand; page calls, later starts, navigations and new-window requests are scripted by the test.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/core/app.h"
#include "platform/core/app_core.h"

namespace platform::fake {

class App;
class FakeWindow;

class FakeWebView final : public WebView {
 public:
  FakeWebView(std::string label, std::vector<std::string>* log, NavigationHook hook)
      : label_(std::move(label)), log_(log), hook_(std::move(hook)) {}
  const std::string& label() const override { return label_; }
  std::string url() const override { return url_; }
  std::uint64_t document() const override { return document_; }
  // Runs the navigation hook as the engine does for every main-frame load, then commits.
  Status<> navigate(std::string_view url) override;
  Status<> eval(std::string_view script) override;
  Status<> toggle_inspector() override;
  Status<Bounds> bounds() const override;

  bool inspector_open() const { return inspector_open_; }
  // A navigation the page or a server redirect makes: true when the hook allowed it (then it is
  // committed). A text that does not parse is refused without reaching the hook.
  bool page_navigates(std::string_view url);
  const std::vector<std::string>& scripts_run() const { return scripts_; }

 private:
  friend class FakeWindow;
  std::string label_;
  std::vector<std::string>* log_;
  NavigationHook hook_;
  const FakeWindow* window_ = nullptr;  // the one holding it
  std::string url_;
  std::uint64_t document_ = 0;
  std::vector<std::string> scripts_;
  bool inspector_open_ = false;
};

// What the fake display shows: one 1920×1080 monitor at scale 1 with a 32-pixel panel on top, the
// pointer in its middle with no button held, the light theme; frames of decorated windows add a
// 30-pixel title bar, and a window's menu bar takes 25 pixels of its content above the web view.
struct FakeScreen {
  std::vector<Monitor> monitors{
      {"Fake Monitor", {0, 0}, {1920, 1080}, {0, 32}, {1920, 1048}, 1, true}};
  Position pointer{960, 540};
  bool button_held = false;
  Theme theme = Theme::Light;
  // The window's place as the system reads it in physical pixels; none: its logical values times
  // the scale factor.
  std::optional<ScreenPlace> physical_place;
  static constexpr int kTitleBar = 30;
  static constexpr int kMenuBar = 25;
};

// Holds its state in plain fields; every operation appends "<operation>[ <argument>]" to log().
class FakeWindow final : public Window {
 public:
  FakeWindow(App& app, WindowConfig config);
  const std::string& label() const override { return label_; }
  WebView& webview() override { return view_; }
  FakeWebView& fake_webview() { return view_; }

  Status<std::string> title() const override;
  Status<> set_title(std::string_view title) override;
  Status<Size> inner_size() const override;
  Status<> set_inner_size(Size size) override;
  Status<> set_min_inner_size(std::optional<Size> size) override;
  Status<Position> position() const override;
  Status<> set_position(Position position) override;
  Status<> set_icon(const Image& icon) override;
  Status<bool> is_visible() const override;
  Status<> show() override;
  Status<> hide() override;
  Status<bool> is_minimized() const override;
  Status<> unminimize() override;
  Status<> set_focus() override;
  Status<bool> is_maximized() const override;
  Status<> set_maximized(bool maximized) override;
  // The fake's window manager applies a maximize at once.
  Status<> toggle_maximized() override;
  Status<bool> is_decorated() const override;
  Status<> set_decorations(bool decorated) override;
  Status<bool> is_fullscreen() const override;
  Status<> set_fullscreen(bool fullscreen) override;
  Status<> close() override;
  Status<double> scale_factor() const override;
  Status<Position> inner_position() const override;
  Status<Size> outer_size() const override;
  Status<Theme> theme() const override;
  Status<std::vector<Monitor>> monitors() const override;
  Status<std::optional<Monitor>> current_monitor() const override;
  Status<Position> cursor_position() const override;
  Status<ScreenPlace> physical_place() const override;
  Status<> set_urgent(bool urgent) override;
  Status<> set_badge_count(std::optional<std::int64_t> count) override;
  Status<> start_dragging() override;

  // What the display shows this window; tests change it freely.
  FakeScreen& screen() { return screen_; }
  bool urgent() const { return urgent_; }
  std::optional<std::int64_t> badge_count() const { return badge_; }

  // The next call of `operation` (a method name, e.g. "show") fails with "<operation> failed".
  void fail_next(std::string operation) { failing_.insert(std::move(operation)); }
  const std::vector<std::string>& log() const { return log_; }
  const WindowConfig& config() const { return config_; }
  // The user minimizes the window (as a window manager would).
  void minimize_by_user() { minimized_ = true; }
  // Whether a menu bar stands above the web view (as the menu host sets one).
  void set_menu_bar(bool shown) { menu_bar_ = shown; }
  bool destroyed() const { return destroyed_; }
  // Sends a page's new-window request to the hook; the request is then refused.
  void page_opens_window(const NewWindowRequest& request);

 private:
  friend class App;
  friend class FakeWebView;
  Status<> op(const std::string& operation, const std::string& argument = "");
  template <class T>
  Status<T> read(const T& field) const {
    if (destroyed_) return std::unexpected(std::string("the window is gone"));
    return field;
  }
  // Logs `operation`; unless it fails, sets `field` to `value`.
  template <class T>
  Status<> write(const std::string& operation, T& field, T value,
                 const std::string& argument = "") {
    VM_TRY(op(operation, argument));
    field = std::move(value);
    return {};
  }

  App& app_;
  std::string label_;
  WindowConfig config_;
  std::vector<std::string> log_;
  FakeWebView view_;
  std::set<std::string> failing_;
  std::string title_;
  Size size_;
  std::optional<Size> min_size_;
  Position position_;
  bool visible_ = true;
  bool minimized_ = false;
  bool focused_ = false;
  bool maximized_ = false;
  bool decorated_ = true;
  bool fullscreen_ = false;
  bool destroyed_ = false;
  bool menu_bar_ = false;
  FakeScreen screen_;
  bool urgent_ = false;
  std::optional<std::int64_t> badge_;
};

struct Options {
  std::vector<std::string> args{"velmora"};
  std::string working_folder = "/";
  RunEventHandler on_run_event;
};

class App final : public Runtime {
 public:
  // Builds the app and initialises its plug-ins; their first error is returned.
  static Status<std::unique_ptr<App>> build(Builder builder, Options options = {});
  ~App() override;

  AppHandle handle() const { return core_->handle(); }
  // The loop reports ready: the set-up step runs, then the Ready run event. Its error is the
  // set-up step's error text; the app has then ended.
  Status<> start();
  // Runs posted tasks, including those they post, until none is left. Returns how many ran.
  std::size_t run_pending();
  // Runs posted tasks as they arrive until `done` answers true or `timeout` passes.
  bool run_until(const std::function<bool()>& done,
                 std::chrono::milliseconds timeout = std::chrono::seconds(5));

  // A later start with `start`'s arguments and folder: handed over when the single-instance
  // plug-in is registered (true), otherwise it would be an instance of its own (false).
  bool later_start(const LaterStart& start);
  // A page call from the top frame of `window`'s web view, the caller computed from the view's
  // committed address as the real bridge does.
  Answer invoke(std::string_view window, std::string key, std::string args_json = "{}");
  // The user closes `window` (the close button).
  void user_closes(std::string_view window);
  // The window system tells of a change of `window` (moved, resized, maximized...), after the
  // test has set the window's new values.
  void window_changes(std::string_view window, WindowEvent::Kind kind);

  FakeWindow* fake_window(std::string_view label) const;
  bool ended() const { return ended_; }
  int exit_code() const { return exit_code_; }

  // Runtime
  bool post(std::function<void()> task) override;
  Status<std::shared_ptr<Window>> create_window(WindowConfig config) override;
  std::shared_ptr<Window> window(std::string_view label) const override;
  std::vector<std::shared_ptr<Window>> windows() const override;
  void request_exit(int code) override;

 private:
  friend class FakeWindow;
  explicit App(Options options) : options_(std::move(options)) {}
  void close_window(FakeWindow& window);
  void end(int code);

  Options options_;
  std::unique_ptr<AppCore> core_;
  std::mutex mutex_;
  std::deque<std::function<void()>> tasks_;           // guarded by mutex_
  std::vector<std::shared_ptr<FakeWindow>> windows_;  // the main thread's
  bool ended_ = false;  // guarded by mutex_; the main thread, its only writer, reads it without
  int exit_code_ = 0;   // the main thread's
};

}  // namespace platform::fake

// builder: what the application is made of — plug-ins, managed state, page commands and their
// grant check, the set-up step, event handlers and the application's own pages — collected before
// a backend builds it.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "platform/core/app_handle.h"
#include "platform/core/events.h"
#include "platform/core/page_call.h"
#include "platform/core/plugin.h"

namespace platform {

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

/*
 * Ties the builder's parts together for a backend: it owns the plug-ins, collects their commands
 * and scripts, and passes window events, run events, later starts and page calls on. Plug-ins are
 * visited in the order they were added, and the application's own event handlers come after them.
 * The state shared with handles can outlive this object, so detach clears the runtime pointer in
 * it.
 */
#include "platform/core/app_core.h"

#include <algorithm>

namespace platform {

AppCore::AppCore(Builder builder, Runtime& runtime, std::vector<std::string> args,
                 std::string working_folder)
    : shared_(std::make_shared<AppShared>()),
      plugins_(std::move(builder.plugins_)),
      setup_(std::move(builder.setup_)),
      window_event_(std::move(builder.window_event_)),
      pages_(std::move(builder.pages_)),
      scripts_(std::move(builder.page_scripts_)),
      external_schemes_(std::move(builder.external_schemes_)) {
  shared_->runtime = &runtime;
  shared_->states = std::move(builder.states_);
  shared_->args = std::move(args);
  shared_->working_folder = std::move(working_folder);
  shared_->identifier = std::move(builder.identifier_);
  shared_->data_folder = std::move(builder.data_folder_);

  CommandTable table;
  table.set_fallback(std::move(builder.invoke_handler_));
  // Walks plugins_ rather than the builder's list, which was moved from above. The table has to be
  // complete before it moves into the bridge, and plug-in scripts go after the builder's, so they
  // can rely on what those set up.
  for (const auto& plugin : plugins_) {
    for (auto& [key, handler] : plugin->commands()) table.add(std::move(key), std::move(handler));
    if (auto script = plugin->page_script()) scripts_.push_back(std::move(*script));
  }
  bridge_ = std::make_unique<Bridge>(std::move(builder.admission_), std::move(table));
}

AppCore::~AppCore() { detach(); }

void AppCore::detach() {
  // Takes the same lock as AppHandle::post, so a post in progress finishes first and later ones
  // return false.
  std::lock_guard lock(shared_->mutex);
  shared_->runtime = nullptr;
}

bool AppCore::single_instance() const {
  for (const auto& plugin : plugins_) {
    if (dynamic_cast<const SingleInstance*>(plugin.get())) return true;
  }
  return false;
}

// The comparison is exact and case-sensitive: with "mailto" in the list, neither "MAILTO" nor
// "mailto:" matches.
bool AppCore::is_external(std::string_view scheme) const {
  return std::find(external_schemes_.begin(), external_schemes_.end(), scheme) !=
         external_schemes_.end();
}

Status<> AppCore::init_plugins() {
  AppHandle app = handle();
  for (const auto& plugin : plugins_) VM_TRY(plugin->setup(app));
  return {};
}

Status<> AppCore::run_setup() {
  if (!setup_) return {};
  AppHandle app = handle();
  SetupStep step = std::move(setup_);  // runs once
  if (auto done = step(app); !done) {
    return std::unexpected("Failed to setup app: error encountered during setup hook: " +
                           done.error());
  }
  return {};
}

std::vector<std::string> AppCore::scripts_for(const WindowConfig& config) const {
  // Works on a copy, so a window's own scripts come last and don't reach other windows.
  std::vector<std::string> scripts = scripts_;
  scripts.insert(scripts.end(), config.initialization_scripts.begin(),
                 config.initialization_scripts.end());
  return scripts;
}

void AppCore::window_created(Window& window) {
  AppHandle app = handle();
  for (const auto& plugin : plugins_) plugin->on_window_created(app, window);
}

void AppCore::window_event(Window& window, const WindowEvent& event) {
  AppHandle app = handle();
  for (const auto& plugin : plugins_) plugin->on_window_event(app, window, event);
  if (window_event_) window_event_(app, window, event);
}

void AppCore::run_event(const RunEvent& event, const RunEventHandler& handler) {
  AppHandle app = handle();
  for (const auto& plugin : plugins_) plugin->on_run_event(app, event);
  if (handler) handler(app, event);
}

void AppCore::later_start(const LaterStart& start) {
  AppHandle app = handle();
  for (const auto& plugin : plugins_) plugin->on_later_start(app, start);
  // A second pass, so that every plug-in has seen the later start before the single-instance
  // callback runs.
  for (const auto& plugin : plugins_) {
    if (auto* single = dynamic_cast<const SingleInstance*>(plugin.get())) {
      single->handed_over(app, start);
    }
  }
}

Answer AppCore::invoke(const PageCall& call) {
  AppHandle app = handle();
  return bridge_->call(app, call);
}

}  // namespace platform

// app_core: what both backends share of a running application — the builder's parts, the plug-in
// hooks in order, managed state and the page bridge. Backends own one AppCore and call it from
// their main thread.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "platform/core/app.h"
#include "platform/core/bridge.h"

namespace platform {

// The part of the app every AppHandle shares. The runtime pointer is cleared when the loop ends, so
// late handles do nothing.
struct AppShared {
  std::mutex mutex;
  Runtime* runtime = nullptr;                               // guarded by mutex
  std::map<std::type_index, std::shared_ptr<void>> states;  // guarded by mutex
  // Set before the first handle exists, read-only after.
  std::vector<std::string> args;
  std::string working_folder;
  std::string identifier;
  std::filesystem::path data_folder;
};

class AppCore {
 public:
  AppCore(Builder builder, Runtime& runtime, std::vector<std::string> args,
          std::string working_folder);
  ~AppCore();
  AppCore(const AppCore&) = delete;
  AppCore& operator=(const AppCore&) = delete;

  AppHandle handle() const { return AppHandle(shared_); }
  const std::string& identifier() const { return shared_->identifier; }
  const std::filesystem::path& data_folder() const { return shared_->data_folder; }
  const PageSource& pages() const { return pages_; }
  bool single_instance() const;
  // Whether an allowed navigation to `scheme` goes to the system's default handler.
  bool is_external(std::string_view scheme) const;

  // The plug-ins' set-up, in order; the first error stops and is returned.
  Status<> init_plugins();
  // The builder's set-up step. Error: "Failed to setup app: error encountered during setup hook: "
  // and the step's error.
  Status<> run_setup();
  // Scripts for a new window's top frame: the framework's and the plug-ins', then the window's own.
  std::vector<std::string> scripts_for(const WindowConfig& config) const;

  void window_created(Window& window);
  // The plug-ins, then the builder's handler.
  void window_event(Window& window, const WindowEvent& event);
  // The plug-ins, then `handler`.
  void run_event(const RunEvent& event, const RunEventHandler& handler);
  // Every plug-in's on_later_start, then the single-instance callback.
  void later_start(const LaterStart& start);
  Answer invoke(const PageCall& call);
  // Called when the loop has ended: handles stop reaching the runtime.
  void detach();

 private:
  std::shared_ptr<AppShared> shared_;
  std::vector<std::unique_ptr<Plugin>> plugins_;
  SetupStep setup_;
  WindowEventHandler window_event_;
  PageSource pages_;
  std::vector<std::string> scripts_;
  std::vector<std::string> external_schemes_;
  std::unique_ptr<Bridge> bridge_;
};

}  // namespace platform

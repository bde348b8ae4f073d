// app_handle: the running application — the runtime a backend implements, and the thread-safe
// handle the application and plug-ins use to reach it.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "platform/core/status.h"
#include "platform/core/window.h"

namespace platform {

// The running application as backends implement it (see platform/gtk/app.h, platform/fake/app.h).

class Runtime {
 public:
  virtual ~Runtime() = default;
  // Any thread. False when the loop has ended (the task is dropped).
  virtual bool post(std::function<void()> task) = 0;
  // Any thread. Runs `task` on the main thread once `delay` has passed. A backend without a clock
  // of its own (the headless double) runs it with the tasks posted now.
  virtual bool post_after(std::chrono::milliseconds delay, std::function<void()> task) {
    (void)delay;
    return post(std::move(task));
  }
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
  // Runs `task` on the main thread once `delay` has passed. False when the app has ended.
  bool post_after(std::chrono::milliseconds delay, std::function<void()> task) const;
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

}  // namespace platform

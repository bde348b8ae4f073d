// plugin: the plug-in interface, whose hooks run in registration order on the main thread, and the
// single-instance plug-in.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/core/app_handle.h"
#include "platform/core/events.h"
#include "platform/core/page_call.h"
#include "platform/core/window.h"

namespace platform {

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

}  // namespace platform

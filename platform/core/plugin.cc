/*
 * Gives the plug-in hooks default bodies that do nothing, and runs the single-instance callback.
 */
#include "platform/core/plugin.h"

namespace platform {

Status<> Plugin::setup(AppHandle&) { return {}; }
void Plugin::on_window_created(AppHandle&, Window&) {}
void Plugin::on_window_event(AppHandle&, Window&, const WindowEvent&) {}
void Plugin::on_run_event(AppHandle&, const RunEvent&) {}
void Plugin::on_later_start(AppHandle&, const LaterStart&) {}

void SingleInstance::handed_over(AppHandle& app, const LaterStart& start) const {
  // Calling an empty std::function would throw, hence the test.
  if (callback_) callback_(app, start);
}

}  // namespace platform

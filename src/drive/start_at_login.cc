/*
 * Loads the Drive settings, picks enable or disable by whether the workspace list is empty, and
 * turns an absent Autostart state into the same kind of error, so one check at the end reports
 * each failure.
 */
#include "src/drive/start_at_login.h"

#include <cstdio>
#include <string>

#include "platform/services/autostart.h"
#include "src/data_dir.h"
#include "src/drive/drive.h"

void start_at_login(const platform::AppHandle& app) {
  const bool listed = !drive::load(data_dir(app)).workspaces.empty();
  const auto autostart = app.state<platform::Autostart>();
  platform::Status<> changed =
      !autostart
          ? platform::Status<>(std::unexpected(std::string("start at login is not available")))
      : listed ? autostart->enable()
               : autostart->disable();
  if (!changed) {
    const std::string line = "Couldn't change starting at login: " + changed.error() + "\n";
    std::fputs(line.c_str(), stderr);
  }
}

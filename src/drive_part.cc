// Drive as the program assembles it.
#include "src/commands.h"
#include "src/data_dir.h"
#include "src/drive.h"
#include "src/drive_answer.h"
#include "src/drive_runner.h"
#include "src/drive_seam.h"
#include "src/drive_status.h"
#include "src/drive_tray.h"
#include "src/start_at_login.h"

namespace velmora {

DrivePart drive_part(std::optional<std::string> ca_pem) {
  // With a development authority the runners' kit is the product's over that trust; it is made
  // from the application's managed services once they exist, before the first runner starts.
  auto kit = ca_pem ? std::make_shared<drive_runner::Kit>() : nullptr;
  DrivePart part;
  part.manage_state = [kit](platform::Builder& builder) {
    builder.manage<DriveStatus>(std::make_shared<DriveStatus>());
    if (kit) builder.manage<drive_runner::Kit>(kit);
  };
  part.commands = page_commands;
  part.is_answer = [](const base::Url& url) { return drive::is_answer(url); };
  part.answer = [](platform::AppHandle& app, const base::Url& url) { drive_answer(app, url); };
  part.workspaces = [](const std::filesystem::path& data_dir) {
    return drive::load(data_dir).workspaces.size();
  };
  part.start_all = [kit, ca_pem](platform::AppHandle& app, const std::filesystem::path& data_dir) {
    if (kit && !kit->secrets) *kit = drive_runner::product_kit(app, sync_core::http::Tls{*ca_pem});
    drive_runner::start_all(app, data_dir, app.state<DriveStatus>());
  };
  part.tray = [](platform::AppHandle& app) { return drive_tray(app); };
  part.start_at_login = [](platform::AppHandle& app) { ::start_at_login(app); };
  return part;
}

}  // namespace velmora

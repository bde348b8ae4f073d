// Drive as the program assembles it.
#include "src/drive/kit.h"

#include "src/data_dir.h"
#include "src/drive/answer.h"
#include "src/drive/commands.h"
#include "src/drive/drive.h"
#include "src/drive/runner.h"
#include "src/drive/start_at_login.h"
#include "src/drive/status.h"
#include "src/drive/tray.h"

namespace velmora {

DriveKit drive_kit(std::optional<std::string> ca_pem) {
  DriveKit kit;
  // The authority text is captured by copy, because this runs after drive_kit has returned and its
  // parameter is gone.
  kit.manage_state = [ca_pem](platform::Builder& builder,
                              std::shared_ptr<platform::SecretStore> secrets,
                              std::shared_ptr<platform::Notifier> notifier) {
    // Has to be registered before start_all runs: that step looks this status up and hands it to
    // the runner threads, which write their lines into it.
    builder.manage<DriveStatus>(std::make_shared<DriveStatus>());
    builder.manage(std::make_shared<BackgroundNotice>());
    sync_core::http::Tls tls;
    if (ca_pem) tls.ca_pem = *ca_pem;
    // kit_of finds this kit for the runners. Without it they would fall back to one built with
    // default trust, and the authority in ca_pem would be lost.
    builder.manage<drive_runner::Kit>(std::make_shared<drive_runner::Kit>(
        drive_runner::product_kit(std::move(secrets), std::move(notifier), std::move(tls))));
  };
  kit.commands = page_commands;
  kit.is_answer = [](const base::Url& url) { return drive::is_answer(url); };
  kit.answer = [](platform::AppHandle& app, const base::Url& url) { drive_answer(app, url); };
  kit.workspaces = [](const std::filesystem::path& data_dir) {
    return drive::load(data_dir).workspaces.size();
  };
  // The status is looked up at the call, not when the kit is made, since no application exists yet
  // then. Each runner thread keeps its own shared pointer to it.
  kit.start_all = [](platform::AppHandle& app, const std::filesystem::path& data_dir) {
    drive_runner::start_all(app, data_dir, app.state<DriveStatus>());
  };
  kit.tray = [](platform::AppHandle& app) { return drive_tray(app); };
  kit.start_at_login = [](platform::AppHandle& app) { ::start_at_login(app); };
  kit.tray_host_present = [](const platform::AppHandle& app) { return ::tray_host_present(app); };
  kit.tell_in_background = [](const platform::AppHandle& app) { ::tell_in_background(app); };
  return kit;
}

}  // namespace velmora

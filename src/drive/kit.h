// kit: what the application's assembly takes from Drive — the shared status registered as
// managed state, the page commands, the sign-in answer, the listed workspaces, the sync runners and
// the Drive tray. drive_kit() gives the program's own; tests hand the assembly their own. The
// rest of the application reaches Drive through this header only.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/url.h"
#include "platform/core/app.h"
#include "platform/services/notifier.h"
#include "platform/services/secret_store.h"

namespace velmora {

struct DriveKit {
  // Registers Drive's managed state: the shared status (empty text, attention false), what the
  // runners and the sign-in reach the credential store and the notifications through, and whether
  // the user was told that Velmora goes on in the background.
  std::function<void(platform::Builder& builder, std::shared_ptr<platform::SecretStore> secrets,
                     std::shared_ptr<platform::Notifier> notifier)>
      manage_state;
  // The handler of the application's own page commands (drive_connect, drive_forget, drive_status).
  platform::CommandHandler commands;
  // Whether `url` is the Drive sign-in answer on the application's redirect address.
  std::function<bool(const base::Url& url)> is_answer;
  // Hands a sign-in answer to its own thread; returns at once. Main thread.
  std::function<void(platform::AppHandle& app, const base::Url& url)> answer;
  // How many workspaces the Drive settings in `data_dir` list; a missing, unreadable or malformed
  // file lists none. Any thread.
  std::function<std::size_t(const std::filesystem::path& data_dir)> workspaces;
  // Starts one sync runner per listed workspace. Main thread (set-up).
  std::function<void(platform::AppHandle& app, const std::filesystem::path& data_dir)> start_all;
  // Builds the Drive tray when a workspace is listed. Main thread.
  std::function<platform::Status<>(platform::AppHandle& app)> tray;
  // Makes start at login follow the listed workspaces. Any thread.
  std::function<void(platform::AppHandle& app)> start_at_login;
  // True when the desktop has a tray host now, so that the Drive tray icon can be seen. Main
  // thread.
  std::function<bool(const platform::AppHandle& app)> tray_host_present;
  // Tells the user, once per run, that Velmora goes on in the background. Main thread.
  std::function<void(const platform::AppHandle& app)> tell_in_background;
};

// The program's Drive. `ca_pem`, in the development configuration only, is the one authority its
// service requests trust (the local fake service's).
DriveKit drive_kit(std::optional<std::string> ca_pem = std::nullopt);

}  // namespace velmora

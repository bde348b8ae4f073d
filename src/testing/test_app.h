// test_app: the application on the headless double for the Drive tests — the fake plug-in services
// as managed state, the page commands behind an admit-all check, a main window, and the data and
// profile folders in a temporary folder (through the environment the real lookups read).
#pragma once

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "platform/fake/app.h"
#include "platform/fake/plugins.h"
#include "platform/fake/temp_folder.h"
#include "platform/services/autostart.h"
#include "platform/services/notifier.h"
#include "platform/services/opener.h"
#include "platform/services/tray.h"
#include "src/drive/commands.h"
#include "src/drive/runner.h"
#include "src/drive/status.h"

namespace drive_testing {

// Waits at most 10 seconds for `done`; notifications, for one, are shown on a thread of their own.
inline bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

class TestApp {
 public:
  // `kit` (optional) is registered as the runners' kit; otherwise the product kit is used.
  explicit TestApp(std::shared_ptr<drive_runner::Kit> kit = nullptr) {
    ::setenv("XDG_DATA_HOME", (temp / "data").c_str(), 1);
    ::setenv("HOME", (temp / "home").c_str(), 1);
    ::unsetenv("USERPROFILE");
    platform::Builder builder;
    builder.admission([](const platform::PageCall&) { return std::optional<std::string>(); })
        .invoke_handler(page_commands)
        .manage<platform::SecretStore>(secrets)
        .manage<DriveStatus>(status);
    if (kit) builder.manage<drive_runner::Kit>(kit);
    platform::add_notifications(builder, notifier);
    platform::add_tray(builder, tray);
    platform::add_autostart(builder, autostart);
    platform::add_opener(builder, opener, [](std::string_view) { return true; });
    auto built = platform::fake::App::build(std::move(builder));
    if (!built) ADD_FAILURE() << built.error();
    app = std::move(*built);
  }

  platform::AppHandle handle() const { return app->handle(); }
  std::filesystem::path data() const { return temp / "data" / "org.velmora.desktop"; }
  std::filesystem::path velmora_folder() const { return temp / "home" / "Velmora"; }

  // Creates the main window showing `url`.
  platform::fake::FakeWindow& open_main(const std::string& url) {
    platform::WindowConfig config;
    config.label = "main";
    config.url = url;
    auto made = handle().create_window(std::move(config));
    if (!made) ADD_FAILURE() << made.error();
    return *app->fake_window("main");
  }

  platform::fake::TempFolder temp;
  std::shared_ptr<platform::fake::FakeSecretStore> secrets =
      std::make_shared<platform::fake::FakeSecretStore>();
  std::shared_ptr<platform::fake::FakeNotifier> notifier =
      std::make_shared<platform::fake::FakeNotifier>();
  std::shared_ptr<platform::fake::FakeTray> tray = std::make_shared<platform::fake::FakeTray>();
  std::shared_ptr<platform::fake::FakeAutostart> autostart =
      std::make_shared<platform::fake::FakeAutostart>();
  std::shared_ptr<platform::fake::FakeOpener> opener =
      std::make_shared<platform::fake::FakeOpener>();
  std::shared_ptr<DriveStatus> status = std::make_shared<DriveStatus>();
  std::unique_ptr<platform::fake::App> app;
};

}  // namespace drive_testing

// app_fixture: the application assembled over the headless double for the app's unit tests — fake
// system services, a Drive part that records what reaches it, and a data folder of its own.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/build_settings.h"
#include "platform/fake/app.h"
#include "platform/fake/plugins.h"
#include "platform/fake/temp_folder.h"
#include "platform/fake/test_signer.h"
#include "platform/fake/update_fetch.h"
#include "src/lib.h"

namespace velmora::testing {

inline constexpr char kWebApp[] = "https://mail.velmora.example";
inline constexpr char kEndpoint[] = "https://velmora.example/desktop/latest.json";

// A page at `path` on the service's primary domain as this build is configured, whose origin the
// command grants admit: the production service, or the local one of the development build.
inline std::string granted_page(std::string_view path) {
  return "https://" + std::string(config::kPrimaryDomain) + std::string(path);
}

// What the application handed to Drive, and how many workspaces Drive lists.
struct DriveRecord {
  std::mutex mutex;
  std::vector<std::string> answers;  // sign-in answers handed over
  std::atomic<std::size_t> workspaces{0};
  int runners_started = 0;
  int trays_built = 0;
  bool tray_fails = false;
};

inline DrivePart recording_drive(std::shared_ptr<DriveRecord> record) {
  DrivePart part = drive_part();
  part.is_answer = [](const base::Url& url) {
    return url.scheme() == "velmora" && url.host() == "oauth";
  };
  part.answer = [record](platform::AppHandle&, const base::Url& url) {
    std::lock_guard lock(record->mutex);
    record->answers.push_back(url.href());
  };
  part.workspaces = [record](const std::filesystem::path&) { return record->workspaces.load(); };
  part.start_all = [record](platform::AppHandle&, const std::filesystem::path&) {
    ++record->runners_started;
  };
  part.start_at_login = [record](platform::AppHandle& app) {
    auto autostart = app.state<platform::Autostart>();
    (void)(record->workspaces > 0 ? autostart->enable() : autostart->disable());
  };
  part.tray = [record](platform::AppHandle&) -> platform::Status<> {
    if (record->tray_fails) return std::unexpected(std::string("no tray for you"));
    ++record->trays_built;
    return {};
  };
  return part;
}

class AppFixture : public ::testing::Test {
 protected:
  AppFixture() : signer_(7) {}

  // Builds and starts the app with `args` (the first is the program path); the set-up step's
  // error, if any, fails the test.
  void start(std::vector<std::string> args = {"velmora"}, std::string working_folder = "/") {
    build(std::move(args), std::move(working_folder));
    auto started = app_->start();
    ASSERT_TRUE(started) << started.error();
  }

  void build(std::vector<std::string> args = {"velmora"}, std::string working_folder = "/") {
    auto context = std::make_shared<config::AppContext>(
        config::build_context(config::embedded_pages()));
    Services services;
    services.notifier = notifier_;
    services.opener = opener_;
    services.autostart = autostart_;
    services.tray = tray_;
    services.menus = menus_;
    services.secrets = secrets_;
    platform::UpdaterConfig updater;
    updater.endpoints = {kEndpoint};
    updater.public_key = signer_.public_key_base64();
    updater.current_version = *platform::SemVer::parse("0.1.1");
    updater.staging_folder = folder_ / "updates";
    updater.installed_program = program();
    updater.can_write = can_write_;
    services.updater = std::make_shared<platform::Updater>(updater, fetch_);
    services.data_dir = folder_ / "data";
    services.web_app_url = kWebApp;
    services.applications_folder = folder_ / "applications";
    services.program = program();
    services.update_wait = [waits = update_waits_, attempts = update_attempts_](std::chrono::seconds) {
      return ++*waits < attempts;
    };
    services.developer_tools = developer_tools_;
    platform::fake::Options options;
    options.args = std::move(args);
    options.working_folder = std::move(working_folder);
    options.on_run_event = on_run_event;
    auto built = platform::fake::App::build(assemble(context, services, recording_drive(drive_)),
                                            std::move(options));
    ASSERT_TRUE(built) << built.error();
    app_ = std::move(*built);
  }

  std::filesystem::path program() const { return folder_ / "bin" / "velmora"; }
  platform::fake::FakeWindow& main() { return *app_->fake_window("main"); }

  platform::fake::TempFolder folder_;
  platform::fake::TestSigner signer_;
  std::shared_ptr<platform::fake::FakeNotifier> notifier_ = std::make_shared<platform::fake::FakeNotifier>();
  std::shared_ptr<platform::fake::FakeOpener> opener_ = std::make_shared<platform::fake::FakeOpener>();
  std::shared_ptr<platform::fake::FakeAutostart> autostart_ = std::make_shared<platform::fake::FakeAutostart>();
  std::shared_ptr<platform::fake::FakeTray> tray_ = std::make_shared<platform::fake::FakeTray>();
  std::shared_ptr<platform::fake::FakeMenuHost> menus_ = std::make_shared<platform::fake::FakeMenuHost>();
  std::shared_ptr<platform::fake::FakeSecretStore> secrets_ = std::make_shared<platform::fake::FakeSecretStore>();
  std::shared_ptr<platform::fake::FakeUpdateFetch> fetch_ = std::make_shared<platform::fake::FakeUpdateFetch>();
  std::shared_ptr<DriveRecord> drive_ = std::make_shared<DriveRecord>();
  std::shared_ptr<std::atomic<int>> update_waits_ = std::make_shared<std::atomic<int>>(0);
  int update_attempts_ = 1;  // how many update attempts the update thread makes
  bool developer_tools_ = false;  // as in a release build
  std::function<platform::Status<>(const std::filesystem::path&)> can_write_;  // unset: the real check
  std::unique_ptr<platform::fake::App> app_;
};

}  // namespace velmora::testing

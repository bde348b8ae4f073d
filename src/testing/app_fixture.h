// app_fixture: the application assembled over the headless double for the app's unit tests — fake
// system services, a Drive kit that records what reaches it, and a data folder of its own — and,
// for the tests of the framework's page commands, the same with its main window on a page the
// grants admit: calls from that page, and what the page's callbacks were handed since.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/build_settings.h"
#include "platform/core/page_events.h"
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
  // Guards the fields below but `workspaces`: Drive records on its threads, the test reads.
  std::mutex mutex;
  std::vector<std::string> answers;  // sign-in answers handed over
  std::atomic<std::size_t> workspaces{0};
  int runners_started = 0;
  int trays_built = 0;
  bool tray_fails = false;
};

inline DriveKit recording_drive(std::shared_ptr<DriveRecord> record) {
  DriveKit kit = drive_kit();
  kit.is_answer = [](const base::Url& url) {
    return url.scheme() == "velmora" && url.host() == "oauth";
  };
  kit.answer = [record](platform::AppHandle&, const base::Url& url) {
    std::lock_guard lock(record->mutex);
    record->answers.push_back(url.href());
  };
  kit.workspaces = [record](const std::filesystem::path&) { return record->workspaces.load(); };
  kit.start_all = [record](platform::AppHandle&, const std::filesystem::path&) {
    ++record->runners_started;
  };
  kit.start_at_login = [record](platform::AppHandle& app) {
    auto autostart = app.state<platform::Autostart>();
    (void)(record->workspaces > 0 ? autostart->enable() : autostart->disable());
  };
  kit.tray = [record](platform::AppHandle&) -> platform::Status<> {
    if (record->tray_fails) return std::unexpected(std::string("no tray for you"));
    ++record->trays_built;
    return {};
  };
  return kit;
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
    auto context =
        std::make_shared<config::AppContext>(config::build_context(config::embedded_pages()));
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
    services.update_wait = [waits = update_waits_, attempts = update_attempts_](
                               std::chrono::seconds) { return ++*waits < attempts; };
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
  std::shared_ptr<platform::fake::FakeNotifier> notifier_ =
      std::make_shared<platform::fake::FakeNotifier>();
  std::shared_ptr<platform::fake::FakeOpener> opener_ =
      std::make_shared<platform::fake::FakeOpener>();
  std::shared_ptr<platform::fake::FakeAutostart> autostart_ =
      std::make_shared<platform::fake::FakeAutostart>();
  std::shared_ptr<platform::fake::FakeTray> tray_ = std::make_shared<platform::fake::FakeTray>();
  std::shared_ptr<platform::fake::FakeMenuHost> menus_ =
      std::make_shared<platform::fake::FakeMenuHost>();
  std::shared_ptr<platform::fake::FakeSecretStore> secrets_ =
      std::make_shared<platform::fake::FakeSecretStore>();
  std::shared_ptr<platform::fake::FakeUpdateFetch> fetch_ =
      std::make_shared<platform::fake::FakeUpdateFetch>();
  std::shared_ptr<DriveRecord> drive_ = std::make_shared<DriveRecord>();
  std::shared_ptr<std::atomic<int>> update_waits_ = std::make_shared<std::atomic<int>>(0);
  int update_attempts_ = 1;       // how many update attempts the update thread makes
  bool developer_tools_ = false;  // as in a release build
  std::function<platform::Status<>(const std::filesystem::path&)>
      can_write_;  // unset: the real check
  std::unique_ptr<platform::fake::App> app_;
};

inline constexpr char kForeignPage[] = "https://elsewhere.example/inbox";

class FrameworkFixture : public AppFixture {
 protected:
  void SetUp() override {
    start();
    main().fake_webview().page_navigates(granted_page("/inbox"));
  }
  platform::Answer call(const std::string& key,
                        const nlohmann::json& args = nlohmann::json::object()) {
    return app_->invoke("main", key, args.dump());
  }
  // The value `key` answers; fails the test on an error.
  nlohmann::json ok(const std::string& key, const nlohmann::json& args = nlohmann::json::object()) {
    auto answer = call(key, args);
    EXPECT_TRUE(answer) << key << ": " << answer.error();
    return answer ? *answer : nlohmann::json();
  }
  // The page listens to `event` with its callback `handler`; the listener's id.
  nlohmann::json listen(const std::string& event, std::uint32_t handler = 7) {
    return ok("plugin:event|listen",
              {{"event", event}, {"target", {{"kind", "Any"}}}, {"handler", handler}});
  }
  // What the main page's callbacks were handed, in order: [handler, value] each.
  std::vector<nlohmann::json> handed() {
    std::vector<nlohmann::json> out;
    constexpr std::string_view kRun = "__runCallback(";
    for (const std::string& script : main().fake_webview().scripts_run()) {
      const std::size_t at = script.find(kRun);
      if (at == std::string::npos) continue;
      const std::size_t comma = script.find(", ", at);
      const std::size_t end = script.rfind("); })();");
      out.push_back({std::stoul(script.substr(at + kRun.size(), comma - at - kRun.size())),
                     nlohmann::json::parse(script.substr(comma + 2, end - comma - 2))});
    }
    return out;
  }
  // The payloads of `event` the main page heard.
  std::vector<nlohmann::json> heard(const std::string& event) {
    std::vector<nlohmann::json> out;
    for (const auto& each : handed())
      if (each[1]["event"] == event) out.push_back(each[1]["payload"]);
    return out;
  }
};

// The refusal of a bad argument, as the page reads it.
inline std::string bad_arg_text(std::string_view name, std::string_view command,
                                std::string_view expected) {
  return "invalid args `" + std::string(name) + "` for command `" + std::string(command) +
         "`: expected " + std::string(expected);
}

}  // namespace velmora::testing

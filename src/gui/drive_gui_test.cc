// Drive in the whole application under Xvfb, with a notification server of the test's own.
#include <atomic>
#include <filesystem>
#include <fstream>

#include "src/drive/status.h"
#include "src/gui/app_gui.h"
#include "src/gui/held_notifications.h"
#include "sync-core/src/client/http.h"

namespace velmora {
namespace {

// Tells how the notifications it passes on went: shown, or given up (a server that does not answer
// in time is given up on).
class CountingNotifier final : public platform::Notifier {
 public:
  explicit CountingNotifier(std::shared_ptr<platform::Notifier> inner) : inner_(std::move(inner)) {}
  platform::Status<> show(const platform::Notification& notification) override {
    auto shown = inner_->show(notification);
    ++(shown ? shown_ : failed_);
    return shown;
  }
  std::atomic<int> shown_{0};
  std::atomic<int> failed_{0};

 private:
  std::shared_ptr<platform::Notifier> inner_;
};

// A notification server that is slow to answer holds up only the notifications: the runner goes
// on syncing while it has not yet answered, and what it was to show is shown once it answers.
TEST_F(AppGui, SyncingGoesOnWhileTheNotificationServerHasNotAnswered) {
  HeldNotificationServer server;
  ASSERT_TRUE(gui_testing::iterate_until(
      [] { return gui_testing::bus_name_owned("org.freedesktop.Notifications"); }, 10s));
  const auto counting = std::make_shared<CountingNotifier>(platform::gtk::make_notifier("Velmora"));
  notifier_ = counting;
  service_.control("POST", "/_fake/config", {{"authorize", "auto"}});
  auto app = build({"velmora"}, nullptr);
  ASSERT_TRUE(app);
  const std::string session = service_.session("user-1")["session"];
  auto drive = sync_core::remote::Http::create(service_.origin() + "/files", session, "test",
                                               {service_.ca_pem()});
  ASSERT_TRUE(drive);
  const auto in_my_drive = [&](const std::string& name) {
    const auto items = (*drive)->list(std::string(sync_core::kRootMine));
    return items && std::ranges::find(*items, name, &sync_core::RemoteItem::name) != items->end();
  };
  EXPECT_EQ(
      run(*app,
          [&](platform::AppHandle& handle) {
            platform::gtk::WebWindow* window = main_window(handle);
            ASSERT_TRUE(wait_for_home(*window));
            evaluate(window->web_view(), "document.getElementById('connect').click(); 'clicked'");
            const auto status = handle.state<DriveStatus>();
            ASSERT_TRUE(gui_testing::iterate_until(
                [&] { return status->get().text == "Drive is up to date"; }, 30s));
            const std::filesystem::path folder =
                drive_runner::folder_for(drive_runner::top_folder(), service_.origin());
            // Nothing can be added straight to "Shared with me": the user is told.
            std::ofstream(folder / "Shared with me" / "loose.txt") << "loose";
            ASSERT_TRUE(gui_testing::iterate_until([&] { return server.notified() == 1; }, 30s));
            std::ofstream(folder / "My drive" / "made here.txt") << "made here";
            ASSERT_TRUE(
                gui_testing::iterate_until([&] { return in_my_drive("made here.txt"); }, 30s));
            // The file went up while the first notification still waited for the server.
            EXPECT_EQ(server.answered(), 0u);
            EXPECT_EQ(counting->shown_ + counting->failed_, 0);
            std::ofstream(folder / "Shared with me" / "second.txt") << "second";
            ASSERT_TRUE(gui_testing::iterate_until(
                [&] { return std::filesystem::exists(folder / "Not in Drive" / "second.txt"); },
                30s));
            server.answer();
            EXPECT_TRUE(gui_testing::iterate_until([&] { return counting->shown_ == 2; }, 30s));
          }),
      0);
  // Both were shown: the first was not given up on while syncing went on.
  EXPECT_EQ(counting->failed_, 0);
  EXPECT_THAT(server.bodies(),
              ::testing::ElementsAre(::testing::StartsWith("loose.txt isn\u2019t in Drive"),
                                     ::testing::StartsWith("second.txt isn\u2019t in Drive")));
}

}  // namespace
}  // namespace velmora

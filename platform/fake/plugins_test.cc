/*
 * Runs the deep-link, notification, opener, tray and single-instance plug-ins in a fake app over
 * the recording doubles. The fixture keeps the doubles it hands to the plug-ins, so a test can act
 * on one side, with a page command or a service call, and check the other in a double's log or in
 * journal_. Each test calls start first, because app_ is null until then.
 */
#include "platform/fake/plugins.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/fake/app.h"
#include "platform/services/deep_link.h"

namespace platform::fake {
namespace {

using ::testing::ElementsAre;

std::optional<std::string> admit_all(const PageCall&) { return std::nullopt; }

class PluginsInAppTest : public ::testing::Test {
 protected:
  // A failed ASSERT_TRUE in here ends only this helper, not the test that called it.
  void start(std::vector<std::string> args = {"velmora"}) {
    Builder builder;
    builder.admission(admit_all);
    add_deep_links(builder, {"velmora"});
    add_notifications(builder, notifier_);
    add_opener(builder, opener_, [](std::string_view url) { return url.starts_with("https://"); });
    add_tray(builder, tray_);
    // Writes into the same journal as a test's link handler, so that the order of the two shows;
    // it reads the last argument, so a later start needs at least one.
    builder.plugin(std::make_unique<SingleInstance>([this](AppHandle&, const LaterStart& start) {
      journal_.push_back("hand-over " + start.args.back());
    }));
    Options options;
    options.args = std::move(args);
    app_ = App::build(std::move(builder), options).value();
    ASSERT_TRUE(app_->start());
    WindowConfig config;
    config.label = "main";
    config.url = "https://app.example.test/";
    ASSERT_TRUE(app_->handle().create_window(config));
  }

  std::shared_ptr<FakeNotifier> notifier_ = std::make_shared<FakeNotifier>();
  std::shared_ptr<FakeOpener> opener_ = std::make_shared<FakeOpener>();
  std::shared_ptr<FakeTray> tray_ = std::make_shared<FakeTray>();
  std::unique_ptr<App> app_;
  std::vector<std::string> journal_;
};

TEST_F(PluginsInAppTest, PageCommandsReachTheServices) {
  start();
  EXPECT_TRUE(app_->invoke("main", "plugin:opener|open_url", R"({"url":"https://example.org/"})"));
  EXPECT_EQ(
      app_->invoke("main", "plugin:opener|open_url", R"({"url":"http://example.org/"})").error(),
      "Not allowed to open url http://example.org/");
  // The http address was refused by the filter given to add_opener before it reached the service,
  // so only the https one is logged.
  EXPECT_THAT(opener_->log(), ElementsAre("open_url https://example.org/"));

  EXPECT_TRUE(app_->invoke("main", "plugin:notification|notify",
                           R"({"options":{"title":"T","body":"B"}})"));
  ASSERT_EQ(notifier_->shown().size(), 1u);
  EXPECT_EQ(notifier_->shown()[0].body, "B");
  // Failures are scripted by the logged operation name, and the error text must reach the page
  // unchanged.
  notifier_->fail_next("show", "no notification server");
  EXPECT_EQ(
      app_->invoke("main", "plugin:notification|notify", R"({"options":{"title":"T"}})").error(),
      "no notification server");
  EXPECT_EQ(app_->invoke("main", "plugin:notification|is_permission_granted").value(), true);
  EXPECT_EQ(app_->handle().state<Notifier>(), notifier_);
  EXPECT_EQ(app_->handle().state<Opener>(), opener_);
}

TEST_F(PluginsInAppTest, DeepLinksOfFirstAndLaterStartsBeforeTheHandOver) {
  start({"velmora", "--hidden", "velmora://open?url=first"});
  auto links = app_->handle().state<DeepLinks>();
  ASSERT_TRUE(links);
  EXPECT_THAT(links->current(), ElementsAre("velmora://open?url=first"));
  links->on_open_url(
      [&](const std::vector<std::string>& report) { journal_.push_back("link " + report[0]); });
  ASSERT_TRUE(app_->later_start({{"velmora", "velmora://oauth?code=1"}, "/home"}));
  app_->run_pending();
  // The first start's link is absent: the handler was registered after that start, and only
  // current() reports it.
  EXPECT_THAT(journal_,
              ElementsAre("link velmora://oauth?code=1", "hand-over velmora://oauth?code=1"));
}

TEST_F(PluginsInAppTest, TrayMenuChoicesReachTheHandlerOnce) {
  start();
  auto tray = app_->handle().state<Tray>();
  TrayIconOptions options;
  options.id = "drive";
  options.tooltip = "Velmora Drive";
  options.menu = {{"drive-open", "Open the Velmora folder"}, {"quit", "Quit"}};
  options.on_menu = [&](const std::string& item) { journal_.push_back(item); };
  ASSERT_TRUE(tray->build(options));
  EXPECT_EQ(tray->build(options).error(), "a tray icon drive exists");
  EXPECT_TRUE(tray_->choose("drive", "quit"));
  EXPECT_FALSE(tray_->choose("drive", "missing"));
  EXPECT_THAT(journal_, ElementsAre("quit"));

  // A new id keeps the duplicate-id error out of the way. The icon claims 1 by 1 pixels, which
  // takes 4 bytes of RGBA, but holds 3.
  options.id = "bad";
  options.icon = Image{{1, 2, 3}, 1, 1};
  EXPECT_EQ(tray->build(options).error(), "the tray icon is not a valid RGBA image");
  tray_->set_host(false);
  EXPECT_EQ(tray->host_available().error(), "no tray host");
}

}  // namespace
}  // namespace platform::fake

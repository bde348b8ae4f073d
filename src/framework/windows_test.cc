/*
 * Sends window and web-view commands as the main page would and compares the JSON answers and
 * error texts with exact values. A test first sets the state of the fake screen or window, then
 * goes through the fixture's call, and checks either the answer or what the fake window recorded.
 * The fake monitors are described in logical pixels at scale 2 while the answers are physical, so
 * expected figures are mostly doubled ones. The table of refusals and the foreign-page test also
 * check that the refused calls left no trace.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/testing/app_fixture.h"

namespace velmora {
namespace {

using nlohmann::json;

// Two monitors side by side at scale 2, the window on the left one.
class WindowCommandsTest : public testing::FrameworkFixture {
 protected:
  // The base set-up has to run first: it starts the application, and main() has a window to give
  // only after that.
  void SetUp() override {
    FrameworkFixture::SetUp();
    platform::fake::FakeScreen& screen = main().screen();
    // Each entry holds position, size, work area position, work area size, scale and whether it is
    // the primary one, in logical pixels. Left loses 16 rows at the top, so its work area is 540 -
    // 16 = 524 high. Right begins at x 960, exactly where Left ends.
    screen.monitors = {{"Left", {0, 0}, {960, 540}, {0, 16}, {960, 524}, 2, true},
                       {"Right", {960, 0}, {640, 360}, {960, 0}, {640, 360}, 2, false}};
    // Also logical: the cursor query below answers (200, 100) for it.
    screen.pointer = {100, 50};
  }
  // Takes values that are already physical and does no scaling itself. The scale factor is fixed
  // at 2, so it describes only monitors set up like the two above.
  static json monitor(const char* name, json position, json size, json work_position,
                      json work_size) {
    return {{"name", name},
            {"size", size},
            {"position", position},
            {"workArea", {{"position", work_position}, {"size", work_size}}},
            {"scaleFactor", 2.0}};
  }
  static json xy(int x, int y) { return {{"x", x}, {"y", y}}; }
  static json wh(int width, int height) { return {{"width", width}, {"height", height}}; }
};

// One table covers the plain queries; a row without arguments leaves them null, and the loop turns
// that into an empty object.
TEST_F(WindowCommandsTest, QueriesAnswerInPhysicalPixels) {
  // Twice the fake's figures: 960x540 becomes 1920x1080, and the work area goes from 16 and 524 to
  // 32 and 1048.
  const json left = monitor("Left", xy(0, 0), wh(1920, 1080), xy(0, 32), wh(1920, 1048));
  const json right = monitor("Right", xy(1920, 0), wh(1280, 720), xy(1920, 0), wh(1280, 720));
  struct Row {
    const char* key;
    json args;
    json answer;
  };
  // The content is 1640 high and the whole window 1700, so the title bar takes 60, which is also
  // the y of inner_position. The three points probe the edges of the layout: x 2000 lies on Right,
  // which starts at 1920, and its fractional y is accepted; (1919, 1079) is the last pixel of
  // Left; y 2000 is below both monitors and gives null.
  const Row rows[] = {
      {"plugin:window|scale_factor", {}, 2.0},
      {"plugin:window|inner_size", {}, wh(2560, 1640)},
      {"plugin:window|outer_size", {}, wh(2560, 1700)},  // with the title bar
      {"plugin:window|inner_position", {}, xy(0, 60)},
      {"plugin:window|outer_position", {}, xy(0, 0)},
      {"plugin:window|cursor_position", {}, xy(200, 100)},
      {"plugin:webview|webview_size", {}, wh(2560, 1640)},
      {"plugin:window|theme", {}, "light"},
      {"plugin:window|available_monitors", {}, {left, right}},
      {"plugin:window|primary_monitor", {}, left},
      {"plugin:window|current_monitor", {}, left},
      {"plugin:window|monitor_from_point", {{"x", 2000}, {"y", 100.5}}, right},
      {"plugin:window|monitor_from_point", {{"x", 1919}, {"y", 1079}}, left},
      {"plugin:window|monitor_from_point", {{"x", 100}, {"y", 2000}}, nullptr},
  };
  for (const Row& row : rows) {
    // The arguments are part of the trace because three rows share the key monitor_from_point.
    SCOPED_TRACE(row.key + (" " + row.args.dump()));
    auto answer = call(row.key, row.args.is_null() ? json::object() : row.args);
    // An assertion rather than an expectation, since the next line dereferences the answer; a
    // failing row therefore ends the whole test.
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, row.answer);
  }
}

// A window menu stands above the web view: the view is smaller than the window and starts lower.
TEST_F(WindowCommandsTest, TheWebViewIsAnsweredAsItLiesBelowAWindowMenu) {
  // The starting point for comparison: without a menu the view begins at the top of the content.
  EXPECT_EQ(*call("plugin:webview|webview_position"), xy(0, 0));
  // The answer is an array whose first element is the resource id, which the next call hands back
  // as `rid`.
  const json menu =
      *call("plugin:menu|new",
            {{"kind", "Menu"}, {"options", {{"items", {{{"id", "a"}, {"text", "A"}}}}}}});
  ASSERT_TRUE(call("plugin:menu|set_as_window_menu", {{"rid", menu[0]}}));
  // The height of the bar is in logical pixels, hence the factor 2 in the expectations.
  constexpr int kBar = platform::fake::FakeScreen::kMenuBar;
  EXPECT_EQ(*call("plugin:webview|webview_size"), wh(2560, 1640 - 2 * kBar));
  EXPECT_EQ(*call("plugin:webview|webview_position"), xy(0, 2 * kBar));
  // The bar takes its room from the web view, so the window's own content size stays as it was.
  EXPECT_EQ(*call("plugin:window|inner_size"), wh(2560, 1640));
}

// Where the system reads the window's place in physical pixels, those are the answers: a logical
// value times 2 can be a pixel off.
TEST_F(WindowCommandsTest, TheWindowsPlaceIsAnsweredAsTheSystemReadsIt) {
  // In order: outer position, outer size, inner position, inner size. Odd figures such as 2561 and
  // 1677 cannot come from doubling whole logical pixels, so an answer that was scaled instead of
  // read would fail here.
  main().screen().physical_place =
      platform::ScreenPlace{{158, 94}, {2561, 1677}, {159, 117}, {2559, 1653}};
  EXPECT_EQ(*call("plugin:window|outer_position"), xy(158, 94));
  EXPECT_EQ(*call("plugin:window|outer_size"), wh(2561, 1677));
  EXPECT_EQ(*call("plugin:window|inner_position"), xy(159, 117));
  EXPECT_EQ(*call("plugin:window|inner_size"), wh(2559, 1653));
  // The view fills the content: its far edges are the content's.
  EXPECT_EQ(*call("plugin:webview|webview_size"), wh(2559, 1653));
}

TEST_F(WindowCommandsTest, ThemeAndMonitorsFollowTheDisplay) {
  main().screen().theme = platform::Theme::Dark;
  EXPECT_EQ(*call("plugin:window|theme"), "dark");
  // Having no monitor is not an error: the list is answered as an empty array and the lookups of a
  // single monitor as null.
  main().screen().monitors.clear();
  EXPECT_EQ(*call("plugin:window|available_monitors"), json::array());
  EXPECT_EQ(*call("plugin:window|current_monitor"), nullptr);
  EXPECT_EQ(*call("plugin:window|primary_monitor"), nullptr);
  EXPECT_EQ(*call("plugin:window|monitor_from_point", {{"x", 0}, {"y", 0}}), nullptr);
}

TEST_F(WindowCommandsTest, BadgeAttentionAndDraggingReachTheWindow) {
  ASSERT_TRUE(call("plugin:window|set_badge_count", {{"value", 7}}));
  EXPECT_EQ(main().badge_count(), 7);
  ASSERT_TRUE(call("plugin:window|set_badge_count", {{"value", nullptr}}));
  EXPECT_EQ(main().badge_count(), std::nullopt);
  // A count is set again so that the call without arguments has something to take away; otherwise
  // the last check would pass even if that call did nothing.
  ASSERT_TRUE(call("plugin:window|set_badge_count", {{"value", 2}}));
  ASSERT_TRUE(call("plugin:window|set_badge_count"));  // no count: taken away too
  EXPECT_EQ(main().badge_count(), std::nullopt);

  ASSERT_TRUE(call("plugin:window|request_user_attention", {{"value", {{"type", "Critical"}}}}));
  EXPECT_TRUE(main().urgent());
  ASSERT_TRUE(call("plugin:window|request_user_attention", {{"value", nullptr}}));
  EXPECT_FALSE(main().urgent());
  // Both kinds of attention end in the same urgent flag; the null call just before cleared it, so
  // this check does not see a leftover of Critical.
  ASSERT_TRUE(
      call("plugin:window|request_user_attention", {{"value", {{"type", "Informational"}}}}));
  EXPECT_TRUE(main().urgent());

  // Dragging needs a held button; without one the command is refused, as the table in the next
  // test shows.
  main().screen().button_held = true;
  ASSERT_TRUE(call("plugin:window|start_dragging"));
  // The log may hold other entries, and their order is not checked; these five must be among them.
  EXPECT_THAT(main().log(),
              ::testing::IsSupersetOf({"set_badge_count 7", "set_badge_count none",
                                       "set_urgent true", "set_urgent false", "start_dragging"}));
}

// Each row names its case, the call and the full error text the page gets, so a changed wording
// fails here too.
TEST_F(WindowCommandsTest, RefusesWhatItCannotDo) {
  struct Row {
    const char* what;
    const char* key;
    json args;
    std::string error;
  };
  const std::string bad_count =
      "invalid args `value` for command `set_badge_count`: expected a count of 0 or more, or null";
  const std::string bad_attention = "invalid args `value` for command `request_user_attention`: "
                                    "expected {\"type\": \"Critical\"}, "
                                    "{\"type\": \"Informational\"} or null";
  const Row rows[] = {
      {"a count as text", "plugin:window|set_badge_count", {{"value", "3"}}, bad_count},
      {"a fractional count", "plugin:window|set_badge_count", {{"value", 2.5}}, bad_count},
      {"an unknown attention",
       "plugin:window|request_user_attention",
       {{"value", {{"type", "Loud"}}}},
       bad_attention},
      {"attention as a number",
       "plugin:window|request_user_attention",
       {{"value", 1}},
       bad_attention},
      {"a point without y",
       "plugin:window|monitor_from_point",
       {{"x", 1}},
       "invalid args `y` for command `monitor_from_point`: expected a number"},
      {"a window that is not there",
       "plugin:window|set_badge_count",
       {{"label", "other"}, {"value", 1}},
       "window not found"},
      {"an Android activity",
       "plugin:window|activity_name",
       {},
       "The command plugin:window|activity_name is only available on Android"},
      {"an iOS scene",
       "plugin:window|scene_identifier",
       {},
       "The command plugin:window|scene_identifier is only available on iOS"},
      {"dragging without a button held",
       "plugin:window|start_dragging",
       {},
       "No mouse button is held"},
      {"developer tools in a release",
       "plugin:webview|internal_toggle_devtools",
       {},
       "Developer tools are not available in this build"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    auto answer = call(row.key, row.args.is_null() ? json::object() : row.args);
    // Must hold before error() is read, because an expected that carries a value has no error to
    // read.
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), row.error);
  }
  // Refused calls must not act first and complain afterwards: no badge, no urgency and no open
  // inspector may remain after the table.
  EXPECT_EQ(main().badge_count(), std::nullopt);
  EXPECT_FALSE(main().urgent());
  EXPECT_FALSE(main().fake_webview().inspector_open());
}

TEST_F(WindowCommandsTest, AWindowThatFailsSaysSo) {
  // Makes the fake window fail its next set_urgent call, to show that the window's error text
  // arrives as the command's error instead of being swallowed.
  main().fail_next("set_urgent");
  auto answer = call("plugin:window|request_user_attention", {{"value", {{"type", "Critical"}}}});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "set_urgent failed");
}

class DevelopmentWindowCommandsTest : public testing::FrameworkFixture {
 protected:
  void SetUp() override {
    // Set before the base set-up, because the application is started in there and a later change
    // would come too late for it.
    developer_tools_ = true;
    FrameworkFixture::SetUp();
  }
};

// The same command opens and closes, so the second call has to find the state that the first one
// left.
TEST_F(DevelopmentWindowCommandsTest, TheInspectorOpensAndCloses) {
  ASSERT_TRUE(call("plugin:webview|internal_toggle_devtools"));
  EXPECT_TRUE(main().fake_webview().inspector_open());
  ASSERT_TRUE(call("plugin:webview|internal_toggle_devtools"));
  EXPECT_FALSE(main().fake_webview().inspector_open());
}

// No page of another site reaches any group of commands: the grants refuse it before a handler
// runs.
TEST_F(WindowCommandsTest, APageOfAnotherSiteIsRefusedByEveryGroup) {
  // From here on the window shows a page of another origin, though the calls still come from the
  // window and view labelled main.
  ASSERT_TRUE(main().fake_webview().page_navigates("https://evil.example/inbox"));
  // Keys from across the groups, with drive_status standing for commands that carry no plugin
  // prefix.
  const char* keys[] = {"drive_status",
                        "plugin:app|name",
                        "plugin:event|emit",
                        "plugin:image|new",
                        "plugin:menu|new",
                        "plugin:notification|show",
                        "plugin:notification|notify",
                        "plugin:opener|open_url",
                        "plugin:path|join",
                        "plugin:resources|close",
                        "plugin:tray|new",
                        "plugin:webview|internal_toggle_devtools",
                        "plugin:window|set_badge_count",
                        "plugin:window|request_user_attention"};
  for (const char* key : keys) {
    SCOPED_TRACE(key);
    // All keys get the same arguments: a title, a count and an address give handlers something to
    // act on, should one be reached.
    auto answer = call(key, {{"title", "Phish"}, {"value", 9}, {"url", "https://evil.example"}});
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), std::string("Command ") + key + " not allowed by ACL");
  }
  // The error text alone would not prove that nothing ran, so the fakes behind notifications,
  // opener and badge are checked as well.
  EXPECT_TRUE(notifier_->log().empty());
  EXPECT_TRUE(opener_->log().empty());
  EXPECT_EQ(main().badge_count(), std::nullopt);
}

}  // namespace
}  // namespace velmora

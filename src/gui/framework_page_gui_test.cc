// The framework's page commands from the fake service's commands page in the real window under
// Xvfb: what reaches the window, the display, the session bus and the notification server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "config/context.h"
#include "platform/gtk/services.h"
#include "platform/gtk/testing/gui_session.h"
#include "src/gui/app_gui.h"

// From gdk/gdkx.h, whose X11 headers define a macro named Status.
extern "C" unsigned long gdk_x11_window_get_xid(GdkWindow* window);

namespace velmora {
namespace {
using nlohmann::json;
using ::testing::HasSubstr;

// A dbus-monitor of the test's session bus, writing what it sees into a log of its own.
class BusWatch {
 public:
  // Construct it before the traffic it is to see, because the monitor records nothing sent
  // earlier. `name` becomes the log's file name, so two watches in one session folder need
  // different names. A constructor cannot return early through ASSERT, hence the EXPECT.
  BusWatch(const std::string& name, const std::string& rule)
      : log_(gui_testing::session_folder() / (name + ".log")),
        process_(gui_testing::spawn({"dbus-monitor", "--session", rule}, log_)) {
    // The monitor is listening once it has been told it lost its own name.
    EXPECT_TRUE(gui_testing::iterate_until(
        [&] { return seen().find("NameLost") != std::string::npos; }, 10s));
  }
  // The log is read afresh on each call, as the monitor goes on writing to it.
  std::string seen() const { return read_text(log_); }
  // True at once if the text is already in the log, so it may be called long after the message
  // went over the bus.
  bool waits_for(const std::string& text) const {
    return gui_testing::iterate_until([&] { return seen().find(text) != std::string::npos; }, 10s);
  }
  // Counts what the log holds at this moment, without waiting. The search resumes one character
  // after each match, so overlapping matches count too: "aa" is found twice in "aaa".
  std::size_t count(const std::string& text) const {
    const std::string all = seen();
    std::size_t found = 0;
    for (std::size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1))
      ++found;
    return found;
  }

 private:
  // Must stay declared before `process_`: members are initialised in this order, and the monitor
  // is spawned with this path.
  std::filesystem::path log_;
  gui_testing::Process process_;
};

// Two ways to use the commands page: start_group, wait_for_group and then results for a whole
// group of commands as the page calls them, or page_call for a single command with arguments of
// the test's choosing.
class FrameworkPageGui : public AppGui {
 protected:
  // What the commands page saw of `group`'s commands, by key, in the order it called them.
  static std::map<std::string, std::vector<json>> results(platform::gtk::WebWindow& window,
                                                          const std::string& group) {
    // A group that has not run has no entry yet and is read as an empty list.
    const auto text = evaluate(window.web_view(),
                               "JSON.stringify(window.frameworkResults['" + group + "'] || [])");
    std::map<std::string, std::vector<json>> by_key;
    if (!text) return by_key;
    // A command called more than once keeps all its results in call order: the two calls of
    // get_active in the notification group are at(0) and at(1).
    for (const json& result : json::parse(*text, nullptr, false))
      by_key[result["key"]].push_back(result);
    return by_key;
  }

  // The page's answer to `key` with `args`, or "Error: ..." as text.
  static json page_call(platform::gtk::WebWindow& window, const std::string& key,
                        const json& args) {
    // Each call has a slot of its own, window.pageCall1, window.pageCall2 and so on, so an answer
    // that arrives after its wait ran out cannot be taken for the next call's.
    static int calls = 0;
    const std::string slot = "window.pageCall" + std::to_string(++calls);
    // JSON.stringify(undefined) yields no text, so a command without an answer is turned into null
    // first; it then reads "null" and ends the wait. `args` is dumped as JSON, which is also a
    // valid script literal, while `key` is put between quotes as it stands.
    evaluate(window.web_view(), "window.__TESSEL__.invoke('" + key + "', " + args.dump() +
                                    ").then("
                                    "(answer) => { " +
                                    slot +
                                    " = JSON.stringify(answer ?? null); }, "
                                    "(error) => { " +
                                    slot + " = JSON.stringify('Error: ' + error); }); 0");
    std::optional<std::string> answer;
    gui_testing::iterate_until(
        [&] {
          // The slot is undefined until the promise settles, and reads as empty text until then.
          answer = evaluate(window.web_view(), slot + " ?? ''");
          return answer && !answer->empty();
        },
        10s);
    // Parsing does not throw. If the wait ran out with the slot still empty, the result is json's
    // discarded value rather than null.
    return answer ? json::parse(*answer, nullptr, false) : json();
  }

  // Clicks the group's button as the user does and waits for its run to begin. On a busy machine
  // the page's layout can still move after the button's place is read, and the click misses; the
  // run has then not begun, and the button is clicked again, as the user would.
  static bool start_group(platform::gtk::WebWindow& window, const std::string& group) {
    // The button's group has no state before its first run. A page that gives no value counts as
    // not begun as well.
    const auto begun = [&] {
      return evaluate(window.web_view(),
                      "document.getElementById('group-" + group + "').dataset.state ?? ''")
                 .value_or("") != "";
    };
    // Up to three clicks with 10 seconds each, so a group that never starts costs about 30 seconds
    // before false is returned.
    for (int attempt = 0; attempt < 3; ++attempt) {
      // Scrolled again on every attempt, before the click, so that the button lies within the
      // visible part of the page.
      evaluate(window.web_view(),
               "document.getElementById('run-" + group + "').scrollIntoView({block: 'center'}); 0");
      click_element(window, "run-" + group);
      if (gui_testing::iterate_until(begun, 10s)) return true;
    }
    return false;
  }

  // Only waits: the group must have been started, by start_group or by the page's own run, or the
  // 30 seconds pass for nothing.
  static bool wait_for_group(platform::gtk::WebWindow& window, const std::string& group) {
    return gui_testing::iterate_until(
        [&] {
          return evaluate(window.web_view(),
                          "document.getElementById('group-" + group + "').dataset.state") == "done";
        },
        30s);
  }
};

// The commands page calls exactly the framework commands the grants admit.
TEST_F(FrameworkPageGui, TheCommandsPageCallsEveryAdmittedFrameworkCommand) {
  auto app = build({"velmora"}, std::make_shared<std::size_t>(0));
  ASSERT_TRUE(app);
  std::optional<std::string> listed;
  EXPECT_EQ(run(*app,
                [&](platform::AppHandle& handle) {
                  platform::gtk::WebWindow* window = main_window(handle);
                  ASSERT_TRUE(wait_for_home(*window));
                  click_element(*window, "commands-link");
                  ASSERT_TRUE(wait_for_title(*window, "Velmora · framework commands"));
                  listed = evaluate(window->web_view(), "JSON.stringify(window.frameworkCommands)");
                }),
            0);
  ASSERT_TRUE(listed);
  // The host names are placeholders, as only the table's keys are used, not what is granted to
  // whom.
  std::vector<std::string> admitted;
  for (const auto& [key, grants] :
       config::make_grant_table("a.example", "b.example").allowed_commands)
    if (key.starts_with("plugin:")) admitted.push_back(key);
  // Arrays are compared element by element, so the page must list the commands in the table's
  // order, with none left out, added or repeated.
  EXPECT_EQ(json::parse(*listed), json(admitted));
}

// The group is run once by its button; its answers are then compared with what X, GTK and the
// session bus say about the same window and screen.
TEST_F(FrameworkPageGui, WindowCommandsMarkTheWindowAndCountOnTheLauncher) {
  // Listening before the application is built, so the launcher's update cannot be missed.
  BusWatch launcher("launcher-entry", "interface='com.canonical.Unity.LauncherEntry'");
  auto app = build({"velmora"}, std::make_shared<std::size_t>(0));
  ASSERT_TRUE(app);
  std::map<std::string, std::vector<json>> window_results;
  std::string hints;
  json dark;
  GdkRectangle screen{};
  EXPECT_EQ(
      run(*app,
          [&](platform::AppHandle& handle) {
            platform::gtk::WebWindow* window = main_window(handle);
            ASSERT_TRUE(wait_for_home(*window));
            ASSERT_TRUE(window->navigate(service_.origin() + "/framework"));
            ASSERT_TRUE(wait_for_title(*window, "Velmora · framework commands"));
            ASSERT_TRUE(start_group(*window, "window"));
            ASSERT_TRUE(wait_for_group(*window, "window"))
                << evaluate(window->web_view(), "document.getElementById('group-window').innerText")
                       .value_or("?");
            window_results = results(*window, "window");
            GtkSettings* settings = gtk_settings_get_default();
            // The group has already asked for the theme with this setting off, so the two answers
            // show the change from "light" to "dark".
            g_object_set(settings, "gtk-application-prefer-dark-theme", TRUE, nullptr);
            dark = page_call(*window, "plugin:window|theme", json::object());
            // The settings object is shared by the whole process; left on, the dark preference
            // would reach later tests.
            g_object_set(settings, "gtk-application-prefer-dark-theme", FALSE, nullptr);
            // xprop finds the window by its X id, and it has to be asked while the window still
            // exists.
            const auto xid = gdk_x11_window_get_xid(gtk_widget_get_window(window->gtk_window()));
            hints = gui_testing::command_output("xprop -id " + std::to_string(xid) + " WM_HINTS");
            GdkWindow* root = gdk_get_default_root_window();
            // Taken from the root window, independently of the monitor commands it is compared
            // with later.
            screen = {0, 0, gdk_window_get_width(root), gdk_window_get_height(root)};
            evaluate(window->web_view(),
                     "document.getElementById('group-window').scrollIntoView({block: 'end'}); 0");
            screenshot(*window, "framework-window-commands");
          }),
      0);
  EXPECT_THAT(hints, HasSubstr("The urgency hint bit is set"));
  // The monitor writes its log in its own time, so the update is waited for before the log's text
  // is checked.
  ASSERT_TRUE(launcher.waits_for("member=Update"));
  EXPECT_THAT(launcher.seen(), HasSubstr("string \"application://org.velmora.desktop.desktop\""));
  // dbus-monitor prints a dictionary's key and its value on separate lines, with varying
  // indentation; the pattern spans the line break to tie the 3 to "count".
  EXPECT_THAT(launcher.seen(), ::testing::ContainsRegex("string \"count\"\n *variant +int64 3"));
  EXPECT_THAT(launcher.seen(),
              ::testing::ContainsRegex("string \"count-visible\"\n *variant +boolean true"));

  // Xvfb has one monitor, the whole screen.
  const json size = {{"width", screen.width}, {"height", screen.height}};
  // Indexing the map with a command that was not called creates an empty list, so the size is
  // checked before at(0).
  ASSERT_EQ(window_results["plugin:window|available_monitors"].size(), 1u);
  const json& monitors = window_results["plugin:window|available_monitors"].at(0)["answer"];
  ASSERT_EQ(monitors.size(), 1u) << monitors;
  EXPECT_EQ(monitors[0]["size"], size);
  EXPECT_EQ(monitors[0]["position"], json({{"x", 0}, {"y", 0}}));
  EXPECT_EQ(monitors[0]["scaleFactor"], 1.0);
  // With a single monitor, the current one, the primary one and the one under a point must all be
  // the same as the first listed.
  EXPECT_EQ(window_results["plugin:window|current_monitor"].at(0)["answer"], monitors[0]);
  EXPECT_EQ(window_results["plugin:window|primary_monitor"].at(0)["answer"], monitors[0]);
  EXPECT_EQ(window_results["plugin:window|monitor_from_point"].at(0)["answer"], monitors[0]);
  EXPECT_EQ(window_results["plugin:window|theme"].at(0)["answer"], "light");
  EXPECT_EQ(dark, "dark");  // once the desktop asks applications for a dark theme
  EXPECT_EQ(window_results["plugin:window|scale_factor"].at(0)["answer"], 1.0);
  // The button that ran the group was let go long before.
  EXPECT_EQ(window_results["plugin:window|start_dragging"].at(0)["error"],
            "No mouse button is held");
  // Positions, sizes and the like depend on where the window happens to be, so only success is
  // required of these.
  for (const char* key : {"plugin:window|set_badge_count", "plugin:window|request_user_attention",
                          "plugin:window|cursor_position", "plugin:window|inner_position",
                          "plugin:window|outer_size"}) {
    // Names the command in a failure message, as all five share one line of checks.
    SCOPED_TRACE(key);
    EXPECT_EQ(window_results[key].at(0)["ok"], true) << window_results[key].at(0);
  }
}

// First the page's own group, which shows three notifications and takes them away again, then a
// fourth that is dismissed at the server instead of by the page.
TEST_F(FrameworkPageGui, PageNotificationsAreShownAndTakenAwayAgain) {
  gui_testing::Process server = gui_testing::start_notification_server();
  BusWatch calls("notification-calls", "interface='org.freedesktop.Notifications'");
  notifier_ = platform::gtk::make_notifier("Velmora", "org.velmora.desktop");
  auto app = build({"velmora"}, std::make_shared<std::size_t>(0));
  ASSERT_TRUE(app);
  std::map<std::string, std::vector<json>> seen;
  json before_close, after_close;
  EXPECT_EQ(
      run(*app,
          [&](platform::AppHandle& handle) {
            platform::gtk::WebWindow* window = main_window(handle);
            ASSERT_TRUE(wait_for_home(*window));
            ASSERT_TRUE(window->navigate(service_.origin() + "/framework?run=notification"));
            ASSERT_TRUE(wait_for_title(*window, "Velmora · commands done"));
            seen = results(*window, "notification");
            // One the user dismisses at the server is no longer listed.
            ASSERT_EQ(page_call(*window, "plugin:notification|show",
                                {{"id", 77}, {"title", "Dismissed"}}),
                      77);
            // The group has cancelled or removed its own three by now, so this list should hold
            // number 77 alone.
            before_close = page_call(*window, "plugin:notification|get_active", json::object());
            // The application may list the notification before the server displays it; closing
            // earlier could find nothing to close. The command's output ends in a newline, hence
            // "0\n".
            ASSERT_TRUE(gui_testing::iterate_until(
                [] { return gui_testing::command_output("dunstctl count displayed") != "0\n"; },
                10s));
            ASSERT_EQ(std::system("dunstctl close-all"), 0);
            // The dismissal travels from the server back to the application, so the list is asked
            // for again until it is empty.
            EXPECT_TRUE(gui_testing::iterate_until(
                [&] {
                  after_close =
                      page_call(*window, "plugin:notification|get_active", json::object());
                  return after_close == json::array();
                },
                10s));
          }),
      0);
  ASSERT_EQ(seen["plugin:notification|show"].size(), 1u);
  EXPECT_EQ(seen["plugin:notification|show"].at(0)["answer"], 9001);
  EXPECT_EQ(seen["plugin:notification|batch"].at(0)["answer"], json({9002, 9003}));
  // Listed while shown, and no longer once cancelled and removed.
  ASSERT_EQ(seen["plugin:notification|get_active"].size(), 2u);
  json listed = json::array();
  // Only the ids are compared; the other fields of the entries are left out.
  for (const json& each : seen["plugin:notification|get_active"].at(0)["answer"])
    listed.push_back(each["id"]);
  EXPECT_EQ(listed, json({9001, 9002, 9003}));
  EXPECT_EQ(seen["plugin:notification|get_active"].at(1)["answer"], json::array());
  ASSERT_TRUE(calls.waits_for("Shown by the commands page"));
  EXPECT_TRUE(calls.waits_for("Batch two"));
  // One close call each for 9001, 9002 and 9003. Number 77 adds none: it was closed through
  // dunst's own interface, and the signal that reports it is named NotificationClosed, which this
  // text does not match.
  EXPECT_EQ(calls.count("member=CloseNotification"), 3u);
  EXPECT_EQ(before_close.size(), 1u) << before_close;
  EXPECT_EQ(after_close, json::array());
}

// One command both opens and closes the inspector, so the state before each call decides what the
// call does.
TEST_F(FrameworkPageGui, TheDevelopmentBuildOpensAndClosesTheWebInspector) {
  developer_tools_ = true;
  auto app = build({"velmora"}, std::make_shared<std::size_t>(0));
  ASSERT_TRUE(app);
  EXPECT_EQ(
      run(*app,
          [&](platform::AppHandle& handle) {
            platform::gtk::WebWindow* window = main_window(handle);
            ASSERT_TRUE(wait_for_home(*window));
            WebKitWebInspector* inspector = webkit_web_view_get_inspector(window->web_view());
            const auto open = [&] {
              // WebKit gives the inspector a web view of its own only while it is open.
              return webkit_web_inspector_get_web_view(inspector) != nullptr;
            };
            // Must be closed to begin with, or the first toggle would close it instead.
            ASSERT_FALSE(open());
            EXPECT_EQ(page_call(*window, "plugin:webview|internal_toggle_devtools", json::object()),
                      nullptr);
            // The command can answer before the inspector has opened, so the state is waited for
            // rather than read once.
            EXPECT_TRUE(gui_testing::iterate_until(open, 10s));
            EXPECT_EQ(page_call(*window, "plugin:webview|internal_toggle_devtools", json::object()),
                      nullptr);
            EXPECT_TRUE(gui_testing::iterate_until([&] { return !open(); }, 10s));
          }),
      0);
}

// A page's window menu stands above its web view: the view's size and place are the view's own,
// not the window's.
TEST_F(FrameworkPageGui, TheWebViewIsAnsweredAsItLiesBelowAWindowMenu) {
  auto app = build({"velmora"}, std::make_shared<std::size_t>(0));
  ASSERT_TRUE(app);
  json size, position, inner_size;
  GtkAllocation area{};
  int scale = 0;
  EXPECT_EQ(
      run(*app,
          [&](platform::AppHandle& handle) {
            platform::gtk::WebWindow* window = main_window(handle);
            ASSERT_TRUE(window && wait_for_home(*window));
            const json menu = page_call(
                *window, "plugin:menu|new",
                {{"kind", "Menu"}, {"options", {{"items", {{{"id", "file"}, {"text", "File"}}}}}}});
            // A refused command comes back as text starting with "Error: ", which is not an array;
            // the message then shows that text.
            ASSERT_TRUE(menu.is_array()) << menu;
            ASSERT_EQ(page_call(*window, "plugin:menu|set_as_window_menu", {{"rid", menu[0]}}),
                      nullptr);
            GtkWidget* view = GTK_WIDGET(window->web_view());
            // The menu bar moves the view down at the next layout. Until then its y is 0, and
            // sizes read that early would be those of a view filling the window.
            ASSERT_TRUE(gui_testing::iterate_until(
                [&] {
                  gtk_widget_get_allocation(view, &area);
                  return gtk_widget_get_mapped(view) && area.y > 0;
                },
                10s));
            // Allocations are in logical pixels and the commands answer in device pixels. A view
            // of 800x576 at y 24 with scale 2 is answered as 1600x1152 at y 48.
            scale = gtk_widget_get_scale_factor(view);
            size = page_call(*window, "plugin:webview|webview_size", json::object());
            position = page_call(*window, "plugin:webview|webview_position", json::object());
            inner_size = page_call(*window, "plugin:window|inner_size", json::object());
          }),
      0);
  EXPECT_EQ(size, json({{"width", area.width * scale}, {"height", area.height * scale}}));
  EXPECT_EQ(position, json({{"x", area.x * scale}, {"y", area.y * scale}}));
  // The window's inner height includes the menu bar, so the view must come out lower than that.
  EXPECT_LT(size["height"], inner_size["height"]);
}

// The user's click on a page's notification reaches the page's listener through the notification
// server, told of the action the click stands for.
TEST_F(FrameworkPageGui, TheActionChosenAtTheServerReachesThePage) {
  gui_testing::Process server = gui_testing::start_notification_server();
  notifier_ = platform::gtk::make_notifier("Velmora", "org.velmora.desktop");
  auto app = build({"velmora"}, std::make_shared<std::size_t>(0));
  ASSERT_TRUE(app);
  std::optional<std::string> chosen;
  EXPECT_EQ(
      run(*app,
          [&](platform::AppHandle& handle) {
            platform::gtk::WebWindow* window = main_window(handle);
            ASSERT_TRUE(wait_for_home(*window));
            ASSERT_TRUE(window->navigate(service_.origin() + "/framework"));
            ASSERT_TRUE(wait_for_title(*window, "Velmora · framework commands"));
            // transformCallback returns the number under which the page keeps the function. The
            // evaluation hands it over as text, so it is turned back into a number when the
            // listener is registered.
            const auto handler = evaluate(
                window->web_view(),
                "window.chosen = []; "
                "window.__TESSEL__.transformCallback((value) => window.chosen.push(value))");
            ASSERT_TRUE(handler);
            // "default" is the action a notification server invokes when the notification itself
            // is clicked; "archive" is there to show that the right one of the two is reported.
            const json actions = {{{"id", "default"}, {"title", "Open"}},
                                  {{"id", "archive"}, {"title", "Archive"}}};
            // The types come first, as the notification refers to them by the id "mail" through
            // its actionTypeId.
            ASSERT_EQ(page_call(*window, "plugin:notification|register_action_types",
                                {{"types", {{{"id", "mail"}, {"actions", actions}}}}}),
                      json());
            // Registered before the notification is shown, so the choice cannot come before its
            // listener. The answer is a number; an error would be text.
            ASSERT_TRUE(page_call(*window, "plugin:notification|register_listener",
                                  {{"event", "actionPerformed"}, {"handler", std::stoul(*handler)}})
                            .is_number());
            ASSERT_EQ(page_call(*window, "plugin:notification|show",
                                {{"id", 5}, {"title", "New mail"}, {"actionTypeId", "mail"}}),
                      5);
            ASSERT_TRUE(gui_testing::iterate_until(
                [] { return gui_testing::command_output("dunstctl count displayed") == "1\n"; },
                10s));
            // The wait above made sure that exactly one notification is displayed, so position 0
            // can only be this one.
            ASSERT_EQ(std::system("dunstctl action 0"), 0);  // the user clicks it
            EXPECT_TRUE(gui_testing::iterate_until(
                [&] {
                  chosen = evaluate(window->web_view(), "JSON.stringify(window.chosen)");
                  return chosen && *chosen != "[]";
                },
                10s));
          }),
      0);
  ASSERT_TRUE(chosen);
  // The whole event is compared, including the fields the call left out: the body arrives as null,
  // groupSummary as false, and the others as empty objects or an empty array. One element in the
  // list also means that the click was reported once.
  EXPECT_EQ(json::parse(*chosen), json::array({{{"id", 5},
                                                {"title", "New mail"},
                                                {"body", nullptr},
                                                {"groupSummary", false},
                                                {"data", json::object()},
                                                {"extra", json::object()},
                                                {"attachments", json::array()},
                                                {"actionTypeId", "mail"},
                                                {"actionId", "default"}}}));
}

}  // namespace
}  // namespace velmora

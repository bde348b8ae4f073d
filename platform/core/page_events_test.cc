/*
 * Drives PageEvents against a fake application with two windows and judges delivery by the scripts
 * each fake web view has recorded. The fixture's listen() and emit() supply the application
 * handle, and delivery() rebuilds the script an ordinary listener should receive. Recorded scripts
 * accumulate within a test, so the tests compare totals or growth. The last two tests need no
 * application and check the script builder and the parsing of targets and names directly.
 */
#include "platform/core/page_events.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/core/bridge.h"
#include "platform/fake/app.h"

namespace platform {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Json = nlohmann::json;

WindowConfig window_at(std::string label, std::string url) {
  WindowConfig config;
  config.label = std::move(label);
  config.url = std::move(url);
  return config;
}

// Two pages, "main" and "side", with the events' registry; a page is admitted while `admitted`
// says so of its window.
class PageEventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The check reads `admitted_` through the fixture on each call, so a test can withdraw a
    // page's admission after it has begun to listen.
    events_ = std::make_shared<PageEvents>(
        [this](const Caller& page) { return admitted_.contains(page.window); });
    Builder builder;
    // The registry is shared: the application manages it as state while the tests call it through
    // `events_`.
    builder.manage(events_);
    auto built = fake::App::build(std::move(builder));
    ASSERT_TRUE(built) << built.error();
    app_ = std::move(*built);
    ASSERT_TRUE(app_->create_window(window_at("main", "https://app.example.test/a")));
    ASSERT_TRUE(app_->create_window(window_at("side", "https://app.example.test/b")));
  }
  // The window's name serves as the web view's label too. The two must match what the application
  // reports, or forget_left_pages() would drop the listener before the first delivery.
  std::uint32_t listen(const std::string& window, const std::string& event, EventTarget target,
                       std::uint32_t handler) {
    AppHandle app = app_->handle();
    return events_->listen(app, {window, window}, event, std::move(target), handler);
  }
  void emit(const std::string& event, const Json& payload,
            std::optional<EventTarget> to = std::nullopt) {
    AppHandle app = app_->handle();
    events_->emit(app, event, payload, to);
  }
  // The scripts run in `window` since the test began.
  std::vector<std::string> delivered(const std::string& window) {
    return app_->fake_window(window)->fake_webview().scripts_run();
  }
  // Builds the {event, id, payload} form of ordinary listeners; a plug-in's listener gets the bare
  // payload, so its test calls callback_script() itself.
  static std::string delivery(std::uint32_t handler, const std::string& event, std::uint32_t id,
                              const Json& payload, const std::string& url) {
    return callback_script(handler, Json{{"event", event}, {"id", id}, {"payload", payload}}, url);
  }

  // Members are destroyed in reverse order: the application goes first, then this test's hold on
  // the registry, and last the set that the registry's check reads.
  std::set<std::string> admitted_{"main", "side"};
  std::shared_ptr<PageEvents> events_;
  std::unique_ptr<fake::App> app_;
};

TEST_F(PageEventsTest, APageHearsWhatIsSentToItsListenersTarget) {
  struct Row {
    const char* what;
    EventTarget heard;
    std::optional<EventTarget> to;
    bool hears;
  };
  using Kind = EventTarget::Kind;
  // Each row pairs where the listener on "main" listens with where the event is sent; a missing
  // target means it is sent to everyone.
  const Row rows[] = {
      {"emitted to all, heard anywhere", {Kind::WebviewWindow, "main"}, std::nullopt, true},
      {"sent to any target", {Kind::Window, "main"}, EventTarget{Kind::Any, ""}, true},
      {"a listener of any target", {Kind::Any, ""}, EventTarget{Kind::Window, "side"}, true},
      {"sent to its label", {Kind::Window, "main"}, EventTarget{Kind::Window, "main"}, true},
      {"sent to another label", {Kind::Window, "main"}, EventTarget{Kind::Window, "side"}, false},
      {"sent to its label of another kind",
       {Kind::Webview, "main"},
       EventTarget{Kind::Window, "main"},
       false},
      {"sent to any kind of its label",
       {Kind::Webview, "main"},
       EventTarget{Kind::AnyLabel, "main"},
       true},
      {"sent to the application only", {Kind::Window, "main"}, EventTarget{Kind::App, ""}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Scripts from earlier rows remain in the record, so a row is judged by growth: one more
    // script if it hears, none if it does not.
    const std::size_t before = delivered("main").size();
    const std::uint32_t id = listen("main", "ping", row.heard, 7);
    emit("ping", {{"n", 1}}, row.to);
    const auto scripts = delivered("main");
    EXPECT_EQ(scripts.size(), before + (row.hears ? 1 : 0));
    // Looked at only when a delivery is expected; otherwise the last script would be an earlier
    // row's.
    if (row.hears) {
      EXPECT_EQ(scripts.back(), delivery(7, "ping", id, {{"n", 1}}, "https://app.example.test/a"));
    }
    // Without this the listener would also hear later rows: the first row's would answer the
    // second row's event to Any, adding two scripts instead of one.
    events_->unlisten({"main", "main"}, "ping", id);
  }
}

// Covers two ways a page listener ends: its window loads a new document, or its window closes. The
// address stays the same in the first case, so only the document number can tell the two loads
// apart.
TEST_F(PageEventsTest, ListenersEndWithTheirPagesDocument) {
  listen("main", "ping", {}, 7);
  listen("side", "ping", {}, 8);
  ASSERT_TRUE(
      app_->fake_window("main")->fake_webview().page_navigates("https://app.example.test/a"));
  emit("ping", nullptr);
  EXPECT_THAT(delivered("main"), IsEmpty());  // the same address loaded again is another document
  EXPECT_EQ(delivered("side").size(), 1u);
  app_->user_closes("side");
  emit("ping", nullptr);  // nothing is left to hear it
  EXPECT_EQ(delivered("main").size(), 0u);
}

TEST_F(PageEventsTest, APageNoLongerAdmittedHearsNothing) {
  listen("main", "ping", {}, 7);
  // The listener is registered while the page is still admitted, so silence here proves that the
  // check is made at delivery and not just on listening.
  admitted_.erase("main");
  emit("ping", nullptr);
  EXPECT_THAT(delivered("main"), IsEmpty());
}

TEST_F(PageEventsTest, APageRemovesOnlyItsOwnListeners) {
  const std::uint32_t id = listen("main", "ping", {}, 7);
  // The id is right both times, but first the page and then the event name is wrong, so the
  // listener survives and the next emit raises the count to 1. After the matching call the count
  // stays at 1.
  events_->unlisten({"side", "side"}, "ping", id);
  events_->unlisten({"main", "main"}, "pong", id);
  emit("ping", nullptr);
  EXPECT_EQ(delivered("main").size(), 1u);
  events_->unlisten({"main", "main"}, "ping", id);
  emit("ping", nullptr);
  EXPECT_EQ(delivered("main").size(), 1u);
}

// A plug-in's listener hears only what is told its own page for that plug-in, as the payload
// alone; what pages emit never reaches it, nor does it reach their event listeners.
TEST_F(PageEventsTest, APluginsListenersHearOnlyWhatIsToldTheirPage) {
  AppHandle app = app_->handle();
  const PageLabels main{"main", "main"};
  // Both pages use callback 3 for the same plug-in and event, so only the page's labels can keep
  // their deliveries apart.
  const std::uint32_t id = events_->listen_plugin(app, main, "notification", "chosen", 3);
  events_->listen_plugin(app, {"side", "side"}, "notification", "chosen", 3);
  const std::uint32_t event_id = listen("main", "chosen", {}, 4);
  // The payloads number the attempts. 1 reaches only the ordinary listener, 2 the plug-in's; 3 is
  // for "tray", which has no listener. 4 still arrives because the unlisten without a plug-in name
  // removed nothing, and 5 comes after the real removal. "main" therefore records 1, 2 and 4.
  emit("chosen", 1);
  events_->emit_to_page(app, main, "chosen", 2, "notification");
  events_->emit_to_page(app, main, "chosen", 3, "tray");
  events_->unlisten(main, "chosen", id);  // no plug-in's
  events_->unlisten(main, "chosen", event_id);
  events_->emit_to_page(app, main, "chosen", 4, "notification");
  events_->unlisten(main, "chosen", id, "notification");
  events_->emit_to_page(app, main, "chosen", 5, "notification");
  const std::string url = "https://app.example.test/a";
  EXPECT_THAT(delivered("main"),
              ElementsAre(delivery(4, "chosen", event_id, 1, url), callback_script(3, 2, url),
                          callback_script(3, 4, url)));
  EXPECT_THAT(delivered("side"), IsEmpty());
}

TEST_F(PageEventsTest, TheApplicationHearsPagesAndReachesThem) {
  std::vector<std::string> heard;
  const std::uint32_t id =
      events_->listen_app("ping", [&](const std::string& event, const Json& payload) {
        heard.push_back(event + " " + payload.dump());
      });
  emit("ping", 1);
  emit("ping", 2, EventTarget{EventTarget::Kind::App, ""});
  // A window's event passes the application by, so payload 3 is missing from `heard`.
  emit("ping", 3, EventTarget{EventTarget::Kind::Window, "main"});
  EXPECT_THAT(heard, ElementsAre("ping 1", "ping 2"));
  // Removed before the last "ping" below, which must leave the count of heard events at 2.
  events_->unlisten_app(id);
  listen("side", "news", {EventTarget::Kind::Window, "side"}, 9);
  ASSERT_TRUE(events_->emit_from_app(app_->handle(), "news", "hello",
                                     EventTarget{EventTarget::Kind::Window, "side"}));
  EXPECT_THAT(delivered("side"), IsEmpty());  // delivered on the main thread, not at once
  app_->run_pending();
  EXPECT_EQ(delivered("side").size(), 1u);
  emit("ping", 4);
  EXPECT_EQ(heard.size(), 2u);
}

// What the page is handed is a literal of plain ASCII: no text of the payload can end it early,
// and a web page's value reaches only a document of the origin it was meant for.
TEST(CallbackScript, KeepsThePayloadALiteralForItsOrigin) {
  const std::string script = callback_script(5, Json{{"payload", "\u2028'); alert(1); ('"}},
                                             "https://app.example.test/a?b");
  // Only scheme and host make up the origin; the path and query, "/a?b", are left out.
  EXPECT_THAT(script,
              ::testing::HasSubstr("window.location.origin === \"https://app.example.test\""));
  EXPECT_THAT(script,
              ::testing::HasSubstr("__runCallback(5, {\"payload\":\"\\u2028'); alert(1); ('\"})"));
  // For a page under the application's own scheme the origin condition is the constant true.
  EXPECT_THAT(callback_script(5, nullptr, "tessel://localhost/index.html"),
              ::testing::HasSubstr("if (true &&"));
}

TEST(EventTargets, AreReadFromWhatPagesSend) {
  using Kind = EventTarget::Kind;
  EXPECT_EQ(read_event_target(Json{{"kind", "Any"}}), (EventTarget{Kind::Any, ""}));
  EXPECT_EQ(read_event_target(Json{{"kind", "WebviewWindow"}, {"label", "main"}}),
            (EventTarget{Kind::WebviewWindow, "main"}));
  // Refused in turn: a labelled kind without its label, an unknown kind, and a value that is not
  // an object.
  EXPECT_EQ(read_event_target(Json{{"kind", "Window"}}), std::nullopt);
  EXPECT_EQ(read_event_target(Json{{"kind", "Everyone"}}), std::nullopt);
  EXPECT_EQ(read_event_target("main"), std::nullopt);
  // Names may hold "/", ":", "-" and "_" beside letters and digits; empty text, a space and a dot
  // are refused.
  EXPECT_TRUE(is_event_name("tessel://menu"));
  EXPECT_TRUE(is_event_name("a-b_c/D:9"));
  EXPECT_FALSE(is_event_name(""));
  EXPECT_FALSE(is_event_name("a b"));
  EXPECT_FALSE(is_event_name("a.b"));
}

}  // namespace
}  // namespace platform

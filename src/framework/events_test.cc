/*
 * Exercises the page events from both sides: what a page hears from itself and from the
 * application, what the application hears from pages, and when a listener stops hearing. The tests
 * register a callback with listen(), emit through commands or through the PageEvents object in
 * managed state, and read what reached the page from handed(). The remaining tests pin the refusal
 * texts and show that a page without grants gets neither commands nor events.
 */
#include "src/testing/app_fixture.h"

namespace velmora {
namespace {

using ::testing::ElementsAre;
using Json = nlohmann::json;

class FrameworkEventsTest : public testing::FrameworkFixture {};

// The same listener is reached in three ways: a plain emit, an emit aimed at its label and one
// from the application. Each delivery pairs the callback id, 41, with the event's name, the
// listener id and the payload. After the unlisten the count stays at 3.
TEST_F(FrameworkEventsTest, APageHearsItsOwnAndTheApplicationsEvents) {
  const Json id = listen("greet", 41);
  ASSERT_TRUE(id.is_number());
  ok("plugin:event|emit", {{"event", "greet"}, {"payload", {{"name", "Ada"}}}});
  ok("plugin:event|emit_to", {{"event", "greet"},
                              {"target", {{"kind", "WebviewWindow"}, {"label", "main"}}},
                              {"payload", 2}});
  auto events = app_->handle().state<platform::PageEvents>();
  ASSERT_TRUE(events->emit_from_app(app_->handle(), "greet", "from the app"));
  app_->run_pending();
  EXPECT_THAT(
      handed(),
      ElementsAre(Json{41, {{"event", "greet"}, {"id", id}, {"payload", {{"name", "Ada"}}}}},
                  Json{41, {{"event", "greet"}, {"id", id}, {"payload", 2}}},
                  Json{41, {{"event", "greet"}, {"id", id}, {"payload", "from the app"}}}));
  ok("plugin:event|unlisten", {{"event", "greet"}, {"eventId", id}});
  ok("plugin:event|emit", {{"event", "greet"}});
  EXPECT_EQ(handed().size(), 3u);
}

TEST_F(FrameworkEventsTest, TheApplicationHearsWhatPagesEmit) {
  std::vector<Json> heard;
  auto events = app_->handle().state<platform::PageEvents>();
  events->listen_app("saved",
                     [&](const std::string&, const Json& payload) { heard.push_back(payload); });
  ok("plugin:event|emit", {{"event", "saved"}, {"payload", "draft"}});
  ok("plugin:event|emit_to",
     {{"event", "saved"}, {"target", {{"kind", "App"}}}, {"payload", "sent"}});
  // Aimed at a window, not at the application, so of the three emits only the first two are heard.
  ok("plugin:event|emit_to",
     {{"event", "saved"}, {"target", {{"kind", "Window"}, {"label", "main"}}}});
  EXPECT_THAT(heard, ElementsAre("draft", "sent"));
}

// A page that leaves for another document takes its listeners with it: the next page, whatever it
// is, hears nothing meant for the one before.
TEST_F(FrameworkEventsTest, ListenersEndWhenThePageLeaves) {
  listen("greet");
  main().fake_webview().page_navigates(testing::kForeignPage);
  // The second move ends on a granted page so that the emit below is admitted; an empty result
  // then comes from the lost listener and not from a refused call.
  main().fake_webview().page_navigates(testing::granted_page("/inbox"));
  ok("plugin:event|emit", {{"event", "greet"}});
  EXPECT_THAT(handed(), ::testing::IsEmpty());
}

TEST_F(FrameworkEventsTest, RefusesBadArguments) {
  struct Row {
    const char* what;
    const char* key;
    Json args;
    std::string error;
  };
  // Spelled out again because the constant in the event commands is private to them; a change of
  // wording there has to be repeated here.
  const std::string name = "an event name of letters, digits, `-`, `/`, `:` and `_`";
  const Json any = {{"kind", "Any"}};
  // Arguments are checked in order and the first bad one is named, so every row keeps the ones
  // checked before its bad one valid.
  const Row rows[] = {
      {"no event",
       "plugin:event|listen",
       {{"target", any}, {"handler", 1}},
       testing::bad_arg_text("event", "listen", name)},
      {"a name with a space",
       "plugin:event|emit",
       {{"event", "a b"}},
       testing::bad_arg_text("event", "emit", name)},
      {"no target",
       "plugin:event|listen",
       {{"event", "e"}, {"handler", 1}},
       testing::bad_arg_text("target", "listen", "an event target")},
      {"a target without its label",
       "plugin:event|emit_to",
       {{"event", "e"}, {"target", {{"kind", "Window"}}}},
       testing::bad_arg_text("target", "emit_to", "an event target")},
      {"a handler that is no callback id",
       "plugin:event|listen",
       {{"event", "e"}, {"target", any}, {"handler", "f"}},
       testing::bad_arg_text("handler", "listen", "a callback id")},
      {"no listener id",
       "plugin:event|unlisten",
       {{"event", "e"}},
       testing::bad_arg_text("eventId", "unlisten", "a listener id")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    auto answer = call(row.key, row.args);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), row.error);
  }
}

// A page the grants do not admit reaches none of these groups, and hears nothing.
TEST_F(FrameworkEventsTest, AForeignPageIsRefusedByEveryGroup) {
  // Registered while the page still has its grants, so that the emit at the end has a listener
  // that could wrongly hear it.
  listen("greet");
  main().fake_webview().page_navigates(testing::kForeignPage);
  for (const char* key :
       {"plugin:event|listen", "plugin:event|emit", "plugin:menu|new", "plugin:menu|popup",
        "plugin:tray|new", "plugin:tray|set_menu", "plugin:resources|close"}) {
    SCOPED_TRACE(key);
    // One set of arguments does for all the keys: the expected error is the access refusal, not a
    // complaint about an argument.
    auto answer = call(key, {{"event", "greet"}, {"kind", "Menu"}, {"rid", 1}});
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "Command " + std::string(key) + " not allowed by ACL");
  }
  // Comes from the application, so no page command is refused on the way and only the delivery
  // itself can keep it from the foreign page.
  app_->handle().state<platform::PageEvents>()->emit_from_app(app_->handle(), "greet", 1);
  app_->run_pending();
  EXPECT_THAT(handed(), ::testing::IsEmpty());
  EXPECT_TRUE(menus_->log().empty());
}

}  // namespace
}  // namespace velmora

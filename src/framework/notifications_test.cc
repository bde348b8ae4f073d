/*
 * Drives the notification commands by name, as a page would, and checks both what they answer and
 * what reaches the fixture's fake notifier. Each test shows notifications first, then changes
 * something through a command, the notifier or the page's navigation, and reads the effect from
 * get_active, the notifier's log or the calls handed to the page. Two numberings run side by side:
 * the page's ids, which the commands take and answer, and the notifier's keys, which its log shows
 * on closing. The tests with rows run them all on one application, so what an earlier row left
 * behind is still there for the next.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "src/testing/app_fixture.h"

namespace velmora {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;

class NotificationCommandsTest : public testing::FrameworkFixture {
 protected:
  // The ids get_active lists.
  std::vector<std::int64_t> active() {
    // A refused get_active has no value, so it fails here and is not taken for an empty list. The
    // ids come in ascending order, since the group keeps its notifications in a map by page id.
    const json listed = call("plugin:notification|get_active").value();
    std::vector<std::int64_t> ids;
    for (const json& each : listed) ids.push_back(each["id"]);
    return ids;
  }
};

// Takes four notifications through every way of closing: by bare id, by object and by naming none.
TEST_F(NotificationCommandsTest, ShownNotificationsAreListedUntilCancelled) {
  EXPECT_EQ(
      *call("plugin:notification|show", {{"id", 41}, {"title", "New mail"}, {"body", "From Ada"}}),
      41);
  // The group raises its counter from 0 before using it, so the first notification without an id
  // gets 1. The 41 in use would matter only if the counter reached it, when it would be skipped.
  EXPECT_EQ(*call("plugin:notification|show", {{"title", "Reminder"}}), 1);  // an id of its own
  // A batch answers the ids in the order of its list, as it shows the members one after another.
  EXPECT_EQ(*call("plugin:notification|batch",
                  {{"notifications", {{{"id", 7}, {"title", "A"}}, {{"id", 8}, {"title", "B"}}}}}),
            json({7, 8}));
  // Sorted by page id and not by the order shown, so 41, which came first, is last. A missing body
  // is listed as null, whereas tag, group, actionTypeId, sound and schedule are left out unless
  // the page gave them.
  EXPECT_EQ(*call("plugin:notification|get_active"), json({{{"id", 1},
                                                            {"title", "Reminder"},
                                                            {"body", nullptr},
                                                            {"groupSummary", false},
                                                            {"data", json::object()},
                                                            {"extra", json::object()},
                                                            {"attachments", json::array()}},
                                                           {{"id", 7},
                                                            {"title", "A"},
                                                            {"body", nullptr},
                                                            {"groupSummary", false},
                                                            {"data", json::object()},
                                                            {"extra", json::object()},
                                                            {"attachments", json::array()}},
                                                           {{"id", 8},
                                                            {"title", "B"},
                                                            {"body", nullptr},
                                                            {"groupSummary", false},
                                                            {"data", json::object()},
                                                            {"extra", json::object()},
                                                            {"attachments", json::array()}},
                                                           {{"id", 41},
                                                            {"title", "New mail"},
                                                            {"body", "From Ada"},
                                                            {"groupSummary", false},
                                                            {"data", json::object()},
                                                            {"extra", json::object()},
                                                            {"attachments", json::array()}}}));

  // The notifier's keys follow the order shown: 41 → 1, 1 → 2, 7 → 3, 8 → 4.
  ASSERT_TRUE(call("plugin:notification|cancel", {{"notifications", {41, 99}}}));
  // The two commands take different shapes: cancel a list of bare ids, remove_active a list of
  // objects with an "id". The unknown 99 above is no error, because an id with nothing shown under
  // it is passed over.
  ASSERT_TRUE(call("plugin:notification|remove_active", {{"notifications", {{{"id", 7}}}}}));
  EXPECT_THAT(active(), ElementsAre(1, 8));
  // Without the field the group collects the ids it still holds, here 1 and 8, in map order.
  ASSERT_TRUE(call("plugin:notification|remove_active"));  // naming none: all of them
  EXPECT_THAT(active(), ElementsAre());
  // Closing is logged by key: 41 is key 1 and 7 is key 3, then the last call closes 1 and 8 as
  // keys 2 and 4. Nothing is logged for 99, as it never had a key.
  EXPECT_THAT(notifier_->log(), ElementsAre("show New mail", "show Reminder", "show A", "show B",
                                            "close 1", "close 3", "close 2", "close 4"));
}

TEST_F(NotificationCommandsTest, ShowingUnderAnIdInUseReplacesTheNotification) {
  ASSERT_TRUE(call("plugin:notification|show", {{"id", 5}, {"title", "1 new message"}}));
  ASSERT_TRUE(call("plugin:notification|show", {{"id", 5}, {"title", "2 new messages"}}));
  // The first notification, key 1, is closed before the second is shown, so the two are not on
  // screen together under one page id.
  EXPECT_THAT(notifier_->log(),
              ElementsAre("show 1 new message", "close 1", "show 2 new messages"));
  // Index 0 is the sole entry: the new record took the place of the old one under id 5.
  EXPECT_EQ((*call("plugin:notification|get_active"))[0]["title"], "2 new messages");
  ASSERT_TRUE(call("plugin:notification|cancel"));
  EXPECT_THAT(active(), ElementsAre());
}

TEST_F(NotificationCommandsTest, WhatTheServerClosedIsNoLongerActive) {
  ASSERT_TRUE(call("plugin:notification|show", {{"id", 1}, {"title", "A"}}));
  ASSERT_TRUE(call("plugin:notification|show", {{"id", 2}, {"title", "B"}}));
  // The first notification shown has key 1, which here equals its page id. No command is told of
  // the closing; get_active finds out by asking the notifier whether each key is still open, and
  // drops the entries that are not.
  notifier_->server_closes(1);
  EXPECT_THAT(active(), ElementsAre(2));
}

TEST_F(NotificationCommandsTest, ARegisteredActionTypeGivesItsButtons) {
  // Has to come before show, which copies the buttons registered at that moment into the
  // notification.
  ASSERT_TRUE(call(
      "plugin:notification|register_action_types",
      {{"types",
        {{{"id", "reply"},
          {"actions",
           {{{"id", "open"}, {"title", "Open"}}, {{"id", "archive"}, {"title", "Archive"}}}}}}}}));
  ASSERT_TRUE(call("plugin:notification|show", {{"title", "With"}, {"actionTypeId", "reply"}}));
  // An action type nobody registered is not refused; the notification is shown without buttons.
  ASSERT_TRUE(call("plugin:notification|show", {{"title", "Unknown"}, {"actionTypeId", "nope"}}));
  const auto shown = notifier_->shown();
  ASSERT_EQ(shown.size(), 2u);
  ASSERT_EQ(shown[0].actions.size(), 2u);
  EXPECT_EQ(shown[0].actions[1].id, "archive");
  // The page's "title" of an action becomes the notifier's "label".
  EXPECT_EQ(shown[0].actions[1].label, "Archive");
  EXPECT_TRUE(shown[1].actions.empty());
  // Neither call gave an id, so they got 1 and 2 and the first one listed is "With".
  EXPECT_EQ((*call("plugin:notification|get_active"))[0]["actionTypeId"], "reply");
}

// The page shows a notification with the button of "reply" under id 41 and listens for the
// action the user chooses with its callback 9; then `between` happens and the user chooses
// "archive". What the page's callbacks were handed after that.
struct ChoiceRow {
  // Names the row in a failure's trace.
  const char* what;
  // Runs after the notification is shown and before the choice. It is given the listener's id, so
  // that a row can remove that listener.
  std::function<void(const json& listener)> between;
  // Each entry is a pair of callback id and payload, as in [9, {...}]; empty means the choice must
  // reach nobody.
  std::vector<json> hears;
};

TEST_F(NotificationCommandsTest, TheChosenActionReachesTheListeningPageThatShowedIt) {
  // The record get_active would list, with "actionId" added. "actionTypeId" is in it because the
  // page gave one when showing.
  const json chosen = {{"id", 41},
                       {"title", "New mail"},
                       {"body", "From Ada"},
                       {"groupSummary", false},
                       {"data", json::object()},
                       {"extra", json::object()},
                       {"attachments", json::array()},
                       {"actionTypeId", "reply"},
                       {"actionId", "archive"}};
  // remove_listener reads "channelId" when the call has it and "id" otherwise, so the field's name
  // is a parameter and the rows try both.
  const auto remove = [this](const char* field, const json& listener) {
    ok("plugin:notification|remove_listener", {{"event", "actionPerformed"}, {field, listener}});
  };
  const ChoiceRow rows[] = {
      {"the listener hears the choice", [](const json&) {}, {json{9, chosen}}},
      {"a removed listener hears nothing",
       [&](const json& listener) { remove("channelId", listener); },
       {}},
      {"a listener removed by its id hears nothing",
       [&](const json& listener) { remove("id", listener); },
       {}},
      {"a listener of another event hears nothing",
       [&](const json& listener) {
         // Callback 9 must first lose its "actionPerformed" listener. It is then tied to another
         // event alone, and a call to it would mean the event name was ignored.
         remove("id", listener);
         ok("plugin:notification|register_listener", {{"event", "notification"}, {"handler", 9}});
       },
       {}},
      {"an event listener of that name hears nothing",
       [&](const json& listener) {
         // Same event name and same callback, but registered as an ordinary event listener and not
         // under the notification plug-in, which is where the choice is sent.
         remove("id", listener);
         listen("actionPerformed", 9);
       },
       {}},
      {"the page went elsewhere",
       [this](const json&) { main().fake_webview().page_navigates(testing::kForeignPage); },
       {}},
      {"the page came back to a new document that listens",
       [this](const json&) {
         // The handler remembers the document that showed the notification and stays silent if the
         // window now holds another. The same address with a new listener on callback 9 is still a
         // new document, so it must not hear a choice meant for the old one.
         main().fake_webview().page_navigates(testing::kForeignPage);
         main().fake_webview().page_navigates(testing::granted_page("/inbox"));
         ok("plugin:notification|register_listener",
            {{"event", "actionPerformed"}, {"handler", 9}});
       },
       {}},
  };
  for (const ChoiceRow& row : rows) {
    SCOPED_TRACE(row.what);
    // A fresh load starts each row. The first row leaves its listener in place, and without a new
    // document the second row's choice could still reach it.
    main().fake_webview().page_navigates(testing::granted_page("/inbox"));
    // Without registered buttons the notification would get no action handler at all, and the rows
    // expecting silence would pass for the wrong reason.
    ok("plugin:notification|register_action_types",
       {{"types", {{{"id", "reply"}, {"actions", {{{"id", "archive"}, {"title", "Archive"}}}}}}}});
    const json listener =
        ok("plugin:notification|register_listener", {{"event", "actionPerformed"}, {"handler", 9}});
    ASSERT_TRUE(listener.is_number());
    // From the second row on, 41 is still in use, so this also closes the notification of the row
    // before.
    ok("plugin:notification|show",
       {{"id", 41}, {"title", "New mail"}, {"body", "From Ada"}, {"actionTypeId", "reply"}});
    row.between(listener);
    // Calls handed to the page add up over the rows, so only those after this count belong to the
    // choice.
    const std::size_t before = handed().size();
    // Keys run from 1 in the order shown, so the count of notifications shown is used to name the
    // latest one.
    notifier_->user_chooses(notifier_->shown().size(), "archive");
    const std::vector<json> all = handed();
    EXPECT_EQ(std::vector<json>(all.begin() + std::ptrdiff_t(before), all.end()), row.hears);
  }
}

// A page the grants do not admit can neither listen nor stop a listener.
TEST_F(NotificationCommandsTest, AForeignPageCannotListen) {
  main().fake_webview().page_navigates(testing::kForeignPage);
  for (const char* key :
       {"plugin:notification|register_listener", "plugin:notification|remove_listener"}) {
    SCOPED_TRACE(key);
    // Holds what either command needs, a handler for one and a channelId for the other, so the
    // refusal is due to the page and not to a missing argument.
    auto answer = call(key, {{"event", "actionPerformed"}, {"handler", 9}, {"channelId", 1}});
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "Command " + std::string(key) + " not allowed by ACL");
  }
}

TEST_F(NotificationCommandsTest, ChannelsAndPendingAreAnsweredAsOnADesktop) {
  EXPECT_EQ(*call("plugin:notification|create_channel", {{"id", "mail"}, {"name", "Mail"}}),
            nullptr);
  // Still empty after create_channel succeeded: the channel's arguments are checked, but nothing
  // is kept.
  EXPECT_EQ(*call("plugin:notification|list_channels"), json::array());
  // Answers null for any text id, since there are no channels to look it up in.
  EXPECT_EQ(*call("plugin:notification|delete_channel", {{"id", "mail"}}), nullptr);
  EXPECT_EQ(*call("plugin:notification|get_pending"), json::array());
  EXPECT_EQ(*call("plugin:notification|check_permissions"), json({{"display", "granted"}}));
}

TEST_F(NotificationCommandsTest, RefusesWhatItCannotShowOrClose) {
  struct Row {
    const char* what;
    const char* key;
    json args;
    std::string error;
  };
  // Braces decide the JSON here: {{"title", "t"}} is an object, which batch refuses as no list,
  // while {{{"id", 3}}} is a list of one object, which gets as far as the missing title.
  const Row rows[] = {
      {"no title", "plugin:notification|show", {{"body", "b"}}, "A notification needs a title"},
      {"an id as text",
       "plugin:notification|show",
       {{"id", "7"}, {"title", "t"}},
       "invalid args `id` for command `show`: expected a 32-bit integer"},
      {"a batch that is no list",
       "plugin:notification|batch",
       {{"notifications", {{"title", "t"}}}},
       "invalid args `notifications` for command `batch`: expected a list"},
      {"a batch member without a title",
       "plugin:notification|batch",
       {{"notifications", {{{"id", 3}}}}},
       "A notification needs a title"},
      {"ids as text",
       "plugin:notification|cancel",
       {{"notifications", "all"}},
       "invalid args `notifications` for command `cancel`: expected a list of 32-bit integers"},
      {"bare ids to remove",
       "plugin:notification|remove_active",
       {{"notifications", {1}}},
       "invalid args `notifications` for command `remove_active`: expected a list of {\"id\": "
       "32-bit integer}"},
      {"action types that are no list",
       "plugin:notification|register_action_types",
       {{"types", json::object()}},
       "invalid args `types` for command `register_action_types`: expected a list of action types"},
      {"an action without a title",
       "plugin:notification|register_action_types",
       {{"types", {{{"id", "t"}, {"actions", {{{"id", "a"}}}}}}}},
       "invalid args `types` for command `register_action_types`: expected action types with an id "
       "and "
       "actions with an id and a title"},
      {"a channel without a name",
       "plugin:notification|create_channel",
       {{"id", "mail"}},
       "invalid args `id` for command `create_channel`: expected a channel with a text id and "
       "name"},
      {"a channel to delete without an id", "plugin:notification|delete_channel", json::object(),
       "invalid args `id` for command `delete_channel`: expected a text"},
      {"a listener without a callback",
       "plugin:notification|register_listener",
       {{"event", "actionPerformed"}},
       "invalid args `handler` for command `register_listener`: expected a callback id"},
      {"a listener of no event",
       "plugin:notification|register_listener",
       {{"event", "a b"}, {"handler", 1}},
       "invalid args `event` for command `register_listener`: expected an event name"},
      {"a listener to remove without its id",
       "plugin:notification|remove_listener",
       {{"event", "actionPerformed"}},
       "invalid args `channelId` for command `remove_listener`: expected a listener id"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    auto answer = call(row.key, row.args);
    ASSERT_FALSE(answer);
    // The whole text is compared, as it names the argument, the command and the expected form.
    EXPECT_EQ(answer.error(), row.error);
  }
  // Checked once for all rows: no refused call may have got as far as the notifier, the batch
  // included.
  EXPECT_TRUE(notifier_->shown().empty());
}

TEST_F(NotificationCommandsTest, AServerThatRefusesSaysSoAndKeepsNothing) {
  // Only the next show fails, with this text, which must come back to the page unchanged.
  notifier_->fail_next("show", "Couldn't show the notification: no server");
  auto answer = call("plugin:notification|show", {{"id", 3}, {"title", "t"}});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Couldn't show the notification: no server");
  // The group records a notification after the notifier has answered with a key, so a failed show
  // leaves no entry under 3.
  EXPECT_THAT(active(), ElementsAre());
}

}  // namespace
}  // namespace velmora

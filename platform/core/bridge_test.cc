/*
 * Drives page calls through a real AppCore with a stub runtime, a small grant check and one
 * plug-in, then tests the bridge's free functions directly. The fixture records each key that
 * reaches the application's handler, so a test can show that a call was stopped before it as well
 * as what was answered.
 */
#include "platform/core/bridge.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/core/app_core.h"

namespace platform {
namespace {

// Admits window "main" from local pages and from https://app.example.test pages only.
std::optional<std::string> small_table(const PageCall& call) {
  const bool origin_ok = !call.url || call.url->starts_with("https://app.example.test/");
  if (call.window == "main" && origin_ok) return std::nullopt;
  return refusal_text(call.key);
}

// Satisfies AppCore's need for a runtime without running a loop. post_after is inherited and
// forwards to post, so it answers false as well.
class NoRuntime final : public Runtime {
 public:
  bool post(std::function<void()>) override { return false; }
  Status<std::shared_ptr<Window>> create_window(WindowConfig) override {
    return std::unexpected("none");
  }
  std::shared_ptr<Window> window(std::string_view) const override { return nullptr; }
  std::vector<std::shared_ptr<Window>> windows() const override { return {}; }
  void request_exit(int) override {}
};

class EchoPlugin final : public Plugin {
 public:
  std::string name() const override { return "echo"; }
  std::vector<std::pair<std::string, CommandHandler>> commands() override {
    // Echoing the arguments shows that they arrive intact. The parse can't meet unreadable text
    // here, since the bridge has already found it to be a JSON object.
    return {{"plugin:echo|say", [](AppHandle&, const PageCall& call) -> Answer {
               return nlohmann::json::parse(call.args_json);
             }}};
  }
};

class BridgeTest : public testing::Test {
 protected:
  BridgeTest() {
    Builder builder;
    builder.admission(small_table)
        .plugin(std::make_unique<EchoPlugin>())
        .invoke_handler([this](AppHandle&, const PageCall& call) -> Answer {
          // Tests read this list to learn whether the application's handler ran.
          app_calls_.push_back(call.key);
          return nlohmann::json{{"key", call.key}};
        });
    core_ =
        std::make_unique<AppCore>(std::move(builder), runtime_, std::vector<std::string>{}, "/");
  }
  // Declared before core_ and so destroyed after it, which keeps the runtime alive for as long as
  // the core built on it.
  NoRuntime runtime_;
  std::unique_ptr<AppCore> core_;
  std::vector<std::string> app_calls_;
};

TEST_F(BridgeTest, RefusedCallsNeverReachAHandler) {
  struct Row {
    const char* what;
    PageCall call;
  };
  // Each row breaks one condition of small_table and meets the other, so neither the window nor
  // the origin is enough alone.
  const Row rows[] = {
      {"foreign origin", {"drive_status", "{}", "main", "main", "https://evil.test/"}},
      {"look-alike host", {"drive_status", "{}", "main", "main", "https://app.example.test.evil/"}},
      {"other window", {"drive_status", "{}", "other", "other", std::nullopt}},
      {"plug-in command, foreign origin",
       {"plugin:echo|say", "{}", "main", "main", "https://evil.test/"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Answer answer = core_->invoke(row.call);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "Command " + row.call.key + " not allowed by ACL");
  }
  // This covers the application's handler only; for the plug-in row the refusal text is the
  // evidence, as the echo would have answered {}.
  EXPECT_THAT(app_calls_, testing::IsEmpty());
}

TEST_F(BridgeTest, AdmittedCallsReachTheirHandler) {
  // No plug-in serves this key, so it falls through to the application's handler.
  Answer own = core_->invoke({"drive_status", "{}", "main", "main", std::nullopt});
  ASSERT_TRUE(own);
  EXPECT_EQ((*own)["key"], "drive_status");

  Answer plugin = core_->invoke(
      {"plugin:echo|say", R"({"a":1})", "main", "main", "https://app.example.test/x"});
  ASSERT_TRUE(plugin);
  EXPECT_EQ((*plugin)["a"], 1);
}

// A refused caller gets the grant check's exact refusal whatever it sends as arguments; only an
// admitted caller hears that its arguments cannot be read.
TEST_F(BridgeTest, GrantIsCheckedBeforeTheArguments) {
  // Both arguments are valid JSON but not objects. The relay reader keeps them as text, leaving
  // the bridge to reject them.
  for (const char* text :
       {R"({"cmd":"drive_status","args":5})", R"({"cmd":"drive_status","args":"x"})"}) {
    SCOPED_TRACE(text);
    const auto message = read_relay_message(text);
    ASSERT_TRUE(message);
    Answer refused =
        core_->invoke({message->key, message->args_json, "main", "main", "https://evil.test/"});
    EXPECT_EQ(refused.error(), "Command drive_status not allowed by ACL");
    Answer admitted =
        core_->invoke({message->key, message->args_json, "main", "main", std::nullopt});
    EXPECT_EQ(admitted.error(), "invalid page call");
  }
  // Even the admitted calls stop at the argument check, before any handler.
  EXPECT_THAT(app_calls_, testing::IsEmpty());
}

TEST_F(BridgeTest, UnknownPluginCommandIsNotHandedToTheApplication) {
  // small_table admits this local call from "main", so the error comes from the handler lookup and
  // not from the grant check.
  Answer answer = core_->invoke({"plugin:app|exit", "{}", "main", "main", std::nullopt});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Command plugin:app|exit not found");
  EXPECT_THAT(app_calls_, testing::IsEmpty());
}

TEST(Bridge, WithoutAGrantCheckEveryCallIsRefused) {
  NoRuntime runtime;
  Builder builder;
  bool reached = false;
  builder.invoke_handler([&](AppHandle&, const PageCall&) -> Answer {
    reached = true;
    return nlohmann::json();
  });
  AppCore core(std::move(builder), runtime, {}, "/");
  // A local page in "main" would pass small_table; here the missing check alone causes the
  // refusal.
  Answer answer = core.invoke({"drive_status", "{}", "main", "main", std::nullopt});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Command drive_status not allowed by ACL");
  EXPECT_FALSE(reached);
}

TEST(Bridge, CallerUrlIsNoneOnlyForTheApplicationsOwnPages) {
  EXPECT_EQ(caller_url("tessel://localhost/index.html"), std::nullopt);
  // Query and fragment survive because the text is returned as given, not serialised again.
  EXPECT_EQ(caller_url("https://app.example.test/a?b#c"), "https://app.example.test/a?b#c");
  // A page elsewhere that merely names the scheme in its path is remote.
  EXPECT_EQ(caller_url("https://evil.test/tessel://x"), "https://evil.test/tessel://x");
}

TEST(Bridge, RelayMessages) {
  struct Row {
    const char* what;
    const char* text;
    std::optional<std::string> key;
    std::string args;
  };
  // Rows without a key leave args empty, and it is never compared. The "[1]" row is still read as
  // a message, since judging the arguments is the bridge's part.
  const Row rows[] = {
      {"command with arguments", R"({"cmd":"drive_status","args":{"a":[1]}})", "drive_status",
       R"({"a":[1]})"},
      {"no arguments", R"({"cmd":"drive_forget"})", "drive_forget", "{}"},
      {"null arguments", R"({"cmd":"x","args":null})", "x", "{}"},
      {"arguments not an object", R"({"cmd":"x","args":[1]})", "x", "[1]"},
      {"command not a text", R"({"cmd":5})", std::nullopt, ""},
      {"not JSON", "{cmd", std::nullopt, ""},
      {"not an object", R"(["cmd"])", std::nullopt, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    auto message = read_relay_message(row.text);
    // Must stop the test on a mismatch, because the lines below dereference both optionals.
    ASSERT_EQ(message.has_value(), row.key.has_value());
    if (!message) continue;
    EXPECT_EQ(message->key, *row.key);
    EXPECT_EQ(message->args_json, row.args);
  }
}

TEST(Bridge, RepliesCarryJsonOrThePlainErrorText) {
  Reply good = to_reply(Answer(nlohmann::json{{"b", 2}, {"a", "é"}}));
  EXPECT_TRUE(good.ok);
  // Keys come out sorted, so "a" precedes "b" although it was given second, and "é" stays as it
  // is, whereas callback_script would escape it.
  EXPECT_EQ(good.text, R"({"a":"é","b":2})");
  Reply bad = to_reply(Answer(std::unexpected(std::string("Drive isn't connected: x"))));
  EXPECT_FALSE(bad.ok);
  // Error text travels as it stands, without JSON quotes, so a page must look at ok before
  // parsing.
  EXPECT_EQ(bad.text, "Drive isn't connected: x");
}

}  // namespace
}  // namespace platform

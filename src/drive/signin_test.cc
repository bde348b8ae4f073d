// The sign-in's authorize address, its answer checks in order, and the page to return to.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/fake/plugins.h"
#include "platform/fake/temp_folder.h"
#include "src/drive/drive.h"

namespace drive {
namespace {

namespace fs = std::filesystem;

base::Url url(std::string_view text) { return base::Url::parse(text).value(); }

// The pending sign-ins, the asking page and the last problem live in process-wide slots that
// outlast a test. Both hooks clear them, so a test starts with none under way whatever ran before
// it, and leaves nothing to tests outside this fixture.
class SignInTest : public testing::Test {
 protected:
  void SetUp() override { reset_sign_in_slots(); }
  void TearDown() override { reset_sign_in_slots(); }

  // Begins a sign-in and returns its state.
  std::string begun(std::string_view origin = "https://acme.velmora.example") {
    // The state is random, so a test can only learn it from the address that begin returns; a
    // refused origin has no value to read.
    return url(begin(origin).value()).query_param("state").value();
  }
  Outcome<Connected> answer(const std::string& query) {
    return finish(url("velmora://oauth" + query), temp_.path(), secrets_);
  }

  platform::fake::TempFolder temp_;
  platform::fake::FakeSecretStore secrets_;
};

TEST_F(SignInTest, AuthorizeAddress) {
  // begin strips every trailing slash before it compares the text with the parsed origin; with one
  // left over the two would differ and the address would be refused.
  const std::string first = begin("https://acme.velmora.example//").value();
  const base::Url address = url(first);
  EXPECT_EQ(address.origin(), "https://acme.velmora.example");
  EXPECT_EQ(address.path(), "/oauth/authorize");
  const base::FormPairs pairs = address.query_pairs();
  std::vector<std::string> keys;
  for (const auto& [key, value] : pairs) keys.push_back(key);
  EXPECT_THAT(keys, testing::ElementsAre("client_id", "redirect_uri", "response_type", "state",
                                         "code_challenge", "code_challenge_method", "device_name",
                                         "platform"));
  EXPECT_THAT(first, testing::HasSubstr("redirect_uri=velmora%3A%2F%2Foauth&"));
  EXPECT_EQ(address.query_param("client_id"), "velmora-desktop");
  EXPECT_EQ(address.query_param("response_type"), "code");
  EXPECT_EQ(address.query_param("code_challenge_method"), "S256");
  EXPECT_EQ(address.query_param("device_name"), device_name());
  EXPECT_EQ(address.query_param("platform"), "linux");
  // Both texts encode 32 bytes, the state from the random generator and the challenge from a
  // SHA-256 digest: 256 bits at 6 bits a character need 43 characters, and padding would make it
  // 44.
  EXPECT_EQ(address.query_param("state")->size(), 43u);
  EXPECT_EQ(address.query_param("code_challenge")->size(), 43u);
  const base::Url second = url(begin("https://acme.velmora.example").value());
  EXPECT_NE(second.query_param("state"), address.query_param("state"));
  EXPECT_NE(second.query_param("code_challenge"), address.query_param("code_challenge"));
}

// A page without a web origin asked to connect: its answer is an error, not the end of the
// program, and the sign-in under way is left alone.
TEST_F(SignInTest, OriginThatIsNotAWebAddress) {
  // Begun first, because the final check needs a sign-in that the refused calls could have
  // disturbed; begin returns its error before it touches the pending list.
  const std::string state = begun();
  for (const char* origin :
       {"null", "tessel://localhost", "file:///home/a", "", "https://a.example/x"}) {
    SCOPED_TRACE(origin);
    const auto refused = begin(origin);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text,
              "This page can't connect Drive: " + std::string(origin) + " is not a web address");
  }
  EXPECT_EQ(answer("?state=" + state + "&error=access_denied").error().text,
            "Not connected: you chose Cancel.");
}

TEST_F(SignInTest, AnswerChecksInOrder) {
  struct Row {
    const char* what;
    bool pending;
    std::string query;  // "{state}" stands for the pending state
    std::string expected;
    bool used_up;  // whether the answer ended the sign-in under way
  };
  // The rows follow the order of checks in finish: the state first, then a cancel, then a lacking
  // code. No row gets as far as redeeming a code, so nothing here needs a server.
  const Row rows[] = {
      {"nothing pending", false, "?state=x&code=c", "No sign-in was under way.", false},
      {"empty query", true, "", "That answer wasn't for this sign-in. Try again.", false},
      {"wrong state before the error", true, "?state=x&error=access_denied",
       "That answer wasn't for this sign-in. Try again.", false},
      {"state given twice keeps the last", true, "?state={state}&state=x&code=c",
       "That answer wasn't for this sign-in. Try again.", false},
      {"cancel", true, "?error=access_denied&state={state}", "Not connected: you chose Cancel.",
       true},
      {"another error without code", true, "?state={state}&error=server_error",
       "The sign-in didn't finish. Try again.", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    reset_sign_in_slots();
    std::string query = row.query;
    std::string state;
    if (row.pending) {
      state = begun();
      // The real state exists only after begun(), so it is put in now; 7 is the length of
      // "{state}".
      if (auto at = query.find("{state}"); at != std::string::npos) query.replace(at, 7, state);
    }
    EXPECT_EQ(answer(query).error().text, row.expected);
    if (!row.pending) continue;
    // An answer that names the sign-in uses it up; one that does not leaves it to its own answer.
    EXPECT_EQ(answer("?error=access_denied&state=" + state).error().text,
              row.used_up ? "No sign-in was under way." : "Not connected: you chose Cancel.");
  }
}

// Sign-ins of two workspaces wait side by side; a second one for the same workspace replaces the
// first, whose late answer then ends nothing.
TEST_F(SignInTest, EachAnswerEndsOnlyItsOwnSignIn) {
  const std::string replaced = begun();
  const std::string other = begun("https://other.velmora.example");
  // Same origin as the first, so begin erases that entry and appends this one: the list is now
  // other, current.
  const std::string current = begun();
  // The replaced state matches neither entry, and as the list isn't empty the text is not the
  // "under way" one.
  EXPECT_EQ(answer("?state=" + replaced + "&error=access_denied").error().text,
            "That answer wasn't for this sign-in. Try again.");
  EXPECT_EQ(answer("?state=" + current + "&error=access_denied").error().text,
            "Not connected: you chose Cancel.");
  // A replayed answer finds its sign-in gone and leaves the other one alone.
  EXPECT_EQ(answer("?state=" + current + "&error=access_denied").error().text,
            "That answer wasn't for this sign-in. Try again.");
  EXPECT_EQ(answer("?state=" + other + "&error=access_denied").error().text,
            "Not connected: you chose Cancel.");
  EXPECT_EQ(answer("?state=" + other + "&code=c").error().text, "No sign-in was under way.");
}

TEST_F(SignInTest, RedemptionFailureNamesTheCauseAndStoresNothing) {
  // Nothing listens on the discard port of this computer.
  const std::string state = begun("https://127.0.0.1:9");
  // This answer passes the state check and brings a code, so finish goes on to auth::redeem and
  // fails there.
  const auto failed = answer("?state=" + state + "&code=secret-code");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().text.starts_with("Couldn't finish signing in: unavailable: "))
      << failed.error().text;
  // The code is a credential and must not show up in a text meant for the user.
  EXPECT_EQ(failed.error().text.find("secret-code"), std::string::npos);
  // finish returns before it reads or writes the store, so an earlier token for this origin would
  // also stay as it was.
  EXPECT_TRUE(secrets_.log().empty());
  EXPECT_FALSE(fs::exists(settings_file(temp_.path())));
}

TEST(SignIn, IsAnswer) {
  EXPECT_TRUE(is_answer(url("velmora://oauth?code=c&state=s")));
  EXPECT_TRUE(is_answer(url("velmora://oauth/any/path")));
  EXPECT_FALSE(is_answer(url("velmora://open?url=https://a.example/")));
  EXPECT_FALSE(is_answer(url("https://oauth/?code=c")));
  // Without "//" there is no host: "oauth" is the path here.
  EXPECT_FALSE(is_answer(url("velmora:oauth")));
}

// A plain TEST has no fixture hooks, so it clears the slots itself, here and at the end.
TEST(SignIn, ReturnPathStaysOnThePagesOrigin) {
  reset_sign_in_slots();
  EXPECT_EQ(drive_from(), "/drive");
  struct Row {
    const char* path;
    const char* expected;
  };
  const Row rows[] = {
      {"/settings/drive", "/settings/drive"}, {"/", "/"},         {"//evil.example/x", "/drive"},
      {"/\\evil.example", "/drive"},          {"evil", "/drive"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    set_from("https://acme.velmora.example", row.path);
    EXPECT_EQ(drive_from(), row.expected);
  }
  set_from("https://acme.velmora.example", "/settings");
  EXPECT_EQ(return_address(), "https://acme.velmora.example/settings");
  // An origin that isn't http or https can't be put before the path, so the path comes back alone.
  set_from("null", "/index.html");
  EXPECT_EQ(return_address(), "/index.html");
  reset_sign_in_slots();
}

TEST(SignIn, ProblemText) {
  using sync_core::auth::AuthError;
  // problem adds the first part; "signed out: " comes from the error's own text for its kind.
  EXPECT_EQ(problem(AuthError(AuthError::SignedOut, "the sign-in ended")).text,
            "Couldn't finish signing in: signed out: the sign-in ended");
}

}  // namespace
}  // namespace drive

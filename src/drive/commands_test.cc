// The page commands drive_connect, drive_forget and drive_status, and the sign-in answer's way back
// to the page, on the headless application.
#include "src/drive/commands.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/drive/answer.h"
#include "src/drive/drive.h"
#include "src/testing/test_app.h"

namespace {

namespace fs = std::filesystem;
using drive_testing::TestApp;
using nlohmann::json;
using testing::ElementsAre;

class CommandsTest : public testing::Test {
 protected:
  // The sign-in slots are process-wide and outlive each TestApp, so they are emptied on both sides
  // of a test.
  void SetUp() override { drive::reset_sign_in_slots(); }
  void TearDown() override { drive::reset_sign_in_slots(); }

  json status() { return test_.app->invoke("main", "drive_status").value(); }

  TestApp test_;
};

TEST_F(CommandsTest, StatusWithoutSettings) {
  test_.open_main("https://acme.velmora.example/drive");
  // The whole text is compared because the key order is part of the promise. The device name goes
  // through dump, which quotes and escapes it, so the test does not depend on the computer it runs
  // on.
  const std::string expected = R"({"attention":false,"connected":[],"device":)" +
                               json(drive::device_name()).dump() +
                               R"(,"finder":false,"folder_sync":true,"problem":null,"status":""})";
  EXPECT_EQ(platform::to_reply(test_.app->invoke("main", "drive_status")).text, expected);

  // Added with b before a, to show that the page gets the workspaces in file order and not sorted.
  ASSERT_TRUE(drive::add(test_.data(), "https://b.velmora.example"));
  ASSERT_TRUE(drive::add(test_.data(), "https://a.velmora.example"));
  test_.status->put("https://a.velmora.example", Line{"x isn’t in Drive.", true},
                    Standing::Trouble);
  const json answer = status();
  EXPECT_EQ(answer["connected"], json({"https://b.velmora.example", "https://a.velmora.example"}));
  EXPECT_EQ(answer["status"], "x isn’t in Drive.");
  EXPECT_EQ(answer["attention"], true);
}

TEST_F(CommandsTest, ConnectSendsThePageToTheAuthorizePage) {
  // The query and the fragment are there to be dropped: of this address only the origin and
  // "/settings/drive" are recorded.
  auto& window = test_.open_main("https://acme.velmora.example/settings/drive?tab=2#top");
  // Set beforehand so that the null problem at the end proves that connecting cleared it.
  drive::set_problem("an old problem");
  ASSERT_EQ(test_.app->invoke("main", "drive_connect").value(), json(nullptr));
  const base::Url sent = base::Url::parse(window.fake_webview().url()).value();
  EXPECT_EQ(sent.origin(), "https://acme.velmora.example");
  EXPECT_EQ(sent.path(), "/oauth/authorize");
  EXPECT_EQ(drive_from(), "/settings/drive");
  EXPECT_EQ(status()["problem"], json(nullptr));
}

// A page of the application's own (no web origin) asking to connect gets an error; the program
// goes on.
TEST_F(CommandsTest, ConnectFromAPageWithoutWebOrigin) {
  // Only the label is set, so the window has no web address, and drive::begin refuses the origin
  // that its page reports.
  platform::WindowConfig config;
  config.label = "main";
  ASSERT_TRUE(test_.handle().create_window(std::move(config)));
  const auto answer = test_.app->invoke("main", "drive_connect");
  ASSERT_FALSE(answer);
  EXPECT_THAT(answer.error(), testing::HasSubstr("is not a web address"));
  EXPECT_FALSE(test_.app->ended());
}

TEST_F(CommandsTest, Forget) {
  test_.open_main("https://acme.velmora.example/drive");
  const std::string not_a_string =
      "invalid args `origin` for command `drive_forget`: expected a string";
  struct Row {
    const char* what;
    std::string args;
    std::string error;
  };
  // Arguments that are not a JSON object are answered by the framework before the command runs.
  for (const Row& row :
       {Row{"missing", "{}", not_a_string}, Row{"a number", R"({"origin":5})", not_a_string},
        Row{"not JSON", "{", "invalid page call"}}) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(test_.app->invoke("main", "drive_forget", row.args).error(), row.error);
  }
  // A refused argument returns before drive::forget, so the credential store has not been touched
  // at all.
  EXPECT_TRUE(test_.secrets->log().empty());

  // The settings entry and the token are written directly, as a finished sign-in would leave them,
  // so no server is needed.
  ASSERT_TRUE(drive::add(test_.data(), "https://acme.velmora.example"));
  ASSERT_TRUE(drive::safe_store::set(*test_.secrets, "https://acme.velmora.example", "r"));
  // Forgetting an origin that isn't listed still succeeds and saves; the listed workspace stays.
  EXPECT_EQ(
      test_.app->invoke("main", "drive_forget", R"({"origin":"https://other.example"})").value(),
      json(nullptr));
  EXPECT_EQ(drive::load(test_.data()).workspaces.size(), 1u);
  EXPECT_EQ(
      test_.app->invoke("main", "drive_forget", R"({"origin":"https://acme.velmora.example"})")
          .value(),
      json(nullptr));
  EXPECT_TRUE(drive::load(test_.data()).workspaces.empty());
  EXPECT_EQ(drive::safe_store::get(*test_.secrets, "https://acme.velmora.example").value(),
            std::nullopt);
  // One entry for each forget that went through: after the first a workspace is still listed, so
  // start at login is enabled; after the second none is left, so it is disabled. The refused calls
  // above add nothing.
  EXPECT_THAT(test_.autostart->log(), ElementsAre("enable", "disable"));
}

TEST_F(CommandsTest, ForgetThatCannotSave) {
  test_.open_main("https://acme.velmora.example/drive");
  ASSERT_TRUE(drive::add(test_.data(), "https://acme.velmora.example"));
  ASSERT_TRUE(drive::safe_store::set(*test_.secrets, "https://acme.velmora.example", "r"));
  std::filesystem::remove_all(test_.data());
  // A plain file in the folder's place makes the save fail even for a user whom folder permissions
  // would not stop.
  std::ofstream(test_.data()) << "a file where the data folder should be";
  const auto answer =
      test_.app->invoke("main", "drive_forget", R"({"origin":"https://acme.velmora.example"})");
  ASSERT_FALSE(answer);
  // Only the fixed beginning is compared, since the cause after it comes from further down.
  EXPECT_TRUE(answer.error().starts_with("Couldn't save the settings: ")) << answer.error();
  // The token is gone although the settings could not be saved, because drive::forget removes it
  // first.
  EXPECT_EQ(drive::safe_store::get(*test_.secrets, "https://acme.velmora.example").value(),
            std::nullopt);
  // The command returned at the failed save, before it reached start_at_login.
  EXPECT_TRUE(test_.autostart->log().empty());
}

TEST_F(CommandsTest, OtherNamesAreNotHandled) {
  test_.open_main("https://acme.velmora.example/drive");
  // Keys are compared whole and byte for byte: another case, a trailing space or an unknown name
  // falls through to the framework's own error.
  for (const char* key : {"Drive_status", "drive_status ", "drive_sync"})
    EXPECT_EQ(test_.app->invoke("main", key).error(), "Command " + std::string(key) + " not found");
}

// A failed answer: printed, kept for drive_status until the next drive_connect, and the page goes
// back to the path it asked from, on its own origin.
TEST_F(CommandsTest, FailedAnswerGoesBackToTheAskingPage) {
  auto& window = test_.open_main("https://acme.velmora.example/settings/drive");
  ASSERT_TRUE(test_.app->invoke("main", "drive_connect"));
  // The state is random for each sign-in, so the test reads it from the authorize address; with
  // another one the answer would be ignored instead of failing.
  const std::string state =
      base::Url::parse(window.fake_webview().url()).value().query_param("state").value();
  testing::internal::CaptureStderr();
  drive_answer(test_.handle(),
               base::Url::parse("velmora://oauth?error=access_denied&state=" + state).value());
  // drive_answer returns before its thread is done, and the way back runs on the main thread, so
  // the loop has to be driven until the script shows up.
  ASSERT_TRUE(test_.app->run_until([&] { return !window.fake_webview().scripts_run().empty(); }));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Drive isn't connected: Not connected: you chose Cancel.\n");
  // The window is on the authorize page by now, so this address can only come from what
  // drive_connect recorded.
  EXPECT_THAT(window.fake_webview().scripts_run(),
              ElementsAre(R"(location.assign("https://acme.velmora.example/settings/drive"))"));
  EXPECT_EQ(status()["problem"], "Not connected: you chose Cancel.");

  // The problem outlasts being read by drive_status; it takes a new connect to clear it.
  ASSERT_TRUE(test_.app->invoke("main", "drive_connect"));
  EXPECT_EQ(status()["problem"], json(nullptr));
}

// Standard error goes to `file` while the object lives, so that a test can wait for what is
// written.
class StderrToFile {
 public:
  // The redirection works on the descriptor, so it also catches what other threads write. The old
  // descriptor must be duplicated first, in the initialiser, because dup2 in the body replaces it.
  explicit StderrToFile(fs::path file) : file_(std::move(file)), saved_(::dup(STDERR_FILENO)) {
    const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // ASSERT_GE returns from its function, which a constructor does not allow, so this is an
    // EXPECT.
    EXPECT_GE(fd, 0);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~StderrToFile() {
    // Flushed before the descriptor is switched back, or buffered text would land on the real
    // standard error.
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }
  // Opens the file anew at each call, so a waiting test sees what has been written so far.
  std::string text() const {
    std::ifstream in(file_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  fs::path file_;
  int saved_;
};

// Any program can start the application with a sign-in answer. One that matches no sign-in under
// way (forged, stale or repeated) is one line on standard error; the page stays where it is and is
// told nothing, so an unsaved draft there is not lost.
TEST_F(CommandsTest, AnswerOfNoSignInUnderWayChangesNothingOnScreen) {
  auto& window = test_.open_main("https://acme.velmora.example/settings/drive");
  // The two rounds make drive::finish fail with different problems, none under way and a state
  // that doesn't match, and both must come out as the same single line.
  for (const bool under_way : {false, true}) {
    SCOPED_TRACE(under_way ? "another sign-in under way" : "no sign-in under way");
    if (under_way) {
      ASSERT_TRUE(test_.app->invoke("main", "drive_connect"));
    }
    // Taken after the connect, which itself moves the window to the authorize page; only a move
    // caused by the answer counts.
    const std::string shown = window.fake_webview().url();
    // Made afresh in each round, and opening truncates the file, so the second round doesn't see
    // the first one's line.
    StderrToFile errors(test_.temp / "stderr");
    drive_answer(test_.handle(), base::Url::parse("velmora://oauth?state=forged&code=x").value());
    ASSERT_TRUE(test_.app->run_until([&] { return !errors.text().empty(); }));
    // Runs what the answer may still have queued for the main thread; without this the checks
    // below could pass too early.
    test_.app->run_pending();
    EXPECT_EQ(errors.text(), "Ignored a Drive sign-in answer that matches no sign-in under way\n");
    EXPECT_THAT(window.fake_webview().scripts_run(), testing::IsEmpty());
    EXPECT_EQ(window.fake_webview().url(), shown);
    EXPECT_EQ(status()["problem"], json(nullptr));
  }
}

}  // namespace

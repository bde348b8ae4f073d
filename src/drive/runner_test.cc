// The sync runner's state machine on a scripted engine and scripted waits: its timings, status
// lines, notifications, session renewal and the ways it ends.
#include "src/drive/runner.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/fake/plugins.h"
#include "platform/fake/temp_folder.h"
#include "src/drive/drive.h"
#include "src/drive/folders.h"
#include "src/testing/fake_engine.h"
#include "src/testing/test_app.h"
#include "sync-core/src/engine/mirror/place.h"

namespace drive_runner {
namespace {

namespace fs = std::filesystem;
namespace auth = sync_core::auth;
using drive_testing::EngineScript;
using drive_testing::eventually;
using drive_testing::FakeEngine;
using sync_core::Error;
using testing::ElementsAre;

constexpr const char* kOrigin = "https://acme.velmora.example";

// Waits that never block: each logs "<wait|sleep> <ms> | <status text>", moves the clock, and a
// wait reports a message when one was posted.
class ScriptedWaits final : public Waits {
 public:
  ScriptedWaits(std::shared_ptr<base::ManualClock> clock, DriveStatus& status)
      : clock_(std::move(clock)), status_(status) {}
  bool wait(WakeChannel& channel, std::chrono::milliseconds most) override {
    log.push_back("wait " + std::to_string(most.count()) + " | " + status_.get().text);
    if (channel.wait_for(std::chrono::milliseconds(0))) return true;
    clock_->advance(most);
    return false;
  }
  void sleep(WakeChannel&, std::chrono::milliseconds duration) override {
    log.push_back("sleep " + std::to_string(duration.count()) + " | " + status_.get().text);
    clock_->advance(duration);
  }
  std::vector<std::string> log;

 private:
  std::shared_ptr<base::ManualClock> clock_;
  DriveStatus& status_;
};

// A notifier whose every show waits until release().
class BlockingNotifier final : public platform::Notifier {
 public:
  platform::Status<> show(const platform::Notification&) override {
    std::unique_lock lock(lock_);
    released_cv_.wait(lock, [this] { return released_; });
    return {};
  }
  void release() {
    const std::lock_guard lock(lock_);
    released_ = true;
    released_cv_.notify_all();
  }

 private:
  std::mutex lock_;
  std::condition_variable released_cv_;
  bool released_ = false;  // guarded by lock_
};

Report offline(std::string note) {
  Report report;
  report.offline = std::move(note);
  return report;
}

class RunnerTest : public testing::Test {
 protected:
  void SetUp() override {
    kit_.secrets = secrets_;
    kit_.notifier = notifier_;
    kit_.clock = clock_;
    kit_.waits = waits_;
    kit_.top_folder = temp_ / "home" / "Velmora";
    kit_.device_name = [] { return std::string("Ada's PC"); };
    kit_.session_start = [this](std::string_view origin) -> auth::Result<auth::EngineSession> {
      sessions_asked_.emplace_back(origin);
      if (!sessions_.empty()) {
        auto next = sessions_.front();
        sessions_.pop_front();
        return next;
      }
      return session("user-1", "s" + std::to_string(sessions_asked_.size()));
    };
    kit_.make_engine = [this](EngineKit kit) -> sync_core::Result<std::unique_ptr<Engine>> {
      kits_.push_back(kit.device + " | " + kit.folder.string() + " | " + kit.user_agent);
      return std::make_unique<FakeEngine>(script_);
    };
    kit_.watch = [this](const fs::path&, std::function<void()> wake,
                        std::function<void()> missed) -> Running {
      wake_ = std::move(wake);
      missed_ = std::move(missed);
      return watching_ ? std::make_shared<int>(0) : nullptr;
    };
    kit_.listen = [this](const std::string& base,
                         std::shared_ptr<sync_core::listen::SessionToken> token,
                         std::function<void()>) -> Running {
      listened_.push_back(base);
      token_ = std::move(token);
      return std::make_shared<int>(0);
    };
    kit_.release = [this](const fs::path& folder) { released_.push_back(folder); };
    ASSERT_TRUE(drive::add(data(), kOrigin));
    ASSERT_TRUE(drive::safe_store::set(*secrets_, kOrigin, "refresh"));
  }

  static auth::EngineSession session(std::string user, std::string token) {
    return {std::string(kOrigin) + "/files", std::move(token), std::move(user)};
  }
  fs::path data() const { return temp_ / "data"; }
  fs::path folder() const { return temp_ / "home" / "Velmora" / "acme"; }
  fs::path database() const { return data() / "drive" / "acme.velmora.example" / "sync.db"; }

  // Ends the run during pass `pass` (the runner stops at its next wake-up).
  void stop_at_pass(int pass) {
    script_->on_round = [this, pass](int now) {
      if (now >= pass) control_->stop = true;
    };
  }
  Ending run(const std::string& origin = kOrigin) {
    return drive_runner::run(kit_, data(), origin, status_, control_);
  }
  std::vector<std::string> titles() const {
    std::vector<std::string> out;
    for (const auto& shown : notifier_->shown()) out.push_back(shown.title + ": " + shown.body);
    return out;
  }
  void store_user(const std::string& user) {
    fs::create_directories(database().parent_path());
    auto store = sync_core::store::Store::open(database().string());
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->set_me(user));
  }

  platform::fake::TempFolder temp_;
  std::shared_ptr<platform::fake::FakeSecretStore> secrets_ =
      std::make_shared<platform::fake::FakeSecretStore>();
  std::shared_ptr<platform::fake::FakeNotifier> notifier_ =
      std::make_shared<platform::fake::FakeNotifier>();
  std::shared_ptr<base::ManualClock> clock_ = std::make_shared<base::ManualClock>();
  DriveStatus status_;
  std::shared_ptr<ScriptedWaits> waits_ = std::make_shared<ScriptedWaits>(clock_, status_);
  std::shared_ptr<EngineScript> script_ = std::make_shared<EngineScript>();
  std::shared_ptr<Control> control_ = std::make_shared<Control>();
  std::deque<auth::Result<auth::EngineSession>> sessions_;
  std::vector<std::string> sessions_asked_;
  std::vector<std::string> kits_;
  std::vector<std::string> listened_;
  std::vector<fs::path> released_;
  std::shared_ptr<sync_core::listen::SessionToken> token_;
  std::function<void()> wake_;
  std::function<void()> missed_;
  bool watching_ = true;
  Kit kit_;
};

TEST_F(RunnerTest, FirstPassAfterOneSecondThenThePollTime) {
  stop_at_pass(2);
  const Ending ending = run();
  EXPECT_TRUE(ending.stopped);
  EXPECT_THAT(waits_->log,
              ElementsAre("wait 1000 | Drive is up to date", "wait 300000 | Drive is up to date",
                          "wait 300000 | Drive is up to date"));
  EXPECT_EQ(script_->settles, 2);
  EXPECT_THAT(kits_, ElementsAre("Ada's PC | " + folder().string() + " | Velmora desktop (linux)"));
  EXPECT_THAT(listened_, ElementsAre(std::string(kOrigin) + "/files"));
  EXPECT_EQ(drive::load(data()).workspaces[0].user_id, "user-1");
  EXPECT_EQ(sync_core::store::Store::open(database().string())->me().value(), "user-1");
  EXPECT_TRUE(notifier_->shown().empty());
}

TEST_F(RunnerTest, FirstDownloadWithItsOwnBackOff) {
  script_->needs_start = {true, true, true, false};
  script_->starts = {std::unexpected(Error(Error::Offline, "no route")),
                     std::unexpected(Error(Error::LocalFile, "disk full")), Report{}};
  std::vector<std::string> during;
  script_->on_start = [&] { during.push_back(status_.get().text); };
  stop_at_pass(1);
  run();
  EXPECT_THAT(during, testing::Each(std::string("Bringing your Drive to this computer\u2026")));
  EXPECT_THAT(waits_->log,
              ElementsAre("sleep 5000 | Waiting for a connection (no route)",
                          "sleep 10000 | Drive couldn't sync: local file: disk full",
                          "wait 1000 | Drive is up to date", "wait 300000 | Drive is up to date"));
  EXPECT_EQ(script_->start_calls, 3);
}

TEST_F(RunnerTest, FailedPassesBackOffAndACleanPassResets) {
  script_->rounds = {offline("offline: down"), offline("offline: down"), offline("offline: down"),
                     offline("offline: down"), offline("offline: down"), Report{},
                     offline("offline: down")};
  stop_at_pass(7);
  run();
  const std::string waiting = " | Waiting for a connection (offline: down)";
  EXPECT_THAT(
      waits_->log,
      ElementsAre("wait 1000 | Drive is up to date", "wait 10000" + waiting, "wait 20000" + waiting,
                  "wait 40000" + waiting, "wait 60000" + waiting, "wait 60000" + waiting,
                  "wait 300000 | Drive is up to date", "wait 10000" + waiting));
}

// On a flaky network every try fails sooner or later. A try that got somewhere first (files
// placed, changes sent) is tried again at once; the wait grows only while tries gain nothing. A
// first download once waited a minute after each failure however much the try before had placed.
TEST_F(RunnerTest, ATryThatMadeProgressIsTriedAgainAtOnce) {
  const Error lost(Error::Offline, "the connection was reset");
  script_->needs_start = {true, true, true, true, false};
  script_->starts = {std::unexpected(lost), std::unexpected(lost), std::unexpected(lost), Report{}};
  script_->start_progress = {true, true, false, true};
  script_->rounds = {offline("offline: reset"), std::unexpected(Error(Error::LocalFile, "busy")),
                     offline("offline: reset"), offline("offline: reset"),
                     offline("offline: reset")};
  script_->round_progress = {true, true, false, false, true};
  stop_at_pass(6);
  run();
  const std::string waiting = " | Waiting for a connection (offline: reset)";
  EXPECT_THAT(waits_->log,
              ElementsAre("sleep 5000 | Waiting for a connection (the connection was reset)",
                          "wait 1000 | Drive is up to date", "wait 0 | Syncing\u2026",
                          "wait 0 | Syncing\u2026", "wait 10000" + waiting, "wait 20000" + waiting,
                          "wait 0 | Syncing\u2026", "wait 300000 | Drive is up to date"));
  EXPECT_EQ(script_->start_calls, 4);
}

// A feed that has more than one pass reads leaves the rest to the next pass, which comes at once;
// meanwhile the line says Drive is syncing, not that it is up to date.
TEST_F(RunnerTest, APassThatLeftFeedPagesIsFollowedAtOnce) {
  Report more;
  more.feed_left = true;
  script_->rounds = {more, more, Report{}};
  stop_at_pass(4);
  run();
  EXPECT_THAT(waits_->log,
              ElementsAre("wait 1000 | Drive is up to date", "wait 0 | Syncing\u2026",
                          "wait 0 | Syncing\u2026", "wait 300000 | Drive is up to date",
                          "wait 300000 | Drive is up to date"));
}

// A file still being written waits for a later pass: until it has gone up the line says Drive is
// syncing. With the watcher, the watcher wakes the runner once the file has settled; without it,
// the next pass comes soon.
TEST_F(RunnerTest, AFileStillBeingWrittenKeepsTheLineSyncing) {
  Report held;
  held.held_back = true;
  for (const bool watching : {true, false}) {
    SCOPED_TRACE(watching);
    watching_ = watching;
    script_ = std::make_shared<EngineScript>();
    script_->rounds = {held, Report{}};
    waits_->log.clear();
    control_ = std::make_shared<Control>();
    stop_at_pass(3);
    run();
    const std::string calm = watching ? "Drive is up to date"
                                      : "Drive is up to date. This folder is too big to watch, so "
                                        "changes here take up to a minute to go up.";
    EXPECT_THAT(waits_->log, ElementsAre("wait 1000 | Drive is up to date",
                                         (watching ? "wait 300000" : "wait 5000") +
                                             std::string(" | Syncing\u2026"),
                                         (watching ? "wait 300000 | " : "wait 60000 | ") + calm,
                                         (watching ? "wait 300000 | " : "wait 60000 | ") + calm));
  }
}

// Two workspaces, one line: a clean pass of the second does not hide what the first keeps off
// Drive.
TEST_F(RunnerTest, AnotherWorkspacesCleanPassKeepsTheLine) {
  script_->kept_off = std::vector<std::string>{"d.txt isn’t in Drive."};
  stop_at_pass(1);
  run();
  script_ = std::make_shared<EngineScript>();
  control_ = std::make_shared<Control>();
  stop_at_pass(1);
  run("https://beta.velmora.example");
  EXPECT_EQ(status_.get(), (Line{"d.txt isn’t in Drive.", true}));
}

TEST_F(RunnerTest, PassErrorsAndProblems) {
  Report problems;
  problems.problems = {"My drive/a.txt: local file: busy", "My drive/b: refused: no"};
  script_->rounds = {std::unexpected(Error(Error::LocalStore, "locked")), problems};
  stop_at_pass(2);
  run();
  EXPECT_THAT(
      waits_->log,
      ElementsAre(
          "wait 1000 | Drive is up to date",
          "wait 10000 | Drive couldn't sync: local store: locked",
          "wait 20000 | Couldn't update this on your computer yet: My drive/a.txt: local file: "
          "busy; My drive/b: refused: no"));
}

// A signed-out pass renews the session and passes again after a second, without counting a
// failure; the engine and the listener get the new token.
TEST_F(RunnerTest, SignedOutRenewsTheSession) {
  script_->rounds = {offline("offline: x"), std::unexpected(Error(Error::SignedOut)),
                     offline("signed out"), offline("offline: x")};
  stop_at_pass(4);
  run();
  EXPECT_THAT(waits_->log, ElementsAre("wait 1000 | Drive is up to date",
                                       "wait 10000 | Waiting for a connection (offline: x)",
                                       "wait 1000 | Syncing\u2026", "wait 1000 | Syncing\u2026",
                                       "wait 20000 | Waiting for a connection (offline: x)"));
  EXPECT_THAT(script_->sessions, ElementsAre("s2", "s3"));
  EXPECT_EQ(token_->get(), "s3");
}

// One pass's conflicts and notices give at most one notification of each kind, however many there
// are: a pass that kept a thousand files off Drive once flooded the desktop.
TEST_F(RunnerTest, APassGivesOneNotificationPerKind) {
  const std::string kept =
      "Kept both versions: Someone changed this file in Drive too. Yours is now ";
  const struct {
    const char* name;
    std::vector<std::string> conflicts;
    std::vector<std::string> notices;
    std::vector<std::string> shown;
  } rows[] = {
      {"none", {}, {}, {}},
      {"one of each",
       {(folder() / "My drive" / "a (Ada's PC 7 Mar 09.05).txt").string()},
       {"c.txt isn’t in Drive."},
       {kept + "a (Ada's PC 7 Mar 09.05).txt, next to theirs.",
        "Not in Drive: c.txt isn’t in Drive."}},
      {"many",
       {"a.txt", "b.txt", "c.txt"},
       std::vector<std::string>(1068, "d.txt isn’t in Drive."),
       {kept + "a.txt, next to theirs. And 2 more like it.",
        "Not in Drive: d.txt isn’t in Drive. And 1067 more like it."}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto notifier = std::make_shared<platform::fake::FakeNotifier>();
    kit_.notifier = notifier;
    Report report;
    report.conflicts = row.conflicts;
    report.notices = row.notices;
    script_ = std::make_shared<EngineScript>();
    script_->rounds = {report};
    control_ = std::make_shared<Control>();
    stop_at_pass(1);
    run();
    ASSERT_TRUE(eventually([&] { return notifier->shown().size() >= row.shown.size(); }));
    std::vector<std::string> shown;
    for (const auto& note : notifier->shown()) shown.push_back(note.title + ": " + note.body);
    EXPECT_EQ(shown, row.shown);
  }
}

// A notification server that does not answer must not hold up syncing: each notification was once
// a call on the runner's own thread, and a busy server kept a pass from ending for minutes.
TEST_F(RunnerTest, ANotifierThatBlocksDoesNotHoldTheRunner) {
  auto blocked = std::make_shared<BlockingNotifier>();
  kit_.notifier = blocked;
  Report report;
  report.conflicts = {"a.txt"};
  report.notices = {"c.txt isn’t in Drive."};
  script_->rounds = {report, Report{}};
  stop_at_pass(2);
  std::atomic<bool> ended = false;
  std::thread runner([&] {
    run();
    ended = true;
  });
  const bool ran_through = eventually([&] { return ended.load(); });
  blocked->release();
  runner.join();
  EXPECT_TRUE(ran_through);
  EXPECT_EQ(script_->whens.size(), 2u);
}

TEST_F(RunnerTest, WithoutWatcherPollsEveryMinute) {
  watching_ = false;
  stop_at_pass(2);
  script_->on_round = [this](int pass) {
    if (pass == 2) {
      const std::lock_guard lock(script_->lock);
      script_->kept_off = std::vector<std::string>{"d.txt isn’t in Drive."};
      control_->stop = true;
    }
  };
  run();
  EXPECT_THAT(
      waits_->log,
      ElementsAre(
          "wait 1000 | Drive is up to date",
          "wait 60000 | Drive is up to date. This folder is too big to watch, so changes here take "
          "up to a minute to go up.",
          "wait 60000 | d.txt isn’t in Drive."));
  EXPECT_TRUE(status_.get().attention);
}

// A folder made once the system's limit of watches was reached was not watched, and the status
// still said all was well while its changes waited for the five-minute poll.
TEST_F(RunnerTest, AFolderTheWatcherMissesSwitchesToPolling) {
  script_->on_round = [this](int pass) {
    if (pass == 1) {
      missed_();
      wake_();
    }
    if (pass == 2) control_->stop = true;
  };
  run();
  const std::string unwatched = "Drive is up to date. This folder is too big to watch, so changes "
                                "here take up to a minute to go up.";
  EXPECT_THAT(waits_->log,
              ElementsAre("wait 1000 | Drive is up to date", "wait 60000 | " + unwatched,
                          "sleep 300 | " + unwatched, "wait 60000 | " + unwatched));
}

TEST_F(RunnerTest, ABurstOfWakeUpsGivesOnePass) {
  script_->on_round = [this](int pass) {
    if (pass == 1) {
      wake_();
      wake_();
      wake_();
    }
    if (pass == 2) control_->stop = true;
  };
  run();
  EXPECT_THAT(waits_->log,
              ElementsAre("wait 1000 | Drive is up to date", "wait 300000 | Drive is up to date",
                          "sleep 300 | Drive is up to date", "wait 300000 | Drive is up to date"));
  EXPECT_EQ(script_->whens.size(), 2u);
}

TEST_F(RunnerTest, SessionStartWaitsWhileUnavailable) {
  sessions_ = {
      std::unexpected(auth::AuthError(auth::AuthError::Unavailable, "the workspace answered 503")),
      std::unexpected(auth::AuthError(auth::AuthError::Unavailable, "timed out"))};
  stop_at_pass(1);
  run();
  EXPECT_THAT(waits_->log,
              ElementsAre("sleep 5000 | Waiting for a connection (the workspace answered 503)",
                          "sleep 10000 | Waiting for a connection (timed out)",
                          "wait 1000 | Drive is up to date", "wait 300000 | Drive is up to date"));
}

// A credential store that cannot be read (a locked keyring) is waited out like an unreachable
// service; the workspace and its token stay.
TEST_F(RunnerTest, AStoreThatCannotBeReadIsWaitedOut) {
  kit_.session_start = [this](std::string_view origin) -> auth::Result<auth::EngineSession> {
    sessions_asked_.emplace_back(origin);
    if (sessions_asked_.size() == 1) return drive::engine_session(*secrets_, origin);
    return session("user-1", "s2");
  };
  secrets_->fail_next("read", "the keyring is locked");
  stop_at_pass(1);
  run();
  EXPECT_THAT(waits_->log,
              ElementsAre("sleep 5000 | Waiting for a connection (the keyring is locked)",
                          "wait 1000 | Drive is up to date", "wait 300000 | Drive is up to date"));
  EXPECT_EQ(drive::load(data()).workspaces.size(), 1u);
  EXPECT_EQ(drive::safe_store::get(*secrets_, kOrigin).value(),
            std::optional<std::string>("refresh"));
}

TEST_F(RunnerTest, RevokedSignInDisconnects) {
  sessions_ = {std::unexpected(auth::AuthError(auth::AuthError::SignedOut, "the sign-in ended"))};
  const Ending ending = run();
  EXPECT_FALSE(ending.stopped);
  EXPECT_EQ(ending.text, "this computer was disconnected. Your files stay here; connect again from "
                         "Settings (the sign-in ended)");
  EXPECT_TRUE(drive::load(data()).workspaces.empty());
  EXPECT_EQ(drive::safe_store::get(*secrets_, kOrigin).value(), std::nullopt);
  EXPECT_THAT(released_, ElementsAre(folder()));
}

// Without a home folder the workspace folder would land under whatever folder the program was
// started in; the runner refuses instead, before it signs in or touches a folder.
TEST_F(RunnerTest, NoHomeFolderRefusesToStart) {
  kit_.top_folder.clear();
  stop_at_pass(1);
  const Ending ending = run();
  EXPECT_EQ(ending.text, kNoHome);
  EXPECT_TRUE(sessions_asked_.empty());
  EXPECT_TRUE(kits_.empty());
  EXPECT_TRUE(released_.empty());
  EXPECT_EQ(drive::load(data()).workspaces.size(), 1u);
}

TEST_F(RunnerTest, SomeoneElsesDriveWithFilesDisconnects) {
  store_user("user-0");
  fs::create_directories(folder() / "My drive");
  std::ofstream(folder() / "My drive" / "theirs.txt") << "x";
  const Ending ending = run();
  EXPECT_EQ(ending.text,
            folder().string() + " holds someone else's Drive. Move it away to connect here.");
  EXPECT_TRUE(drive::load(data()).workspaces.empty());
  EXPECT_TRUE(kits_.empty());
  EXPECT_TRUE(fs::exists(folder() / "My drive" / "theirs.txt"));
}

// Another user's database over a folder that holds no file (gone, or only empty top folders and
// partial downloads) has nothing to protect: refusing would lock the user out of Drive for good.
TEST_F(RunnerTest, SomeoneElsesDriveWithoutFilesStartsAfresh) {
  for (bool folder_exists : {false, true}) {
    SCOPED_TRACE(folder_exists);
    store_user("user-0");
    if (folder_exists) {
      fs::create_directories(folder() / "My drive" / "empty");
      fs::create_directories(folder() / ".velmora");
      std::ofstream(folder() / ".velmora" / "id1.part") << "x";
    }
    control_ = std::make_shared<Control>();
    stop_at_pass(1);
    const Ending ending = run();
    EXPECT_TRUE(ending.stopped) << ending.text;
    EXPECT_EQ(sync_core::store::Store::open(database().string())->me().value(), "user-1");
    EXPECT_EQ(drive::load(data()).workspaces.size(), 1u);
  }
}

// The workspace signed in again as someone else while its runner ran: the runner starts over, so
// that the user check at set-up protects the folder.
TEST_F(RunnerTest, RenewalForAnotherUserStartsOver) {
  script_->rounds = {offline("signed out")};
  sessions_ = {session("user-1", "s1"), session("user-2", "s2")};
  const Ending ending = run();
  EXPECT_TRUE(ending.restart);
  EXPECT_TRUE(script_->sessions.empty());
}

// Two workspaces whose hosts begin with the same label map to one folder; two engines on one folder
// would undo each other's work, so the second is refused while the first runs.
TEST_F(RunnerTest, SecondWorkspaceOnTheSameFolderIsRefused) {
  Ending second;
  script_->on_round = [&](int pass) {
    if (pass != 1) return;
    Control other;
    DriveStatus other_status;
    Kit kit = kit_;
    kit.make_engine = [](EngineKit) -> sync_core::Result<std::unique_ptr<Engine>> {
      return nullptr;
    };
    second = drive_runner::run(kit, data(), "https://acme.other.example", other_status,
                               std::make_shared<Control>());
    control_->stop = true;
  };
  run();
  EXPECT_EQ(second.text, folder().string() + " already syncs " + kOrigin +
                             ", and one folder can sync only one workspace");
}

// The folder stays the first workspace's after its runner ended: another workspace on it would take
// the first one's files for its own new files and upload them. A folder without a record (from
// before the record) goes to the first workspace that syncs it, and one without files to anyone.
TEST_F(RunnerTest, AFolderBelongsToTheWorkspaceThatSyncedItFirst) {
  const std::string other = "https://acme.other.example";
  struct Row {
    const char* what;
    std::optional<std::string> recorded;  // the workspace the folder records before the run
    bool has_files;
    std::string origin;  // the workspace that runs
    bool refused;
  };
  const Row rows[] = {
      {"another workspace's folder with files", kOrigin, true, other, true},
      {"another workspace's folder without files", kOrigin, false, other, false},
      {"its own folder", kOrigin, true, kOrigin, false},
      {"a folder without a record", std::nullopt, true, other, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    fs::remove_all(folder());
    fs::create_directories(folder() / ".velmora");
    if (row.recorded) std::ofstream(folder() / ".velmora" / "workspace origin") << *row.recorded;
    if (row.has_files) std::ofstream(folder() / "mine.txt") << "x";
    control_ = std::make_shared<Control>();
    stop_at_pass(1);
    const Ending ending = run(row.origin);
    if (row.refused) {
      EXPECT_EQ(ending.text, folder().string() + " holds the Drive of " + kOrigin +
                                 ". Move it away to connect " + other + " here.");
      EXPECT_EQ(drive::load(data()).workspaces.size(), 1u);
    } else {
      EXPECT_TRUE(ending.stopped) << ending.text;
    }
    // Whoever synced it owns it now; a refused workspace leaves the record as it was.
    std::ifstream record(folder() / ".velmora" / "workspace origin");
    std::string owner((std::istreambuf_iterator<char>(record)), std::istreambuf_iterator<char>());
    EXPECT_EQ(owner, row.refused ? kOrigin : row.origin);
  }
}

// A workspace folder inside another's (a folder replaced by a link into the other, say) would be
// synced by both: each pass of the outer one uploads the inner one's folders, which the inner one
// downloads again inside itself, and Drive grows without end. Refused in both directions.
TEST_F(RunnerTest, AWorkspaceFolderInsideAnotherIsRefused) {
  const fs::path top = kit_.top_folder, beta = top / "beta", outer = top / "outer";
  struct Row {
    const char* what;
    fs::path link;  // a workspace folder made a link to `target`
    fs::path target;
    std::string problem;
  };
  const Row rows[] = {
      {"the second inside the first", beta, folder() / "My drive" / "beta",
       beta.string() + " lies inside " + folder().string() + ", which syncs " + kOrigin +
           ": one Drive folder can't hold another"},
      {"the first inside the second", folder(), outer / "My drive" / "acme",
       beta.string() + " holds " + folder().string() + ", which syncs " + kOrigin +
           ": one Drive folder can't hold another"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    for (const fs::path& made : {folder(), beta, outer}) fs::remove_all(made);
    fs::create_directories(row.target);
    fs::create_symlink(row.target, row.link);
    if (row.link == folder()) fs::create_symlink(outer, beta);
    Ending second;
    script_ = std::make_shared<EngineScript>();
    script_->on_round = [&](int pass) {
      if (pass != 1) return;
      Kit kit = kit_;
      kit.make_engine = [](EngineKit) -> sync_core::Result<std::unique_ptr<Engine>> {
        return nullptr;
      };
      second = drive_runner::run(kit, data(), "https://beta.other.example", status_,
                                 std::make_shared<Control>());
      control_->stop = true;
    };
    control_ = std::make_shared<Control>();
    run();
    EXPECT_EQ(second.text, row.problem);
  }
}

// Another process (a second instance that could not hand over) syncing the same workspace holds
// its database; two engines on one database and folder would undo each other's work.
TEST_F(RunnerTest, DatabaseHeldByAnotherProcessIsRefused) {
  fs::create_directories(database().parent_path());
  const int held =
      ::open((database().parent_path() / "sync.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(run().text, std::string("another Velmora on this computer already syncs ") + kOrigin);
  EXPECT_TRUE(kits_.empty());
  ::close(held);
  stop_at_pass(1);
  EXPECT_TRUE(run().stopped);
}

TEST_F(RunnerTest, EngineSetUpFailureEndsTheRunner) {
  kit_.make_engine = [](EngineKit) -> sync_core::Result<std::unique_ptr<Engine>> {
    return std::unexpected(Error(Error::Offline, "no client"));
  };
  EXPECT_EQ(run().text, "offline: no client");
  script_->needs_start = {std::unexpected(Error(Error::LocalStore, "corrupt"))};
  kit_.make_engine = [this](EngineKit) -> sync_core::Result<std::unique_ptr<Engine>> {
    return std::make_unique<FakeEngine>(script_);
  };
  EXPECT_EQ(run().text, "local store: corrupt");
}

TEST(Runner, DeviceLabelAndWhenLabel) {
  using sync_core::mirror::when_label;
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  EXPECT_EQ(when_label(base::Clock::Wall(std::chrono::seconds(1772874300))), "7 Mar 09.05");
  EXPECT_EQ(when_label(base::Clock::Wall(std::chrono::seconds(1767225540))), "31 Dec 23.59");
}

// ---------------------------------------------------------------------------------------------
// Runner threads on the headless application, with real waits that only a stop or the runner's
// own end cut short.

class RunnerThreadTest : public testing::Test {
 protected:
  RunnerThreadTest() {
    kit_->secrets = test_.secrets;
    kit_->notifier = test_.notifier;
    kit_->clock = std::make_shared<base::ManualClock>();
    kit_->waits = real_waits();
    kit_->top_folder = test_.velmora_folder();
    kit_->device_name = [] { return std::string("pc"); };
    kit_->make_engine = [this](EngineKit) -> sync_core::Result<std::unique_ptr<Engine>> {
      ++engines_;
      return std::make_unique<FakeEngine>(script_);
    };
  }
  std::shared_ptr<Kit> kit_ = std::make_shared<Kit>();
  drive_testing::TestApp test_{kit_};
  std::shared_ptr<EngineScript> script_ = std::make_shared<EngineScript>();
  std::atomic<int> engines_ = 0;
};

TEST_F(RunnerThreadTest, EndedRunnerShowsWhyAndFollowsStartAtLogin) {
  kit_->session_start = [](std::string_view) -> auth::Result<auth::EngineSession> {
    return std::unexpected(
        auth::AuthError(auth::AuthError::SignedOut, "not signed in on this computer"));
  };
  ASSERT_TRUE(drive::add(test_.data(), kOrigin));
  start_all(test_.handle(), test_.data(), test_.status);
  ASSERT_TRUE(eventually([&] { return !running(kOrigin) && !test_.autostart->log().empty(); }));
  const std::string why = "this computer was disconnected. Your files stay here; connect again "
                          "from Settings (not signed in on this "
                          "computer)";
  EXPECT_EQ(test_.status->get().text, "Drive isn't syncing: " + why);
  ASSERT_TRUE(eventually([&] { return test_.notifier->shown().size() == 1u; }));
  EXPECT_EQ(test_.notifier->shown()[0].title, "Drive isn't syncing");
  EXPECT_EQ(test_.notifier->shown()[0].body, why);
  EXPECT_THAT(test_.autostart->log(), ElementsAre("disable"));
}

// Forgetting a workspace stops its runner at once instead of letting it sync a workspace that is
// no longer connected until its session happens to end.
TEST_F(RunnerThreadTest, OneRunnerPerOriginAndForgettingStopsIt) {
  kit_->session_start = [](std::string_view) -> auth::Result<auth::EngineSession> {
    return auth::EngineSession{std::string(kOrigin) + "/files", "s", "user-1"};
  };
  ASSERT_TRUE(drive::add(test_.data(), kOrigin));
  ASSERT_TRUE(drive::safe_store::set(*test_.secrets, kOrigin, "r"));
  start(test_.handle(), test_.data(), kOrigin, test_.status);
  start(test_.handle(), test_.data(), kOrigin, test_.status);
  ASSERT_TRUE(
      eventually([&] { return test_.status->get().text.starts_with("Drive is up to date"); }));
  EXPECT_EQ(engines_, 1);
  test_.open_main(std::string(kOrigin) + "/drive");
  ASSERT_TRUE(
      test_.app->invoke("main", "drive_forget", R"({"origin":"https://acme.velmora.example"})"));
  ASSERT_TRUE(eventually([&] { return !running(kOrigin); }));
  EXPECT_TRUE(test_.notifier->shown().empty());
  // A forgotten workspace leaves no line behind, not even that it isn't syncing.
  EXPECT_EQ(test_.status->get(), Line{});
}

// Forgotten and connected again at once: the new start must not be lost to the runner that is
// still on its way out.
TEST_F(RunnerThreadTest, ConnectedAgainWhileStopping) {
  kit_->session_start = [](std::string_view) -> auth::Result<auth::EngineSession> {
    return auth::EngineSession{std::string(kOrigin) + "/files", "s", "user-1"};
  };
  ASSERT_TRUE(drive::add(test_.data(), kOrigin));
  start(test_.handle(), test_.data(), kOrigin, test_.status);
  ASSERT_TRUE(eventually([&] { return engines_ == 1; }));
  stop(kOrigin);
  start(test_.handle(), test_.data(), kOrigin, test_.status);
  ASSERT_TRUE(eventually([&] { return engines_ == 2; }));
  EXPECT_TRUE(running(kOrigin));
  stop(kOrigin);
  ASSERT_TRUE(eventually([&] { return !running(kOrigin); }));
}

}  // namespace
}  // namespace drive_runner

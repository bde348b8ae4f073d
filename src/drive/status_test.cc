// The data folder, the Drive folders and start at login; the status line, notifications and the
// Drive tray.
#include "src/drive/status.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/data_dir.h"
#include "src/drive/drive.h"
#include "src/drive/folders.h"
#include "src/drive/runner.h"
#include "src/drive/start_at_login.h"
#include "src/drive/tray.h"
#include "src/testing/fake_engine.h"
#include "src/testing/test_app.h"

namespace {

namespace fs = std::filesystem;
using drive_testing::TestApp;
using testing::ElementsAre;
using testing::HasSubstr;

// Stands in for the process environment. The lookup owns its table, so it outlives the call, and a
// name that isn't listed gives nullopt, which keeps an unset variable apart from one set to empty
// text.
platform::EnvLookup env_of(std::map<std::string, std::string> table) {
  return [table = std::move(table)](std::string_view name) -> std::optional<std::string> {
    auto found = table.find(std::string(name));
    if (found == table.end()) return std::nullopt;
    return found->second;
  };
}

TEST(Places, DataFolder) {
  EXPECT_EQ(data_dir("org.velmora.desktop", env_of({{"XDG_DATA_HOME", "/x/data"}, {"HOME", "/h"}})),
            fs::path("/x/data/org.velmora.desktop"));
  EXPECT_EQ(data_dir("org.velmora.desktop", env_of({{"HOME", "/h"}})),
            fs::path("/h/.local/share/org.velmora.desktop"));
  // With neither XDG_DATA_HOME nor HOME set, the folder goes under TMPDIR and takes a fixed name
  // instead of the identifier.
  EXPECT_EQ(data_dir("org.velmora.desktop", env_of({{"TMPDIR", "/t"}})),
            fs::path("/t/velmora-desktop"));
}

// The temporary folder is shared by every user: a "velmora-desktop" folder someone else made
// first must not receive this user's settings.
TEST(Places, ForeignFallbackFolderIsRefused) {
  // Giving a folder to another user takes root's rights, so other runs skip the test.
  if (::geteuid() != 0) GTEST_SKIP() << "needs to hand a folder to another user";
  platform::fake::TempFolder temp;
  const fs::path folder =
      data_dir("org.velmora.desktop", env_of({{"TMPDIR", temp.path().string()}}));
  fs::create_directories(folder);
  ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
  // Root can write into a folder whoever owns it, so the file permissions would not stop this
  // save; the refusal has to come from a look at the owner.
  const auto saved = drive::save(folder, drive::Config{});
  ASSERT_FALSE(saved);
  EXPECT_THAT(saved.error().text, HasSubstr("owned by another user"));
  EXPECT_FALSE(fs::exists(drive::settings_file(folder)));
}

TEST(Places, DriveFolders) {
  // USERPROFILE comes before HOME. An empty value counts as unset, and a relative HOME is refused
  // too, since it would resolve against the current folder.
  EXPECT_EQ(drive_runner::top_folder(env_of({{"USERPROFILE", "/p"}, {"HOME", "/h"}})),
            fs::path("/p/Velmora"));
  EXPECT_EQ(drive_runner::top_folder(env_of({{"HOME", "/h"}})), fs::path("/h/Velmora"));
  // No home folder is no place for Drive's files, never the current folder.
  EXPECT_EQ(drive_runner::top_folder(env_of({})), fs::path());
  EXPECT_EQ(drive_runner::top_folder(env_of({{"HOME", ""}})), fs::path());
  EXPECT_EQ(drive_runner::top_folder(env_of({{"HOME", "home"}})), fs::path());
  EXPECT_EQ(drive_runner::top_folder(env_of({{"USERPROFILE", ""}, {"HOME", "/h"}})),
            fs::path("/h/Velmora"));

  struct Row {
    const char* what;
    std::string origin;
    std::string folder;
  };
  // The folder is named after the first label of the host, so "acme.velmora.example:8443" gives
  // "acme"; an origin without a usable label falls back to "Drive".
  const Row rows[] = {
      {"several labels", "https://acme.velmora.example", "acme"},
      {"port", "https://acme.velmora.example:8443", "acme"},
      {"no dot", "http://localhost:8080", "localhost"},
      {"does not parse", "not an origin", "Drive"},
      {"no host", "null", "Drive"},
      {"empty first label", "https://.velmora.example", "Drive"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(drive_runner::folder_for("/h/Velmora", row.origin),
              fs::path("/h/Velmora") / row.folder);
  }
  // The database folder takes the whole host name, where the visible folder takes only its first
  // label; the port is in neither.
  EXPECT_EQ(drive_runner::database_for("/d", "https://acme.velmora.example:8443"),
            fs::path("/d/drive/acme.velmora.example/sync.db"));
}

TEST(StartAtLogin, FollowsTheSettings) {
  TestApp test;
  start_at_login(test.handle());
  ASSERT_TRUE(drive::add(test.data(), "https://acme.velmora.example"));
  start_at_login(test.handle());
  EXPECT_TRUE(test.autostart->is_enabled().value());
  // An unreadable settings file counts as none.
  std::ofstream(drive::settings_file(test.data())) << "{";
  // The temporary stream above closed at the end of its statement, so the broken text is in the
  // file before this call loads it.
  start_at_login(test.handle());
  EXPECT_FALSE(test.autostart->is_enabled().value());
  // start_at_login calls disable or enable without asking for the current state, which is why the
  // log opens with a disable; the is_enabled entries are the test's own questions.
  EXPECT_THAT(test.autostart->log(),
              ElementsAre("disable", "enable", "is_enabled", "disable", "is_enabled"));
}

TEST(StartAtLogin, FailureIsReportedAndIgnored) {
  TestApp test;
  ASSERT_TRUE(drive::add(test.data(), "https://acme.velmora.example"));
  test.autostart->fail_next("enable", "no autostart folder");
  // start_at_login returns nothing, so standard error is the only place the failure shows.
  testing::internal::CaptureStderr();
  start_at_login(test.handle());
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Couldn't change starting at login: no autostart folder\n");
}

TEST(Status, Lines) {
  struct Row {
    const char* what;
    std::vector<std::string> kept_off;
    Line expected;
  };
  // The line quotes the first kept-off text and counts the others: three texts give "And 2 more".
  // Anything kept off asks for attention.
  const Row rows[] = {
      {"nothing kept off", {}, {"Drive is up to date", false}},
      {"one", {"a.txt isn’t in Drive."}, {"a.txt isn’t in Drive.", true}},
      {"three",
       {"a.txt isn’t in Drive.", "b", "c"},
       {"a.txt isn’t in Drive. And 2 more like it.", true}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(drive_runner::settled_line(row.kept_off), row.expected);
  }
}

TEST(Status, SettledAndSet) {
  const std::string a = "https://a.velmora.example";
  DriveStatus status;
  EXPECT_EQ(status.get(), Line{});
  // The engine shares this script, so changing it below changes what the engine answers next.
  auto script = std::make_shared<drive_testing::EngineScript>();
  drive_testing::FakeEngine engine(script);
  script->kept_off = std::vector<std::string>{"x isn’t in Drive."};
  drive_runner::settled(status, a, engine);
  EXPECT_EQ(status.get(), (Line{"x isn’t in Drive.", true}));
  // The kept-off line has attention, so put_unless_attention leaves it; busy, next, replaces it
  // all the same.
  EXPECT_FALSE(status.put_unless_attention(a, "other"));
  drive_runner::busy(status, a, "Syncing\u2026");
  EXPECT_EQ(status.get(), (Line{"Syncing\u2026", false}));
  // An engine that can't list what was kept off is shown as up to date, not as a problem.
  script->kept_off = std::unexpected(sync_core::Error(sync_core::Error::LocalFile, "gone"));
  drive_runner::settled(status, a, engine);
  EXPECT_EQ(status.get(), (Line{"Drive is up to date", false}));
  // The last argument says the pass left something unfinished, so the line is the busy one even
  // though nothing is known to be kept off.
  drive_runner::settled(status, a, engine, false);
  EXPECT_EQ(status.get(), (Line{"Syncing\u2026", false}));
  status.drop(a);
  EXPECT_EQ(status.get(), Line{});
}

// Two workspaces share the one line. The line used to be whatever was written last, so one
// workspace's clean pass said "Drive is up to date" over another's problem, or over its work
// still under way: the line now says the worst of them, and among equals the latest.
TEST(Status, OneWorkspacesCalmHidesNoOtherLine) {
  const std::string a = "https://a.velmora.example", b = "https://b.velmora.example";
  auto script = std::make_shared<drive_testing::EngineScript>();
  drive_testing::FakeEngine calm(script);
  const std::string waiting = "Waiting for a connection (offline: no route)";
  struct Row {
    const char* what;
    std::function<void(DriveStatus&)> first;  // the first workspace's line
    Line shown;                               // after the second says it is up to date
  };
  // In each row the second workspace writes last and calm. The first four lines must outlast that;
  // "no connection" has no attention flag, so it is the standing, not the flag, that keeps it. In
  // the last row both are calm and say the same.
  const Row rows[] = {
      {"kept off",
       [&](DriveStatus& status) {
         status.put(a, Line{"x isn’t in Drive.", true}, Standing::Trouble);
       },
       {"x isn’t in Drive.", true}},
      {"no connection",
       [&](DriveStatus& status) { drive_runner::set(status, a, waiting); },
       {waiting, false}},
      {"syncing",
       [&](DriveStatus& status) { drive_runner::busy(status, a, "Syncing\u2026"); },
       {"Syncing\u2026", false}},
      {"a file still being written",
       [&](DriveStatus& status) { drive_runner::settled(status, a, calm, false); },
       {"Syncing\u2026", false}},
      {"up to date too",
       [&](DriveStatus& status) { drive_runner::settled(status, a, calm); },
       {"Drive is up to date", false}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    DriveStatus status;
    row.first(status);
    drive_runner::settled(status, b, calm);
    EXPECT_EQ(status.get(), row.shown);
  }
  // Among lines that stand alike the latest shows; a workspace calm again no longer holds the line.
  DriveStatus status;
  // b's line is the later one and shows. Once b is calm, a's line comes back although it is older,
  // because get ranks by standing before it looks at the order of writes.
  drive_runner::set(status, a, waiting);
  drive_runner::set(status, b, "Drive couldn't sync: local store: locked");
  EXPECT_EQ(status.get().text, "Drive couldn't sync: local store: locked");
  drive_runner::settled(status, b, calm);
  EXPECT_EQ(status.get().text, waiting);
  drive_runner::settled(status, a, calm);
  EXPECT_EQ(status.get().text, "Drive is up to date");
}

TEST(Status, NotificationFailureIsDropped) {
  TestApp test;
  // Only the first show fails; the second must still arrive, which shows that one failure does not
  // stop later notifications.
  test.notifier->fail_next("show", "no server");
  drive_runner::notify(test.handle(), "Drive isn't syncing", "why");
  drive_runner::notify(test.handle(), "Not in Drive", "a");
  // Waits, so the test does not depend on notify having shown it before returning.
  ASSERT_TRUE(drive_testing::eventually([&] { return test.notifier->shown().size() == 1u; }));
  EXPECT_EQ(test.notifier->shown()[0].title, "Not in Drive");
  EXPECT_EQ(test.notifier->shown()[0].body, "a");
}

TEST(Tray, BuiltOnceWhileAWorkspaceIsListed) {
  TestApp test;
  ASSERT_TRUE(drive_tray(test.handle()));
  EXPECT_FALSE(test.tray->exists("drive"));

  ASSERT_TRUE(drive::add(test.data(), "https://acme.velmora.example"));
  ASSERT_TRUE(drive_tray(test.handle()));
  // Called twice on purpose: the log at the end holds one build.
  ASSERT_TRUE(drive_tray(test.handle()));
  const auto icon = test.tray->icon("drive");
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->tooltip, "Velmora Drive");
  std::vector<std::pair<std::string, std::string>> items;
  for (const auto& item : icon->menu) {
    EXPECT_TRUE(item.enabled);
    items.emplace_back(item.id, item.label);
  }
  // The ids are what a menu choice hands back, so renaming one needs a change in on_tray_menu too.
  EXPECT_THAT(items, ElementsAre(std::pair<std::string, std::string>{"drive-open",
                                                                     "Open the Velmora folder"},
                                 std::pair<std::string, std::string>{"drive-show", "Open Velmora"},
                                 std::pair<std::string, std::string>{"quit", "Quit"}));
  EXPECT_THAT(test.tray->log(), ElementsAre("build drive"));
}

TEST(Tray, NoTrayHostIsReportedNotFatal) {
  TestApp test;
  ASSERT_TRUE(drive::add(test.data(), "https://acme.velmora.example"));
  test.tray->set_host(false);
  testing::internal::CaptureStderr();
  // A lacking tray host is only reported: the call succeeds and the icon is built anyway. A failed
  // build, below, is returned as an error instead.
  EXPECT_TRUE(drive_tray(test.handle()));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "No tray icon: no tray host\n");
  EXPECT_TRUE(test.tray->exists("drive"));

  TestApp failing;
  ASSERT_TRUE(drive::add(failing.data(), "https://acme.velmora.example"));
  failing.tray->fail_next("build", "the tray refused");
  EXPECT_EQ(drive_tray(failing.handle()).error(), "the tray refused");
}

// Without a file manager "Open the Velmora folder" would do nothing at all; the user is told why.
TEST(Tray, AFolderThatCannotBeOpenedIsSaid) {
  TestApp test;
  ASSERT_TRUE(drive::add(test.data(), "https://acme.velmora.example"));
  ASSERT_TRUE(drive_tray(test.handle()));
  test.opener->fail_next("open_path", "no app opens folders");
  ASSERT_TRUE(test.tray->choose("drive", "drive-open"));
  ASSERT_EQ(test.notifier->shown().size(), 1u);
  EXPECT_EQ(test.notifier->shown()[0].title, "Couldn't open the Velmora folder");
  EXPECT_EQ(test.notifier->shown()[0].body, "no app opens folders");
}

TEST(Tray, MenuActions) {
  TestApp test;
  ASSERT_TRUE(drive::add(test.data(), "https://acme.velmora.example"));
  ASSERT_TRUE(drive_tray(test.handle()));
  auto& window = test.open_main("https://acme.velmora.example/");
  ASSERT_TRUE(window.hide());
  window.minimize_by_user();

  // The last workspace forgotten: the icon and its menu stay.
  ASSERT_TRUE(drive::forget(*test.secrets, test.data(), "https://acme.velmora.example"));
  ASSERT_TRUE(test.tray->choose("drive", "drive-open"));
  EXPECT_THAT(test.opener->log(), ElementsAre("open_path " + test.velmora_folder().string()));

  ASSERT_TRUE(test.tray->choose("drive", "drive-show"));
  // The log holds earlier calls such as hide as well, so only the two that matter are asked for.
  EXPECT_THAT(window.log(), testing::IsSupersetOf({"show", "set_focus"}));
  EXPECT_THAT(window.log(), testing::Not(testing::Contains("unminimize")));

  // A menu id must match exactly: "Quit" is the label, and as an id it does nothing.
  on_tray_menu(test.handle(), "Quit");
  EXPECT_FALSE(test.app->ended());
  ASSERT_TRUE(test.tray->choose("drive", "quit"));
  // The exit is carried out by the app's pending work, so ended() is read only after that has run.
  test.app->run_pending();
  EXPECT_TRUE(test.app->ended());
  EXPECT_EQ(test.app->exit_code(), 0);
}

}  // namespace

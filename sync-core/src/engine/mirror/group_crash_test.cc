// Placing commits its database writes in groups; an engine killed inside a group loses the
// group's rows while the files it placed stay on disk. The next run must take those files for
// Drive's (never upload them as new ones, nor keep them as conflict copies) and lose nothing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>

#include "sync-core/src/engine/mirror/mirror_fixture.h"
#include "sync-core/src/engine/mirror/place.h"
#include "sync-core/src/engine/mirror/walk.h"

namespace sync_core::mirror {
namespace {

using fakes::FakeRemote;

constexpr int kFiles = 40;
constexpr int kKillAtDownload = 25;

class GroupCrashTest : public SignedInMirrorTest {
 protected:
  // Runs `step` on a mirror of its own in a child process, killed (SIGKILL) as it asks Drive for
  // download number `kill_at`; then the parent's mirror is opened again on the same Drive.
  // Drive's state stays the parent's: placing only reads it.
  template <class Step>
  void killed_during(Step step, int kill_at = kKillAtDownload) {
    int downloads = 0;
    killed_when(
        [&] {
          remote().on_call = [&](FakeRemote::Op op, FakeRemote::Phase phase) {
            if (op == FakeRemote::Op::Download && phase == FakeRemote::Phase::Asked &&
                ++downloads == kill_at)
              ::raise(SIGKILL);
          };
        },
        step);
  }

  // As killed_during, the kill armed by `arm` in the child once its mirror is open.
  template <class Arm, class Step>
  void killed_when(Arm arm, Step step) {
    std::unique_ptr<remote::Remote> drive = std::move(mirror_->sync().remote);
    mirror_.reset();
    const pid_t child = ::fork();
    if (child == 0) {
      open_with(std::move(drive));
      arm();
      (void)step(mirror());
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
    open_with(std::move(drive));
  }

  void open_with(std::unique_ptr<remote::Remote> drive) {
    auto store = store::Store::open(disk_.abs("sync.db"));
    ASSERT_TRUE(store) << store.error().text();
    auto made = Mirror::create(sync_over(std::move(*store), std::move(drive)), disk_.abs("ws"),
                               "https://mail.velmora.example/", disk_, clock_);
    ASSERT_TRUE(made) << made.error().text();
    mirror_.emplace(std::move(*made));
  }

  // A fresh workspace, state database and Drive.
  void start_over() {
    mirror_.reset();
    for (const char* name : {"ws", "sync.db", "sync.db-wal", "sync.db-shm"}) disk_.remove(name);
    disk_.make_folders("ws");
    open_mirror();
    ASSERT_TRUE(mirror().store().set_me(remote().me()));
  }
};

TEST_F(GroupCrashTest, AnEngineKilledInsideAGroupLosesNothingAndSendsNothing) {
  struct Row {
    const char* what;
    bool started_before;  // the kill falls in a pass's placing, else in the first download
  };
  const Row cases[] = {{"the first download", false}, {"a pass placing a feed page", true}};
  for (const Row& row : cases) {
    SCOPED_TRACE(row.what);
    ASSERT_NO_FATAL_FAILURE(start_over());
    if (row.started_before) {
      ASSERT_TRUE(mirror().start());
    }
    const ItemId box = remote().add_folder("root:mine", "box");
    std::map<std::string, std::string> expected;
    for (int file = 0; file < kFiles; ++file) {
      const std::string name = "f" + std::to_string(file) + ".txt";
      remote().add_file(box, name, "content of " + name);
      expected[name] = "content of " + name;
    }
    const std::size_t items = remote().children("root:mine").size();

    if (row.started_before)
      killed_during([](Mirror& mirror) { return mirror.round("7 Mar 09.05"); });
    else
      killed_during([](Mirror& mirror) { return mirror.start(); });
    if (HasFatalFailure()) return;
    // The kill fell inside a group: files stand on disk whose rows were never committed.
    const std::vector<Indexed> index = rows();
    const auto indexed = std::count_if(index.begin(), index.end(), [](const Indexed& at) {
      return at.path.starts_with("My drive/box/");
    });
    EXPECT_LT(std::size_t(indexed), disk_.names("ws/My drive/box").size());
    if (!row.started_before) {
      ASSERT_TRUE(mirror().start());
    }
    for (int round = 0; round < 2; ++round) {
      auto report = mirror().round("7 Mar 09.05");
      ASSERT_TRUE(report) << report.error().text();
      EXPECT_THAT(report->conflicts, ::testing::IsEmpty());
    }

    std::map<std::string, std::string> placed;
    const std::string folder = "My drive/box";
    for (const std::string& name : disk_.names("ws/" + folder))
      placed[name] = read(folder + "/" + name).value_or("?");
    EXPECT_EQ(placed, expected);
    EXPECT_EQ(remote().children("root:mine").size(), items);
    EXPECT_EQ(remote().children(box).size(), std::size_t(kFiles));
    EXPECT_THAT(queued(), ::testing::IsEmpty());
    for (const RemoteItem& item : remote().children(box))
      EXPECT_EQ(path_of(item.id), folder + "/" + item.name);
  }
}

// Drive renames two files of the same size and time, and placing moves their copies inside a
// group that a kill later loses. The moves' rows must be committed before the moves are made: the
// next scan cannot pair two such files with their vanished rows, and would trash both items and
// send their content back as new ones.
TEST_F(GroupCrashTest, CopiesMovedForRenamesInDriveKeepTheirItemsWhenTheGroupIsLost) {
  ASSERT_NO_FATAL_FAILURE(start_over());
  const ItemId a = remote().add_file("root:mine", "a.txt", "content A");
  const ItemId b = remote().add_file("root:mine", "b.txt", "content B");
  const ItemId box = remote().add_folder("root:mine", "box");
  ASSERT_TRUE(mirror().start());
  const std::int64_t same_time = (*mirror().indexed(a))->mtime;
  for (const ItemId& id : {a, b}) {
    const Indexed row = **mirror().indexed(id);
    disk_.touch("ws/" + row.path, same_time);
    ASSERT_TRUE(mirror().index(id, row.path, **mirror().stat(row.path), row.version));
  }
  remote().rename_item(a, "a2.txt");
  remote().rename_item(b, "b2.txt");
  // Deeper than the renamed files, so placed after them in the same group.
  remote().add_file(box, "new.txt", "new");

  killed_during([](Mirror& mirror) { return mirror.round("7 Mar 09.05"); }, 1);
  if (HasFatalFailure()) return;
  ASSERT_EQ(read("My drive/a2.txt"), "content A");
  ASSERT_EQ(read("My drive/b2.txt"), "content B");
  for (int round = 0; round < 2; ++round) {
    auto report = mirror().round("7 Mar 09.05");
    ASSERT_TRUE(report) << report.error().text();
    EXPECT_THAT(report->conflicts, ::testing::IsEmpty());
  }

  EXPECT_FALSE(remote().trashed(a));
  EXPECT_FALSE(remote().trashed(b));
  std::vector<std::string> in_drive;
  for (const RemoteItem& item : remote().children("root:mine")) in_drive.push_back(item.name);
  EXPECT_THAT(in_drive, ::testing::UnorderedElementsAre("a2.txt", "b2.txt", "box"));
  EXPECT_THAT(disk_.names("ws/My drive"), ::testing::ElementsAre("a2.txt", "b2.txt", "box"));
  EXPECT_EQ(read("My drive/box/new.txt"), "new");
  EXPECT_EQ(path_of(a), "My drive/a2.txt");
  EXPECT_EQ(path_of(b), "My drive/b2.txt");
  EXPECT_THAT(queued(), ::testing::IsEmpty());
}

// A local file that placing replaces or removes is first taken into the work folder, and dropped
// there only once checked as the file the index vouched for; a save made meanwhile is kept. An
// engine killed in between leaves it there: the next start keeps a save as a conflict copy, or in
// "Not in Drive" when its item is gone, with the usual notice, and drops only what Drive has.
TEST_F(GroupCrashTest, AFileLeftInTheWorkFolderByAKilledEngineIsKeptOrDroppedAtStart) {
  struct Row {
    const char* what;
    bool deleted;  // in Drive, instead of changed there
    bool saved;    // right before placing took the file off its path
  };
  const Row rows[] = {
      {"changed in Drive, saved here", false, true},
      {"changed in Drive, not saved", false, false},
      {"deleted in Drive, saved here", true, true},
      {"deleted in Drive, not saved", true, false},
  };
  const std::string copy = "My drive/a (laptop, " + when_label(clock_.wall()) + ").txt";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ASSERT_NO_FATAL_FAILURE(start_over());
    ASSERT_TRUE(mirror().start());
    const ItemId id = remote().add_file("root:mine", "a.txt", "v1");
    ASSERT_TRUE(mirror().round("7 Mar 09.05"));
    ASSERT_EQ(read("My drive/a.txt"), "v1");
    if (row.deleted)
      remote().trash_item(id);
    else
      remote().replace_content(id, "Drive's v2");

    killed_when(
        [&] {
          if (row.saved)
            disk_.before_change("ws/My drive/a.txt",
                                [&](std::string_view, const std::string&, const std::string& to) {
                                  if (to.find("/.velmora/~") == std::string::npos) return false;
                                  put("My drive/a.txt", "my save");
                                  return true;
                                });
          // The file is in the work folder; what comes next drops or keeps it.
          disk_.before_change("ws/.velmora/~*",
                              [](std::string_view, const std::string& path, const std::string&) {
                                if (path.find("/.velmora/~") == std::string::npos) return false;
                                ::raise(SIGKILL);
                                return true;
                              });
        },
        [](Mirror& mirror) { return mirror.round("7 Mar 09.05"); });
    if (HasFatalFailure()) return;
    ASSERT_FALSE(exists("My drive/a.txt"));

    auto report = mirror().round("7 Mar 09.05");
    ASSERT_TRUE(report) << report.error().text();
    const bool kept_beside = row.saved && !row.deleted;
    const bool kept_aside = row.saved && row.deleted;
    if (kept_beside) {
      EXPECT_EQ(read(copy), "my save");
      EXPECT_THAT(report->conflicts, ::testing::ElementsAre(root() + "/" + copy));
      EXPECT_TRUE(remote().find("root:mine", split(copy).second));
    } else {
      EXPECT_THAT(report->conflicts, ::testing::IsEmpty());
    }
    if (kept_aside) {
      EXPECT_EQ(read("Not in Drive/a.txt"), "my save");
      EXPECT_THAT(report->notices,
                  ::testing::ElementsAre("a.txt isn\u2019t in Drive: it was deleted there or you "
                                         "no longer have access to it. It\u2019s in the Not in "
                                         "Drive folder as a.txt."));
    } else {
      EXPECT_FALSE(exists("Not in Drive"));
      EXPECT_THAT(report->notices, ::testing::IsEmpty());
    }
    if (row.deleted) {
      EXPECT_FALSE(exists("My drive/a.txt"));
      EXPECT_EQ(path_of(id), std::nullopt);
    } else {
      EXPECT_EQ(read("My drive/a.txt"), "Drive's v2");
      EXPECT_EQ(remote().content(id), "Drive's v2");
    }
    EXPECT_EQ(disk_.names("ws/My drive").size(), std::size_t(kept_beside   ? 2
                                                             : row.deleted ? 0
                                                                           : 1));
    EXPECT_THAT(disk_.names("ws/.velmora"), ::testing::IsEmpty());
    EXPECT_EQ(remote().children("root:mine").size(), std::size_t(kept_beside   ? 2
                                                                 : row.deleted ? 0
                                                                               : 1));
    EXPECT_THAT(queued(), ::testing::IsEmpty());
  }
}

}  // namespace
}  // namespace sync_core::mirror

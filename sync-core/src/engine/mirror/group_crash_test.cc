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

namespace sync_core::mirror {
namespace {

using fakes::FakeRemote;

constexpr int kFiles = 40;
constexpr int kKillAtDownload = 25;

class GroupCrashTest : public SignedInMirrorTest {
 protected:
  // Runs `step` on a mirror of its own in a child process, killed (SIGKILL) as it asks Drive for
  // download number kKillAtDownload. Drive's state stays the parent's: placing only reads it.
  // Runs `step` on a mirror of its own in a child process, killed (SIGKILL) as it asks Drive for
  // download number kKillAtDownload; then the parent's mirror is opened again on the same Drive.
  // Drive's state stays the parent's: placing only reads it.
  template <class Step>
  void killed_during(Step step) {
    std::unique_ptr<remote::Remote> drive = std::move(mirror_->sync().remote);
    mirror_.reset();
    const pid_t child = ::fork();
    if (child == 0) {
      open_with(std::move(drive));
      int downloads = 0;
      remote().on_call = [&](FakeRemote::Op op, FakeRemote::Phase phase) {
        if (op == FakeRemote::Op::Download && phase == FakeRemote::Phase::Asked &&
            ++downloads == kKillAtDownload)
          ::raise(SIGKILL);
      };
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

}  // namespace
}  // namespace sync_core::mirror

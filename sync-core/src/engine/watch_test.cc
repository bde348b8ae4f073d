#include "sync-core/src/engine/watch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "sync-core/src/engine/watch_signals.h"
#include "sync-core/src/engine/watch_tree.h"
#include "testing/engine/temp_folder.h"

namespace sync_core::watch {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Long enough for a loaded machine; a passing test never waits it out.
constexpr auto kDeadline = 20s;

using testing::TempFolder;

void write(const fs::path& file, const std::string& text = "x") {
  std::ofstream(file, std::ios::app) << text;
}

// A workspace folder as the mirror lays it out, with a file in a top folder and a partial
// download in the work folder.
void lay_out(const TempFolder& root) {
  for (const char* folder : {"My drive", "Company drive", "Shared with me", "Not in Drive",
                             ".velmora", ".velmora-old", "My drive/.velmora"})
    fs::create_directories(root / folder);
  write(root / "My drive/kept.txt", "kept");
  write(root / ".velmora/id-1.part", "part");
}

// Counts the callback's calls; tests wait for a count with a deadline.
class Calls {
 public:
  std::function<void()> callback() {
    return [this] {
      {
        const std::lock_guard lock(lock_);
        ++count_;
      }
      changed_.notify_all();
    };
  }
  // True once at least `wanted` calls were made; false at the deadline.
  bool reach(int wanted) {
    std::unique_lock lock(lock_);
    return changed_.wait_for(lock, kDeadline, [&] { return count_ >= wanted; });
  }
  int count() const {
    const std::lock_guard lock(lock_);
    return count_;
  }

 private:
  mutable std::mutex lock_;
  std::condition_variable changed_;
  int count_ = 0;  // guarded by lock_
};

// --- which events want a pass ---

TEST(WatchTree, SortsChangesFromEventsToIgnore) {
  struct Row {
    const char* what;
    std::function<void(const TempFolder&)> act;
    bool wakes;
  };
  const Row rows[] = {
      {"a new file in a top folder", [](auto& root) { write(root / "My drive/a.txt"); }, true},
      {"a file directly in the workspace folder", [](auto& root) { write(root / "a.txt"); }, true},
      {"a change in Not in Drive", [](auto& root) { write(root / "Not in Drive/a.txt"); }, true},
      {"a file removed", [](auto& root) { fs::remove(root / "My drive/kept.txt"); }, true},
      {"a new modification time",
       [](auto& root) {
         fs::last_write_time(root / "My drive/kept.txt", fs::file_time_type::clock::now() - 1h);
       },
       true},
      {"a partial download growing in the work folder",
       [](auto& root) { write(root / ".velmora/id-1.part", "more"); }, false},
      {"a folder made and filled in the work folder",
       [](auto& root) {
         fs::create_directories(root / ".velmora/aside-7/inner");
         write(root / ".velmora/aside-7/inner/a.txt");
       },
       false},
      {"a download moved from the work folder into place",
       [](auto& root) { fs::rename(root / ".velmora/id-1.part", root / "My drive/a.txt"); }, true},
      {"a file moved into the work folder",
       [](auto& root) { fs::rename(root / "My drive/kept.txt", root / ".velmora/aside-1"); }, true},
      {"a file opened and read",
       [](auto& root) {
         std::string text;
         std::ifstream(root / "My drive/kept.txt") >> text;
       },
       false},
      {"a sibling whose name begins with .velmora",
       [](auto& root) { write(root / ".velmora-old/a.txt"); }, true},
      {"a folder named .velmora inside a top folder",
       [](auto& root) { write(root / "My drive/.velmora/a.txt"); }, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const TempFolder root;
    lay_out(root);
    auto tree = Tree::open(root.path());
    ASSERT_TRUE(tree.has_value()) << tree.error().text();
    row.act(root);
    EXPECT_EQ(tree->read(), row.wakes);
  }
}

TEST(WatchTree, LeavesTheWorkFolderUnwatched) {
  const TempFolder root;
  lay_out(root);
  auto tree = Tree::open(root.path() / "");
  ASSERT_TRUE(tree.has_value()) << tree.error().text();
  EXPECT_FALSE(tree->watching(root / ".velmora"));
  EXPECT_TRUE(tree->watching(root / ".velmora-old"));
  EXPECT_TRUE(tree->watching(root / "My drive/.velmora"));
}

// A folder that arrives with folders already inside (made at once, or moved in) has no events
// for its inner folders: they must be found by listing it, or changes there go unseen.
TEST(WatchTree, WatchesNewFoldersWithEverythingInside) {
  const TempFolder root;
  const TempFolder elsewhere;
  lay_out(root);
  auto tree = Tree::open(root.path());
  ASSERT_TRUE(tree.has_value()) << tree.error().text();

  fs::create_directories(root / "My drive/a/b/c");
  write(root / "My drive/a/b/c/one.txt");
  fs::create_directories(elsewhere / "moved/inner");
  fs::rename(elsewhere / "moved", root / "Company drive/moved");
  EXPECT_TRUE(tree->read());

  write(root / "My drive/a/b/c/two.txt");
  EXPECT_TRUE(tree->read());
  write(root / "Company drive/moved/inner/two.txt");
  EXPECT_TRUE(tree->read());
}

TEST(WatchTree, FollowsFoldersThatMove) {
  struct Row {
    const char* what;
    fs::path to;  // relative to the workspace folder; absolute: out of it
    bool later_change_wakes;
  };
  const TempFolder elsewhere;
  const Row rows[] = {
      {"within the tree", "Company drive/a", true},
      {"into the work folder", ".velmora/aside-a", false},
      {"out of the workspace folder", elsewhere / "a", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const TempFolder root;
    lay_out(root);
    fs::create_directories(root / "My drive/a/b");
    auto tree = Tree::open(root.path());
    ASSERT_TRUE(tree.has_value()) << tree.error().text();

    const fs::path moved = root / row.to;
    fs::rename(root / "My drive/a", moved);
    EXPECT_TRUE(tree->read());
    EXPECT_FALSE(tree->watching(root / "My drive/a/b"));
    EXPECT_EQ(tree->watching(moved / "b"), row.later_change_wakes);

    write(moved / "b/later.txt");
    EXPECT_EQ(tree->read(), row.later_change_wakes);
  }
}

// When the system's queue overflows, events are lost, a folder's creation among them perhaps.
TEST(WatchTree, OverflowWakesAndWatchesFoldersItMissed) {
  const TempFolder root;
  lay_out(root);
  auto tree = Tree::open(root.path());
  ASSERT_TRUE(tree.has_value()) << tree.error().text();
  fs::create_directories(root / "My drive/new/inner");

  EXPECT_TRUE(tree->handle(-1, IN_Q_OVERFLOW, ""));
  EXPECT_TRUE(tree->watching(root / "My drive/new/inner"));
  EXPECT_FALSE(tree->watching(root / ".velmora"));
}

// The system's limit of watches, reached with every further folder.
AddWatch limited_to(int watches) {
  return [left = std::make_shared<int>(watches)](int fd, const char* path, std::uint32_t mask) {
    if (*left == 0) {
      errno = ENOSPC;
      return -1;
    }
    --*left;
    return ::inotify_add_watch(fd, path, mask);
  };
}

// A later folder over the limit is not watched either, but the tree says so: the runner then
// polls, where it once reported a folder as up to date whose changes it would not see.
TEST(WatchTree, TooManyFoldersFailsTheStartAndALaterFolderIsMissed) {
  const TempFolder root;
  lay_out(root);  // the root and six folders to watch
  auto refused = Tree::open(root.path(), limited_to(3));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), Error::LocalFile);
  EXPECT_THAT(refused.error().text(), HasSubstr("too many folders to watch"));

  auto tree = Tree::open(root.path(), limited_to(7));
  ASSERT_TRUE(tree.has_value()) << tree.error().text();
  EXPECT_FALSE(tree->missed());
  fs::create_directories(root / "My drive/one too many");
  EXPECT_TRUE(tree->read());
  EXPECT_FALSE(tree->watching(root / "My drive/one too many"));
  EXPECT_TRUE(tree->missed());
}

// --- the quiet period ---

// Plays a scripted list of what the channel's waits give; Closed once it runs out.
class ScriptedChannel {
 public:
  explicit ScriptedChannel(std::vector<Got> script) : script_(std::move(script)) {}
  Got wait() { return next(); }
  Got wait_for(std::chrono::nanoseconds limit) {
    limits.push_back(limit);
    return next();
  }
  std::vector<std::chrono::nanoseconds> limits;

 private:
  Got next() { return taken_ < script_.size() ? script_[taken_++] : Got::Closed; }
  std::vector<Got> script_;
  std::size_t taken_ = 0;
};

TEST(WatchDebounce, CallsOncePerQuietPeriod) {
  using enum Got;
  struct Row {
    const char* what;
    std::vector<Got> script;
    int calls;
  };
  const Row rows[] = {
      {"a burst gives one call", {Message, Message, Message, Message, Timeout}, 1},
      {"two bursts apart give two calls", {Message, Message, Timeout, Message, Timeout}, 2},
      {"closed while settling: no call", {Message, Message, Closed, Message, Timeout}, 0},
      {"closed while idle", {Closed}, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ScriptedChannel channel(row.script);
    int calls = 0;
    debounce(channel, 2s, [&] { ++calls; });
    EXPECT_EQ(calls, row.calls);
    for (const auto limit : channel.limits) EXPECT_EQ(limit, 2s);
  }
}

TEST(WatchDebounce, ClosingEndsASettlingThreadAtOnceWithoutACall) {
  Signals signals;
  int calls = 0;
  std::thread thread([&] { debounce(signals, 1h, [&] { ++calls; }); });
  signals.post();
  signals.post();
  // Taken means settling: an hour cannot have passed.
  for (const auto give_up = std::chrono::steady_clock::now() + kDeadline;
       signals.pending() > 0 && std::chrono::steady_clock::now() < give_up;)
    std::this_thread::yield();
  ASSERT_EQ(signals.pending(), 0u);

  signals.close();
  thread.join();
  EXPECT_EQ(calls, 0);
  signals.post();
  EXPECT_EQ(signals.wait(), Got::Closed);
}

// --- the running watcher ---

TEST(Watcher, BurstGivesOneCallAfterTheQuietTime) {
  const TempFolder root;
  lay_out(root);
  Calls calls;
  {
    auto watcher = watch(root.path(), 200ms, calls.callback());
    ASSERT_TRUE(watcher.has_value()) << watcher.error().text();
    for (int piece = 0; piece < 200; ++piece) write(root / "My drive/big.bin", "piece");
    for (int file = 0; file < 20; ++file) write(root / ("Company drive/" + std::to_string(file)));
    ASSERT_TRUE(calls.reach(1));

    write(root / "My drive/later.txt");
    ASSERT_TRUE(calls.reach(2));
  }
  EXPECT_EQ(calls.count(), 2);
}

TEST(Watcher, SeesChangesInAFolderMadeWithContent) {
  const TempFolder root;
  lay_out(root);
  Calls calls;
  auto watcher = watch(root.path(), 50ms, calls.callback());
  ASSERT_TRUE(watcher.has_value()) << watcher.error().text();
  fs::create_directories(root / "My drive/a/b/c");
  write(root / "My drive/a/b/c/one.txt");
  ASSERT_TRUE(calls.reach(1));

  write(root / "My drive/a/b/c/two.txt");
  EXPECT_TRUE(calls.reach(2));
}

TEST(Watcher, DroppingItWhileSettlingGivesNoCall) {
  const TempFolder root;
  lay_out(root);
  Calls calls;
  auto watcher = watch(root.path(), 1h, calls.callback());
  ASSERT_TRUE(watcher.has_value()) << watcher.error().text();
  write(root / "My drive/a.txt");

  auto dropped = std::async(std::launch::async, [&] { auto gone = std::move(*watcher); });
  ASSERT_EQ(dropped.wait_for(kDeadline), std::future_status::ready);
  write(root / "My drive/b.txt");
  EXPECT_EQ(calls.count(), 0);
}

// The runner learns of a folder left unwatched, so that it can poll for it.
TEST(Watcher, AFolderOverTheLimitIsReportedOnce) {
  const TempFolder root;
  lay_out(root);  // the root and six folders to watch
  Calls calls;
  Calls missed;
  auto watcher = watch(root.path(), 50ms, calls.callback(), missed.callback(), limited_to(7));
  ASSERT_TRUE(watcher.has_value()) << watcher.error().text();
  fs::create_directories(root / "My drive/one too many");
  ASSERT_TRUE(calls.reach(1));
  EXPECT_EQ(missed.count(), 1);
  fs::create_directories(root / "My drive/two too many");
  ASSERT_TRUE(calls.reach(2));
  EXPECT_EQ(missed.count(), 1);
}

// What the user may read of a folder that cannot be watched names it by its path in the workspace
// and says what went wrong in plain words: never the computer's absolute path or the system's text.
TEST(Watcher, FolderThatCannotBeWatchedIsAnError) {
  struct Row {
    const char* what;
    const char* root;  // the folder watched, in the temporary folder
    int watches;       // the system's limit
    std::string said;
  };
  const Row rows[] = {
      {"a missing root", "missing", 100,
       "local file: can't watch missing: it isn\u2019t there any more"},
      {"a file for a root", "a file", 100,
       "local file: can't watch a file: a file stands where a folder should be"},
      {"the limit reached below the root", "ws", 1,
       "local file: can't watch My drive: too many folders to watch"},
  };
  const TempFolder temp;
  write(temp / "a file");
  fs::create_directories(temp / "ws/My drive");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Calls calls;
    auto watcher = watch(temp / row.root, 50ms, calls.callback(), {}, limited_to(row.watches));
    ASSERT_FALSE(watcher.has_value());
    EXPECT_EQ(watcher.error().kind(), Error::LocalFile);
    EXPECT_EQ(watcher.error().text(), row.said);
  }
}

}  // namespace
}  // namespace sync_core::watch

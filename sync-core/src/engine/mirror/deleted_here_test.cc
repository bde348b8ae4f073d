// Folders deleted here while what is in them goes up: the feed brings back what the pass made,
// and placing it must not make again what the user deleted.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "sync-core/src/engine/mirror/mirror_fixture.h"

namespace sync_core::mirror {
namespace {

using fakes::FakeRemote;
using ::testing::IsEmpty;

using DeletedHereTest = PassingMirrorTest;

// Each row is a folder "My drive/<folder>" holding "sub/notes.txt", made here and sent; while the
// next pass reads the feed (after its scan, before its placing), the user deletes `deleted` below
// it, and `rest`, when given, is what rm -rf still has to remove once the pass is over. Another
// computer may have added a file inside meanwhile. The pass places the feed's echo of what the
// last one made and what the other computer added: nothing the user deleted is made again, on
// disk or in Drive.
TEST_F(DeletedHereTest, AFolderDeletedWhileItsEchoIsPlacedIsNotMadeAgain) {
  struct Row {
    const char* folder;
    const char* deleted;   // below "My drive/", when the pass reads the feed
    const char* rest;      // removed with rmdir after the pass, as rm -rf goes on
    bool added_elsewhere;  // another computer adds "<folder>/sub/theirs.txt" first
  };
  const Row rows[] = {
      {"Whole", "Whole", nullptr, false},
      {"Half way", "Half way/sub", "Half way", false},
      {"Busy", "Busy", nullptr, true},
  };
  for (const Row& row : rows) put(std::string("My drive/") + row.folder + "/sub/notes.txt", "mine");
  pass();
  std::map<std::string, ItemId> made;
  for (const Row& row : rows) {
    const auto folder = remote().find("root:mine", row.folder);
    ASSERT_TRUE(folder) << row.folder;
    made[row.folder] = folder->id;
    if (!row.added_elsewhere) continue;
    const auto sub = remote().find(folder->id, "sub");
    ASSERT_TRUE(sub);
    remote().add_file(sub->id, "theirs.txt", "theirs");
  }

  bool deleted = false;
  remote().on_call = [&](FakeRemote::Op op, FakeRemote::Phase phase) {
    if (op != FakeRemote::Op::Feed || phase != FakeRemote::Phase::Asked || deleted) return;
    deleted = true;
    for (const Row& row : rows) disk_.remove(std::string("ws/My drive/") + row.deleted);
  };
  pass();
  remote().on_call = nullptr;
  ASSERT_TRUE(deleted);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.folder);
    EXPECT_FALSE(exists(std::string("My drive/") + row.deleted));
    if (row.rest) {
      const std::string rest = disk_.abs(std::string("ws/My drive/") + row.rest);
      EXPECT_EQ(::rmdir(rest.c_str()), 0) << std::strerror(errno);
    }
  }

  pass();
  pass();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.folder);
    const ItemId& folder = made[row.folder];
    if (!row.added_elsewhere) {
      EXPECT_TRUE(remote().trashed(folder));
      EXPECT_FALSE(exists(std::string("My drive/") + row.folder));
      continue;
    }
    // What the other computer added is not this computer's to delete: it stays, in Drive and
    // here.
    const auto sub = remote().find(folder, "sub");
    ASSERT_TRUE(sub);
    const auto theirs = remote().find(sub->id, "theirs.txt");
    ASSERT_TRUE(theirs);
    EXPECT_FALSE(remote().find(sub->id, "notes.txt"));
    EXPECT_EQ(read(std::string("My drive/") + row.folder + "/sub/theirs.txt"), "theirs");
    EXPECT_FALSE(exists(std::string("My drive/") + row.folder + "/sub/notes.txt"));
  }
  EXPECT_THAT(queued(), IsEmpty());
}

}  // namespace
}  // namespace sync_core::mirror

// An edit of a file that Drive deleted meanwhile, whose sending fails: the local version is kept
// aside, and nothing of the deleted item comes back onto the disk.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>

#include "sync-core/src/engine/mirror/mirror_fixture.h"

namespace sync_core::mirror {
namespace {

using fakes::FakeRemote;

class GoneSaveTest : public PassingMirrorTest {};

// Drive's newer version was downloaded whole but could not be placed (the disk filled up), so it
// waits in the work folder. Drive then deleted the file, and the edit made here could not go up as
// a new file: the version waiting must not be placed as if Drive still had it.
TEST_F(GoneSaveTest, AFailedSaveOfAFileDeletedInDriveDoesNotBringItsLastDownloadBack) {
  const ItemId file = remote().add_file("root:mine", "b", "Drive's first");
  pass();
  remote().replace_content(file, "Drive's second");
  disk_.fail("sync", "", ENOSPC);
  ASSERT_THAT(pass().problems, ::testing::Not(::testing::IsEmpty()));
  ASSERT_EQ(read("My drive/b"), "Drive's first");
  remote().trash_item(file);
  edit("My drive/b", "mine, edited");
  remote().fail_next(FakeRemote::Op::UploadNew, Error(Error::Refused, "not now"));

  pass();
  pass();
  EXPECT_EQ(read("Not in Drive/b"), "mine, edited");
  EXPECT_FALSE(exists("My drive/b")) << *read("My drive/b");
  EXPECT_TRUE(remote().trashed(file));
}

}  // namespace
}  // namespace sync_core::mirror

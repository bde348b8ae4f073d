// Passes that meet the user and Drive changing the same items at once: what one side did cannot
// be brought onto the other side yet, and that stays one item's problem, never the pass's.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sync-core/src/engine/mirror/mirror_fixture.h"

namespace sync_core::mirror {
namespace {

using ::testing::IsEmpty;
using ::testing::SizeIs;
using ::testing::StartsWith;

using RaceTest = PassingMirrorTest;

// Drive moves a file into a new folder and changes it while the user edits it here, and a file
// made here holds the new folder's name: the edit goes up as a conflict copy in that folder, which
// has no local copy yet to take it. The pass goes through, and once the folder is placed both
// versions are in it.
TEST_F(RaceTest, AnEditWhoseConflictCopyLandsInAFolderNotHereYetIsKeptAndFailsNoPass) {
  const ItemId file = remote().add_file("root:mine", "b", "base");
  pass();
  const ItemId folder = remote().add_folder("root:mine", "A");
  remote().move_item(file, folder);
  remote().replace_content(file, "theirs");
  edit("My drive/b", "mine, edited here");
  put("My drive/A", "made here");

  pass();
  pass();
  EXPECT_EQ(read("My drive/A/b"), "theirs");
  const auto in_folder = remote().children(folder);
  ASSERT_THAT(in_folder, SizeIs(2));
  const RemoteItem& copy = in_folder[0].id == file ? in_folder[1] : in_folder[0];
  ASSERT_THAT(copy.name, StartsWith("b (laptop, "));
  EXPECT_EQ(remote().content(copy.id), "mine, edited here");
  EXPECT_EQ(read("My drive/A/" + copy.name), "mine, edited here");
  EXPECT_FALSE(exists("My drive/b"));
  const auto made = remote().find("root:mine", "A 2");
  ASSERT_TRUE(made);
  EXPECT_EQ(read("My drive/A 2"), "made here");
  EXPECT_THAT(queued(), IsEmpty());
}

}  // namespace
}  // namespace sync_core::mirror

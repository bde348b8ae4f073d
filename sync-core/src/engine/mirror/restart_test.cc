#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "sync-core/src/engine/mirror/mirror_fixture.h"

namespace sync_core::mirror {
namespace {

using fakes::FakeRemote;
using ::testing::ElementsAre;

// Passes of an engine that is rebuilt from "sync.db" in between, as after a crash.
class RestartTest : public MirrorTest {
 protected:
  void SetUp() override {
    MirrorTest::SetUp();
    ASSERT_TRUE(mirror().store().set_me(remote().me()));
    auto started = mirror().start();
    ASSERT_TRUE(started) << started.error().text();
  }
  void pass() {
    auto report = mirror().round("7 Mar 09.05");
    ASSERT_TRUE(report) << report.error().text();
  }
  std::vector<std::string> drive_names() {
    std::vector<std::string> names;
    for (const RemoteItem& item : remote().children("root:mine")) names.push_back(item.name);
    return names;
  }
};

// The service made the folder, but the engine died before it heard so. The next pass places the
// folder over the one made here and then learns the create's outcome; that must keep the folder's
// index row, or the next scan takes the folder for a new one and makes it in Drive a second time,
// while the first never reaches this computer again.
TEST_F(RestartTest, AFolderMadeBeforeTheEngineDiedIsMadeInDriveOnceAndStaysOnDisk) {
  folder("My drive/notes");
  remote().lose_answer_next(FakeRemote::Op::CreateFolder);
  pass();
  open_mirror();
  for (int round = 0; round < 3; ++round) pass();

  EXPECT_THAT(drive_names(), ElementsAre("notes"));
  EXPECT_THAT(disk_.names("ws/My drive"), ElementsAre("notes"));
  EXPECT_EQ(path_of(remote().children("root:mine").at(0).id), "My drive/notes");
}

// A file moved into a folder made here, whose create Drive refuses: the move cannot happen either,
// and the file must go back to where Drive has it. Were its row dropped with the refused folder's,
// nothing could put it back, and the next start would upload it again as a new item while Drive's
// own copy never returned to this computer.
TEST_F(RestartTest, AFileMovedIntoARefusedFolderGoesBackAndIsNeverUploadedTwice) {
  const ItemId id = remote().add_file("root:mine", "x.txt", "mine");
  pass();
  folder("My drive/d");
  ASSERT_EQ(
      ::rename(disk_.abs("ws/My drive/x.txt").c_str(), disk_.abs("ws/My drive/d/x.txt").c_str()),
      0);
  remote().fail_next(FakeRemote::Op::CreateFolder, Error::ReadOnly);
  pass();
  EXPECT_EQ(read("My drive/x.txt"), "mine");
  EXPECT_EQ(path_of(id), "My drive/x.txt");

  open_mirror();  // a start offers the refused folder again
  for (int round = 0; round < 2; ++round) pass();
  EXPECT_EQ(remote().children("root:mine").size(), 2u);  // x.txt and d, nothing more
  EXPECT_EQ(read("My drive/x.txt"), "mine");
  EXPECT_EQ(path_of(id), "My drive/x.txt");
}

// A file moved here into a folder that Drive deleted meanwhile: the folder goes from the disk
// with the file's copy in it, and the move fails. Drive still has the file where it was, so it
// must come back there, even though its row went with the folder.
TEST_F(RestartTest, AFileMovedIntoAFolderDeletedInDriveComesBackWhereDriveHasIt) {
  const ItemId folder_id = remote().add_folder("root:mine", "box");
  const ItemId file_id = remote().add_file("root:mine", "x.txt", "mine");
  pass();
  ASSERT_EQ(
      ::rename(disk_.abs("ws/My drive/x.txt").c_str(), disk_.abs("ws/My drive/box/x.txt").c_str()),
      0);
  remote().trash_item(folder_id);
  for (int round = 0; round < 2; ++round) pass();

  EXPECT_EQ(read("My drive/x.txt"), "mine");
  EXPECT_EQ(path_of(file_id), "My drive/x.txt");
  EXPECT_FALSE(exists("My drive/box"));
}

// A file saved next to a synced one whose name differs only in case goes up under a free name.
// When the engine dies before it hears the answer, the next pass meets that item in the feed before
// the create learns it made it: placing must leave it to the create, or the downloaded copy ends
// up unindexed beside the file made here and is uploaded once more.
TEST_F(RestartTest, ACaseTwinMadeBeforeTheEngineDiedIsUploadedOnce) {
  remote().add_file("root:mine", "a", "theirs");
  pass();
  put("My drive/A", "");
  remote().lose_answer_next(FakeRemote::Op::UploadNew);
  pass();
  open_mirror();
  for (int round = 0; round < 3; ++round) pass();

  EXPECT_THAT(drive_names(), ::testing::UnorderedElementsAre("a", "A 2"));
  EXPECT_THAT(disk_.names("ws/My drive"), ::testing::UnorderedElementsAre("a", "A 2"));
  EXPECT_EQ(read("My drive/a"), "theirs");
  EXPECT_EQ(read("My drive/A 2"), "");
}

// The engine died after the feed's page was committed and before the deleted item's copy was
// removed: the feed never tells of that deletion again, yet the copy must still go.
TEST_F(RestartTest, ACopyOfAnItemDeletedInDriveGoesAfterTheEngineDiedBeforeRemovingIt) {
  const ItemId id = remote().add_file("root:mine", "x.txt", "ex");
  pass();
  remote().trash_item(id);
  const Result<std::size_t> pulled = mirror().sync().pull();
  ASSERT_TRUE(pulled) << pulled.error().text();

  open_mirror();
  pass();
  EXPECT_FALSE(exists("My drive/x.txt"));
  EXPECT_EQ(path_of(id), std::nullopt);
  EXPECT_FALSE(exists("Not in Drive"));
  EXPECT_THAT(drive_names(), ::testing::IsEmpty());
}

// The item made by an upload whose answer was lost is not the create's after all when the file
// changed before the create went out again: the new content goes up as a new item, and the first
// one must still come to this computer rather than wait for a create that never claims it.
TEST_F(RestartTest, AnItemARetriedCreateDoesNotClaimIsStillPlaced) {
  remote().set_chunk_size(2);
  put("My drive/A", "mine");
  remote().cut_upload_after(2);
  pass();
  remote().lose_answer_next(FakeRemote::Op::UploadNew);
  pass();
  ASSERT_THAT(drive_names(), ElementsAre("A"));
  put("My drive/A", "mine, changed");
  open_mirror();
  for (int round = 0; round < 3; ++round) pass();

  std::vector<std::string> contents;
  for (const std::string& name : disk_.names("ws/My drive"))
    contents.push_back(read("My drive/" + name).value_or("?"));
  EXPECT_EQ(drive_names().size(), 2u);
  EXPECT_THAT(contents, ::testing::UnorderedElementsAre("mine", "mine, changed"));
}

// As above, but the engine died after learning of the deletion and before taking the folder off
// the disk: the file still comes back where Drive has it.
TEST_F(RestartTest, AFileMovedIntoAFolderDeletedInDriveComesBackAfterTheEngineDiedBeforeTheSweep) {
  const ItemId folder_id = remote().add_folder("root:mine", "box");
  const ItemId file_id = remote().add_file("root:mine", "x.txt", "mine");
  pass();
  ASSERT_EQ(
      ::rename(disk_.abs("ws/My drive/x.txt").c_str(), disk_.abs("ws/My drive/box/x.txt").c_str()),
      0);
  remote().trash_item(folder_id);
  const Result<std::size_t> pulled = mirror().sync().pull();
  ASSERT_TRUE(pulled) << pulled.error().text();

  open_mirror();
  for (int round = 0; round < 2; ++round) pass();
  EXPECT_EQ(read("My drive/x.txt"), "mine");
  EXPECT_EQ(path_of(file_id), "My drive/x.txt");
  EXPECT_FALSE(exists("My drive/box"));
  EXPECT_THAT(drive_names(), ElementsAre("x.txt"));
}

}  // namespace
}  // namespace sync_core::mirror

// A top folder gone from the workspace folder while changes in it were still queued (the engine
// stopped after its scan, or the user deleted the folder between two passes).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sync-core/src/engine/mirror/mirror_fixture.h"

namespace sync_core::mirror {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

class MissingTopTest : public StartedMirrorTest {
 protected:
  Report pass() {
    auto report = mirror().round("7 Mar 09.05");
    EXPECT_TRUE(report) << report.error().text();
    return report ? *report : Report{};
  }
  // The changes made in "My drive" are queued, then the whole folder is deleted before they go.
  void queue_then_lose_my_drive() {
    scan();
    ASSERT_THAT(queued(), Not(IsEmpty()));
    disk_.remove("ws/My drive");
  }
};

// An edit queued for a file of Drive's went with the folder: Drive's file comes back all the same.
TEST_F(MissingTopTest, DrivesFileComesBackThoughAnEditOfItWasQueued) {
  const ItemId file = remote().add_file("root:mine", "plan.txt", "Drive's plan");
  pass();
  edit("My drive/plan.txt", "edited here, then deleted with the folder");
  ASSERT_NO_FATAL_FAILURE(queue_then_lose_my_drive());

  const Report report = pass();
  EXPECT_THAT(report.problems, IsEmpty());
  EXPECT_THAT(report.notices, ElementsAre(StartsWith("My drive was missing")));
  EXPECT_EQ(read("My drive/plan.txt"), "Drive's plan");
  EXPECT_EQ(remote().content(file), "Drive's plan");
  EXPECT_THAT(queued(), IsEmpty());
}

// New files queued to go up went with the folder; what Drive has at their names (a folder made
// elsewhere meanwhile) is placed, and nothing of theirs stays queued or comes back as a problem.
TEST_F(MissingTopTest, NewFilesLostWithItLeaveNothingQueuedBehind) {
  pass();
  put("My drive/notes", "made here, then deleted with the folder");
  put("My drive/Trip/day one.txt", "also made here");
  ASSERT_NO_FATAL_FAILURE(queue_then_lose_my_drive());
  remote().add_folder("root:mine", "notes");

  Report report = pass();
  EXPECT_THAT(report.problems, IsEmpty());
  EXPECT_TRUE(exists("My drive/notes") && !read("My drive/notes"));
  EXPECT_FALSE(exists("My drive/Trip"));
  EXPECT_THAT(queued(), IsEmpty());
  report = pass();
  EXPECT_THAT(report.problems, IsEmpty());
}

// A file moved and edited inside the folder goes as a new file and a delete of Drive's. The new
// file went with the folder, so the delete must not go alone: Drive's file would be left only in
// its trash.
TEST_F(MissingTopTest, DrivesFileStaysWhenTheNewFileTakingItsPlaceWentWithIt) {
  const ItemId file = remote().add_file("root:mine", "plan.txt", "Drive's plan");
  pass();
  folder("My drive/Old");
  ASSERT_TRUE(rename_on_disk("My drive/plan.txt", "My drive/Old/plan.txt"));
  edit("My drive/Old/plan.txt", "the plan, moved and edited here");
  ASSERT_NO_FATAL_FAILURE(queue_then_lose_my_drive());

  const Report report = pass();
  EXPECT_THAT(report.problems, IsEmpty());
  EXPECT_FALSE(remote().trashed(file));
  EXPECT_EQ(read("My drive/plan.txt"), "Drive's plan");
  EXPECT_THAT(queued(), IsEmpty());
}

}  // namespace
}  // namespace sync_core::mirror

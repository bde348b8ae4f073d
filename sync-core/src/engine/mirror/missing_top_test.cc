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

// The engine dies while it makes a deleted top folder again: a database write fails with the
// row's table gone, then the engine starts again and runs its next passes.
struct Cut {
  const char* name;
  const char* table;
};

class CutRemakeTest : public MissingTopTest, public ::testing::WithParamInterface<Cut> {};

// Wherever the remake was cut, Drive's files are put back and nothing in Drive goes for the
// folder's loss.
TEST_P(CutRemakeTest, PutsDrivesFilesBackAndDeletesNothingInDrive) {
  const ItemId plan = remote().add_file("root:mine", "plan.txt", "Drive's plan");
  const ItemId trip = remote().add_folder("root:mine", "Trip");
  const ItemId day = remote().add_file(trip, "day one.txt", "Drive's day");
  pass();
  ASSERT_EQ(read("My drive/Trip/day one.txt"), "Drive's day");
  disk_.remove("ws/My drive");

  const std::string table = GetParam().table;
  ASSERT_TRUE(mirror().store().execute("alter table " + table + " rename to away"));
  EXPECT_FALSE(mirror().round("7 Mar 09.05"));
  ASSERT_TRUE(mirror().store().execute("alter table away rename to " + table));
  ASSERT_NO_FATAL_FAILURE(open_mirror());
  pass();
  pass();

  for (const ItemId& id : {plan, trip, day}) EXPECT_FALSE(remote().trashed(id)) << id;
  EXPECT_EQ(read("My drive/plan.txt"), "Drive's plan");
  EXPECT_EQ(read("My drive/Trip/day one.txt"), "Drive's day");
  EXPECT_THAT(queued(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Steps, CutRemakeTest,
                         ::testing::Values(Cut{"QueueCleared", "pending"},
                                           Cut{"PlacingMarked", "to_place"}),
                         [](const auto& row) { return std::string(row.param.name); });

// The engine dies once what the folder held is forgotten and before the folder is made: the next
// pass makes it and places Drive's files in it.
TEST_F(MissingTopTest, FolderNotMadeYetIsMadeByTheNextPass) {
  const ItemId plan = remote().add_file("root:mine", "plan.txt", "Drive's plan");
  pass();
  disk_.remove("ws/My drive");
  disk_.fail("make_folder", "ws/My drive", EIO);
  EXPECT_FALSE(mirror().round("7 Mar 09.05"));
  ASSERT_NO_FATAL_FAILURE(open_mirror());

  const Report report = pass();
  EXPECT_THAT(report.problems, IsEmpty());
  EXPECT_FALSE(remote().trashed(plan));
  EXPECT_EQ(read("My drive/plan.txt"), "Drive's plan");
  EXPECT_THAT(queued(), IsEmpty());
}

}  // namespace
}  // namespace sync_core::mirror

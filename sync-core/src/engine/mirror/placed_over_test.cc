// Drive's folder placed where a file made here lay, the file deleted before its create went and
// before a scan could take its going as a delete.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sync-core/src/engine/mirror/mirror_fixture.h"

namespace sync_core::mirror {
namespace {

using ::testing::IsEmpty;

class PlacedOverTest : public StartedMirrorTest {
 protected:
  Report pass() {
    auto report = mirror().round("7 Mar 09.05");
    EXPECT_TRUE(report) << report.error().text();
    return report ? *report : Report{};
  }
};

// A file still being written elsewhere in the workspace holds the deletes back for a pass, so the
// folder takes the path first: the create of the deleted file must not stay queued for good,
// failing on the folder at every pass.
TEST_F(PlacedOverTest, ANewFileDeletedBeforeItWentLeavesNoCreateStuckUnderDrivesFolder) {
  put("My drive/notes", "made here, then deleted");
  scan();
  disk_.remove("ws/My drive/notes");
  put("My drive/draft.txt", "still being written", 0);
  remote().add_folder("root:mine", "notes");

  std::vector<std::string> problems;
  for (int round = 0; round < 3; ++round) {
    const Report report = pass();
    problems.insert(problems.end(), report.problems.begin(), report.problems.end());
    clock_.advance(std::chrono::seconds(10));
  }
  EXPECT_THAT(problems, IsEmpty());
  EXPECT_TRUE(exists("My drive/notes") && !read("My drive/notes"));
  EXPECT_TRUE(remote().find("root:mine", "draft.txt"));
  EXPECT_THAT(queued(), IsEmpty());
}

}  // namespace
}  // namespace sync_core::mirror

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sync-core/src/engine/mirror/mirror_fixture.h"

namespace sync_core::mirror {
namespace {

using ::testing::IsEmpty;

class SentDeleteTest : public StartedMirrorTest {
 protected:
  Report pass() {
    auto report = mirror().round("7 Mar 09.05");
    EXPECT_TRUE(report) << report.error().text();
    return report ? *report : Report{};
  }
};

// Another computer moves a file into a folder that the user deletes here before this computer
// placed the move: the folder goes to Drive's trash with the file, and the file's local copy,
// still where it was before the move, must go too rather than stay unsynced for good.
TEST_F(SentDeleteTest, AFileMovedElsewhereIntoAFolderDeletedHereLeavesThisComputerToo) {
  struct Row {
    const char* what;
    const char* content;  // a new version saved elsewhere, if any
  };
  const Row rows[] = {{"moved only", nullptr}, {"moved and changed elsewhere", "changed there"}};
  int round = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string folder_name = "Trip " + std::to_string(++round);
    const std::string file_name = "a" + std::to_string(round) + ".txt";
    const ItemId folder = remote().add_folder("root:mine", folder_name);
    const ItemId file = remote().add_file("root:mine", file_name, "alpha");
    pass();
    ASSERT_EQ(read("My drive/" + file_name), "alpha");
    remote().move_item(file, folder);
    if (row.content) remote().replace_content(file, row.content);
    disk_.remove("ws/My drive/" + folder_name);

    Report report = pass();
    EXPECT_THAT(report.problems, IsEmpty());
    report = pass();
    EXPECT_THAT(report.problems, IsEmpty());
    EXPECT_TRUE(remote().trashed(folder));
    EXPECT_TRUE(remote().trashed(file));
    EXPECT_FALSE(exists("My drive/" + file_name));
    EXPECT_FALSE(exists("My drive/" + folder_name));
    EXPECT_EQ(path_of(file), std::nullopt);
    EXPECT_THAT(queued(), IsEmpty());
  }
}

// The user moves a folder into another that Drive has just deleted: the deleted folder's copy goes
// with what was moved into it, the move then fails, and the moved folder must come back whole
// from Drive, its content included, not as an empty folder.
TEST_F(SentDeleteTest, AFolderMovedHereIntoAFolderDeletedInDriveComesBackWithItsContent) {
  const ItemId trip = remote().add_folder("root:mine", "Trip");
  const ItemId box = remote().add_folder("root:mine", "Box");
  remote().add_file(trip, "a.txt", "alpha");
  pass();
  ASSERT_TRUE(rename_on_disk("My drive/Trip", "My drive/Box/Trip"));
  remote().trash_item(box);

  pass();
  pass();
  EXPECT_EQ(read("My drive/Trip/a.txt"), "alpha");
  EXPECT_FALSE(exists("My drive/Box"));
  EXPECT_FALSE(remote().trashed(trip));
  EXPECT_THAT(queued(), IsEmpty());
}

// A document lives here only as its link file: deleting that file deletes the document, the one
// way to delete it from this computer, instead of the link coming back at every pass.
TEST_F(SentDeleteTest, ADeletedLinkFileTrashesItsDocumentInsteadOfComingBack) {
  const std::pair<Kind, const char*> links[] = {{Kind::Doc, "Plan.velmoradoc"},
                                                {Kind::Sheet, "Plan.velmorasheet"},
                                                {Kind::Slides, "Plan.velmoraslides"}};
  std::vector<ItemId> ids;
  for (const auto& [kind, file] : links) ids.push_back(remote().add_document("root:mine", "Plan", kind));
  pass();
  for (const auto& [kind, file] : links) {
    ASSERT_TRUE(exists("My drive/" + std::string(file)));
    disk_.remove("ws/My drive/" + std::string(file));
  }

  pass();
  pass();
  for (std::size_t at = 0; at < ids.size(); ++at) {
    SCOPED_TRACE(links[at].second);
    EXPECT_TRUE(remote().trashed(ids[at]));
    EXPECT_FALSE(exists("My drive/" + std::string(links[at].second)));
  }
  EXPECT_THAT(queued(), IsEmpty());
}

}  // namespace
}  // namespace sync_core::mirror

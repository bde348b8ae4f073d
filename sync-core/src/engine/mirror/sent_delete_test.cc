#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "sync-core/src/engine/mirror/mirror_fixture.h"
#include "sync-core/src/engine/mirror/walk.h"

namespace sync_core::mirror {
namespace {

using fakes::FakeRemote;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

using SentDeleteTest = PassingMirrorTest;

// Another computer moves a file into a folder that the user deletes here before this computer
// placed the move. The delete never saw the file in that folder: the folder stays in Drive with
// the file, comes back here with it, and the file's local copy, still where it was before the
// move, follows it there rather than staying unsynced.
TEST_F(SentDeleteTest, AFileMovedElsewhereIntoAFolderDeletedHereStaysInItEverywhere) {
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
    EXPECT_FALSE(remote().trashed(folder));
    EXPECT_FALSE(remote().trashed(file));
    EXPECT_EQ(read("My drive/" + folder_name + "/" + file_name), remote().content(file));
    EXPECT_FALSE(exists("My drive/" + file_name));
    EXPECT_THAT(queued(), IsEmpty());
  }
}

// A folder deleted here goes to Drive's trash whole only while Drive's folder holds nothing this
// computer did not have in it. Otherwise only what it had, unchanged, goes; the folder stays with
// the rest, which comes back here.
TEST_F(SentDeleteTest, WhatOthersPutInAFolderDeletedHereIsNotTrashedWithIt) {
  struct Row {
    const char* what;
    std::function<void(const ItemId& folder, const ItemId& known)> elsewhere;
    const char* stays;  // the one file left in the folder; none: the folder went whole
  };
  const Row rows[] = {
      {"a file added there",
       [&](const ItemId& folder, const ItemId&) {
         remote().add_file(folder, "new.txt", "added there");
       },
       "new.txt"},
      {"a known file changed there",
       [&](const ItemId&, const ItemId& known) {
         remote().replace_content(known, "changed there");
       },
       "a.txt"},
      {"nothing new there", [](const ItemId&, const ItemId&) {}, nullptr},
  };
  int round = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string trip = "My drive/Trip " + std::to_string(++round);
    const ItemId folder = remote().add_folder("root:mine", std::string(split(trip).second));
    const ItemId known = remote().add_file(folder, "a.txt", "alpha");
    const ItemId sub = remote().add_folder(folder, "Maps");
    const ItemId unchanged = remote().add_file(sub, "b.txt", "bravo");
    const ItemId doc = remote().add_document(folder, "Plan", Kind::Doc);
    pass();
    ASSERT_EQ(read(trip + "/Maps/b.txt"), "bravo");
    row.elsewhere(folder, known);
    disk_.remove("ws/" + trip);
    const int trashes = remote().calls(FakeRemote::Op::Trash);

    EXPECT_THAT(pass().problems, IsEmpty());
    EXPECT_THAT(pass().problems, IsEmpty());
    EXPECT_TRUE(remote().trashed(unchanged));
    EXPECT_TRUE(remote().trashed(sub));
    EXPECT_TRUE(remote().trashed(doc));
    EXPECT_THAT(queued(), IsEmpty());
    if (!row.stays) {
      EXPECT_TRUE(remote().trashed(folder));
      EXPECT_EQ(remote().calls(FakeRemote::Op::Trash), trashes + 1);
      EXPECT_FALSE(exists(trip));
      continue;
    }
    EXPECT_FALSE(remote().trashed(folder));
    ASSERT_EQ(remote().children(folder).size(), 1u);
    const RemoteItem left = remote().children(folder)[0];
    EXPECT_EQ(left.name, row.stays);
    EXPECT_THAT(disk_.names("ws/" + trip), ElementsAre(row.stays));
    EXPECT_EQ(read(trip + "/" + row.stays), remote().content(left.id));
  }
}

// The same on two computers sharing one Drive: a file added on the other one to a folder deleted
// here, straight inside it or in a folder inside it, stays in Drive and on that computer's disk,
// and comes to this one.
TEST_F(SentDeleteTest, AFileAddedOnAnotherComputerToAFolderDeletedHereStaysOnBoth) {
  struct Row {
    const char* what;
    const char* inside;  // where below the deleted folder the other computer adds its file
  };
  const Row rows[] = {{"in the folder", ""}, {"one folder down", "Maps/"}};
  disk_.make_folders("other");
  auto store = store::Store::open(disk_.abs("other.db"));
  ASSERT_TRUE(store && store->set_me(remote().me()));
  auto made = Mirror::create(sync_over(std::move(*store), remote().connection()),
                             disk_.abs("other"), "https://mail.velmora.example/", disk_, clock_);
  ASSERT_TRUE(made) << made.error().text();
  Mirror& other = *made;
  ASSERT_TRUE(other.start());
  const auto other_pass = [&] {
    const auto report = other.round("7 Mar 09.06");
    ASSERT_TRUE(report) << report.error().text();
    EXPECT_THAT(report->problems, IsEmpty());
  };
  int round = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string trip = "My drive/Trip " + std::to_string(++round);
    const ItemId folder = remote().add_folder("root:mine", std::string(split(trip).second));
    remote().add_file(folder, "a.txt", "alpha");
    const ItemId maps = remote().add_folder(folder, "Maps");
    remote().add_file(maps, "b.txt", "bravo");
    pass();
    other_pass();
    const std::string added = trip + "/" + row.inside + "new.txt";
    ASSERT_TRUE(disk_.exists("other/" + trip + "/Maps/b.txt"));
    disk_.write("other/" + added, "added there");
    disk_.touch("other/" + added, now() - 10 * kSecond);
    other_pass();
    disk_.remove("ws/" + trip);

    EXPECT_THAT(pass().problems, IsEmpty());
    other_pass();
    EXPECT_THAT(pass().problems, IsEmpty());
    EXPECT_FALSE(remote().trashed(folder));
    EXPECT_EQ(disk_.read("other/" + added), "added there");
    EXPECT_EQ(read(added), "added there");
    EXPECT_FALSE(disk_.exists("other/" + trip + "/a.txt"));
    EXPECT_FALSE(exists(trip + "/a.txt"));
    EXPECT_FALSE(disk_.exists("other/" + trip + "/Maps/b.txt"));
    EXPECT_FALSE(exists(trip + "/Maps/b.txt"));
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
  for (const auto& [kind, file] : links)
    ids.push_back(remote().add_document("root:mine", "Plan", kind));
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

/*
 * Checks what starting a mirror does to the workspace folder and the state database, then how
 * items are set aside in Not in Drive or removed with their folder. The start tests plant rows and
 * leftover files, call open_mirror() again in place of a restart, and compare what is left. Tests
 * of a refused start call Mirror::create directly with a fresh in-memory store. The last test also
 * runs a pass, because what a start recovers is told in that pass's report.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>

#include "sync-core/src/engine/mirror/mirror_fixture.h"
#include "sync-core/src/engine/mirror/walk.h"

namespace sync_core::mirror {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

using SetupTest = MirrorTest;

TEST_F(SetupTest, AFirstStartMakesTheWorkFolderIndexesTheTopsAndChoosesTheDefaultRoots) {
  EXPECT_TRUE(disk_.exists("ws/.velmora"));
  EXPECT_THAT(rows(),
              ElementsAre(Indexed{"root:company", "Company drive", true, 0, 0, std::nullopt},
                          Indexed{"root:mine", "My drive", true, 0, 0, std::nullopt},
                          Indexed{"root:shared", "Shared with me", true, 0, 0, std::nullopt}));
  EXPECT_EQ(mirror().chosen(), (std::vector<ItemId>{"root:mine", "root:shared"}));
  EXPECT_EQ(mirror().base(), "https://mail.velmora.example");
}

TEST_F(SetupTest, ALaterStartKeepsTheChoiceAndTopRowsAndOffersRefusedItemsAgain) {
  // Each value differs from what a first start writes: a default root unchosen, another chosen, a
  // top folder at a path of its own, and a refused item. Only the refused item may be gone
  // afterwards.
  ASSERT_TRUE(
      mirror().store().execute("delete from chosen where id = 'root:shared'; insert into chosen "
                               "(id) values ('root:company');"
                               "update local_files set path = 'Mine' where id = 'root:mine';"
                               "insert into refused (path, message) values ('My drive/x', 'no')"));
  open_mirror();
  EXPECT_EQ(mirror().chosen(), (std::vector<ItemId>{"root:company", "root:mine"}));
  EXPECT_EQ(path_of("root:mine"), "Mine");
  EXPECT_THAT(*mirror().refused_paths(), IsEmpty());
}

TEST_F(SetupTest, AStartDropsWhatCanNeverBeFinishedAndKeepsWhatCan) {
  auto& store = mirror().store();
  // The queue still holds this local id, local:8 resolves to n8 through the local_ids row inserted
  // below, and local:7 has neither. So only the row of local:7 goes.
  const ItemId queued =
      *store.queue_create("root:mine", "q.txt", false, root() + "/My drive/q.txt");
  ASSERT_TRUE(mirror().index(queued, "My drive/q.txt", Entry{}, std::nullopt));
  ASSERT_TRUE(mirror().index("local:7", "My drive/orphan.txt", Entry{}, std::nullopt));
  ASSERT_TRUE(mirror().index("local:8", "My drive/made.txt", Entry{}, std::nullopt));
  // Ids of items made here begin with "local:" exactly; Drive's own ids may begin otherwise alike.
  ASSERT_TRUE(mirror().index("LOCAL:9", "My drive/drive.txt", Entry{}, std::nullopt));
  ASSERT_TRUE(store.execute("insert into local_ids (local, real) values ('local:8', 'n8');"
                            "insert into to_place (id, list) values ('n1', 0)"));
  // escape_name leaves letters and digits alone, so this is "n1.v1". It is kept because n1 waits
  // in to_place; n2 and n3 have no row there, and their files are cleared.
  const std::string keep = escape_name("n1") + ".v1";
  for (const std::string& name :
       {keep, escape_name("n2") + ".v1", escape_name("n3"), std::string("aside-n4"),
        std::string("notours%zz"), std::string("caf\xc3\xa9")})
    disk_.write("ws/.velmora/" + name, "partial");
  disk_.make_folders("ws/.velmora/n5.folder");

  open_mirror();
  EXPECT_EQ(path_of(queued), "My drive/q.txt");
  EXPECT_EQ(path_of("local:7"), std::nullopt);
  EXPECT_EQ(path_of("local:8"), "My drive/made.txt");
  // A comparison that ignores case, as SQLite's LIKE does for ASCII letters by default, would take
  // this row for an unresolved local id and drop it.
  EXPECT_EQ(path_of("LOCAL:9"), "My drive/drive.txt");
  EXPECT_THAT(disk_.names("ws/.velmora"),
              ElementsAre("aside-n4", "caf\xc3\xa9", keep, "n5.folder", "notours%zz"));
}

// Two engines on one folder would race on the index, the queue and the staged files.
TEST_F(SetupTest, ASecondEngineOnTheSameFolderIsRefused) {
  // The second engine gets a store of its own, so the folder is the only thing the two can clash
  // over.
  auto store = store::Store::in_memory();
  ASSERT_TRUE(store);
  auto second =
      Mirror::create(sync_over(std::move(*store)), root(), "https://other.example", disk_, clock_);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(),
            Error(Error::LocalFile, root() + " is synced by another Drive workspace already"));
  // The hold must end with the mirror that has it: the same folder can be opened again straight
  // after.
  mirror_.reset();
  auto again = Mirror::create(sync_over(std::move(*store::Store::in_memory())), root(),
                              "https://other.example", disk_, clock_);
  EXPECT_TRUE(again);
}

// Partial downloads must never be written outside the workspace, through a link in its place.
TEST_F(SetupTest, AWorkFolderThatCannotBeMadeOrIsALinkFailsTheStart) {
  struct Row {
    const char* what;
    std::function<void()> prepare;
  };
  const Row rows[] = {
      {"a file where the workspace should be", [&] { disk_.write("ws", "a file"); }},
      {"a link as the work folder",
       [&] {
         disk_.make_folders("ws");
         disk_.make_folders("elsewhere");
         ASSERT_EQ(::symlink(disk_.abs("elsewhere").c_str(), disk_.abs("ws/.velmora").c_str()), 0);
       }},
  };
  // The fixture's mirror holds the work folder inside "ws", so it has to go before the rows
  // replace that folder; otherwise its hold could be what fails the start.
  mirror_.reset();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    disk_.remove("ws");
    row.prepare();
    auto made = Mirror::create(sync_over(std::move(*store::Store::in_memory())), root(),
                               "https://x", disk_, clock_);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().kind(), Error::LocalFile);
  }
  EXPECT_THAT(disk_.names("elsewhere"), IsEmpty());
}

TEST_F(SetupTest, NotInDriveListsRefusedItemsThenWhatLiesThere) {
  ASSERT_TRUE(mirror().store().execute(
      "insert into refused (path, message) values ('My drive/b', 'b refused'), "
      "('My drive/a', 'a refused')"));
  // A junk file gets no line of its own in the list below, while the folder beside it does.
  disk_.write("ws/Not in Drive/desktop.ini", "junk");
  disk_.make_folders("ws/Not in Drive/folder");
  auto texts = mirror().not_in_drive();
  ASSERT_TRUE(texts);
  EXPECT_THAT(*texts,
              ElementsAre("a refused", "b refused",
                          "folder isn\u2019t in Drive: it\u2019s in the Not in Drive folder. "
                          "Move it to My drive to keep it there."));
  // The folder stays while something lies in it and goes once it is empty. The refused lines come
  // from the state database, so both are still listed after it is gone.
  mirror().settle_shared();
  EXPECT_TRUE(disk_.exists("ws/Not in Drive"));
  disk_.remove("ws/Not in Drive");
  disk_.make_folders("ws/Not in Drive");
  mirror().settle_shared();
  EXPECT_FALSE(disk_.exists("ws/Not in Drive"));
  EXPECT_EQ(mirror().not_in_drive()->size(), 2u);
}

TEST_F(SetupTest, KeepAsideNeverReplacesWhatIsInNotInDrive) {
  put("Not in Drive/a.txt", "kept before");
  put("Not in Drive/a 2.txt", "kept before too");
  put("My drive/a.txt", "mine");
  // "a.txt" and "a 2.txt" are taken, so the next free number is 3, put before the extension.
  auto name = mirror().keep_aside("My drive/a.txt", "a.txt");
  ASSERT_TRUE(name);
  EXPECT_EQ(*name, "a 3.txt");
  EXPECT_EQ(read("Not in Drive/a.txt"), "kept before");
  EXPECT_EQ(read("Not in Drive/a 3.txt"), "mine");
  EXPECT_FALSE(exists("My drive/a.txt"));
}

// Removing a folder that Drive deleted (or that is no longer synced) must only remove what the
// index vouches Drive has; anything changed or made here is kept in "Not in Drive".
TEST_F(SetupTest, RemovingAFolderRemovesOnlyWhatTheIndexVouchesFor) {
  known_folder("f1", "My drive/docs");
  known_folder("f2", "My drive/docs/inner");
  known_file("n1", "My drive/docs/same.txt", "same");
  known_file("n2", "My drive/docs/inner/changed.txt", "before");
  // Written after known_file, so the disk no longer matches the index row and the file counts as
  // changed here.
  put("My drive/docs/inner/changed.txt", "changed here");
  put("My drive/docs/new.txt", "made here");
  folder("My drive/docs/unknown folder");
  put("My drive/docs/unknown folder/x.txt", "x");
  // The link itself must be moved aside, not followed: its target lies outside the workspace.
  ASSERT_EQ(::symlink("/etc", disk_.abs("ws/My drive/docs/link").c_str()), 0);
  Report report;
  ASSERT_TRUE(mirror().remove_indexed("My drive/docs", "its folder was deleted there", report));

  EXPECT_FALSE(exists("My drive/docs/same.txt"));
  // Items land side by side whatever their depth: changed.txt comes from docs/inner. The unknown
  // folder moves whole with x.txt inside, which makes four notices and not five.
  EXPECT_THAT(disk_.names("ws/Not in Drive"),
              ElementsAre("changed.txt", "link", "new.txt", "unknown folder"));
  EXPECT_EQ(read("Not in Drive/changed.txt"), "changed here");
  EXPECT_EQ(read("Not in Drive/unknown folder/x.txt"), "x");
  EXPECT_EQ(report.notices.size(), 4u);
  EXPECT_THAT(report.notices,
              ::testing::Contains("new.txt isn\u2019t in Drive: its folder was deleted there. "
                                  "It\u2019s in the Not in Drive folder as new.txt."));
  EXPECT_FALSE(exists("My drive/docs"));
  EXPECT_EQ(path_of("n1"), std::nullopt);
  EXPECT_EQ(path_of("f1"), std::nullopt);
}

TEST_F(SetupTest, ARemovalThatFailsKeepsTheRows) {
  known_folder("f1", "My drive/docs");
  known_file("n1", "My drive/docs/a.txt", "a");
  // Even a file the index vouches for is renamed on its way out, so this failure stops the
  // removal. Its row must stay with it: a file without a row could be taken for one made here.
  disk_.fail("rename_noreplace", "ws/My drive/docs/a.txt", EBUSY);
  Report report;
  auto removed = mirror().remove_indexed("My drive/docs", "its folder was deleted there", report);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().kind(), Error::LocalFile);
  EXPECT_EQ(path_of("n1"), "My drive/docs/a.txt");
  EXPECT_EQ(read("My drive/docs/a.txt"), "a");
}

using HeldAtStartTest = SignedInMirrorTest;

// A file a stopped engine left taken off its path in the work folder, whose place is gone (its
// folder is no longer on disk, or nothing here knows its item any more), goes to "Not in Drive",
// told with the next pass.
TEST_F(HeldAtStartTest, AFileLeftInTheWorkFolderWhosePlaceIsGoneGoesToNotInDrive) {
  const ItemId folder = remote().add_folder("root:mine", "F");
  const ItemId file = remote().add_file(folder, "a.txt", "Drive's");
  for (const ItemId& id : {folder, file}) ASSERT_TRUE(mirror().sync().look_again(id));
  // The row gives the file a place in "My drive/F", but that folder is never made on disk. Size 7
  // is the length of "Drive's".
  ASSERT_TRUE(mirror().index(file, "My drive/F/a.txt", Entry{7, 1, false}, "v1"));
  // escape_name never writes a "~", so this prefix can't be confused with the start of an escaped
  // id.
  disk_.write("ws/.velmora/~" + escape_name(file), "my save");
  disk_.write("ws/.velmora/~" + escape_name("n9"), "another save");

  open_mirror();
  EXPECT_EQ(read("Not in Drive/a.txt"), "my save");
  // Nothing here knows a name for n9, so its id serves as the file name.
  EXPECT_EQ(read("Not in Drive/n9"), "another save");
  EXPECT_THAT(disk_.names("ws/.velmora"), IsEmpty());
  EXPECT_EQ(path_of(file), std::nullopt);
  auto report = mirror().round("7 Mar 09.05");
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_THAT(report->notices,
              ::testing::UnorderedElementsAre(
                  "a.txt isn\u2019t in Drive: its folder is no longer on this computer. It\u2019s "
                  "in the Not in Drive folder as a.txt.",
                  "n9 isn\u2019t in Drive: it was deleted there or you no longer have access to "
                  "it. It\u2019s in the Not in Drive folder as n9."));
}

}  // namespace
}  // namespace sync_core::mirror

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>

#include "sync-core/src/engine/mirror/mirror_fixture.h"
#include "sync-core/src/engine/mirror/place.h"
#include "testing/engine/fake_remote.h"

namespace sync_core::mirror {
namespace {

using fakes::FakeRemote;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

class PlaceTest : public SignedInMirrorTest {
 protected:
  // Reads the item from Drive into the state database, as the feed would bring it.
  store::Known remember(const ItemId& id) {
    auto again = mirror().sync().look_again(id);
    EXPECT_TRUE(again) << again.error().text();
    return std::get<sync::LookedAgain::Found>(again->result).item;
  }
  // Remembers the items and notes them in to_place.
  void feed(std::initializer_list<ItemId> ids) {
    for (const ItemId& id : ids) {
      remember(id);
      ASSERT_TRUE(mirror().place_again(id));
    }
  }
  void place_waiting() {
    auto placed = mirror().place_waiting(report_);
    ASSERT_TRUE(placed) << placed.error().text();
  }
  std::vector<std::string> waiting() {
    auto select = mirror().store().prepare("select id from to_place order by id");
    EXPECT_TRUE(select);
    std::vector<std::string> ids;
    while (select->step().value_or(false)) ids.push_back(*select->text(0));
    return ids;
  }
  int downloads() { return remote().calls(FakeRemote::Op::Download); }
  std::string version_of(const ItemId& id) { return *remote().item(id)->content_version; }
};

TEST_F(PlaceTest, WaitingItemsArePlacedFoldersFirstAndLeaveTheList) {
  const ItemId folder = remote().add_folder("root:mine", "Folder");
  const ItemId sub = remote().add_folder(folder, "Sub");
  const ItemId file = remote().add_file(sub, "a.txt", "alpha");
  const ItemId doc = remote().add_document(folder, "Plan", Kind::Doc);
  remember(folder);
  remember(sub);
  feed({file, doc, sub, folder});
  ASSERT_TRUE(mirror().place_again("not-in-the-database"));
  place_waiting();
  EXPECT_EQ(read("My drive/Folder/Sub/a.txt"), "alpha");
  EXPECT_TRUE(exists("My drive/Folder/Plan.velmoradoc"));
  EXPECT_EQ(path_of(sub), "My drive/Folder/Sub");
  EXPECT_EQ((*mirror().indexed(file))->version, version_of(file));
  EXPECT_EQ((*mirror().indexed(doc))->version, "link");
  EXPECT_EQ((*mirror().indexed(folder))->version, std::nullopt);
  EXPECT_THAT(waiting(), IsEmpty());
  EXPECT_THAT(report_.problems, IsEmpty());
}

TEST_F(PlaceTest, WhatIsAlreadyOnDiskIsNotWrittenAgain) {
  const ItemId file = remote().add_file("root:mine", "a.txt", "alpha");
  const ItemId doc = remote().add_document("root:mine", "Plan", Kind::Doc);
  feed({file, doc});
  place_waiting();
  ASSERT_EQ(downloads(), 1);
  const auto doc_row = *mirror().indexed(doc);

  feed({file, doc});
  place_waiting();
  EXPECT_EQ(downloads(), 1);
  EXPECT_EQ(*mirror().indexed(doc), doc_row);

  // A link file the user deleted is not written again: the next scan sends the delete.
  disk_.remove("ws/My drive/Plan.velmoradoc");
  remote().rename_item(file, "b.txt");
  feed({file, doc});
  place_waiting();
  EXPECT_FALSE(exists("My drive/Plan.velmoradoc"));
  EXPECT_EQ(read("My drive/b.txt"), "alpha");
  EXPECT_FALSE(exists("My drive/a.txt"));
  EXPECT_EQ(downloads(), 1);  // moved, not fetched again
}

// The flush decides first about what the user changed, moved or deleted: placing must not
// download over a queued save, nor put back an item whose folder the user moved away.
TEST_F(PlaceTest, QueuedLocalChangesComeBeforePlacing) {
  const ItemId folder = remote().add_folder("root:mine", "F");
  const ItemId inner = remote().add_file(folder, "in.txt", "v1");
  const ItemId file = remote().add_file("root:mine", "a.txt", "v1");
  feed({folder, inner, file});
  place_waiting();
  put("My drive/a.txt", "my edit, longer");
  ASSERT_TRUE(rename_on_disk("My drive/F", "My drive/G"));
  scan();
  ASSERT_THAT(queued(), UnorderedElementsAre("save " + file + " My drive/a.txt",
                                             "move " + folder + " root:mine/G"));
  remote().replace_content(file, "Drive's v2");
  remote().replace_content(inner, "Drive's v2");
  feed({file, inner});
  place_waiting();
  EXPECT_EQ(read("My drive/a.txt"), "my edit, longer");
  EXPECT_EQ(read("My drive/G/in.txt"), "v1");
  EXPECT_FALSE(exists("My drive/F"));
  EXPECT_EQ(downloads(), 2);
  // The change inside the moved folder waits for the move to be sent: no feed names it again.
  EXPECT_THAT(waiting(), ElementsAre(inner));
}

// A download must never replace a local file whose content Drive does not have: a file the index
// never saw, or one changed after the last scan. Drive's version takes the name and the user's is
// kept beside it as a conflict copy.
TEST_F(PlaceTest, DownloadNeverReplacesAFileDriveDoesNotHave) {
  const std::string copy = "a (laptop, " + when_label(clock_.wall()) + ").txt";
  const ItemId unseen = remote().add_file("root:mine", "a.txt", "Drive's");
  put("My drive/a.txt", "mine, never synced");
  feed({unseen});
  place_waiting();
  EXPECT_EQ(read("My drive/a.txt"), "Drive's");
  EXPECT_EQ(read("My drive/" + copy), "mine, never synced");

  disk_.remove("ws/My drive/" + copy);
  put("My drive/a.txt", "changed after the scan");
  remote().replace_content(unseen, "Drive's v2");
  feed({unseen});
  place_waiting();
  EXPECT_EQ(read("My drive/a.txt"), "Drive's v2");
  EXPECT_EQ(read("My drive/" + copy), "changed after the scan");
  EXPECT_THAT(report_.conflicts, Contains(root() + "/My drive/" + copy));
}

// The scan gives a changed file's row its new size and time when it queues the save; a download
// of the item must still take the file for the user's, not for Drive's.
TEST_F(PlaceTest, DownloadNeverReplacesAFileWhoseSaveWaits) {
  const ItemId id = remote().add_file("root:mine", "a.txt", "v1");
  feed({id});
  place_waiting();
  put("My drive/a.txt", "my edit, queued");
  scan();
  remote().replace_content(id, "Drive's v2");
  ASSERT_TRUE(mirror().write(remember(id), "My drive/a.txt", version_of(id), report_));
  EXPECT_EQ(read("My drive/a.txt"), "Drive's v2");
  ASSERT_EQ(report_.conflicts.size(), 1u);
  EXPECT_EQ(disk_.read(report_.conflicts[0].substr(disk_.root().size() + 1)), "my edit, queued");
}

// An item whose folder is no longer chosen loses its local copy, but only as far as Drive has it:
// a file changed here goes to "Not in Drive", and one whose save is queued stays for the flush.
TEST_F(PlaceTest, AnItemNoLongerSyncedLosesOnlyWhatDriveHas) {
  ASSERT_TRUE(mirror().store().execute("insert into chosen (id) values ('root:company')"));
  const ItemId same = remote().add_file("root:company", "same.txt", "Drive's");
  const ItemId changed = remote().add_file("root:company", "changed.txt", "Drive's");
  const ItemId saved = remote().add_file("root:company", "saved.txt", "Drive's");
  feed({same, changed, saved});
  place_waiting();
  put("Company drive/saved.txt", "queued edit");
  scan();
  put("Company drive/changed.txt", "edited after the scan");
  ASSERT_TRUE(mirror().store().execute("delete from chosen where id = 'root:company'"));

  for (const ItemId& id : {same, changed, saved}) ASSERT_TRUE(mirror().place_again(id));
  place_waiting();
  EXPECT_FALSE(exists("Company drive/same.txt"));
  EXPECT_FALSE(exists("Company drive/changed.txt"));
  EXPECT_EQ(read("Not in Drive/changed.txt"), "edited after the scan");
  EXPECT_EQ(read("Company drive/saved.txt"), "queued edit");
  EXPECT_EQ(path_of(same), std::nullopt);
  EXPECT_EQ(path_of(saved), "Company drive/saved.txt");
  EXPECT_THAT(report_.notices,
              ElementsAre("changed.txt isn\u2019t in Drive: its folder is no longer synced on this "
                          "computer. It\u2019s in the Not in Drive folder as changed.txt."));
}

// The scan gives a changed file's row its new size and time when it queues the save: such a row
// must not count as Drive having the file when the folder around it stops being synced.
TEST_F(PlaceTest, AFolderNoLongerSyncedKeepsTheFilesWhoseChangesWaitToBeSent) {
  ASSERT_TRUE(mirror().store().execute("insert into chosen (id) values ('root:company')"));
  const ItemId team = remote().add_folder("root:company", "Team");
  const ItemId edited = remote().add_file(team, "edited.txt", "Drive's");
  const ItemId same = remote().add_file(team, "same.txt", "Drive's");
  feed({team, edited, same});
  place_waiting();
  put("Company drive/Team/edited.txt", "my edit, queued");
  scan();
  ASSERT_THAT(queued(), ElementsAre("save " + edited + " Company drive/Team/edited.txt"));
  ASSERT_TRUE(mirror().store().execute("delete from chosen where id = 'root:company'"));

  ASSERT_TRUE(mirror().place_again(team));
  place_waiting();
  EXPECT_FALSE(exists("Company drive/Team"));
  EXPECT_EQ(read("Not in Drive/edited.txt"), "my edit, queued");
  EXPECT_EQ(report_.notices.size(), 1u);
  EXPECT_EQ(path_of(same), std::nullopt);
}

TEST_F(PlaceTest, FailuresWhilePlacingAreSortedByKind) {
  const ItemId a = remote().add_file("root:mine", "a.txt", "a");
  const ItemId b = remote().add_file("root:mine", "b.txt", "b");
  feed({a, b});

  remote().fail_next(FakeRemote::Op::Download, Error(Error::SignedOut));
  place_waiting();
  EXPECT_EQ(report_.offline, "signed out");
  EXPECT_THAT(waiting(), UnorderedElementsAre(a, b));
  EXPECT_EQ(downloads(), 1);

  report_ = {};
  remote().fail_next(FakeRemote::Op::Download, Error(Error::Refused, "no"), 2);
  place_waiting();
  EXPECT_EQ(report_.offline, std::nullopt);
  EXPECT_THAT(report_.problems,
              UnorderedElementsAre("My drive/a.txt: refused: no", "My drive/b.txt: refused: no"));
  EXPECT_THAT(waiting(), UnorderedElementsAre(a, b));

  report_ = {};
  remote().delete_item(a);
  place_waiting();
  EXPECT_THAT(report_.problems, IsEmpty());
  EXPECT_THAT(waiting(), IsEmpty());
  EXPECT_EQ(read("My drive/b.txt"), "b");
}

// A download Drive answers "not found" for an item it still has must not leave the file off the
// disk without a word: it is a problem line and the item waits to be placed again. (An item Drive
// no longer has leaves quietly, as above.)
TEST_F(PlaceTest, ADownloadDriveCannotFindIsAProblemAndIsTriedAgain) {
  struct Row {
    const char* what;
    bool listing;  // placed by its folder's listing, else from the waiting list
  };
  const Row rows[] = {{"waiting", false}, {"listed", true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    report_ = {};
    const std::string path = "My drive/" + std::string(row.what) + ".txt";
    const ItemId id = remote().add_file("root:mine", std::string(row.what) + ".txt", "alpha");
    remote().fail_next(FakeRemote::Op::Download, Error(Error::NotFound));
    if (row.listing) {
      ASSERT_TRUE(mirror().fetch_tree("root:mine", report_));
    } else {
      feed({id});
      place_waiting();
    }
    EXPECT_THAT(report_.problems, ElementsAre(path + ": not found"));
    EXPECT_THAT(waiting(), ElementsAre(id));
    place_waiting();
    EXPECT_EQ(read(path), "alpha");
    EXPECT_THAT(waiting(), IsEmpty());
  }
}

// A folder Drive no longer lets the user list is lost with its subtree; for a root only the
// children go, since the root itself stays.
TEST_F(PlaceTest, AFolderThatCanNoLongerBeListedIsLost) {
  const ItemId folder = remote().add_folder("root:mine", "F");
  const ItemId inner = remote().add_file(folder, "in.txt", "in");
  const ItemId top = remote().add_file("root:mine", "top.txt", "top");
  feed({folder, inner, top});
  place_waiting();

  remote().delete_item(folder);
  ASSERT_TRUE(mirror().place_again(folder, true));
  place_waiting();
  EXPECT_FALSE(exists("My drive/F"));
  EXPECT_EQ(*mirror().store().get(inner), std::nullopt);
  EXPECT_EQ(path_of(inner), std::nullopt);

  remote().fail_next(FakeRemote::Op::List, Error(Error::ReadOnly));
  ASSERT_TRUE(mirror().fetch_tree("root:mine", report_));
  EXPECT_FALSE(exists("My drive/top.txt"));
  EXPECT_TRUE(exists("My drive"));
  EXPECT_EQ(path_of("root:mine"), "My drive");
  EXPECT_EQ(*mirror().store().get(top), std::nullopt);
}

// Every rename the engine makes on disk re-points the queued operations under it: otherwise a
// queued upload would read from a path where nothing is, or where another file now stands.
TEST_F(PlaceTest, AFolderRenamedInDriveTakesTheQueuedPathsInsideItAlong) {
  const ItemId folder = remote().add_folder("root:mine", "F");
  feed({folder});
  place_waiting();
  put("My drive/F/new.txt", "made here");
  scan();
  remote().rename_item(folder, "G");
  feed({folder});
  place_waiting();
  EXPECT_EQ(read("My drive/G/new.txt"), "made here");
  EXPECT_THAT(queued(), ElementsAre("create " + folder + "/new.txt at My drive/G/new.txt"));
  EXPECT_EQ(path_of("local:1"), "My drive/G/new.txt");
}

TEST_F(PlaceTest, ItemsSwappingPlacesInDriveSwapOnDiskWithoutDownloads) {
  const ItemId a = remote().add_file("root:mine", "a.txt", "alpha");
  const ItemId b = remote().add_file("root:mine", "b.txt", "bravo");
  feed({a, b});
  place_waiting();
  remote().rename_item(b, "c.txt");
  remote().rename_item(a, "b.txt");
  feed({a, b});
  place_waiting();
  EXPECT_EQ(read("My drive/b.txt"), "alpha");
  EXPECT_EQ(read("My drive/c.txt"), "bravo");
  EXPECT_FALSE(exists("My drive/a.txt"));
  EXPECT_THAT(disk_.names("ws/.velmora"), IsEmpty());
  EXPECT_EQ(path_of(b), "My drive/c.txt");
  EXPECT_EQ(downloads(), 2);
  EXPECT_THAT(report_.problems, IsEmpty());
}

// Drive gave a file's name to a new folder and moved the file into it. The folder cannot be made
// while the file's copy holds its name, and the file cannot go into a folder that is not there:
// without setting the copy aside for a moment, both would wait for each other for good.
TEST_F(PlaceTest, AFileDriveMovedIntoAFolderThatTookItsNameGoesIntoIt) {
  const ItemId file = remote().add_file("root:mine", "Notes.txt", "mine");
  feed({file});
  place_waiting();
  remote().rename_item(file, "Notes 2.txt");
  const ItemId folder = remote().add_folder("root:mine", "Notes.txt");
  remote().move_item(file, folder);
  feed({folder, file});
  place_waiting();
  EXPECT_THAT(report_.problems, IsEmpty());
  EXPECT_EQ(read("My drive/Notes.txt/Notes 2.txt"), "mine");
  EXPECT_EQ(path_of(folder), "My drive/Notes.txt");
  EXPECT_EQ(path_of(file), "My drive/Notes.txt/Notes 2.txt");
  EXPECT_THAT(disk_.names("ws/.velmora"), IsEmpty());
  EXPECT_THAT(waiting(), IsEmpty());
  EXPECT_EQ(downloads(), 1);
}

// The folder set aside in the work folder and the one moved into its place both take the queued
// operations inside them along, so no upload reads from where its file no longer is.
TEST_F(PlaceTest, FoldersSwappingPlacesTakeTheirQueuedPathsAlong) {
  const ItemId x = remote().add_folder("root:mine", "x");
  const ItemId y = remote().add_folder("root:mine", "y");
  feed({x, y});
  place_waiting();
  put("My drive/x/from x.txt", "made in x");
  put("My drive/y/from y.txt", "made in y");
  scan();
  remote().rename_item(y, "z");
  remote().rename_item(x, "y");
  feed({x, y});
  place_waiting();
  EXPECT_THAT(report_.problems, IsEmpty());
  EXPECT_EQ(read("My drive/y/from x.txt"), "made in x");
  EXPECT_EQ(read("My drive/z/from y.txt"), "made in y");
  EXPECT_THAT(queued(), ElementsAre("create " + x + "/from x.txt at My drive/y/from x.txt",
                                    "create " + y + "/from y.txt at My drive/z/from y.txt"));
  EXPECT_EQ(path_of("local:1"), "My drive/y/from x.txt");
  EXPECT_EQ(path_of("local:2"), "My drive/z/from y.txt");
}

// Something the engine does not know at the target of a move stays untouched: the move waits
// with a problem line until the user clears the way.
TEST_F(PlaceTest, AMoveOntoSomethingUnknownIsAProblemAndMovesNothing) {
  const ItemId a = remote().add_file("root:mine", "a.txt", "alpha");
  feed({a});
  place_waiting();
  put("My drive/b.txt", "the user's own");
  remote().rename_item(a, "b.txt");
  feed({a});
  place_waiting();
  EXPECT_THAT(report_.problems,
              ElementsAre("My drive/b.txt: local file: My drive/b.txt is in the way"));
  EXPECT_EQ(read("My drive/a.txt"), "alpha");
  EXPECT_EQ(read("My drive/b.txt"), "the user's own");
  EXPECT_THAT(waiting(), ElementsAre(a));
  disk_.remove("ws/My drive/b.txt");
  report_ = {};
  place_waiting();
  EXPECT_EQ(read("My drive/b.txt"), "alpha");
  EXPECT_THAT(report_.problems, IsEmpty());
}

// A folder moved onto an unindexed local folder merges into it; only what actually moved takes
// the new path. An entry that stayed behind keeps its row where it still is: pointed at the new
// path, the row would vouch for the user's file there and the scan would send that file as a new
// version of Drive's.
TEST_F(PlaceTest, AMergeRepointsOnlyWhatItMoved) {
  const ItemId moved = remote().add_folder("root:mine", "F");
  const ItemId a = remote().add_file(moved, "a.txt", "Drive's a");
  const ItemId b = remote().add_file(moved, "b.txt", "Drive's b");
  const ItemId sub = remote().add_folder(moved, "sub");
  const ItemId c = remote().add_file(sub, "c.txt", "Drive's c");
  feed({moved, a, b, sub, c});
  place_waiting();
  put("My drive/G/b.txt", "the user's b, longer");
  folder("My drive/G/sub");
  remote().rename_item(moved, "G");
  feed({moved});
  place_waiting();
  EXPECT_THAT(report_.problems, IsEmpty());
  EXPECT_EQ(read("My drive/G/a.txt"), "Drive's a");
  EXPECT_EQ(read("My drive/G/b.txt"), "the user's b, longer");
  EXPECT_EQ(read("My drive/G/sub/c.txt"), "Drive's c");
  EXPECT_EQ(read("My drive/F/b.txt"), "Drive's b");
  EXPECT_FALSE(exists("My drive/F/sub"));
  EXPECT_EQ(path_of(moved), "My drive/G");
  EXPECT_EQ(path_of(a), "My drive/G/a.txt");
  EXPECT_EQ(path_of(b), "My drive/F/b.txt");
  EXPECT_EQ(path_of(sub), "My drive/G/sub");
  EXPECT_EQ(path_of(c), "My drive/G/sub/c.txt");
  scan();
  EXPECT_THAT(queued(), Not(Contains(StartsWith("save " + b))));
}

// A merge that stops part-way (a file of the moved folder meets a folder of the same name) still
// re-points what it had moved, so every row keeps describing the file at its path.
// What a merge leaves behind in the old folder (a file of the user's took its name) is still
// Drive's item in the moved folder: once its name is free it goes where Drive has it, instead of
// staying for good in a folder that is no longer Drive's.
TEST_F(PlaceTest, WhatAMergeLeftBehindGoesWhereDriveHasItOnceItsNameIsFree) {
  const ItemId moved = remote().add_folder("root:mine", "F");
  const ItemId b = remote().add_file(moved, "b.txt", "Drive's b");
  feed({moved, b});
  place_waiting();
  put("My drive/G/b.txt", "the user's b, longer");
  remote().rename_item(moved, "G");
  feed({moved});
  place_waiting();
  ASSERT_EQ(path_of(b), "My drive/F/b.txt");

  ASSERT_TRUE(rename_on_disk("My drive/G/b.txt", "My drive/G/mine.txt"));
  place_waiting();
  EXPECT_EQ(read("My drive/G/b.txt"), "Drive's b");
  EXPECT_EQ(read("My drive/G/mine.txt"), "the user's b, longer");
  EXPECT_EQ(path_of(b), "My drive/G/b.txt");
  EXPECT_THAT(waiting(), IsEmpty());
}

// A folder Drive renamed whose local copy could not be seen at its old path is made afresh at the
// new one. What was indexed inside the old copy must follow it, or it would stay for good in a
// folder that is no longer Drive's, and whatever Drive puts inside it would be in the way.
TEST_F(PlaceTest, TheContentOfAFolderMadeAfreshFollowsItToWhereDriveHasIt) {
  const ItemId moved = remote().add_folder("root:mine", "F");
  const ItemId sub = remote().add_folder(moved, "sub");
  const ItemId a = remote().add_file(sub, "a.txt", "Drive's a");
  feed({moved, sub, a});
  place_waiting();
  remote().rename_item(moved, "G");
  feed({moved});
  disk_.fail("stat", "ws/My drive/F", ENOENT);
  place_waiting();
  place_waiting();
  EXPECT_EQ(path_of(moved), "My drive/G");
  EXPECT_EQ(path_of(sub), "My drive/G/sub");
  EXPECT_EQ(read("My drive/G/sub/a.txt"), "Drive's a");
  EXPECT_THAT(waiting(), IsEmpty());

  const ItemId added = remote().add_file(sub, "new.txt", "new");
  feed({added});
  place_waiting();
  EXPECT_EQ(read("My drive/G/sub/new.txt"), "new");
  EXPECT_THAT(report_.problems, IsEmpty());
}

TEST_F(PlaceTest, AMergeThatStopsPartWayRepointsWhatItHadMoved) {
  const ItemId moved = remote().add_folder("root:mine", "F");
  const ItemId a = remote().add_file(moved, "a.txt", "Drive's a");
  const ItemId x = remote().add_file(moved, "x", "Drive's x");
  feed({moved, a, x});
  place_waiting();
  put("My drive/G/x/mine.txt", "the user's");
  remote().rename_item(moved, "G");
  feed({moved});
  place_waiting();
  ASSERT_EQ(report_.problems.size(), 1u);
  EXPECT_THAT(report_.problems[0],
              ::testing::Eq("My drive/G: local file: x: a file stands where a folder should be"));
  EXPECT_EQ(read("My drive/F/x"), "Drive's x");
  EXPECT_EQ(path_of(x), "My drive/F/x");
  const auto a_path = path_of(a);
  ASSERT_TRUE(a_path);
  EXPECT_EQ(read(*a_path), "Drive's a");
  EXPECT_EQ(read("My drive/G/x/mine.txt"), "the user's");
  EXPECT_THAT(waiting(), ElementsAre(moved));
}

// Drive names that meet on one local name (the Windows rules fold some characters), for files
// and folders: the first placed keeps the path, the other is a problem line and touches nothing.
TEST_F(PlaceTest, DriveNamesThatCollideOnDiskAreAProblemAndTouchNothing) {
  const ItemId first = remote().add_file("root:mine", "a:b", "first");
  const ItemId second = remote().add_file("root:mine", "a\uFF1Ab", "second");
  const ItemId folder_one = remote().add_folder("root:mine", "F:G");
  const ItemId folder_two = remote().add_folder("root:mine", "F\uFF1AG");
  const ItemId in_two = remote().add_file(folder_two, "x.txt", "x");
  feed({first, second, folder_one, folder_two, in_two});
  place_waiting();
  EXPECT_EQ(read("My drive/a\uFF1Ab"), "first");
  EXPECT_EQ(path_of(first), "My drive/a\uFF1Ab");
  EXPECT_EQ(path_of(folder_one), "My drive/F\uFF1AG");
  EXPECT_EQ(path_of(folder_two), std::nullopt);
  EXPECT_THAT(
      report_.problems,
      UnorderedElementsAre("My drive/a\uFF1Ab: local file: My drive/a\uFF1Ab is in the way",
                           "My drive/F\uFF1AG: local file: My drive/F\uFF1AG is in the way",
                           // its folder's place is the other folder's: it would land in that one
                           "My drive/F\uFF1AG/x.txt: local file: My drive/F\uFF1AG is in the way"));
  EXPECT_FALSE(exists("My drive/F\uFF1AG/x.txt"));
}

// Two items that both belong at one local name must not push each other aside in turn: the one
// moving there finds the other at home and waits with a problem line.
TEST_F(PlaceTest, AnItemMovedOntoAnotherItemsNameWaitsInsteadOfPushingItAside) {
  const ItemId home = remote().add_file("root:mine", "a:b", "at home");
  const ItemId coming = remote().add_file("root:mine", "c.txt", "coming");
  feed({home, coming});
  place_waiting();
  remote().rename_item(coming, "a\uFF1Ab");
  feed({coming});
  place_waiting();
  EXPECT_THAT(report_.problems,
              ElementsAre("My drive/a\uFF1Ab: local file: My drive/a\uFF1Ab is in the way"));
  EXPECT_EQ(read("My drive/a\uFF1Ab"), "at home");
  EXPECT_EQ(read("My drive/c.txt"), "coming");
  EXPECT_EQ(path_of(home), "My drive/a\uFF1Ab");
  EXPECT_THAT(disk_.names("ws/.velmora"), IsEmpty());
}

// An index row that now leads through a link (the user replaced a folder by a link to elsewhere)
// must not let a move take a file from outside the workspace.
TEST_F(PlaceTest, AMoveNeverTakesAFileFromBehindALink) {
  const ItemId folder = remote().add_folder("root:mine", "L");
  const ItemId file = remote().add_file(folder, "a.txt", "Drive's");
  feed({folder, file});
  place_waiting();
  disk_.write("outside/a.txt", "outside");
  disk_.remove("ws/My drive/L");
  ASSERT_EQ(::symlink(disk_.abs("outside").c_str(), disk_.abs("ws/My drive/L").c_str()), 0);
  remote().move_item(file, "root:mine");
  feed({file});
  place_waiting();
  EXPECT_THAT(report_.problems,
              ElementsAre("My drive/a.txt: local file: My drive/L/a.txt is in the way"));
  EXPECT_EQ(disk_.read("outside/a.txt"), "outside");
  EXPECT_FALSE(exists("My drive/a.txt"));
}

// Names and parents from the service cannot lead placing out of the workspace or into an endless
// walk: each such item is a problem line, and the rest is placed.
TEST_F(PlaceTest, ServiceDataThatWouldEscapeOrLoopIsAProblemLine) {
  mirror().sync().windows = false;
  const ItemId dots = remote().add_folder("root:mine", "..");
  const ItemId escaping = remote().add_file(dots, "escaped.txt", "out");
  const ItemId slash = remote().add_file("root:mine", "a/b", "kept inside");
  feed({dots, escaping, slash});
  store::Known one;
  one.id = "loop-1";
  one.kind = Kind::Folder;
  one.name = "one";
  store::Known two = one;
  two.id = "loop-2";
  two.name = "two";
  store::Known file = one;
  file.id = "in-loop";
  file.kind = Kind::File;
  ASSERT_TRUE(mirror().store().put(one, "loop-2"));
  ASSERT_TRUE(mirror().store().put(two, "loop-1"));
  ASSERT_TRUE(mirror().store().put(file, "loop-1"));
  ASSERT_TRUE(mirror().place_again("in-loop"));

  place_waiting();
  EXPECT_EQ(read("My drive/a\uFF0Fb"), "kept inside");
  EXPECT_THAT(disk_.names(""), UnorderedElementsAre("sync.db", "sync.db-shm", "sync.db-wal", "ws"));
  EXPECT_THAT(disk_.names("ws/My drive"), ElementsAre("a\uFF0Fb"));
  ASSERT_EQ(report_.problems.size(), 3u) << ::testing::PrintToString(report_.problems);
  // Each line names the item as Drive has it (below its folder here, where it has one), never by
  // its id, which tells the user nothing.
  EXPECT_THAT(report_.problems,
              UnorderedElementsAre("My drive/..: local file: \"..\" can't be a file name here",
                                   "escaped.txt: local file: \"..\" can't be a file name here",
                                   StartsWith("one: local file: the folders above")));
  EXPECT_THAT(waiting(), UnorderedElementsAre(dots, escaping, "in-loop"));
}

class StartTest : public PlaceTest {};

TEST_F(StartTest, TheFirstDownloadBringsEveryChosenRootDownAndIsDoneOnce) {
  const ItemId folder = remote().add_folder("root:mine", "F");
  remote().add_file(folder, "a.txt", "alpha");
  remote().add_file("root:company", "company.txt", "not chosen");
  remote().add_file("root:shared", "shared.txt", "shared");
  ASSERT_TRUE(mirror().needs_start());
  EXPECT_TRUE(*mirror().needs_start());

  remote().fail_next(FakeRemote::Op::List, Error(Error::Offline, "no route"));
  auto offline = mirror().start();
  ASSERT_FALSE(offline);
  EXPECT_EQ(offline.error().text(), "offline: no route");
  EXPECT_TRUE(*mirror().needs_start());

  auto report = mirror().start();
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_FALSE(*mirror().needs_start());
  EXPECT_EQ(read("My drive/F/a.txt"), "alpha");
  EXPECT_EQ(read("Shared with me/shared.txt"), "shared");
  EXPECT_FALSE(exists("Company drive"));
  EXPECT_THAT(report->problems, IsEmpty());
  EXPECT_THAT(report->notices, IsEmpty());
  EXPECT_FALSE(*sync::placing_pending(mirror().store()));
}

// One item whose name cannot be placed must not hold the whole first download back for ever: it
// is a problem line, waits in to_place, and the download finishes.
TEST_F(StartTest, AnItemInTheWayDoesNotHoldTheFirstDownloadBack) {
  const ItemId blocked = remote().add_file("root:mine", "a.txt", "Drive's");
  remote().add_file("root:mine", "b.txt", "bravo");
  put("My drive/a.txt/inside.txt", "a folder of the user's where Drive has a file");
  auto report = mirror().start();
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_FALSE(*mirror().needs_start());
  EXPECT_EQ(read("My drive/b.txt"), "bravo");
  EXPECT_THAT(report->problems,
              ElementsAre("My drive/a.txt: local file: My drive/a.txt is in the way"));
  EXPECT_THAT(waiting(), ElementsAre(blocked));
}

// Losing the state database, or connecting a folder that already holds Drive's files, must not
// keep every local file as a conflict copy and send it to Drive again: a file with exactly Drive's
// content is Drive's, as it stands, whatever form Drive's content hash takes. A hash the engine
// can compute spares the download; with another, the download's bytes are compared.
TEST_F(StartTest, FilesHoldingDrivesContentAreTakenAsTheyStandWhenTheDatabaseIsLost) {
  struct Row {
    const char* what;
    FakeRemote::HashForm form;
    int downloads;  // of the file, after the database was lost
  };
  const Row rows[] = {
      {"\"sha256:<hex>\"", FakeRemote::HashForm::Sha256, 0},
      {"bare hex", FakeRemote::HashForm::BareHex, 0},
      {"a form the engine cannot compute", FakeRemote::HashForm::Other, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    for (const char* name : {"ws", "sync.db", "sync.db-wal", "sync.db-shm"}) disk_.remove(name);
    disk_.make_folders("ws");
    open_mirror();
    ASSERT_TRUE(mirror().store().set_me(remote().me()));
    remote().give_hashes_as(row.form);
    const ItemId file = remote().add_file("root:mine", "a.txt", "alpha");
    const ItemId doc = remote().add_document("root:mine", "Plan", Kind::Doc);
    ASSERT_TRUE(mirror().start());
    const std::vector<std::string> placed = disk_.names("ws/My drive");
    ASSERT_EQ(placed.size(), 2u);
    for (const char* name : {"sync.db", "sync.db-wal", "sync.db-shm"}) disk_.remove(name);
    open_mirror();
    ASSERT_TRUE(mirror().store().set_me(remote().me()));
    const int downloaded = downloads();

    auto report = mirror().start();
    ASSERT_TRUE(report) << report.error().text();
    EXPECT_THAT(report->conflicts, IsEmpty());
    EXPECT_EQ(disk_.names("ws/My drive"), placed);
    EXPECT_EQ(downloads(), downloaded + row.downloads);
    EXPECT_EQ((*mirror().indexed(file))->version, version_of(file));
    EXPECT_EQ((*mirror().indexed(doc))->version, "link");
    EXPECT_THAT(disk_.names("ws/.velmora"), IsEmpty());
    scan();
    EXPECT_THAT(queued(), IsEmpty());
    remote().delete_item(file);
    remote().delete_item(doc);
  }
}

// A file that fails its read while it is compared with Drive's content is not known to differ:
// it is left for a later pass, neither kept beside as a conflict copy nor sent as a new file.
TEST_F(StartTest, AFileThatFailsItsReadWhenTheDatabaseIsLostIsNotDoubled) {
  const ItemId file = remote().add_file("root:mine", "a.txt", "alpha");
  ASSERT_TRUE(mirror().start());
  for (const char* name : {"sync.db", "sync.db-wal", "sync.db-shm"}) disk_.remove(name);
  open_mirror();
  ASSERT_TRUE(mirror().store().set_me(remote().me()));
  disk_.fail("open_read", "ws/My drive/a.txt", EIO);

  auto report = mirror().start();
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_THAT(report->conflicts, IsEmpty());
  EXPECT_THAT(disk_.names("ws/My drive"), ElementsAre("a.txt"));
  scan();
  EXPECT_THAT(queued(), IsEmpty());
  report = mirror().start();
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_THAT(report->conflicts, IsEmpty());
  EXPECT_THAT(disk_.names("ws/My drive"), ElementsAre("a.txt"));
  EXPECT_EQ((*mirror().indexed(file))->version, version_of(file));
}

// A start run again after one that failed part-way reads the feed from the anchor it stored: an
// item Drive deleted meanwhile must leave the disk, or it would stay there for good, unsynced.
TEST_F(StartTest, AStartRunAgainTakesOffWhatDriveDeletedMeanwhile) {
  const ItemId first = remote().add_file("root:mine", "a.txt", "alpha");
  remote().add_file("root:mine", "b.txt", "bravo");
  remote().fail_next(FakeRemote::Op::Download, Error(Error::Offline, "cut"), 1);
  ASSERT_FALSE(mirror().start());  // a.txt failed; nothing placed yet
  ASSERT_TRUE(mirror().place(remember(first), report_));
  ASSERT_TRUE(exists("My drive/a.txt"));
  remote().delete_item(first);

  auto report = mirror().start();
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_FALSE(exists("My drive/a.txt"));
  EXPECT_EQ(path_of(first), std::nullopt);
  EXPECT_EQ(read("My drive/b.txt"), "bravo");
}

}  // namespace
}  // namespace sync_core::mirror

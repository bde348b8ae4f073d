#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdio.h>

#include <cerrno>
#include <functional>
#include <limits>

#include "sync-core/src/engine/mirror/aside.h"
#include "sync-core/src/engine/mirror/mirror_fixture.h"
#include "sync-core/src/engine/mirror/notices.h"
#include "sync-core/src/engine/mirror/walk.h"

namespace sync_core::mirror {
namespace {

using fakes::FakeRemote;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

using PassTest = PassingMirrorTest;

// A Drive whose feed, once `endless` is set, says "more" with a new anchor at every page (or going
// round after `loop` pages) for `pages` pages (changes coming faster than pages are read, or a
// broken service); each page takes `page_time` on the mirror's clock.
class EndlessFeed : public FakeRemote {
 public:
  explicit EndlessFeed(base::ManualClock& clock) : clock_(clock) {}
  bool endless = false;
  int pages = 0;
  std::chrono::nanoseconds page_time{0};
  std::optional<int> loop;  // the anchors go round after this many pages
  int asked = 0;

  Result<FeedPage> feed(const std::optional<std::string>& since, std::uint32_t limit) override {
    if (!endless || !since) return FakeRemote::feed(since, limit);
    const int at = ++asked;
    clock_.advance(page_time);
    FeedPage page;
    page.more = at < pages;
    page.anchor = "endless " + std::to_string(loop ? (at - 1) % *loop + 1 : at);
    return page;
  }

 private:
  base::ManualClock& clock_;
};

// A feed that always said "more" held the pass in its pull for good, and a file made here before
// it was never sent. The pull now stops after sync::kPagesPerPull pages or Mirror::kFeedTime,
// whichever comes first; the pass places and sends, says the feed has more, and the next pass
// reads on from the anchor reached.
TEST_F(PassTest, AFeedThatAlwaysSaysMoreStillLetsThePassSend) {
  struct Row {
    const char* what;
    std::chrono::nanoseconds page_time;
    int read;  // pages one pass reads
  };
  const Row rows[] = {
      {"fast pages", std::chrono::nanoseconds(0), int(sync::kPagesPerPull)},
      {"slow pages", std::chrono::seconds(1), 60},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    auto feed = std::make_unique<EndlessFeed>(clock_);
    EndlessFeed& drive = *feed;
    mirror().sync().remote = std::move(feed);
    drive.endless = true;
    drive.pages = 3 * int(sync::kPagesPerPull);
    drive.page_time = row.page_time;
    const std::string name = std::string(row.what) + ".txt";
    put("My drive/" + name, "made here");

    const Report first = pass();
    EXPECT_EQ(drive.asked, row.read);
    EXPECT_TRUE(first.feed_left);
    EXPECT_FALSE(first.offline);
    EXPECT_TRUE(drive.find(ItemId(kRootMine), name)) << "the file was not sent";
    EXPECT_EQ(*mirror().store().anchor(), "endless " + std::to_string(row.read));

    const Report second = pass();
    EXPECT_EQ(drive.asked, 2 * row.read);
    EXPECT_TRUE(second.feed_left);
    drive.pages = drive.asked + 1;
    EXPECT_FALSE(pass().feed_left);
  }
}

// A loop in the feed longer than one pull reads is still met, across pulls: the passes do not
// follow each other at once for ever.
TEST_F(PassTest, AFeedLoopLongerThanOnePullStillEndsThePasses) {
  auto feed = std::make_unique<EndlessFeed>(clock_);
  EndlessFeed& drive = *feed;
  mirror().sync().remote = std::move(feed);
  drive.endless = true;
  drive.pages = std::numeric_limits<int>::max();
  drive.loop = 5 * int(sync::kPagesPerPull) / 2;
  int passes = 0;
  Report report;
  do {
    report = pass();
  } while (report.feed_left && ++passes < 100);
  EXPECT_FALSE(report.feed_left);
  EXPECT_LT(drive.asked, 4 * *drive.loop);
}

// The runner tries a failed pass or first download again at once when it got somewhere first: the
// engine's progress grows with files placed and changes sent, and not with a pass that gets
// nothing through, nor with an empty feed page.
TEST_F(PassTest, ProgressGrowsOnlyWithWhatATryGot) {
  using Op = FakeRemote::Op;
  const Error reset(Error::Offline, "the connection was reset");
  std::uint64_t before = mirror().progress();
  pass();
  EXPECT_EQ(mirror().progress(), before) << "an empty feed page";

  put("My drive/a.txt", "a");
  put("My drive/b.txt", "bb");
  remote().fail_next(Op::UploadNew, reset);
  EXPECT_TRUE(pass().offline);
  EXPECT_EQ(mirror().progress(), before) << "nothing went up";

  int uploads = 0;
  remote().on_call = [&](Op op, FakeRemote::Phase phase) {
    if (op == Op::UploadNew && phase == FakeRemote::Phase::Asked && ++uploads == 2)
      remote().fail_next(Op::UploadNew, reset);
  };
  EXPECT_TRUE(pass().offline);
  EXPECT_GT(mirror().progress(), before) << "one file went up";

  remote().on_call = nullptr;
  before = mirror().progress();
  remote().add_file(ItemId(kRootMine), "c.txt", "ccc");
  remote().add_file(ItemId(kRootMine), "d.txt", "dddd");
  int downloads = 0;
  remote().on_call = [&](Op op, FakeRemote::Phase phase) {
    if (op == Op::Download && phase == FakeRemote::Phase::Asked && ++downloads == 2)
      remote().fail_next(Op::Download, reset);
  };
  EXPECT_TRUE(pass().offline);
  EXPECT_GT(mirror().progress(), before) << "one file came down";
  remote().on_call = nullptr;
}

// The same for a first download cut off part-way, which the runner runs again whole.
TEST_F(SignedInMirrorTest, AFirstDownloadCutOffPartWayMadeProgress) {
  using Op = FakeRemote::Op;
  for (int file = 0; file < 3; ++file)
    remote().add_file(ItemId(kRootMine), std::to_string(file) + ".txt", "x");
  const Error reset(Error::Offline, "the connection was reset");
  remote().fail_next(Op::List, reset);
  const std::uint64_t before = mirror().progress();
  EXPECT_FALSE(mirror().start());
  EXPECT_EQ(mirror().progress(), before);
  int downloads = 0;
  remote().on_call = [&](Op op, FakeRemote::Phase phase) {
    if (op == Op::Download && phase == FakeRemote::Phase::Asked && ++downloads == 2)
      remote().fail_next(Op::Download, reset);
  };
  EXPECT_FALSE(mirror().start());
  EXPECT_GT(mirror().progress(), before);
  remote().on_call = nullptr;
}

// A file still being written waits for a later pass, and the pass says so: the status must not
// call Drive up to date while Drive still has an older version, or none.
TEST_F(PassTest, AFileStillBeingWrittenIsHeldBack) {
  put("My drive/log.txt", "first", 0);
  const Report writing = pass();
  EXPECT_TRUE(writing.held_back);
  EXPECT_FALSE(remote().find(ItemId(kRootMine), "log.txt"));
  clock_.advance(std::chrono::seconds(2));
  const Report settled = pass();
  EXPECT_FALSE(settled.held_back);
  EXPECT_TRUE(remote().find(ItemId(kRootMine), "log.txt"));
  EXPECT_FALSE(pass().held_back) << "a file just placed from Drive holds nothing back";
}

// A file made in a folder shared with the user to view is refused and told once; it is tried
// again at each start, and refused again for the same reason it is not told again.
TEST_F(PassTest, ARefusalMetAgainAtEveryStartIsToldOnce) {
  remote().add_folder("root:shared", "Team",
                      {.owner = "user-2", .share = Access::Viewer, .id = {}});
  pass();
  ASSERT_TRUE(exists("Shared with me/Team"));
  put("Shared with me/Team/mine.txt", "mine");
  std::vector<std::string> told = pass().notices;
  for (int start = 0; start < 3; ++start) {
    open_mirror();
    const Report report = pass();
    told.insert(told.end(), report.notices.begin(), report.notices.end());
  }
  EXPECT_THAT(told, ElementsAre(refused_message("Shared with me/Team/mine.txt", "read only")));
  EXPECT_EQ(read("Shared with me/Team/mine.txt"), "mine");
}

// Editing a document's link file changes nothing in Drive. The user is told why, and not that they
// can only read the document, which they may well own.
TEST_F(PassTest, AnEditedDocumentLinkIsToldItOnlyLinks) {
  remote().add_document(ItemId(kRootMine), "Plan", Kind::Doc);
  pass();
  ASSERT_TRUE(exists("My drive/Plan.velmoradoc"));
  edit("My drive/Plan.velmoradoc", "my notes");
  const Report report = pass();
  EXPECT_THAT(
      report.notices,
      ElementsAre("Your changes to Plan.velmoradoc aren\u2019t in Drive: it only links to "
                  "a document, which you change in Velmora itself. Yours is in the Not in "
                  "Drive folder as Plan.velmoradoc, and Plan.velmoradoc is back as it is in "
                  "Drive."));
  EXPECT_EQ(read("Not in Drive/Plan.velmoradoc"), "my notes");
}

// A folder deleted in Drive while the feed's anchor expired is found gone by listing everything
// again. What was kept of it is told as deleted there, not as out of the user's reach.
TEST_F(PassTest, AFolderDeletedWhileTheAnchorExpiredIsToldAsDeleted) {
  const ItemId team = remote().add_folder(ItemId(kRootMine), "Team");
  remote().add_file(team, "doc.txt", "v1");
  pass();
  ASSERT_TRUE(exists("My drive/Team/doc.txt"));
  edit("My drive/Team/doc.txt", "edited here");
  put("My drive/Team/new.txt", "made here");
  remote().trash_item(team);
  remote().expire_anchors();
  const Report report = pass();
  EXPECT_THAT(report.notices,
              UnorderedElementsAre(changes_notice("doc.txt", kFolderDeletedThere, "doc.txt"),
                                   aside_notice("new.txt", kFolderDeletedThere, "new.txt")));
  EXPECT_EQ(read("Not in Drive/doc.txt"), "edited here");
  EXPECT_FALSE(exists("My drive/Team"));
}

TEST_F(PassTest, WhatIsDroppedStraightIntoSharedWithMeGoesToNotInDrive) {
  remote().add_folder("root:shared", "Team",
                      {.owner = "user-2", .share = Access::Editor, .id = {}});
  pass();
  ASSERT_TRUE(exists("Shared with me/Team"));
  put("Shared with me/loose.txt", "loose");
  put("Shared with me/desktop.ini", "junk");
  disk_.write("ws/Not in Drive/loose.txt", "another");

  const Report report = pass();
  EXPECT_THAT(report.notices, ElementsAre(moved_message("loose 2.txt")));
  EXPECT_EQ(read("Not in Drive/loose 2.txt"), "loose");
  EXPECT_TRUE(exists("Shared with me/desktop.ini"));
  EXPECT_TRUE(exists("Shared with me/Team"));
  EXPECT_THAT(queued(), IsEmpty());
}

// An item shared with the user, given a new name straight inside "Shared with me" (or moved there
// out of its folder), is that item renamed, never a stray plus a delete that would trash the
// owner's item: Drive takes the new name from an editor; a viewer's item, one Drive refuses to
// rename, and one moved there from its folder go back to where Drive has them, with a notice.
struct SharedRename {
  const char* name;
  bool folder;   // the folder "Team" with "plan.txt" inside, else the file "brief.txt" alone
  Access share;  // the user's access
  bool refused;  // Drive refuses the rename
  bool out_of_its_folder;  // "Team/plan.txt" moved straight into "Shared with me"
};
class SharedRenameTest : public PassTest, public ::testing::WithParamInterface<SharedRename> {};

TEST_P(SharedRenameTest, NeverTrashesTheOwnersItem) {
  const SharedRename& row = GetParam();
  const FakeRemote::Extra shared{.owner = "user-2", .share = row.share, .id = {}};
  ItemId item;
  std::string from, to, back;
  if (row.folder) {
    const ItemId team = remote().add_folder("root:shared", "Team", shared);
    const ItemId plan = remote().add_file(team, "plan.txt", "the plan");
    item = row.out_of_its_folder ? plan : team;
    from = row.out_of_its_folder ? "Team/plan.txt" : "Team";
    to = row.out_of_its_folder ? "plan.txt" : "Team renamed";
  } else {
    item = remote().add_file("root:shared", "brief.txt", "the brief", shared);
    from = "brief.txt";
    to = "brief renamed.txt";
  }
  pass();
  ASSERT_TRUE(rename_on_disk("Shared with me/" + from, "Shared with me/" + to));
  if (row.refused) remote().fail_next(FakeRemote::Op::Rename, Error(Error::ReadOnly));

  const Report report = pass();
  EXPECT_EQ(remote().calls(FakeRemote::Op::Trash), 0);
  ASSERT_TRUE(remote().item(item));
  EXPECT_FALSE(remote().trashed(item));
  EXPECT_FALSE(exists("Not in Drive"));
  const bool taken = row.share == Access::Editor && !row.refused && !row.out_of_its_folder;
  const std::string at = "Shared with me/" + (taken ? to : from);
  EXPECT_TRUE(exists(at));
  EXPECT_FALSE(exists("Shared with me/" + (taken ? from : to)));
  EXPECT_EQ(path_of(item), at);
  EXPECT_EQ(remote().item(item)->name, split(taken ? to : from).second);
  EXPECT_EQ(read(row.folder && !row.out_of_its_folder ? at + "/plan.txt" : at),
            row.folder ? "the plan" : "the brief");
  if (taken)
    EXPECT_THAT(report.notices, IsEmpty());
  else
    EXPECT_THAT(
        report.notices,
        ElementsAre(AllOf(StartsWith(std::string(split(from).second) + " is back where it was: "),
                          Not(HasSubstr("straight to")))));
  EXPECT_THAT(queued(), IsEmpty());
  EXPECT_THAT(pass().notices, IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SharedRenameTest,
    ::testing::Values(SharedRename{"EditorFolder", true, Access::Editor, false, false},
                      SharedRename{"EditorFile", false, Access::Editor, false, false},
                      SharedRename{"ViewerFolder", true, Access::Viewer, false, false},
                      SharedRename{"ViewerFile", false, Access::Viewer, false, false},
                      SharedRename{"RefusedFolder", true, Access::Editor, true, false},
                      SharedRename{"RefusedFile", false, Access::Editor, true, false},
                      SharedRename{"OutOfItsFolder", true, Access::Editor, false, true}),
    [](const auto& row) { return std::string(row.param.name); });

// The user's own file moved from "My drive" straight into "Shared with me", where Drive has no
// place for it, is the same item: it goes back to "My drive" with a notice, and stays in Drive.
TEST_F(PassTest, AnItemMovedStraightIntoSharedWithMeGoesBackWhereDriveHasIt) {
  const ItemId file = remote().add_file("root:mine", "notes.txt", "mine");
  remote().add_folder("root:shared", "Team",
                      {.owner = "user-2", .share = Access::Editor, .id = {}});
  pass();
  ASSERT_TRUE(rename_on_disk("My drive/notes.txt", "Shared with me/notes.txt"));

  const Report report = pass();
  EXPECT_THAT(report.notices, ElementsAre(put_back_message("notes.txt", PutBack::MovedIn)));
  EXPECT_EQ(read("My drive/notes.txt"), "mine");
  EXPECT_FALSE(exists("Shared with me/notes.txt"));
  EXPECT_FALSE(exists("Not in Drive"));
  EXPECT_EQ(path_of(file), "My drive/notes.txt");
  EXPECT_FALSE(remote().trashed(file));
  EXPECT_EQ(remote().calls(FakeRemote::Op::Trash), 0);
  EXPECT_THAT(queued(), IsEmpty());
}

// An item shared with the user that goes missing straight inside "Shared with me" without a new
// name the scan can tell (deleted, or renamed while something new went into it) is someone else's:
// it goes back where Drive has it, with a notice, and is never trashed; what the user put in the
// renamed folder is kept in "Not in Drive".
TEST_F(PassTest, ASharedItemGoneFromSharedWithMeIsPutBackNeverTrashed) {
  struct Row {
    const char* what;
    Access share;
    bool renamed_with_a_new_file;  // else deleted
  };
  const Row rows[] = {{"an editor deletes it", Access::Editor, false},
                      {"a viewer deletes it", Access::Viewer, false},
                      {"an editor renames it and adds a file", Access::Editor, true}};
  int round = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string name = "Team " + std::to_string(++round);
    const ItemId team =
        remote().add_folder("root:shared", name, {.owner = "user-2", .share = row.share, .id = {}});
    remote().add_file(team, "plan.txt", "the plan");
    pass();
    const std::string at = "Shared with me/" + name;
    ASSERT_EQ(read(at + "/plan.txt"), "the plan");
    if (row.renamed_with_a_new_file) {
      ASSERT_TRUE(rename_on_disk(at, at + " renamed"));
      put(at + " renamed/mine.txt", "made here");
    } else {
      disk_.remove("ws/" + at);
    }
    const Report report = pass();
    EXPECT_EQ(remote().calls(FakeRemote::Op::Trash), 0);
    EXPECT_FALSE(remote().trashed(team));
    EXPECT_EQ(read(at + "/plan.txt"), "the plan");
    EXPECT_THAT(report.notices, Contains(put_back_message(name, PutBack::NotYours)));
    if (row.renamed_with_a_new_file) {
      EXPECT_EQ(read("Not in Drive/" + name + " renamed/mine.txt"), "made here");
    }
    pass();
    EXPECT_THAT(queued(), IsEmpty());
    EXPECT_EQ(remote().item(team)->name, name);
  }
}

// A folder moved out of a shared folder straight into "Shared with me" where the scan cannot pair
// it for certain (folders of one name inside each other) still goes back where Drive has it, and
// the owner's folder stays out of the trash.
TEST_F(PassTest, AFolderMovedIntoSharedWithMeThatCannotBePairedGoesBack) {
  const ItemId team = remote().add_folder("root:shared", "Team",
                                          {.owner = "user-2", .share = Access::Editor, .id = {}});
  const ItemId outer = remote().add_folder(team, "X");
  const ItemId inner = remote().add_folder(outer, "X");
  remote().add_file(inner, "X", "deep");
  pass();
  ASSERT_EQ(read("Shared with me/Team/X/X/X"), "deep");
  ASSERT_TRUE(rename_on_disk("Shared with me/Team/X", "Shared with me/X"));

  const Report report = pass();
  EXPECT_EQ(remote().calls(FakeRemote::Op::Trash), 0);
  EXPECT_FALSE(remote().trashed(outer));
  EXPECT_THAT(report.notices, Contains(put_back_message("X", PutBack::NotYours)));
  EXPECT_EQ(read("Shared with me/Team/X/X/X"), "deep");
  pass();
  EXPECT_THAT(queued(), IsEmpty());
}

// A top folder that is not synced on this computer, made by hand or left from when it was chosen,
// is left alone: what is put in it is neither sent nor removed, and the user is told once.
struct Unsynced {
  const char* top;
  const char* root;
};
class UnsyncedTopTest : public PassTest, public ::testing::WithParamInterface<Unsynced> {};

TEST_P(UnsyncedTopTest, IsLeftAloneAndSaidOnce) {
  const std::string top = GetParam().top;
  const std::string root = GetParam().root;
  ASSERT_TRUE(mirror().store().execute("delete from chosen where id = '" + root + "'"));
  put(top + "/plan.txt", "made here");
  put(top + "/Team/notes.txt", "made here too");

  std::vector<std::string> said;
  for (int round = 0; round < 3; ++round) {
    const Report report = pass();
    said.insert(said.end(), report.notices.begin(), report.notices.end());
    said.insert(said.end(), report.problems.begin(), report.problems.end());
  }
  ASSERT_THAT(said, ElementsAre(StartsWith(top + ": isn\u2019t synced on this computer")));
  EXPECT_EQ(read(top + "/plan.txt"), "made here");
  EXPECT_EQ(read(top + "/Team/notes.txt"), "made here too");
  EXPECT_THAT(remote().children(root), IsEmpty());
  EXPECT_THAT(queued(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Tops, UnsyncedTopTest,
                         ::testing::Values(Unsynced{"Company drive", "root:company"},
                                           Unsynced{"Shared with me", "root:shared"}),
                         [](const auto& row) { return std::string(row.param.root).substr(5); });

TEST_F(PassTest, WithoutDriveTheLocalChangesStayQueuedAndNothingIsPlacedOrSent) {
  struct Row {
    const char* what;
    FakeRemote::Op op;
    Error error;
  };
  const Row rows[] = {
      {"the feed finds the session signed out", FakeRemote::Op::Feed, Error(Error::SignedOut)},
      {"placing finds Drive unreachable", FakeRemote::Op::Download,
       Error(Error::Offline, "no route")},
  };
  int round = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string name = "theirs " + std::to_string(++round) + ".txt";
    remote().add_file("root:mine", name, "from elsewhere");
    put("My drive/mine " + std::to_string(round) + ".txt", "made here");
    remote().fail_next(row.op, row.error);
    const int uploads = remote().calls(FakeRemote::Op::UploadNew);

    Report report = pass();
    EXPECT_EQ(report.offline, row.error.text());
    EXPECT_FALSE(exists("My drive/" + name));
    EXPECT_EQ(remote().calls(FakeRemote::Op::UploadNew), uploads);
    EXPECT_EQ(queued().size(), 1u);

    report = pass();
    EXPECT_FALSE(report.offline);
    EXPECT_EQ(read("My drive/" + name), "from elsewhere");
    EXPECT_TRUE(remote().find("root:mine", "mine " + std::to_string(round) + ".txt"));
    EXPECT_THAT(queued(), IsEmpty());
  }
}

TEST_F(PassTest, AnEmptyFeedStillPlacesWhatWaits) {
  remote().add_file("root:mine", "a.txt", "alpha");
  remote().fail_next(FakeRemote::Op::Download, Error(Error::Refused, "busy"));
  Report report = pass();
  EXPECT_THAT(report.problems, ElementsAre("My drive/a.txt: refused: busy"));
  EXPECT_FALSE(exists("My drive/a.txt"));

  report = pass();
  EXPECT_THAT(report.problems, IsEmpty());
  EXPECT_EQ(read("My drive/a.txt"), "alpha");
}

TEST_F(PassTest, AFeedThatStartsOverListsEverythingChosenAgain) {
  remote().add_file("root:mine", "a.txt", "alpha");
  remote().expire_anchors();
  pass();
  EXPECT_EQ(read("My drive/a.txt"), "alpha");
}

// A pass can end after the feed's pages are committed (the anchor moved on) and before their
// items wait to be placed; the feed will never bring those changes again.
TEST_F(PassTest, ChangesOfAPageCommittedByAPassThatEndedEarlyAreStillPlaced) {
  remote().add_file("root:mine", "a.txt", "alpha");
  const Result<std::size_t> pulled = mirror().sync().pull();
  ASSERT_TRUE(pulled);
  ASSERT_EQ(*pulled, 1u);

  pass();
  EXPECT_EQ(read("My drive/a.txt"), "alpha");
  EXPECT_FALSE(*sync::placing_pending(mirror().store()));
}

// A pull of several pages commits them all before placing begins. A pass that ends while the first
// page is placed must leave the mark, or the later pages' changes, which the feed will not bring
// again, would never reach the disk.
TEST_F(PassTest, APassEndedDuringTheFirstOfSeveralPagesStillPlacesTheLaterPages) {
  const int files = int(sync::kPageSize) + 1;
  for (int i = 0; i < files; ++i) remote().add_file("root:mine", std::to_string(i), "x");
  bool broke = false;
  remote().on_call = [&](FakeRemote::Op op, FakeRemote::Phase) {
    if (op != FakeRemote::Op::Download || broke) return;
    broke = true;
    ASSERT_TRUE(mirror().store().execute("alter table to_place rename to to_place_away"));
  };
  ASSERT_FALSE(mirror().round("7 Mar 09.05"));
  ASSERT_TRUE(broke);
  remote().on_call = nullptr;
  ASSERT_TRUE(mirror().store().execute("alter table to_place_away rename to to_place"));
  EXPECT_TRUE(*sync::placing_pending(mirror().store()));
  pass();
  EXPECT_EQ(disk_.names("ws/My drive").size(), std::size_t(files));
}

// A pass holds one feed page at a time: each page is placed before the next one is asked for.
TEST_F(PassTest, EachFeedPageIsPlacedBeforeTheNextIsRead) {
  const int files = int(sync::kPageSize) + 1;
  for (int i = 0; i < files; ++i) remote().add_file("root:mine", std::to_string(i), "x");
  std::vector<int> downloaded;  // at each feed request
  remote().on_call = [&](FakeRemote::Op op, FakeRemote::Phase phase) {
    if (op == FakeRemote::Op::Feed && phase == FakeRemote::Phase::Asked)
      downloaded.push_back(remote().calls(FakeRemote::Op::Download));
  };
  pass();
  EXPECT_THAT(downloaded, ElementsAre(0, int(sync::kPageSize)));
  EXPECT_EQ(disk_.names("ws/My drive").size(), std::size_t(files));
}

// The feed failed after its first page: that page is on disk, but Drive has more, so the pass
// reports the failure instead of a clean pass that would read as "up to date".
TEST_F(PassTest, AFeedFailingAfterAPageIsReportedAndTheRestComesNextPass) {
  const int files = int(sync::kPageSize) + 1;
  for (int i = 0; i < files; ++i) remote().add_file("root:mine", std::to_string(i), "x");
  int feeds = 0;
  remote().on_call = [&](FakeRemote::Op op, FakeRemote::Phase phase) {
    if (op == FakeRemote::Op::Feed && phase == FakeRemote::Phase::Asked && ++feeds == 2)
      remote().fail_next(FakeRemote::Op::Feed, Error(Error::Offline, "no route"));
  };
  put("My drive/mine.txt", "made here");
  const Report report = pass();
  EXPECT_EQ(report.offline, "offline: no route");
  EXPECT_EQ(disk_.names("ws/My drive").size(), sync::kPageSize + 1);
  EXPECT_FALSE(remote().find("root:mine", "mine.txt")) << "sent although the pass was offline";
  EXPECT_FALSE(*sync::placing_pending(mirror().store()));

  EXPECT_EQ(pass().offline, std::nullopt);
  EXPECT_EQ(disk_.names("ws/My drive").size(), std::size_t(files) + 1);
  EXPECT_TRUE(remote().find("root:mine", "mine.txt"));
}

// Both edits reach the disk: placing leaves a file with a queued save alone, and the flush keeps
// the local version as a conflict copy beside Drive's.
TEST_F(PassTest, AFileEditedHereAndInDriveInOnePassKeepsBothVersions) {
  const ItemId id = remote().add_file("root:mine", "a.txt", "base");
  pass();
  remote().replace_content(id, "theirs");
  edit("My drive/a.txt", "mine, edited");

  const Report report = pass();
  ASSERT_EQ(report.conflicts.size(), 1u);
  EXPECT_EQ(disk_.read(report.conflicts[0].substr(disk_.root().size() + 1)), "mine, edited");
  EXPECT_EQ(read("My drive/a.txt"), "theirs");
}

// A new file kept beside Drive's item of the same name is reported under the copy's name; the
// create sent for it must use that name, or Drive numbers it and the copy here follows, leaving
// the reported name leading nowhere.
TEST_F(PassTest, AConflictCopyKeepsTheNameItWasReportedUnder) {
  put("My drive/same name.txt", "mine");
  remote().add_file("root:mine", "same name.txt", "theirs");

  const Report report = pass();
  ASSERT_EQ(report.conflicts.size(), 1u);
  const std::string copy = report.conflicts[0].substr(root().size() + 1);
  pass();
  EXPECT_EQ(read(copy), "mine");
  EXPECT_EQ(read("My drive/same name.txt"), "theirs");
  const auto sent = remote().find("root:mine", split(copy).second);
  ASSERT_TRUE(sent);
  EXPECT_EQ(remote().content(sent->id), "mine");
  EXPECT_THAT(queued(), IsEmpty());
}

// The conflict's queue row is gone once the flush returns; when the local file cannot take the
// copy's name then, the next pass still puts both versions on disk.
TEST_F(PassTest, AConflictInterruptedAfterTheFlushEndsWithBothVersionsOnDisk) {
  const ItemId id = remote().add_file("root:mine", "a.txt", "base");
  pass();
  remote().replace_content(id, "theirs");
  edit("My drive/a.txt", "mine, edited");
  disk_.fail("rename_noreplace", "ws/My drive/a.txt", EBUSY);
  auto failed = mirror().round("7 Mar 09.05");
  ASSERT_FALSE(failed);
  ASSERT_THAT(queued(), IsEmpty());

  pass();
  EXPECT_EQ(read("My drive/a.txt"), "theirs");
  std::vector<std::string> copies;
  for (const std::string& name : disk_.names("ws/My drive"))
    if (name.starts_with("a (laptop, ")) copies.push_back(name);
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(read("My drive/" + copies[0]), "mine, edited");
}

// The upload went through but its answer was lost, and another computer put a newer version over
// the file before the upload was resumed. The resumed upload's answer names that newer version;
// taken for the local file's, it would keep the older content here for good, and the next edit here
// would go up over the other computer's version without a conflict.
TEST_F(PassTest, ANewerVersionMadeElsewhereWhileAnUploadsAnswerWasLostIsNotOverwritten) {
  struct Row {
    const char* what;
    const char* name;
    FakeRemote::Op upload;
  };
  const Row rows[] = {
      {"a file made here", "made.txt", FakeRemote::Op::UploadNew},
      {"a file saved here", "saved.txt", FakeRemote::Op::UploadOver},
  };
  remote().set_chunk_size(2);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string path = "My drive/" + std::string(row.name);
    if (row.upload == FakeRemote::Op::UploadOver) {
      remote().add_file("root:mine", row.name, "base");
      pass();
    }
    edit(path, "mine");
    remote().cut_upload_after(2);
    pass();
    remote().lose_answer_next(row.upload);
    pass();
    const auto sent = remote().find("root:mine", row.name);
    ASSERT_TRUE(sent);
    ASSERT_EQ(remote().content(sent->id), "mine");
    remote().replace_content(sent->id, "theirs, newer");

    pass();
    EXPECT_EQ(read(path), "theirs, newer");
    edit(path, "mine, on theirs");
    pass();
    EXPECT_EQ(remote().content(sent->id), "mine, on theirs");
    for (const RemoteItem& item : remote().children("root:mine"))
      EXPECT_THAT(item.name, Not(HasSubstr("laptop"))) << "a conflict copy";
  }
}

// The answer to the conflict copy's upload was lost, and the feed brought the copy to the disk
// before the retry: the retry finds the upload done, and the pass still ends with both versions
// on disk instead of failing on the copy's name at every pass.
TEST_F(PassTest, AConflictCopyPlacedBeforeItsLostAnswerCameStillEndsWithBothVersions) {
  const ItemId id = remote().add_file("root:mine", "a.txt", "base");
  pass();
  remote().replace_content(id, "theirs");
  edit("My drive/a.txt", "mine, edited here");
  remote().set_chunk_size(4);
  remote().cut_upload_after(4);
  ASSERT_TRUE(pass().offline);
  remote().lose_answer_next(FakeRemote::Op::UploadNew);
  ASSERT_TRUE(pass().offline);

  const Report report = pass();
  EXPECT_THAT(report.problems, IsEmpty());
  EXPECT_THAT(queued(), IsEmpty());
  EXPECT_EQ(read("My drive/a.txt"), "theirs");
  std::vector<std::string> copies;
  for (const std::string& name : disk_.names("ws/My drive"))
    if (name.starts_with("a (laptop, ")) copies.push_back(name);
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(read("My drive/" + copies[0]), "mine, edited here");
  const auto copy = remote().find("root:mine", copies[0]);
  ASSERT_TRUE(copy);
  EXPECT_EQ(path_of(copy->id), "My drive/" + copies[0]);
  EXPECT_EQ(remote().children("root:mine").size(), 2u);
}

// Drive deleted a folder and another folder took its name in the same page: the new one takes
// over the local folder, and what was made or moved into it here goes to Drive inside the new
// one, where it lies on disk, instead of being sent to the top of My drive or refused there.
TEST_F(PassTest, WhatWasPutInAFolderThatAnotherTookOverInDriveGoesIntoTheNewOne) {
  const ItemId folder = remote().add_folder("root:mine", "a");
  const ItemId moved = remote().add_file("root:mine", "c.txt", "moved in");
  pass();
  put("My drive/a/b", "made in a");
  put("My drive/b", "made at the top");
  ASSERT_TRUE(rename_on_disk("My drive/c.txt", "My drive/a/c.txt"));
  const ItemId other = remote().add_folder("root:mine", "x");
  remote().delete_item(folder);
  remote().rename_item(other, "a");

  const Report report = pass();
  EXPECT_THAT(report.notices, IsEmpty());
  EXPECT_THAT(report.problems, IsEmpty());
  EXPECT_THAT(queued(), IsEmpty());
  const auto made = remote().find(other, "b");
  ASSERT_TRUE(made);
  EXPECT_EQ(remote().content(made->id), "made in a");
  EXPECT_EQ(path_of(made->id), "My drive/a/b");
  EXPECT_EQ(remote().item(moved)->parent_id, std::optional<ItemId>(other));
  EXPECT_EQ(path_of(moved), "My drive/a/c.txt");
  const auto top = remote().find("root:mine", "b");
  ASSERT_TRUE(top);
  EXPECT_EQ(remote().content(top->id), "made at the top");
  EXPECT_EQ(read("My drive/a/b"), "made in a");
  EXPECT_EQ(read("My drive/b"), "made at the top");
}

// The answer to a new file's upload was lost, and someone moved the file in Drive before the
// retry, so placing brought Drive's copy to its new place: the retry finds the upload done, and
// the file made here follows Drive's move instead of staying behind beside that copy.
TEST_F(PassTest, ANewFileMovedInDriveBeforeItsLostAnswerCameFollowsTheMove) {
  const ItemId folder = remote().add_folder("root:mine", "F");
  pass();
  put("My drive/a.txt", "made here");
  remote().set_chunk_size(4);
  remote().cut_upload_after(4);
  ASSERT_TRUE(pass().offline);
  remote().lose_answer_next(FakeRemote::Op::UploadNew);
  ASSERT_TRUE(pass().offline);
  const auto made = remote().find("root:mine", "a.txt");
  ASSERT_TRUE(made);
  remote().move_item(made->id, folder);

  Report report = pass();
  EXPECT_THAT(report.problems, IsEmpty());
  report = pass();
  EXPECT_THAT(report.notices, IsEmpty());
  EXPECT_THAT(report.problems, IsEmpty());
  EXPECT_THAT(queued(), IsEmpty());
  EXPECT_FALSE(exists("My drive/a.txt"));
  EXPECT_EQ(read("My drive/F/a.txt"), "made here");
  EXPECT_EQ(path_of(made->id), "My drive/F/a.txt");
  EXPECT_EQ(remote().children(folder).size(), 1u);
  EXPECT_EQ(remote().children("root:mine").size(), 1u);
}

// A new file's upload was cut twice, and before the second cut another computer made a folder of
// the file's name in Drive. The upload goes on under the name it was begun with, which Drive
// refuses once the last byte is in: the file still goes up under a free name and both stay here,
// instead of the file being refused and Drive's folder finding it in the way at every pass.
TEST_F(PassTest, ANewFileWhoseNameDriveGaveAwayBetweenTwoCutsStillGoesUpBesideTheOtherItem) {
  put("My drive/notes.txt", "0123456789");
  remote().set_chunk_size(4);
  remote().cut_upload_after(4);
  ASSERT_TRUE(pass().offline);
  const ItemId folder = remote().add_folder("root:mine", "notes.txt");
  remote().cut_upload_after(8);
  ASSERT_TRUE(pass().offline);

  Report report = pass();
  EXPECT_THAT(report.notices, IsEmpty());
  report = pass();
  EXPECT_THAT(report.notices, IsEmpty());
  EXPECT_THAT(report.problems, IsEmpty());
  EXPECT_THAT(queued(), IsEmpty());
  const auto made = remote().find("root:mine", "notes 2.txt");
  ASSERT_TRUE(made);
  EXPECT_EQ(remote().content(made->id), "0123456789");
  EXPECT_EQ(read("My drive/notes 2.txt"), "0123456789");
  EXPECT_EQ(path_of(made->id), "My drive/notes 2.txt");
  EXPECT_EQ(path_of(folder), "My drive/notes.txt");
  const auto there = mirror().stat("My drive/notes.txt");
  ASSERT_TRUE(there && *there);
  EXPECT_TRUE((*there)->folder);
}

TEST_F(PassTest, AnEditedFileInAFolderDeletedInDriveIsKeptAsideAndTheFolderGoes) {
  const ItemId folder = remote().add_folder("root:mine", "Trip");
  const ItemId edited = remote().add_file(folder, "a.txt", "alpha");
  remote().add_file(folder, "b.txt", "bravo");
  pass();
  ASSERT_EQ(read("My drive/Trip/b.txt"), "bravo");
  edit("My drive/Trip/a.txt", "alpha, edited here");
  remote().trash_item(folder);

  const Report report = pass();
  EXPECT_THAT(report.notices,
              ElementsAre("Your changes to a.txt aren\u2019t in Drive: its folder was deleted "
                          "there. Yours is in the Not in Drive folder as a.txt."));
  EXPECT_EQ(read("Not in Drive/a.txt"), "alpha, edited here");
  EXPECT_FALSE(exists("My drive/Trip"));
  EXPECT_FALSE(mirror().indexed(folder)->has_value());
  EXPECT_THAT(queued(), IsEmpty());
  EXPECT_EQ(remote().calls(FakeRemote::Op::UploadOver), 0);
  EXPECT_EQ(remote().content(edited), std::nullopt);
}

// Setting the edited copy aside can fail (the file is open elsewhere); its queued save must not be
// forgotten first, or nothing would ever offer the edit again.
TEST_F(PassTest, AnEditWhoseSetAsideFailedIsStillKeptByALaterPass) {
  const ItemId folder = remote().add_folder("root:mine", "Trip");
  remote().add_file(folder, "a.txt", "alpha");
  pass();
  edit("My drive/Trip/a.txt", "alpha, edited here");
  remote().trash_item(folder);
  disk_.fail("rename_noreplace", "ws/My drive/Trip/a.txt", EBUSY);

  auto failed = mirror().round("7 Mar 09.05");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), Error::LocalFile);

  pass();
  EXPECT_EQ(read("Not in Drive/a.txt"), "alpha, edited here");
}

// A file the user moved out of a folder before learning that Drive deleted the folder for good
// is the only copy left: its queued move protects it like a queued save.
TEST_F(PassTest, AFileMovedOutOfAFolderDeletedInDriveIsKept) {
  const ItemId folder = remote().add_folder("root:mine", "Trip");
  remote().add_file(folder, "a.txt", "alpha");
  pass();
  ASSERT_TRUE(rename_on_disk("My drive/Trip/a.txt", "My drive/a.txt"));
  remote().delete_item(folder);

  const Report report = pass();
  EXPECT_EQ(read("Not in Drive/a.txt"), "alpha");
  EXPECT_THAT(report.notices, Contains(HasSubstr("Your changes to a.txt")));
  EXPECT_FALSE(exists("My drive/Trip"));
  EXPECT_THAT(queued(), IsEmpty());
}

// A folder moved here whose Drive copy was then deleted goes aside whole, and nothing inside it
// is sent from "Not in Drive" afterwards.
TEST_F(PassTest, AMovedFolderDeletedInDriveGoesAsideWholeAndSendsNothingOfItsContent) {
  const ItemId folder = remote().add_folder("root:mine", "Trip");
  remote().add_folder("root:mine", "Archive");
  remote().add_file(folder, "a.txt", "alpha");
  pass();
  ASSERT_TRUE(rename_on_disk("My drive/Trip", "My drive/Archive/Trip"));
  edit("My drive/Archive/Trip/a.txt", "alpha, edited");
  put("My drive/Archive/Trip/new.txt", "made here");
  remote().delete_item(folder);

  const Report report = pass();
  EXPECT_EQ(read("Not in Drive/Trip/a.txt"), "alpha, edited");
  EXPECT_EQ(read("Not in Drive/Trip/new.txt"), "made here");
  EXPECT_THAT(report.notices, ElementsAre(HasSubstr("Your changes to Trip")));
  EXPECT_THAT(queued(), IsEmpty());
  EXPECT_EQ(remote().calls(FakeRemote::Op::UploadNew), 0);
  EXPECT_EQ(remote().calls(FakeRemote::Op::UploadOver), 0);
}

// A file moved here into a folder that Drive then deleted is still in Drive where it was: the
// folder goes aside with the moved copy, and the file is not lost to this computer's Drive folder.
TEST_F(PassTest, AFileMovedIntoAFolderDeletedInDriveStaysWhereDriveHasIt) {
  const ItemId folder = remote().add_folder("root:mine", "Trip");
  remote().add_folder("root:mine", "Archive");
  const ItemId file = remote().add_file("root:mine", "a.txt", "alpha");
  pass();
  ASSERT_TRUE(rename_on_disk("My drive/Trip", "My drive/Archive/Trip"));
  ASSERT_TRUE(rename_on_disk("My drive/a.txt", "My drive/Archive/Trip/a.txt"));
  remote().trash_item(folder);

  pass();
  EXPECT_EQ(read("Not in Drive/Trip/a.txt"), "alpha");
  EXPECT_EQ(read("My drive/a.txt"), "alpha");
  EXPECT_EQ(path_of(file), "My drive/a.txt");
  ASSERT_TRUE(remote().find("root:mine", "a.txt"));
  EXPECT_EQ(remote().find("root:mine", "a.txt")->id, file);
  EXPECT_THAT(queued(), IsEmpty());
}

// Drive moved a file out of a folder and then deleted the folder; this computer, which had edited
// the file meanwhile, learns of both only by listing My drive again, and finds the folder gone
// before it placed the move. The edit is kept aside with nothing of it left to send from there,
// and the file, which Drive still has, is not lost from My drive: it is back where Drive has it.
TEST_F(PassTest, AnEditedFileDriveMovedOutOfAFolderItDeletedIsNotLostFromMyDrive) {
  const ItemId folder = remote().add_folder("root:mine", "Trip");
  const ItemId file = remote().add_file(folder, "notes.txt", "Drive's");
  pass();
  ASSERT_EQ(read("My drive/Trip/notes.txt"), "Drive's");
  edit("My drive/Trip/notes.txt", "edited here");
  remote().move_item(file, "root:mine");
  remote().delete_item(folder);
  remote().expire_anchors();

  pass();
  EXPECT_FALSE(exists("My drive/Trip"));
  EXPECT_EQ(read("Not in Drive/notes.txt"), "edited here");
  EXPECT_EQ(read("My drive/notes.txt"), "Drive's");
  EXPECT_EQ(path_of(file), "My drive/notes.txt");
  EXPECT_EQ(remote().content(file), "Drive's");
  EXPECT_THAT(queued(), IsEmpty());
}

// A file moved here into a new folder and edited meets a newer version in Drive, while Drive gives
// the new folder another name than it has here (one that differs only in case is taken there): the
// local version takes the conflict copy's name in the folder as it is on disk, the pass goes
// through, and placing then brings the folder to the name Drive gave it.
TEST_F(PassTest, AConflictInAFolderDriveNamedOtherwiseKeepsTheLocalVersionAndThePassGoesThrough) {
  remote().add_folder("root:mine", "trip");
  const ItemId file = remote().add_file("root:mine", "a.txt", "base");
  pass();
  folder("My drive/Trip");
  ASSERT_TRUE(rename_on_disk("My drive/a.txt", "My drive/Trip/a.txt"));
  scan();
  edit("My drive/Trip/a.txt", "mine, edited here");
  remote().replace_content(file, "theirs");

  const Report report = pass();
  const auto made = remote().find("root:mine", "Trip 2");
  ASSERT_TRUE(made);
  EXPECT_EQ(read("My drive/Trip 2/a.txt"), "theirs");
  EXPECT_EQ(path_of(file), "My drive/Trip 2/a.txt");
  ASSERT_EQ(report.conflicts.size(), 1u);
  ASSERT_THAT(report.conflicts[0], StartsWith(root() + "/My drive/Trip/a (laptop, "));
  const std::string copy_name = std::string(split(report.conflicts[0]).second);
  EXPECT_EQ(read("My drive/Trip 2/" + copy_name), "mine, edited here");
  const auto copy = remote().find(made->id, copy_name);
  ASSERT_TRUE(copy);
  EXPECT_EQ(remote().content(copy->id), "mine, edited here");
  EXPECT_EQ(path_of(copy->id), "My drive/Trip 2/" + copy_name);
  EXPECT_FALSE(exists("My drive/Trip"));
  EXPECT_THAT(queued(), IsEmpty());
}

TEST_F(PassTest, WhatWasMadeHereOrNotYetScannedInADeletedFolderIsKeptAside) {
  const ItemId folder = remote().add_folder("root:mine", "Trip");
  remote().add_file(folder, "b.txt", "bravo");
  pass();
  put("My drive/Trip/made.txt", "made here");
  put("My drive/Trip/fresh.txt", "still being written", 0);
  remote().trash_item(folder);

  const Report report = pass();
  EXPECT_EQ(read("Not in Drive/made.txt"), "made here");
  EXPECT_EQ(read("Not in Drive/fresh.txt"), "still being written");
  EXPECT_THAT(
      report.notices,
      ::testing::UnorderedElementsAre(
          "made.txt isn\u2019t in Drive: its folder was deleted there. It\u2019s in the Not "
          "in Drive folder as made.txt.",
          "fresh.txt isn\u2019t in Drive: its folder was deleted there. It\u2019s in the "
          "Not in Drive folder as fresh.txt."));
  EXPECT_FALSE(exists("My drive/Trip"));
  EXPECT_EQ(remote().calls(FakeRemote::Op::UploadNew), 0);
}

// What the user reads about an item that could not be brought up to date names it once, by its
// path in the workspace, and never by the name of a file the engine keeps in its work folder.
TEST_F(PassTest, AProblemNamesTheItemsPathOnce) {
  struct Row {
    const char* what;
    std::function<void()> fault;
    std::string said;
  };
  const ItemId gone = remote().add_file("root:mine", "x.txt", "ex");
  const ItemId longer = remote().add_file("root:mine", "a.txt", "old");
  remote().add_folder("root:mine", "docs");
  pass();
  const Row rows[] = {
      {"a deleted file that cannot be removed",
       [&] {
         remote().trash_item(gone);
         disk_.fail("rename_noreplace", "ws/My drive/x.txt", EBUSY);
       },
       "My drive/x.txt: it is in use"},
      {"a download that meets a full disk",
       [&] {
         remote().replace_content(longer, "the new, longer version");
         disk_.fill_after(6);
       },
       "My drive/a.txt: local file: the disk is full"},
      {"a folder that cannot be listed", [&] { disk_.fail("list", "ws/My drive/docs", EACCES); },
       "My drive/docs: local file: this computer doesn\u2019t allow it"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    row.fault();
    EXPECT_THAT(pass().problems, ElementsAre(row.said));
    disk_.clear();
    pass();
  }
}

// The feed tells of a deletion only once: the copy whose removal failed must still go at a later
// pass, although Drive's item is no longer in the state database.
TEST_F(PassTest, ADeletedFileThatCannotBeRemovedIsAProblemAndGoesAtALaterPass) {
  const ItemId id = remote().add_file("root:mine", "x.txt", "ex");
  pass();
  remote().trash_item(id);
  disk_.fail("rename_noreplace", "ws/My drive/x.txt", EBUSY);

  Report report = pass();
  ASSERT_EQ(report.problems.size(), 1u);
  EXPECT_THAT(report.problems[0], ::testing::Eq("My drive/x.txt: it is in use"));
  EXPECT_EQ(read("My drive/x.txt"), "ex");
  EXPECT_EQ(path_of(id), "My drive/x.txt");

  report = pass();
  EXPECT_THAT(report.problems, IsEmpty());
  EXPECT_THAT(report.notices, IsEmpty());
  EXPECT_FALSE(exists("My drive/x.txt"));
  EXPECT_EQ(path_of(id), std::nullopt);
  EXPECT_FALSE(exists("Not in Drive"));
  EXPECT_THAT(queued(), IsEmpty());
  EXPECT_EQ(remote().calls(FakeRemote::Op::UploadNew), 0);
}

// The later removal is as careful as the first: what the user put into the folder meanwhile is
// not Drive's, and goes to "Not in Drive".
TEST_F(PassTest, ADeletedFolderThatCannotBeRemovedGoesAtALaterPassKeepingWhatWasAddedSince) {
  const ItemId folder = remote().add_folder("root:mine", "Trip");
  const ItemId file = remote().add_file(folder, "a.txt", "alpha");
  pass();
  remote().trash_item(folder);
  disk_.fail("remove_folder", "ws/My drive/Trip", EBUSY);

  Report report = pass();
  ASSERT_EQ(report.problems.size(), 1u);
  EXPECT_THAT(report.problems[0], ::testing::Eq("My drive/Trip: it is in use"));
  ASSERT_TRUE(exists("My drive/Trip"));
  put("My drive/Trip/new.txt", "made here");

  report = pass();
  EXPECT_THAT(report.problems, IsEmpty());
  EXPECT_THAT(report.notices, ElementsAre(aside_notice("new.txt", kFolderDeletedThere, "new.txt")));
  EXPECT_EQ(read("Not in Drive/new.txt"), "made here");
  EXPECT_FALSE(exists("My drive/Trip"));
  EXPECT_EQ(path_of(folder), std::nullopt);
  EXPECT_EQ(path_of(file), std::nullopt);
  EXPECT_THAT(queued(), IsEmpty());
  EXPECT_EQ(remote().calls(FakeRemote::Op::UploadNew), 0);
  EXPECT_EQ(remote().calls(FakeRemote::Op::CreateFolder), 0);
}

}  // namespace
}  // namespace sync_core::mirror

namespace sync_core::mirror {
namespace {

// A folder renamed here only from the composed to the decomposed form of its name is the same name
// in Drive. Its copy must stay where placing looks for it, or everything Drive puts into it later
// finds the folder "in the way".
TEST_F(PassTest, AFolderRenamedOnlyInUnicodeFormStillTakesWhatDrivePutsInIt) {
  const std::string composed = "caf\xc3\xa9";
  const std::string decomposed = "cafe\xcc\x81";
  const ItemId id = remote().add_folder("root:mine", composed);
  pass();
  ASSERT_TRUE(rename_on_disk("My drive/" + composed, "My drive/" + decomposed));
  pass();
  remote().add_file(id, "n.txt", "theirs");
  Report report;
  for (int round = 0; round < 2; ++round) report = pass();

  EXPECT_THAT(report.problems, IsEmpty());
  ASSERT_TRUE(path_of(id));
  EXPECT_EQ(read(*path_of(id) + "/n.txt"), "theirs");
  EXPECT_THAT(disk_.names("ws/My drive"), ElementsAre(composed));
  EXPECT_EQ(remote().children("root:mine").at(0).name, composed);
}

// What Drive puts into a folder while its rename made here waits to be sent cannot be placed before
// the rename goes up. No later feed page names it again, so unless it still waits once the rename
// is sent, it never comes to this computer.
TEST_F(PassTest, WhatDriveAddsToAFolderRenamedHereComesOnceTheRenameIsSent) {
  struct Row {
    const char* what;
    bool start_over;
  };
  const Row rows[] = {
      {"the feed names what was added", false},
      {"the feed starts over and the folder is listed", true},
  };
  int round = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string from = "F" + std::to_string(++round), to = "G" + std::to_string(round);
    const ItemId folder = remote().add_folder("root:mine", from);
    pass();
    ASSERT_TRUE(rename_on_disk("My drive/" + from, "My drive/" + to));
    const ItemId inner = remote().add_folder(folder, "inner");
    remote().add_file(inner, "n.txt", "theirs");
    remote().add_file(folder, "m.txt", "also theirs");
    if (row.start_over) remote().expire_anchors();

    const Report report = pass();
    EXPECT_THAT(report.problems, IsEmpty());
    EXPECT_EQ(remote().item(folder)->name, to);
    EXPECT_EQ(read("My drive/" + to + "/inner/n.txt"), "theirs");
    EXPECT_EQ(read("My drive/" + to + "/m.txt"), "also theirs");
    EXPECT_FALSE(exists("My drive/" + from));
  }
}

// Placing leaves an item alone while a move made here of it, or of a folder above it, waits to be
// sent. What Drive changed in them meanwhile must still reach the disk once the move is in Drive:
// the feed will not bring it again.
TEST_F(PassTest, WhatDriveChangedInItemsMovedHereReachesTheDiskOnceTheMovesAreSent) {
  const ItemId folder = remote().add_folder("root:mine", "Docs");
  const ItemId renamed = remote().add_file(folder, "a.txt", "alpha");
  const ItemId edited = remote().add_file(folder, "b.txt", "bee");
  const ItemId moved = remote().add_file("root:mine", "c.txt", "sea");
  pass();
  ASSERT_TRUE(rename_on_disk("My drive/Docs", "My drive/Papers"));
  ASSERT_TRUE(rename_on_disk("My drive/c.txt", "My drive/d.txt"));
  remote().rename_item(renamed, "z.txt");
  remote().replace_content(edited, "bee, edited there");
  remote().replace_content(moved, "sea, edited there");
  remote().add_file(folder, "n.txt", "new there");

  const Report report = pass();
  EXPECT_THAT(report.problems, IsEmpty());
  EXPECT_THAT(queued(), IsEmpty());
  EXPECT_EQ(remote().item(folder)->name, "Papers");
  EXPECT_EQ(read("My drive/Papers/z.txt"), "alpha");
  EXPECT_FALSE(exists("My drive/Papers/a.txt"));
  EXPECT_EQ(read("My drive/Papers/b.txt"), "bee, edited there");
  EXPECT_EQ(read("My drive/Papers/n.txt"), "new there");
  EXPECT_EQ(read("My drive/d.txt"), "sea, edited there");
}

// A feed that started over lists everything again in a later pass, whose own page may say that a
// folder was deleted together with what this computer last knew to be inside it. What another
// computer had moved out of that folder before is listed where it is now and must stay there.
TEST_F(PassTest, WhatWasMovedOutOfAFolderBeforeItWasDeletedStaysWhenTheListingBringsItBack) {
  const ItemId old_folder = remote().add_folder("root:mine", "Old");
  const ItemId file = remote().add_file(old_folder, "f.txt", "kept");
  const ItemId new_folder = remote().add_folder("root:mine", "New");
  pass();
  remote().move_item(file, new_folder);
  remote().expire_anchors();
  remote().fail_next(FakeRemote::Op::List, Error(Error::Offline, "no route"));
  ASSERT_TRUE(pass().offline);  // everything chosen still waits to be listed
  remote().trash_item(old_folder);

  const Report report = pass();

  EXPECT_THAT(report.problems, IsEmpty());
  EXPECT_EQ(read("My drive/New/f.txt"), "kept");
  EXPECT_EQ(path_of(file), "My drive/New/f.txt");
  EXPECT_FALSE(exists("My drive/Old"));
}

// Drive adds a folder inside a folder that the user renames here before the pass that brings it:
// the new folder waits for the rename to go to Drive and is then placed in the renamed folder, so
// that what Drive puts inside it afterwards has its place and is never "in the way".
TEST_F(PassTest, WhatDriveAddsInAFolderRenamedHereMeanwhileIsPlacedInItsNewPlace) {
  const ItemId folder = remote().add_folder("root:mine", "caf\xc3\xa9");
  pass();
  const ItemId inner = remote().add_folder(folder, "NOTES.txt");
  ASSERT_TRUE(rename_on_disk("My drive/caf\xc3\xa9", "My drive/Caf\xc3\xa9"));
  Report report = pass();
  EXPECT_THAT(report.problems, IsEmpty());
  EXPECT_EQ(path_of(inner), "My drive/Caf\xc3\xa9/NOTES.txt");

  remote().add_file(inner, "B", "bee");
  report = pass();
  EXPECT_THAT(report.problems, IsEmpty());
  EXPECT_EQ(read("My drive/Caf\xc3\xa9/NOTES.txt/B"), "bee");
}

// A folder shared again comes alone in the feed; a file added meanwhile inside a folder within it
// comes with a Drive parent this computer does not know yet. When the shared folder cannot be made
// on disk, the file must not stand in for it straight in "Shared with me": Drive does not have it
// there, and when the share is taken away the feed names only the shared folder, so nothing would
// ever take that copy off this computer.
TEST_F(PassTest, AFileInsideASharedFolderThatCouldNotBeMadeIsNotLeftInSharedWithMe) {
  const ItemId team = remote().add_folder("root:shared", "Team",
                                          {.owner = "user-2", .share = Access::Editor, .id = {}});
  const ItemId inner = remote().add_folder(team, "Inner");
  pass();
  ASSERT_TRUE(exists("Shared with me/Team/Inner"));
  remote().share(team, std::nullopt);
  pass();
  ASSERT_FALSE(exists("Shared with me/Team"));
  remote().share(team, Access::Editor);
  const ItemId file = remote().add_file(inner, "notes.txt", "inside");
  disk_.fail("make_folder", "ws/Shared with me/Team", EBUSY);

  Report report = pass();
  EXPECT_THAT(report.problems, ElementsAre(StartsWith("Shared with me/Team: ")));
  EXPECT_FALSE(exists("Shared with me/notes.txt"));
  EXPECT_EQ(path_of(file), std::nullopt);

  report = pass();
  EXPECT_THAT(report.problems, IsEmpty());
  EXPECT_EQ(read("Shared with me/Team/Inner/notes.txt"), "inside");
  EXPECT_EQ(path_of(file), "Shared with me/Team/Inner/notes.txt");
}

// The same, with the share taken away before the folder could be made: nothing of it stays.
TEST_F(PassTest, AFileInsideASharedFolderThatCouldNotBeMadeGoesWithTheShare) {
  const ItemId team = remote().add_folder("root:shared", "Team",
                                          {.owner = "user-2", .share = Access::Editor, .id = {}});
  const ItemId inner = remote().add_folder(team, "Inner");
  pass();
  remote().share(team, std::nullopt);
  pass();
  remote().share(team, Access::Editor);
  const ItemId file = remote().add_file(inner, "notes.txt", "inside");
  disk_.fail("make_folder", "ws/Shared with me/Team", EBUSY);
  pass();
  remote().share(team, std::nullopt);

  const Report report = pass();
  EXPECT_THAT(report.problems, IsEmpty());
  EXPECT_THAT(disk_.names("ws/Shared with me"), IsEmpty());
  EXPECT_EQ(path_of(file), std::nullopt);
}

// What was made here inside a folder that is lost goes aside with it, matched by the folder's path
// and "/": a folder whose name only begins with the lost one's keeps the user's new files, which
// go up into it.
TEST_F(PassTest, NewFilesInAFolderWhoseNameBeginsWithALostOnesStayAndGoUp) {
  const FakeRemote::Extra theirs{.owner = "user-2", .share = Access::Editor, .id = {}};
  const ItemId lost = remote().add_folder("root:shared", "shared", theirs);
  const ItemId kept = remote().add_folder("root:shared", "shared 2", theirs);
  pass();
  ASSERT_TRUE(exists("Shared with me/shared 2"));
  put("Shared with me/shared/inside.txt", "made in the lost one");
  put("Shared with me/shared 2/new.txt", "made beside it");
  remote().share(lost, std::nullopt);

  const Report report = pass();
  EXPECT_THAT(report.notices, ElementsAre(HasSubstr("inside.txt")));
  EXPECT_EQ(read("Not in Drive/inside.txt"), "made in the lost one");
  EXPECT_EQ(read("Shared with me/shared 2/new.txt"), "made beside it");
  const auto sent = remote().find(kept, "new.txt");
  ASSERT_TRUE(sent);
  EXPECT_EQ(remote().content(sent->id), "made beside it");
  EXPECT_THAT(queued(), IsEmpty());
}

// Each ":" becomes a three-byte character here: a Drive name of 100 of them makes a local name
// no file system of this computer takes.
const std::string kLongHere = std::string(100, ':') + ".txt";

TEST_F(PassTest, AnItemWhoseNameCannotExistHereIsSaidOnceAndTheRestSyncs) {
  remote().add_file("root:mine", kLongHere, "long");
  remote().add_file("root:mine", "b.txt", "bravo");
  put("My drive/mine.txt", "made here");
  Report report = pass();
  EXPECT_EQ(read("My drive/b.txt"), "bravo");
  EXPECT_TRUE(remote().find("root:mine", "mine.txt"));
  EXPECT_THAT(report.problems, ElementsAre(HasSubstr("is too long for a file name here")));

  report = pass();
  EXPECT_THAT(report.problems, IsEmpty());
}

// The name is fine on this computer; only its form as Drive's name would be too long here.
TEST_F(PassTest, AFileMadeHereReachesDriveWhateverItsNameWouldBeHere) {
  put("My drive/" + kLongHere, "made here");
  std::vector<std::string> problems = pass().problems;
  const auto sent = remote().find("root:mine", kLongHere);
  ASSERT_TRUE(sent);
  EXPECT_EQ(remote().content(sent->id), "made here");
  EXPECT_THAT(queued(), IsEmpty());

  for (const std::string& problem : pass().problems) problems.push_back(problem);
  edit("My drive/" + kLongHere, "changed here");
  for (const std::string& problem : pass().problems) problems.push_back(problem);
  EXPECT_EQ(remote().content(sent->id), "changed here");
  EXPECT_EQ(read("My drive/" + kLongHere), "changed here");
  EXPECT_THAT(queued(), IsEmpty());
  EXPECT_THAT(problems, ElementsAre(HasSubstr("is too long for a file name here")))
      << "said once, not at every pass";
}

// One folder the user cannot read must not stop everything else from going up and coming down.
TEST_F(PassTest, AnUnreadableFolderLetsTheRestOfTheWorkspaceSync) {
  folder("My drive/locked");
  pass();
  disk_.fail("list", "ws/My drive/locked", EACCES, testing::FaultFs::Times::Always);
  put("My drive/mine.txt", "made here");
  remote().add_file("root:mine", "theirs.txt", "from elsewhere");
  const Report report = pass();
  EXPECT_TRUE(remote().find("root:mine", "mine.txt"));
  EXPECT_EQ(read("My drive/theirs.txt"), "from elsewhere");
  EXPECT_THAT(report.problems, ElementsAre(StartsWith("My drive/locked: ")));
  EXPECT_FALSE(remote().trashed(remote().find("root:mine", "locked")->id));
}

// A file shared alone lies in a folder the user cannot reach; Drive may say so as "not found" or
// as "read only". Either way the file is placed straight in "Shared with me", or it never appears.
TEST_F(PassTest, AFileSharedAloneAppearsWhateverItsFolderAnswers) {
  struct Row {
    const char* what;
    std::optional<Error> folder_answer;  // none: the folder is simply not found
  };
  const Row rows[] = {
      {"its folder is not found", std::nullopt},
      {"its folder answers read only", Error(Error::ReadOnly)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string name = std::string(row.what) + ".txt";
    const ItemId theirs = remote().add_folder("root:shared", "Theirs " + name);
    remote().share(theirs, std::nullopt);
    remote().add_file(theirs, name, "alone",
                      {.owner = "user-2", .share = Access::Viewer, .id = {}});
    if (row.folder_answer) remote().fail_next(FakeRemote::Op::Get, *row.folder_answer);
    const Report report = pass();
    EXPECT_THAT(report.problems, IsEmpty());
    EXPECT_EQ(read("Shared with me/" + name), "alone");
  }
}

// A folder renamed here while offline, and a file made inside it; meanwhile Drive deleted the
// folder. The folder goes to "Not in Drive" with the file in it, and the file stays there: it must
// not go up on its own to the top of My drive (and come back down there).
TEST_F(PassTest, AFileMadeInAFolderSetAsideStaysWithItAndNeverGoesUpAlone) {
  struct Row {
    const char* what;
    bool start_over;
  };
  const Row rows[] = {
      {"the feed names the folder deleted", false},
      {"the feed starts over and the folder is no longer listed", true},
  };
  int round = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string top = "Docs" + std::to_string(++round);
    const std::string from = top + "/F", to = top + "/G";
    const ItemId docs = remote().add_folder("root:mine", top);
    const ItemId folder = remote().add_folder(docs, "F");
    pass();
    remote().fail_next(FakeRemote::Op::Feed, Error(Error::Offline, "no route"), 2);
    ASSERT_TRUE(rename_on_disk("My drive/" + from, "My drive/" + to));
    ASSERT_TRUE(pass().offline);
    put("My drive/" + to + "/new.txt", "made here");
    ASSERT_TRUE(pass().offline);
    remote().trash_item(folder);
    if (row.start_over) remote().expire_anchors();

    const Report report = pass();
    EXPECT_THAT(report.problems, IsEmpty());
    EXPECT_THAT(report.notices,
                ElementsAre(StartsWith("Your changes to G aren\u2019t in Drive: ")));
    EXPECT_EQ(read("Not in Drive/G/new.txt"), "made here");
    EXPECT_EQ(remote().find("root:mine", "new.txt"), std::nullopt);
    EXPECT_FALSE(exists("My drive/new.txt"));
    EXPECT_THAT(queued(), IsEmpty());
    disk_.remove("ws/Not in Drive");
  }
}

// "My drive" gone from the workspace folder (moved away or deleted by hand) is never read as
// everything in it deleted: nothing in Drive is deleted, the folder is made again and Drive's
// items are placed in it, with a notice. Passes then go on as before.
TEST_F(PassTest, AMissingTopFolderIsMadeAgainAndFilledFromDriveWithoutDeletingAnything) {
  const ItemId folder = remote().add_folder("root:mine", "F");
  const ItemId inner = remote().add_file(folder, "a.txt", "alpha");
  const ItemId top = remote().add_file("root:mine", "b.txt", "bee");
  pass();
  ASSERT_EQ(read("My drive/F/a.txt"), "alpha");
  disk_.remove("ws/My drive");

  Report report = pass();
  EXPECT_THAT(report.problems, IsEmpty());
  EXPECT_THAT(report.notices, ElementsAre(StartsWith("My drive was missing")));
  EXPECT_EQ(read("My drive/F/a.txt"), "alpha");
  EXPECT_EQ(read("My drive/b.txt"), "bee");
  for (const ItemId& id : {folder, inner, top}) EXPECT_TRUE(remote().item(id)) << id;
  EXPECT_THAT(queued(), IsEmpty());

  report = pass();
  EXPECT_THAT(report.problems, IsEmpty());
  EXPECT_THAT(report.notices, IsEmpty());
}

// A new file the user replaces with a folder of its name after the scan queued its create: the
// create cannot go (a folder stands there). The next pass drops it and sends the folder with what
// is in it, rather than leave them to a pass after one that sent nothing.
TEST_F(PassTest, ANewFileReplacedByAFolderBeforeItWentUpGoesUpAsTheFolderInTheNextPass) {
  put("My drive/X", "a file at first");
  bool replaced = false;
  remote().on_call = [&](FakeRemote::Op op, FakeRemote::Phase phase) {
    if (op != FakeRemote::Op::Feed || phase != FakeRemote::Phase::Asked || replaced) return;
    replaced = true;
    disk_.remove("ws/My drive/X");
    put("My drive/X/inner.txt", "inside the folder");
  };
  pass();
  remote().on_call = nullptr;
  ASSERT_TRUE(replaced);
  ASSERT_FALSE(remote().find("root:mine", "X"));

  pass();
  const auto folder = remote().find("root:mine", "X");
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->kind, Kind::Folder);
  const auto inner = remote().find(folder->id, "inner.txt");
  ASSERT_TRUE(inner);
  EXPECT_EQ(remote().content(inner->id), "inside the folder");
  EXPECT_THAT(queued(), IsEmpty());
}

}  // namespace
}  // namespace sync_core::mirror

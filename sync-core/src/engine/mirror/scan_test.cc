#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>

#include "sync-core/src/engine/mirror/mirror_fixture.h"
#include "sync-core/src/engine/mirror/walk.h"

namespace sync_core::mirror {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

class ScanTest : public MirrorTest {
 protected:
  // "My drive" empty on disk and in the index, and nothing queued.
  void empty_my_drive() {
    disk_.remove("ws/My drive");
    disk_.make_folders("ws/My drive");
    ASSERT_TRUE(mirror().store().execute(
        "delete from pending; delete from local_files where path like 'My drive/%'"));
  }
  std::int64_t ctime_of(std::string_view path) { return (*mirror().stat(path).value()).ctime; }
  // Change times are stamped at the kernel's tick: `change` is made again until the stamp moved.
  template <class Change>
  void until_ctime_moves(std::string_view path, Change change) {
    const std::int64_t before = ctime_of(path);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    do change();
    while (ctime_of(path) == before && std::chrono::steady_clock::now() < deadline);
    ASSERT_NE(ctime_of(path), before);
  }
};

TEST_F(ScanTest, AnUnchangedTreeQueuesNothingAndRewritesNoRow) {
  known_folder("f1", "My drive/docs");
  known_file("n1", "My drive/docs/a.txt", "alpha");
  known_file("n2", "Shared with me/b.txt", "beta");
  const auto before = rows();
  scan();
  EXPECT_THAT(queued(), IsEmpty());
  EXPECT_EQ(rows(), before);
}

TEST_F(ScanTest, ANewFolderIsCreatedBeforeTheFilesInsideItUnderItsLocalId) {
  put("My drive/new/inner.txt", "x");
  put("My drive/new/Thumbs.db", "junk");
  put("Shared with me/dropped.txt", "not here");
  put("My drive/not text \xff.txt", "a name that is not UTF-8");
  scan();
  EXPECT_THAT(queued(), ElementsAre("create root:mine/new/ at My drive/new",
                                    "create local:1/inner.txt at My drive/new/inner.txt"));
  EXPECT_EQ(path_of("local:2"), "My drive/new/inner.txt");
  scan();
  EXPECT_EQ(queued().size(), 2u);
}

TEST_F(ScanTest, AChangedFileIsSavedOnTheVersionItWasIndexedWith) {
  known_file("n1", "My drive/a.txt", "alpha");
  disk_.touch("ws/My drive/a.txt", now() - 5 * kSecond);  // same size, new time
  scan();
  auto pending = mirror().store().pending();
  ASSERT_TRUE(pending);
  ASSERT_EQ(pending->size(), 1u);
  EXPECT_EQ(std::get<queue::Save>(pending->front().op),
            (queue::Save{"n1", root() + "/My drive/a.txt", "7 Mar 09.05", "v1"}));
  auto row = mirror().indexed("n1");
  EXPECT_EQ((*row)->mtime, now() - 5 * kSecond);
  EXPECT_EQ((*row)->version, "v1");
}

// A file still being written must not be uploaded half done, and while one is, a file that seems
// gone from its folder may only be in the middle of being saved: no delete of it in that pass.
TEST_F(ScanTest, AYoungFileIsLeftForLaterAndHoldsBackADeleteInItsFolder) {
  known_file("n1", "My drive/gone.txt", "old");
  disk_.remove("ws/My drive/gone.txt");
  put("My drive/fresh.txt", "being written", kSecond / 2);
  scan();
  EXPECT_THAT(queued(), IsEmpty());
  EXPECT_EQ(path_of("n1"), "My drive/gone.txt");

  clock_.advance(std::chrono::seconds(1));
  scan();
  EXPECT_THAT(queued(),
              ElementsAre("create root:mine/fresh.txt at My drive/fresh.txt", "delete n1"));
  EXPECT_EQ(path_of("n1"), std::nullopt);
}

// A file written over and over (a log) must not hold back every delete: a young file keeps back
// only the deletes of what it may be the other half of once it settles, by the pairing rule of
// moves (its name or its folder agrees; size and time are not settled yet), each with the
// vanished folders above it. A file indexed at its own path is edited in place and keeps nothing.
TEST_F(ScanTest, AYoungFileHoldsBackOnlyTheDeletesItMayBeTheOtherHalfOf) {
  struct Row {
    const char* what;
    const char* young;                 // written half a second ago
    bool known;                        // indexed at its path before it was written again
    const char* vanished;              // a file indexed as "n1", gone from the disk
    std::vector<std::string> deletes;  // queued
  };
  const Row rows[] = {
      {"a log edited in place beside it",
       "My drive/log.txt",
       true,
       "My drive/gone.txt",
       {"delete n1"}},
      {"a new file in another folder",
       "My drive/logs/new.log",
       false,
       "My drive/gone.txt",
       {"delete n1"}},
      {"a new file in its folder", "My drive/gone.txt.tmp", false, "My drive/gone.txt", {}},
      {"a new file of its name elsewhere",
       "My drive/logs/gone.txt",
       false,
       "My drive/gone.txt",
       {}},
      {"a new file of its name, its folder gone too",
       "My drive/logs/gone.txt",
       false,
       "My drive/Old/Older/gone.txt",
       {}},
      {"a new file elsewhere, a folder gone",
       "My drive/fresh.txt",
       false,
       "My drive/Old/Older/gone.txt",
       {"delete f1", "delete f2", "delete n1"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    empty_my_drive();
    known_folder("logs", "My drive/logs");
    const std::string vanished = row.vanished;
    if (vanished.starts_with("My drive/Old/")) {
      known_folder("f1", "My drive/Old");
      known_folder("f2", "My drive/Old/Older");
    }
    known_file("n1", vanished, "old");
    if (row.known) known_file("n2", row.young, "earlier lines");
    disk_.remove("ws/" + vanished.substr(0, vanished.find('/', std::string("My drive/").size())));
    put(row.young, "more lines", kSecond / 2);
    scan();
    EXPECT_EQ(queued(), row.deletes);
    EXPECT_EQ(path_of("n1"),
              row.deletes.empty() ? std::optional<std::string>(vanished) : std::nullopt);
  }
}

TEST_F(ScanTest, AFileDatedInTheFutureIsTakenAtOnce) {
  put("My drive/future.txt", "x", -3600 * kSecond);
  scan();
  EXPECT_THAT(queued(), ElementsAre("create root:mine/future.txt at My drive/future.txt"));
}

// An entry listed and then not found is being replaced (saved through a rename) right now.
TEST_F(ScanTest, AnEntryVanishingDuringTheWalkHoldsBackEveryDelete) {
  known_file("n1", "My drive/gone.txt", "old");
  known_file("n2", "My drive/saving.txt", "doc");
  disk_.remove("ws/My drive/gone.txt");
  disk_.fail("lstat", "ws/My drive/saving.txt", ENOENT);
  scan();
  EXPECT_THAT(queued(), IsEmpty());
  scan();
  EXPECT_THAT(queued(), ElementsAre("delete n1"));
}

TEST_F(ScanTest, ARenamedFileIsQueuedAsAMove) {
  known_folder("f1", "My drive/docs");
  known_file("n1", "My drive/docs/a.txt", "alpha");
  known_file("n2", "My drive/b.txt", "bravo!");
  ASSERT_TRUE(rename_on_disk("My drive/docs/a.txt", "My drive/docs/c.txt"));
  ASSERT_TRUE(rename_on_disk("My drive/b.txt", "My drive/docs/b.txt"));
  scan();
  EXPECT_THAT(queued(), ElementsAre("move n2 f1/b.txt", "move n1 f1/c.txt"));
  EXPECT_EQ(path_of("n1"), "My drive/docs/c.txt");
  EXPECT_EQ(path_of("n2"), "My drive/docs/b.txt");
}

// A pairing by size and time is a guess unless it is the only one: pairing the wrong files would
// upload one file's later changes over the other. A delete and a create keep both.
TEST_F(ScanTest, AmbiguousRenamesBecomeDeletesAndCreatesSoNoFileTakesAnothersPlace) {
  struct Row {
    const char* what;
    std::string b_content;  // a.txt holds "same"
    bool twin_of_a;         // a new file "twin.txt" that looks exactly like a.txt
    std::vector<std::pair<std::string, std::string>> renames;
  };
  const Row rows[] = {
      {"two vanished twins",
       "same",
       false,
       {{"My drive/a.txt", "My drive/x.txt"}, {"My drive/b.txt", "My drive/y.txt"}}},
      {"one vanished, two new twins", "other", true, {{"My drive/a.txt", "My drive/x.txt"}}},
      {"moved and renamed at once", "other", false, {{"My drive/a.txt", "My drive/sub/z.txt"}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ASSERT_NO_FATAL_FAILURE(empty_my_drive());
    known_folder("f1", "My drive/sub");
    known_file("n1", "My drive/a.txt", "same");
    known_file("n2", "My drive/b.txt", row.b_content);
    if (row.twin_of_a) put("My drive/twin.txt", "same");
    for (const auto& [from, to] : row.renames) ASSERT_TRUE(rename_on_disk(from, to));
    scan();
    const auto ops = queued();
    for (const std::string& op : ops) EXPECT_FALSE(op.starts_with("move")) << op;
    EXPECT_THAT(ops, ::testing::Contains("delete n1"));
  }
}

TEST_F(ScanTest, FoldersAreMatchedByNameOrByContentWithinTheirParent) {
  known_folder("f1", "My drive/photos");
  known_file("n1", "My drive/photos/p.jpg", "picture");
  known_folder("f2", "My drive/empty");
  known_folder("f3", "My drive/work");
  known_folder("f4", "My drive/work/2024");
  known_file("n4", "My drive/work/2024/w.txt", "work");
  folder("My drive/archive");
  ASSERT_TRUE(mirror().index("f5", "My drive/archive", Entry{0, 0, true}, std::nullopt));
  auto mv = [&](std::string from, std::string to) { ASSERT_TRUE(rename_on_disk(from, to)); };
  mv("My drive/photos", "My drive/pictures");         // renamed: same children
  mv("My drive/empty", "My drive/blank");             // renamed, empty
  mv("My drive/work/2024", "My drive/archive/2024");  // moved under its name
  scan();
  EXPECT_THAT(queued(), ElementsAre("move f1 root:mine/pictures", "move f2 root:mine/blank",
                                    "move f4 f5/2024"));
  EXPECT_EQ(path_of("n1"), "My drive/pictures/p.jpg");
  EXPECT_EQ(path_of("n4"), "My drive/archive/2024/w.txt");
}

// A folder paired with nothing is trashed in Drive and made anew: its shares, links and history
// are lost. Its content tells where it went, but only when no other folder could be it.
TEST_F(ScanTest, AFolderMovedAndRenamedAtOnceKeepsItsItemWhenNothingElseLooksLikeIt) {
  struct Row {
    const char* what;
    bool content;     // the folder holds w.txt
    bool copy_there;  // a copy of it also appeared elsewhere
    const char* expected;
  };
  const Row rows[] = {
      {"moved and renamed", true, false, "move f4 f5/old 2024"},
      {"a copy elsewhere too", true, true, "delete f4"},
      {"empty: nothing to know it by", false, false, "delete f4"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ASSERT_NO_FATAL_FAILURE(empty_my_drive());
    known_folder("f3", "My drive/work");
    known_folder("f4", "My drive/work/2024");
    known_folder("f5", "My drive/archive");
    if (row.content) known_file("n4", "My drive/work/2024/w.txt", "work");
    if (row.copy_there) put("My drive/copy/w.txt", "work");
    ASSERT_TRUE(rename_on_disk("My drive/work/2024", "My drive/archive/old 2024"));
    scan();
    EXPECT_THAT(queued(), Contains(row.expected));
    if (row.content && !row.copy_there) {
      EXPECT_EQ(path_of("n4"), "My drive/archive/old 2024/w.txt");
    }
  }
}

// Queued operations carry absolute paths: a rename on disk that left them behind would upload
// from a path that no longer exists, or from whatever comes to stand there.
TEST_F(ScanTest, AFolderMoveCarriesItsQueuedPathsAndChangedFilesAlong) {
  known_folder("f1", "My drive/docs");
  known_file("n1", "My drive/docs/a.txt", "alpha");
  known_file("n2", "My drive/docs/b.txt", "bravo");
  put("My drive/docs/a.txt", "alpha 2");
  scan();
  ASSERT_THAT(queued(), ElementsAre("save n1 My drive/docs/a.txt"));

  ASSERT_TRUE(rename_on_disk("My drive/docs", "My drive/papers"));
  put("My drive/papers/b.txt", "bravo 2");
  scan();
  EXPECT_THAT(queued(), ElementsAre("save n1 My drive/papers/a.txt", "move f1 root:mine/papers",
                                    "save n2 My drive/papers/b.txt"));
  EXPECT_EQ(path_of("n2"), "My drive/papers/b.txt");
}

// A file's content must never go up as a new version of a folder, nor a folder's content into a
// file: a changed kind is the old item deleted and, at the next pass, the new one created.
TEST_F(ScanTest, AnItemWhoseKindChangedIsDeletedThenCreatedAnew) {
  known_folder("f1", "My drive/docs");
  known_file("n1", "My drive/docs/a.txt", "alpha");
  known_file("n2", "My drive/notes", "notes");
  disk_.remove("ws/My drive/docs");
  disk_.remove("ws/My drive/notes");
  put("My drive/docs", "now a file");
  put("My drive/notes/inside.txt", "now a folder");
  scan();
  EXPECT_THAT(queued(), ElementsAre("delete f1", "delete n1", "delete n2"));
  EXPECT_EQ(path_of("n1"), std::nullopt);
  scan();
  const auto notes = mirror().indexed_at("My drive/notes");
  ASSERT_TRUE(notes && *notes);
  EXPECT_THAT(queued(),
              ::testing::UnorderedElementsAre(
                  "delete f1", "delete n1", "delete n2", "create root:mine/docs at My drive/docs",
                  "create root:mine/notes/ at My drive/notes",
                  "create " + (*notes)->id + "/inside.txt at My drive/notes/inside.txt"));
}

// Each delete carries the version this computer had, the folder's first: the flush trashes the
// folder whole only when Drive's holds nothing else.
TEST_F(ScanTest, AVanishedFolderGivesADeleteForItselfAndAllItHeldAndLosesAllItsRows) {
  known_folder("f1", "My drive/docs");
  known_folder("f2", "My drive/docs/inner");
  known_file("n1", "My drive/docs/inner/a.txt", "alpha");
  known_file("n2", "My drive/kept.txt", "kept");
  disk_.remove("ws/My drive/docs");
  scan();
  EXPECT_THAT(queued(), ElementsAre("delete f1", "delete f2", "delete n1"));
  std::vector<std::string> paths;
  for (const Indexed& row : rows()) paths.push_back(row.path);
  EXPECT_THAT(paths,
              ElementsAre("Company drive", "My drive", "My drive/kept.txt", "Shared with me"));
}

// An unmounted disk or a moved workspace must not read as "the user deleted everything".
TEST_F(ScanTest, AMissingTopFolderOrWorkspaceStopsTheScanInsteadOfDeletingEverything) {
  known_file("n1", "My drive/a.txt", "alpha");
  for (const char* gone : {"ws/My drive", "ws"}) {
    SCOPED_TRACE(gone);
    disk_.remove(gone);
    auto scanned = mirror().scan("now", report_);
    ASSERT_FALSE(scanned);
    EXPECT_EQ(scanned.error().kind(), Error::LocalFile);
    EXPECT_THAT(queued(), IsEmpty());
    EXPECT_EQ(path_of("n1"), "My drive/a.txt");
  }
  disk_.make_folders("ws");
  disk_.write("ws/My drive", "a file where the folder was");
  EXPECT_FALSE(mirror().scan("now", report_));
  EXPECT_THAT(queued(), IsEmpty());
}

TEST_F(ScanTest, AMissingTopFolderWithoutContentIsNothing) {
  disk_.remove("ws/Company drive");
  put("My drive/a.txt", "alpha");
  scan();
  EXPECT_THAT(queued(), ElementsAre("create root:mine/a.txt at My drive/a.txt"));
}

TEST_F(ScanTest, LinksAreNeverSyncedAndALinkReplacingAFileDeletesIt) {
  known_file("n1", "My drive/a.txt", "alpha");
  disk_.remove("ws/My drive/a.txt");
  ASSERT_EQ(::symlink("/etc", disk_.abs("ws/My drive/a.txt").c_str()), 0);
  ASSERT_EQ(::symlink("/etc", disk_.abs("ws/My drive/etc").c_str()), 0);
  scan();
  EXPECT_THAT(queued(), ElementsAre("delete n1"));
}

TEST_F(ScanTest, RefusedPathsAreSkippedUntilTheyLeaveTheDisk) {
  put("My drive/refused.txt", "no");
  ASSERT_TRUE(mirror().store().execute("insert into refused (path, message) values ('My "
                                       "drive/refused.txt', 'no'), ('My drive/gone.txt', 'no')"));
  scan();
  EXPECT_THAT(queued(), IsEmpty());
  EXPECT_THAT(*mirror().refused_paths(), ElementsAre("My drive/refused.txt"));
}

TEST_F(ScanTest, AJunkNameIsNeverCreatedButAMoveToOneIsStillAMove) {
  known_file("n1", "My drive/a.txt", "alpha");
  put("My drive/~$lock.docx", "junk");
  ASSERT_TRUE(rename_on_disk("My drive/a.txt", "My drive/a.txt~"));
  scan();
  EXPECT_THAT(queued(), ElementsAre("move n1 root:mine/a.txt~"));
}

// A folder that cannot be listed or whose entries cannot be read (locked, failing disk) is no
// evidence that anything in it was deleted; nor may it stop the rest of the workspace from syncing.
TEST_F(ScanTest, AnUnreadableFolderHoldsBackOnlyItsOwnDeletesAndTheRestSyncs) {
  struct Row {
    const char* what;
    const char* call;
    const char* path;
    int code;
  };
  const Row rows[] = {
      {"a folder that cannot be listed", "list", "ws/My drive/docs", EACCES},
      {"an entry that cannot be read", "lstat", "ws/My drive/docs/b.txt", EIO},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ASSERT_NO_FATAL_FAILURE(empty_my_drive());
    known_folder("f1", "My drive/docs");
    known_file("n1", "My drive/docs/a.txt", "alpha");
    known_file("n2", "My drive/docs/b.txt", "bravo");
    known_file("n3", "My drive/gone.txt", "gone");
    disk_.remove("ws/My drive/docs/a.txt");
    disk_.remove("ws/My drive/gone.txt");
    put("My drive/new.txt", "new");
    disk_.fail(row.call, row.path, row.code, testing::FaultFs::Times::Always);
    report_ = {};
    scan();
    EXPECT_THAT(queued(), ElementsAre("create root:mine/new.txt at My drive/new.txt", "delete n3"));
    EXPECT_EQ(path_of("n1"), "My drive/docs/a.txt");
    ASSERT_EQ(report_.problems.size(), 1u);
    EXPECT_THAT(report_.problems[0], ::testing::StartsWith("My drive/docs: local file: "));

    report_ = {};
    scan();
    EXPECT_THAT(report_.problems, IsEmpty()) << "said once, not at every pass";
    disk_.clear();
    scan();
    EXPECT_THAT(queued(), Contains("delete n1"));
  }
}

TEST_F(ScanTest, ATopFolderThatCannotBeListedStillEndsTheScan) {
  known_file("n1", "My drive/a.txt", "alpha");
  disk_.remove("ws/My drive/a.txt");
  disk_.fail("list", "ws/My drive", EIO);
  auto scanned = mirror().scan("now", report_);
  ASSERT_FALSE(scanned);
  EXPECT_EQ(scanned.error().kind(), Error::LocalFile);
  EXPECT_THAT(queued(), IsEmpty());
}

// Opening a pipe waits for a writer and a device gives whatever it gives: neither may turn into a
// file in Drive, and a pass must never hang on one.
TEST_F(ScanTest, APipeOrDeviceNeverBecomesAFileInDriveAndIsSaidOnce) {
  known_file("n1", "My drive/was a file", "alpha");
  disk_.remove("ws/My drive/was a file");
  ASSERT_EQ(::mkfifo(disk_.abs("ws/My drive/was a file").c_str(), 0644), 0);
  ASSERT_EQ(::mkfifo(disk_.abs("ws/My drive/pipe").c_str(), 0644), 0);
  ASSERT_EQ(::mknod(disk_.abs("ws/My drive/null").c_str(), S_IFCHR | 0644, makedev(1, 3)), 0)
      << "making a device needs root";
  scan();
  EXPECT_THAT(queued(), ElementsAre("delete n1"));
  EXPECT_THAT(report_.problems,
              ElementsAre(StartsWith("My drive/null: "), StartsWith("My drive/pipe: "),
                          StartsWith("My drive/was a file: ")));
  EXPECT_FALSE(mirror().stat("My drive/pipe").value());

  report_ = {};
  scan();
  EXPECT_THAT(report_.problems, IsEmpty());
}

// touch -r, rsync -t and some editors write new content of the same length and put the old time
// back: only the change time tells.
TEST_F(ScanTest, AnEditThatKeepsTheSizeAndPutsTheTimeBackIsStillSaved) {
  known_file("n1", "My drive/a.txt", "alpha");
  const std::int64_t mtime = (*mirror().indexed("n1"))->mtime;
  ASSERT_NO_FATAL_FAILURE(until_ctime_moves("My drive/a.txt", [&] {
    disk_.write("ws/My drive/a.txt", "omega");
    disk_.touch("ws/My drive/a.txt", mtime);
  }));
  scan();
  EXPECT_THAT(queued(), ElementsAre("save n1 My drive/a.txt"));
  EXPECT_EQ((*mirror().indexed("n1"))->ctime, ctime_of("My drive/a.txt"));
}

// An index written before change times were kept has none: it must neither be refused nor read as
// every file changed, which would send the whole workspace again.
TEST_F(ScanTest, AnIndexFromBeforeChangeTimesOpensAndSendsNothingAgain) {
  known_file("n1", "My drive/a.txt", "alpha");
  ASSERT_TRUE(mirror().store().execute("alter table local_files drop column ctime"));
  ASSERT_NO_FATAL_FAILURE(open_mirror());
  EXPECT_EQ((*mirror().indexed("n1"))->ctime, 0);
  scan();
  EXPECT_THAT(queued(), IsEmpty());
  EXPECT_EQ((*mirror().indexed("n1"))->ctime, ctime_of("My drive/a.txt"));
}

// A file the engine itself renames (following a rename made elsewhere) gets a new change time; that
// is no edit of this computer's to send.
TEST_F(ScanTest, AFileMovedAsItsRowSaysIsNotTakenForAnEdit) {
  known_file("n1", "My drive/a.txt", "alpha");
  ASSERT_TRUE(rename_on_disk("My drive/a.txt", "My drive/b.txt"));
  ASSERT_NO_FATAL_FAILURE(until_ctime_moves("My drive/b.txt", [&] {
    ASSERT_TRUE(rename_on_disk("My drive/b.txt", "My drive/c.txt"));
    ASSERT_TRUE(rename_on_disk("My drive/c.txt", "My drive/b.txt"));
  }));
  ASSERT_TRUE(mirror().reindex_subtree("My drive/a.txt", "My drive/b.txt"));
  scan();
  EXPECT_THAT(queued(), IsEmpty());
}

// "d 2" sorts right after "d" and begins with its name, but nothing in it lies inside "d": moving
// or dropping the rows of "d" leaves those of "d 2" where they are.
TEST_F(ScanTest, AFolderWhoseNameBeginsWithAnothersIsNotInsideIt) {
  known_folder("d1", "My drive/d");
  known_file("f1", "My drive/d/a.txt", "alpha");
  known_folder("d2", "My drive/d 2");
  known_file("f2", "My drive/d 2/b.txt", "bravo");
  auto paths = [&] {
    std::vector<std::string> out;
    for (const Indexed& row : rows())
      if (row.path.starts_with("My drive/")) out.push_back(row.path);
    return out;
  };
  ASSERT_TRUE(mirror().reindex_subtree("My drive/d", "My drive/e"));
  EXPECT_THAT(paths(),
              ElementsAre("My drive/d 2", "My drive/d 2/b.txt", "My drive/e", "My drive/e/a.txt"));
  ASSERT_TRUE(mirror().reindex_subtree("My drive/e", "My drive/d"));
  ASSERT_TRUE(mirror().unindex("My drive/d"));
  EXPECT_THAT(paths(), ElementsAre("My drive/d 2", "My drive/d 2/b.txt"));
}

TEST(MirrorPaths, JoinRefusesNamesThatWouldLeaveTheirFolderOrCannotExistHere) {
  const std::string too_long(kMaxName + 1, 'a');
  for (std::string_view bad : std::initializer_list<std::string_view>{
           "", ".", "..", "a/b", "/", std::string_view("a\0b", 3), std::string_view(too_long)}) {
    SCOPED_TRACE(bad);
    auto joined = join("My drive", bad);
    ASSERT_FALSE(joined);
    EXPECT_EQ(joined.error().kind(), Error::LocalFile);
  }
  EXPECT_EQ(join("My drive", "..a"), "My drive/..a");
  EXPECT_TRUE(join("My drive", std::string(kMaxName, 'a')));
  EXPECT_EQ(join("", "My drive"), "My drive");
  EXPECT_EQ(split("My drive/a/b.txt"),
            std::pair(std::string_view("My drive/a"), std::string_view("b.txt")));
  EXPECT_EQ(split("My drive"), std::pair(std::string_view(), std::string_view("My drive")));
}

TEST(MirrorPaths, EscapedNamesRoundTripAndCannotLeaveTheWorkFolder) {
  for (std::string_view id : std::initializer_list<std::string_view>{
           "n_abc-1", "../../etc/passwd", "a.b", "100%", std::string_view("\0\xff", 2)}) {
    SCOPED_TRACE(id);
    const std::string name = escape_name(id);
    EXPECT_EQ(name.find_first_of("/.\0"), std::string::npos);
    EXPECT_EQ(unescape_name(name), std::string(id));
  }
  EXPECT_EQ(unescape_name("%4"), std::nullopt);
  EXPECT_EQ(unescape_name("%zz"), std::nullopt);
  EXPECT_EQ(unescape_name("a.b"), std::nullopt);
}

// Entries span several blocks, and a path longer than a block of text has one of its own; the
// entries after a folder that could not be read are forgotten and others take their place.
TEST(MirrorWalked, KeepsEveryPathAndEntryAcrossBlocks) {
  const std::string long_path(3 << 20, 'x');
  auto path_of = [&](std::size_t at) {
    return at == 5000 ? long_path : "My drive/d/file-" + std::to_string(at);
  };
  auto entry_of = [](std::size_t at) {
    return Entry{std::int64_t(at), std::int64_t(at) * 3, at % 7 == 0, std::int64_t(at) + 1};
  };
  Walked walked;
  for (std::size_t at = 0; at < 12000; ++at) walked.add(path_of(at), entry_of(at));
  walked.resize(9000);
  for (std::size_t at = 9000; at < 70000; ++at) walked.add(path_of(at), entry_of(at));
  ASSERT_EQ(walked.size(), 70000u);
  for (std::size_t at = 0; at < walked.size(); ++at) {
    ASSERT_EQ(walked.path(at), path_of(at)) << at;
    ASSERT_EQ(walked.entry(at), entry_of(at)) << at;
  }
}

}  // namespace
}  // namespace sync_core::mirror

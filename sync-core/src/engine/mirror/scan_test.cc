#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>

#include "sync-core/src/engine/mirror/mirror_fixture.h"

namespace sync_core::mirror {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

using ScanTest = MirrorTest;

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
// gone may only be in the middle of being saved: no delete at all in that pass.
TEST_F(ScanTest, AYoungFileIsLeftForLaterAndHoldsBackEveryDelete) {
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
    disk_.remove("ws/My drive");
    ASSERT_TRUE(mirror().store().execute(
        "delete from pending; delete from local_files where path like 'My drive/%'"));
    known_folder("f1", "My drive/sub");
    known_file("n1", "My drive/a.txt", "same");
    known_file("n2", "My drive/b.txt", row.b_content);
    if (row.twin_of_a) put("My drive/twin.txt", "same");
    for (const auto& [from, to] : row.renames)
      ASSERT_TRUE(rename_on_disk(from, to));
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
  auto mv = [&](std::string from, std::string to) {
    ASSERT_TRUE(rename_on_disk(from, to));
  };
  mv("My drive/photos", "My drive/pictures");         // renamed: same children
  mv("My drive/empty", "My drive/blank");             // renamed, empty
  mv("My drive/work/2024", "My drive/archive/2024");  // moved under its name
  scan();
  EXPECT_THAT(queued(), ElementsAre("move f1 root:mine/pictures", "move f2 root:mine/blank",
                                    "move f4 f5/2024"));
  EXPECT_EQ(path_of("n1"), "My drive/pictures/p.jpg");
  EXPECT_EQ(path_of("n4"), "My drive/archive/2024/w.txt");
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
  EXPECT_THAT(queued(), ::testing::UnorderedElementsAre(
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
    auto scanned = mirror().scan("now");
    ASSERT_FALSE(scanned);
    EXPECT_EQ(scanned.error().kind(), Error::LocalFile);
    EXPECT_THAT(queued(), IsEmpty());
    EXPECT_EQ(path_of("n1"), "My drive/a.txt");
  }
  disk_.make_folders("ws");
  disk_.write("ws/My drive", "a file where the folder was");
  EXPECT_FALSE(mirror().scan("now"));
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
  ASSERT_TRUE(
      mirror().store().execute("insert into refused (path, message) values ('My "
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

// A folder that cannot be listed or an entry that cannot be read (locked, failing disk) is no
// evidence that anything was deleted: the scan stops, and the next pass tries again.
TEST_F(ScanTest, AnUnreadableFolderOrEntryEndsTheScanWithoutDeletes) {
  struct Row {
    const char* what;
    const char* call;
    const char* path;
    int code;
  };
  const Row rows[] = {
      {"a folder that cannot be listed", "list", "ws/My drive/docs", EIO},
      {"an entry that cannot be read", "lstat", "ws/My drive/docs/b.txt", EBUSY},
  };
  known_folder("f1", "My drive/docs");
  known_file("n1", "My drive/docs/a.txt", "alpha");
  known_file("n2", "My drive/docs/b.txt", "bravo");
  disk_.remove("ws/My drive/docs/a.txt");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    disk_.fail(row.call, row.path, row.code);
    auto scanned = mirror().scan("now");
    ASSERT_FALSE(scanned);
    EXPECT_EQ(scanned.error().kind(), Error::LocalFile);
    EXPECT_THAT(queued(), IsEmpty());
    EXPECT_EQ(path_of("n1"), "My drive/docs/a.txt");
  }
  scan();
  EXPECT_THAT(queued(), ElementsAre("delete n1"));
}

TEST(MirrorPaths, JoinRefusesNamesThatWouldLeaveTheirFolder) {
  for (std::string_view bad : std::initializer_list<std::string_view>{
           "", ".", "..", "a/b", "/", std::string_view("a\0b", 3)}) {
    SCOPED_TRACE(bad);
    auto joined = join("My drive", bad);
    ASSERT_FALSE(joined);
    EXPECT_EQ(joined.error().kind(), Error::LocalFile);
  }
  EXPECT_EQ(join("My drive", "..a"), "My drive/..a");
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

}  // namespace
}  // namespace sync_core::mirror

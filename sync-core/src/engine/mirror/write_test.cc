#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>

#include "sync-core/src/engine/mirror/mirror_fixture.h"
#include "sync-core/src/engine/mirror/place.h"
#include "sync-core/src/engine/mirror/walk.h"
#include "sync-core/src/vocabulary/names.h"
#include "testing/engine/fake_remote.h"

namespace sync_core::mirror {
namespace {

using fakes::FakeRemote;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

class WriteTest : public MirrorTest {
 protected:
  store::Known known(const ItemId& id) {
    store::Known item;
    static_cast<RemoteItem&>(item) = *remote().item(id);
    item.parent = item.parent_id.value_or(std::string(kRootMine));
    return item;
  }
  Result<> write(const ItemId& id, std::string_view path) {
    const store::Known item = known(id);
    return mirror().write(item, path, item.content_version, report_);
  }
  std::vector<std::string> work_files() {
    auto names = disk_.names("ws/.velmora");
    return names;
  }
};

TEST_F(WriteTest, ADownloadIsPlacedWholeAndIndexedWithItsVersion) {
  const ItemId id = remote().add_file("root:mine", "a.txt", "hello");
  ASSERT_TRUE(write(id, "My drive/sub/a.txt"));
  EXPECT_EQ(read("My drive/sub/a.txt"), "hello");
  auto row = mirror().indexed(id);
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->path, "My drive/sub/a.txt");
  EXPECT_EQ((*row)->version, known(id).content_version);
  EXPECT_EQ((*row)->size, 5);
  EXPECT_THAT(work_files(), IsEmpty());
  EXPECT_THAT(report_.conflicts, IsEmpty());
}

TEST_F(WriteTest, AnInterruptedDownloadResumesWhereItStopped) {
  const ItemId id = remote().add_file("root:mine", "a.txt", "0123456789");
  remote().cut_download_after(4);
  auto cut = write(id, "My drive/a.txt");
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind(), Error::Offline);
  EXPECT_FALSE(exists("My drive/a.txt"));
  EXPECT_EQ(disk_.read("ws/.velmora/" + partial_name(known(id))), "0123");

  ASSERT_TRUE(write(id, "My drive/a.txt"));
  EXPECT_EQ(read("My drive/a.txt"), "0123456789");
  EXPECT_EQ(remote().calls(FakeRemote::Op::Download), 2);
}

TEST_F(WriteTest, ACompletePartialIsPlacedWithoutAskingAgain) {
  const ItemId id = remote().add_file("root:mine", "a.txt", "whole");
  disk_.write("ws/.velmora/" + partial_name(known(id)), "whole");
  ASSERT_TRUE(write(id, "My drive/a.txt"));
  EXPECT_EQ(read("My drive/a.txt"), "whole");
  EXPECT_EQ(remote().calls(FakeRemote::Op::Download), 0);
}

TEST_F(WriteTest, PartialsThatCannotBeResumedAreDropped) {
  struct Row {
    const char* what;
    std::string partial;  // relative to the work folder; "{}" is the partial of the current version
    std::string content;
  };
  const ItemId id = remote().add_file("root:mine", "a.txt", "v1 bytes");
  const std::string older = escape_name(id) + ".old-version";
  const Row rows[] = {
      {"longer than the file", partial_name(known(id)), "v1 bytes and more"},
      {"of an older version", older, "old"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    disk_.write("ws/.velmora/" + row.partial, row.content);
    ASSERT_TRUE(write(id, "My drive/a.txt"));
    EXPECT_EQ(read("My drive/a.txt"), "v1 bytes");
    EXPECT_THAT(work_files(), IsEmpty());
  }
}

// Bytes that are not Drive's content (a damaged partial) must never be placed as the file.
TEST_F(WriteTest, ADownloadIsPlacedOnlyWhenItsContentHashMatches) {
  const ItemId id = remote().add_file("root:mine", "a.txt", "good content");
  disk_.write("ws/.velmora/" + partial_name(known(id)), "bad  content");
  auto bad = write(id, "My drive/a.txt");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), Error::LocalFile);
  EXPECT_FALSE(exists("My drive/a.txt"));
  EXPECT_THAT(work_files(), IsEmpty());
  ASSERT_TRUE(write(id, "My drive/a.txt"));
  EXPECT_EQ(read("My drive/a.txt"), "good content");
}

// The content hash is taken while the bytes arrive: a fresh download is never read back, and a
// resumed one reads only the part it kept.
TEST_F(WriteTest, ADownloadIsHashedAsItArrives) {
  const ItemId id = remote().add_file("root:mine", "a.txt", "0123456789");
  const std::string partial = "ws/.velmora/" + partial_name(known(id));
  disk_.fail("open_read", partial, EIO, testing::FaultFs::Times::Always);
  ASSERT_TRUE(write(id, "My drive/a.txt"));
  EXPECT_EQ(read("My drive/a.txt"), "0123456789");
  disk_.clear();

  const ItemId resumed = remote().add_file("root:mine", "b.txt", "0123456789");
  disk_.write("ws/.velmora/" + partial_name(known(resumed)), "0123");
  const int reads = disk_.count("open_read");
  ASSERT_TRUE(write(resumed, "My drive/b.txt"));
  EXPECT_EQ(read("My drive/b.txt"), "0123456789");
  EXPECT_EQ(disk_.count("open_read") - reads, 1);
}

// A large download is hashed on a thread of its own, behind the writes; the check is the same.
TEST_F(WriteTest, ALargeDownloadIsPlacedOnlyWhenItsContentHashMatches) {
  std::string content(9 << 20, 'x');
  for (std::size_t at = 0; at < content.size(); at += 4099) content[at] = char('a' + at % 26);
  const ItemId id = remote().add_file("root:mine", "big.bin", content);
  ASSERT_TRUE(write(id, "My drive/big.bin"));
  EXPECT_EQ(read("My drive/big.bin"), content);

  const ItemId damaged = remote().add_file("root:mine", "damaged.bin", content);
  disk_.write("ws/.velmora/" + partial_name(known(damaged)), "y");
  auto bad = write(damaged, "My drive/damaged.bin");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), Error::LocalFile);
  EXPECT_FALSE(exists("My drive/damaged.bin"));
}

// A full disk stops the download; what arrived stays for later and the file in use is untouched.
TEST_F(WriteTest, ADiskFullDownloadKeepsThePartialAndTheLocalFile) {
  const ItemId id = remote().add_file("root:mine", "a.txt", "old");
  ASSERT_TRUE(write(id, "My drive/a.txt"));
  remote().replace_content(id, "the new, longer version");
  disk_.fill_after(6);
  auto full = write(id, "My drive/a.txt");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().kind(), Error::LocalFile);
  EXPECT_THAT(full.error().text(), HasSubstr("the disk is full"));
  EXPECT_EQ(read("My drive/a.txt"), "old");
  EXPECT_EQ(disk_.read("ws/.velmora/" + partial_name(known(id))), "the ne");

  disk_.clear();
  ASSERT_TRUE(write(id, "My drive/a.txt"));
  EXPECT_EQ(read("My drive/a.txt"), "the new, longer version");
}

// A whole answer that ends before the item does is a body other than Drive's content, not a cut
// connection: it is dropped, never resumed with a range that would put Drive's bytes after it.
// Drive gives no hash the engine can check the bytes by.
TEST_F(WriteTest, AWholeAnswerShorterThanTheItemIsDroppedNotResumed) {
  remote().give_hashes_as(FakeRemote::HashForm::Other);
  const ItemId id = remote().add_file("root:mine", "a.txt", "Drive's content");
  remote().answer_download_with("wrong");
  auto wrong = write(id, "My drive/a.txt");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind(), Error::LocalFile);
  EXPECT_FALSE(exists("My drive/a.txt"));
  EXPECT_THAT(work_files(), IsEmpty());

  ASSERT_TRUE(write(id, "My drive/a.txt"));
  EXPECT_EQ(read("My drive/a.txt"), "Drive's content");
}

TEST_F(WriteTest, AFailedDownloadOtherThanOfflineDropsItsPartial) {
  const ItemId id = remote().add_file("root:mine", "a.txt", "0123456789");
  disk_.write("ws/.velmora/" + partial_name(known(id)), "0123");
  remote().fail_next(FakeRemote::Op::Download, Error(Error::Refused, "no"));
  ASSERT_FALSE(write(id, "My drive/a.txt"));
  EXPECT_THAT(work_files(), IsEmpty());
}

// A download must not replace a local file whose content Drive does not have: the user's version
// is kept beside Drive's as a conflict copy, and the next scan sends it to Drive.
TEST_F(WriteTest, ALocalFileDriveDoesNotHaveIsKeptBesideAsAConflictCopy) {
  const std::string copy = "a (laptop, " + when_label(clock_.wall()) + ").txt";
  struct Row {
    const char* what;
    std::function<void(const ItemId&)> prepare;
    bool kept;
    const char* mine = "mine";  // the local content kept beside
  };
  const Row rows[] = {
      {"a file that was never indexed", [&](const ItemId&) { put("My drive/a.txt", "mine"); },
       true},
      {"an indexed file changed since",
       [&](const ItemId& id) {
         ASSERT_TRUE(write(id, "My drive/a.txt"));
         put("My drive/a.txt", "mine");
       },
       true},
      {"the indexed, unchanged file",
       [&](const ItemId& id) { ASSERT_TRUE(write(id, "My drive/a.txt")); }, false},
      // Saved a second before the pass without changing the size: only the time tells.
      {"an indexed file saved again at its size",
       [&](const ItemId& id) {
         ASSERT_TRUE(write(id, "My drive/a.txt"));
         put("My drive/a.txt", "mi", kSecond);
       },
       true, "mi"},
      {"an indexed file saved again at its size, its row without a change time",
       [&](const ItemId& id) {
         ASSERT_TRUE(write(id, "My drive/a.txt"));
         ASSERT_TRUE(mirror().store().execute("update local_files set ctime = 0"));
         put("My drive/a.txt", "mi", kSecond);
       },
       true, "mi"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // An empty "My drive" for each row: a missing one whose content is indexed is made again by
    // the pass, not by writing into it.
    disk_.remove("ws/My drive");
    folder("My drive");
    report_ = {};
    const ItemId id = remote().add_file("root:mine", std::string("a-") + row.what, "v1");
    row.prepare(id);
    remote().replace_content(id, "drive's");
    ASSERT_TRUE(write(id, "My drive/a.txt"));
    EXPECT_EQ(read("My drive/a.txt"), "drive's");
    if (row.kept) {
      EXPECT_EQ(read("My drive/" + copy), row.mine);
      EXPECT_THAT(report_.conflicts, ElementsAre(root() + "/My drive/" + copy));
    } else {
      EXPECT_THAT(disk_.names("ws/My drive"), ElementsAre("a.txt"));
      EXPECT_THAT(report_.conflicts, IsEmpty());
    }
  }
}

// A file in a download's way that holds exactly the bytes downloaded is Drive's version, whatever
// form Drive's content hash takes: it stays as it stands, indexed, where a conflict copy of it
// would go up to Drive again. Other bytes of the same size are kept beside.
TEST_F(WriteTest, AFileInTheWayWithDrivesBytesIsDrivesWhateverTheHashsForm) {
  struct Row {
    const char* what;
    FakeRemote::HashForm form;
    const char* local;
    bool kept;
  };
  const Row rows[] = {
      {"bare hex, Drive's bytes", FakeRemote::HashForm::BareHex, "drive's", false},
      {"bare hex, other bytes", FakeRemote::HashForm::BareHex, "mine!!!", true},
      {"another form, Drive's bytes", FakeRemote::HashForm::Other, "drive's", false},
      {"another form, other bytes", FakeRemote::HashForm::Other, "mine!!!", true},
  };
  int number = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    report_ = {};
    const std::string folder = "My drive/" + std::to_string(++number);
    const std::string path = folder + "/a.txt";
    remote().give_hashes_as(row.form);
    const ItemId id = remote().add_file("root:mine", std::string("a-") + row.what, "drive's");
    put(path, row.local);
    ASSERT_TRUE(write(id, path));
    EXPECT_EQ(read(path), "drive's");
    EXPECT_EQ(path_of(id), path);
    EXPECT_THAT(work_files(), IsEmpty());
    if (row.kept) {
      const std::string copy = folder + "/a (laptop, " + when_label(clock_.wall()) + ").txt";
      EXPECT_EQ(read(copy), row.local);
      EXPECT_THAT(report_.conflicts, ElementsAre(root() + "/" + copy));
    } else {
      EXPECT_THAT(disk_.names("ws/" + folder), ElementsAre("a.txt"));
      EXPECT_THAT(report_.conflicts, IsEmpty());
      EXPECT_TRUE(*mirror().holds_drives_version(path, id));
    }
  }
}

// A save that lands between the engine's check of a file and its replacing or removing that file
// must not be lost: once off its path the file is checked again, and kept when it is not the one
// checked. Editors save in place or write a new file and rename it over the old one, keeping the
// size and, to the second, the time.
TEST_F(WriteTest, ASaveRightBeforeTheFileIsReplacedOrRemovedIsKept) {
  struct Row {
    const char* what;
    bool removing;  // Drive deleted the item, instead of changing it
    bool new_file;
  };
  const Row rows[] = {
      {"replaced, saved in place", false, false},
      {"replaced, saved as a new file", false, true},
      {"removed, saved in place", true, false},
      {"removed, saved as a new file", true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // An empty "My drive" for each row: a missing one whose content is indexed is made again by
    // the pass, not by writing into it.
    disk_.remove("ws/My drive");
    folder("My drive");
    report_ = {};
    const ItemId id = remote().add_file("root:mine", std::string("a-") + row.what, "v1");
    ASSERT_TRUE(write(id, "My drive/a.txt"));
    const std::int64_t placed_at = (*mirror().indexed(id))->mtime;
    const std::string saved = row.new_file ? "v2" : "my save";
    disk_.before("ws/My drive/a.txt", [&] {
      if (!row.new_file) return put("My drive/a.txt", saved, 0);
      put("My drive/a.tmp", saved);
      disk_.touch("ws/My drive/a.tmp", placed_at);
      ASSERT_TRUE(rename_on_disk("My drive/a.tmp", "My drive/a.txt"));
    });
    if (row.removing) {
      ASSERT_TRUE(mirror().remove_indexed("My drive/a.txt", "it was deleted there", report_));
      EXPECT_FALSE(exists("My drive/a.txt"));
      EXPECT_EQ(read("Not in Drive/a.txt"), saved);
      EXPECT_EQ(report_.notices.size(), 1u);
      disk_.remove("ws/Not in Drive");
    } else {
      remote().replace_content(id, "Drive's v2");
      ASSERT_TRUE(write(id, "My drive/a.txt"));
      EXPECT_EQ(read("My drive/a.txt"), "Drive's v2");
      ASSERT_EQ(report_.conflicts.size(), 1u);
      EXPECT_EQ(disk_.read(report_.conflicts[0].substr(disk_.root().size() + 1)), saved);
    }
    disk_.clear();
  }
}

// Keeping such a save may fail (no room for "Not in Drive"): it goes back where it stood, not left
// hidden in the work folder, and a later try keeps it.
TEST_F(WriteTest, ASaveTakenOffItsPathThatCannotBeKeptGoesBackThere) {
  const ItemId id = remote().add_file("root:mine", "a.txt", "v1");
  ASSERT_TRUE(write(id, "My drive/a.txt"));
  disk_.before("ws/My drive/a.txt", [&] { put("My drive/a.txt", "my save", 0); });
  disk_.fail("make_folder", "ws/Not in Drive", ENOSPC);

  EXPECT_FALSE(mirror().remove_indexed("My drive/a.txt", "it was deleted there", report_));
  EXPECT_EQ(read("My drive/a.txt"), "my save");
  ASSERT_TRUE(mirror().remove_indexed("My drive/a.txt", "it was deleted there", report_));
  EXPECT_EQ(read("Not in Drive/a.txt"), "my save");
}

// The copy's queued create and index row must follow it: left at the old path, the create would
// send Drive's own content back as a new file and the copy would be sent again as another.
TEST_F(WriteTest, AConflictCopyTakesItsQueuedCreateAndRowAlong) {
  put("My drive/a.txt", "mine");
  scan();
  ASSERT_THAT(queued(), ElementsAre("create root:mine/a.txt at My drive/a.txt"));
  const ItemId id = remote().add_file("root:mine", "a.txt", "drive's");
  ASSERT_TRUE(write(id, "My drive/a.txt"));
  const std::string copy = "My drive/a (laptop, " + when_label(clock_.wall()) + ").txt";
  EXPECT_THAT(queued(),
              ElementsAre("create root:mine/" + std::string(split(copy).second) + " at " + copy));
  EXPECT_EQ(path_of("local:1"), copy);
  scan();
  EXPECT_EQ(queued().size(), 1u);
}

// Two Drive items whose names meet on disk, or a folder where a file goes: a problem for the
// item being placed, and nothing of what stands there moves.
TEST_F(WriteTest, AFolderOrAnotherItemInTheWayIsAProblemAndStaysUntouched) {
  const ItemId id = remote().add_file("root:mine", "a.txt", "x");
  put("My drive/a.txt/inner.txt", "mine");
  put("My drive/b.txt", "the other item's");
  ASSERT_TRUE(mirror().index("other", "My drive/b.txt", **mirror().stat("My drive/b.txt"), "v9"));
  for (const char* path : {"My drive/a.txt", "My drive/b.txt"}) {
    SCOPED_TRACE(path);
    auto blocked = write(id, path);
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error(), Error(Error::LocalFile, std::string(path) + " is in the way"));
  }
  EXPECT_EQ(read("My drive/a.txt/inner.txt"), "mine");
  EXPECT_EQ(read("My drive/b.txt"), "the other item's");
  EXPECT_EQ(path_of("other"), "My drive/b.txt");
  EXPECT_THAT(disk_.names("ws/My drive"), ElementsAre("a.txt", "b.txt"));
}

// Paths and ids from the service must not lead a write out of the workspace folder.
TEST_F(WriteTest, NothingIsWrittenOutsideTheWorkspace) {
  disk_.make_folders("outside");
  folder("My drive");
  ASSERT_EQ(::symlink(disk_.abs("outside").c_str(), disk_.abs("ws/My drive/linked").c_str()), 0);
  const ItemId id = remote().add_file("root:mine", "a.txt", "x");
  for (const char* path :
       {"My drive/linked/a.txt", "My drive/../../outside/a.txt", "My drive/./a.txt", "/a.txt"}) {
    SCOPED_TRACE(path);
    auto refused = write(id, path);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), Error::LocalFile);
  }
  store::Known doc;
  doc.id = "../../outside/doc";
  doc.kind = Kind::Doc;
  ASSERT_TRUE(mirror().write(doc, "My drive/d.velmoradoc", "link", report_));
  EXPECT_THAT(disk_.names("outside"), IsEmpty());
  EXPECT_TRUE(exists("My drive/d.velmoradoc"));
}

// The work folder removed while the engine runs must not stop every download until a restart.
TEST_F(WriteTest, ARemovedWorkFolderIsMadeAgain) {
  const ItemId file = remote().add_file("root:mine", "a.txt", "alpha");
  const ItemId doc = remote().add_document("root:mine", "Plan", Kind::Doc);
  disk_.remove("ws/.velmora");
  ASSERT_TRUE(write(file, "My drive/a.txt"));
  disk_.remove("ws/.velmora");
  ASSERT_TRUE(mirror().write(known(doc), "My drive/Plan.velmoradoc", "link", report_));
  EXPECT_EQ(read("My drive/a.txt"), "alpha");
  EXPECT_TRUE(exists("My drive/Plan.velmoradoc"));
  EXPECT_THAT(work_files(), IsEmpty());
}

// A link put in the work folder's place while the engine runs must not lead staged files, or the
// clearing of old partial downloads, to another folder: nothing there is written or deleted.
TEST_F(WriteTest, NothingIsStagedThroughALinkInTheWorkFoldersPlace) {
  struct Row {
    const char* what;
    const char* old_folder;  // where the work folder goes; none: removed
  };
  const Row rows[] = {
      {"the work folder removed", nullptr},
      {"the work folder moved out of the workspace", "moved"},
  };
  const ItemId file = remote().add_file("root:mine", "a.txt", "alpha");
  const ItemId doc = remote().add_document("root:mine", "Plan", Kind::Doc);
  const std::string older = escape_name(file) + ".older";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    disk_.write("outside/" + older, "someone else's file");
    if (row.old_folder)
      ASSERT_EQ(::rename(disk_.abs("ws/.velmora").c_str(), disk_.abs(row.old_folder).c_str()), 0);
    else
      disk_.remove("ws/.velmora");
    ASSERT_EQ(::symlink(disk_.abs("outside").c_str(), disk_.abs("ws/.velmora").c_str()), 0);
    auto refused = write(file, "My drive/a.txt");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), Error(Error::LocalFile, ".velmora is in the way"));
    EXPECT_FALSE(mirror().write(known(doc), "My drive/Plan.velmoradoc", "link", report_));
    EXPECT_THAT(disk_.names("outside"), ElementsAre(older));
    if (row.old_folder) {
      EXPECT_THAT(disk_.names(row.old_folder), IsEmpty());
    }
    EXPECT_FALSE(exists("My drive/a.txt"));
    disk_.remove("ws/.velmora");
    disk_.make_folders("ws/.velmora");
  }
}

TEST_F(WriteTest, ADocumentBecomesItsLinkFile) {
  const ItemId id = remote().add_document("root:mine", "Plan", Kind::Sheet);
  const store::Known item = known(id);
  ASSERT_TRUE(mirror().write(item, "My drive/Plan.velmorasheet", "link", report_));
  EXPECT_EQ(read("My drive/Plan.velmorasheet"),
            "{\"app\":\"velmora.example\",\"id\":\"" + id + "\",\"kind\":\"sheet\",\"url\":\"" +
                "https://mail.velmora.example/sheets/" + id + "\"}\n");
  EXPECT_EQ((*mirror().indexed(id))->version, "link");
  EXPECT_EQ(remote().calls(FakeRemote::Op::Download), 0);
  EXPECT_THAT(work_files(), IsEmpty());

  store::Known odd;
  odd.id = "a\"b\\c\x01/é";
  odd.kind = Kind::Doc;
  EXPECT_EQ(
      link_file("https://x", odd),
      "{\"app\":\"velmora.example\",\"id\":\"a\\\"b\\\\c\\u0001/é\",\"kind\":\"doc\",\"url\":\"" +
          names::link_url("https://x", Kind::Doc, odd.id) + "\"}\n");
}

}  // namespace
}  // namespace sync_core::mirror

namespace sync_core::mirror {
namespace {

using SendTest = MirrorTest;

// The flush reads local files through the mirror's file system, so disk faults reach it too.
TEST_F(SendTest, QueuedFilesAreSentThroughTheMirrorsFileSystem) {
  put("My drive/a.txt", "alpha");
  put("My drive/b.txt", "bravo");
  scan();
  disk_.fail("open_read", "ws/My drive/b.txt", EIO);
  auto flushed =
      mirror().sync().flush([&](const std::string& path) { return mirror().open_local(path); });
  ASSERT_TRUE(flushed) << flushed.error().text();
  ASSERT_EQ(flushed->outcomes.size(), 1u);
  auto sent = remote().find("root:mine", "a.txt");
  ASSERT_TRUE(sent);
  EXPECT_EQ(remote().content(sent->id), "alpha");
  ASSERT_EQ(flushed->unread.size(), 1u);
  EXPECT_EQ(flushed->unread[0].path, root() + "/My drive/b.txt");
  EXPECT_THAT(flushed->unread[0].error,
              "local file: b.txt: the disk couldn\u2019t read or write it");
}

}  // namespace
}  // namespace sync_core::mirror

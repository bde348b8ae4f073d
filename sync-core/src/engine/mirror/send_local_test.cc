// Sending while the user keeps working: files that change, vanish or cannot be read between the
// scan that queued them and the flush that reads them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>

#include "sync-core/src/engine/mirror/mirror_fixture.h"

namespace sync_core::mirror {
namespace {

using fakes::FakeRemote;
using ::testing::IsEmpty;
using ::testing::SizeIs;

class SendLocalTest : public PassingMirrorTest {
 protected:
  Report send() {
    Report report;
    auto sent = mirror().send(report);
    EXPECT_TRUE(sent) << sent.error().text();
    return report;
  }
  // A file of Drive's, placed here by a pass.
  ItemId synced(std::string_view name, const std::string& content) {
    const ItemId id = remote().add_file("root:mine", std::string(name), content);
    pass();
    EXPECT_EQ(read("My drive/" + std::string(name)), content);
    return id;
  }
};

// A failure to read the file being sent is no answer from Drive: a new file must not land in the
// refused list for good, and a saved file's newest content must not be set aside with Drive's older
// version put back in its place.
TEST_F(SendLocalTest, AFileThatCannotBeReadWhileItIsSentIsNeitherRefusedNorReplaced) {
  struct Row {
    const char* what;
    bool saved;    // an edit of a file Drive has, else a new file
    bool shorter;  // saved again in place, shorter, during the upload; else unreadable at the open
  };
  const Row rows[] = {
      {"new file saved shorter while it is read", false, true},
      {"edited file saved shorter while it is read", true, true},
      {"new file unreadable for a moment", false, false},
      {"edited file unreadable for a moment", true, false},
  };
  int round = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string name = "f" + std::to_string(++round) + ".txt";
    const std::string path = "My drive/" + name;
    std::optional<ItemId> id;
    if (row.saved) {
      id = synced(name, "Drive's version");
      edit(path, "the first save, long enough to be cut");
    } else {
      put(path, "the first save, long enough to be cut");
    }
    scan();
    const FakeRemote::Op upload =
        row.saved ? FakeRemote::Op::UploadOver : FakeRemote::Op::UploadNew;
    if (row.shorter) {
      remote().on_call = [&](FakeRemote::Op op, FakeRemote::Phase phase) {
        if (op == upload && phase == FakeRemote::Phase::Asked) edit(path, "the newest save");
      };
    } else {
      disk_.fail("open_read", "ws/" + path, EIO);
    }

    const Report report = send();
    remote().on_call = {};
    EXPECT_THAT(report.notices, IsEmpty());
    EXPECT_THAT(report.problems, SizeIs(1));
    EXPECT_THAT(disk_.names("ws/Not in Drive"), IsEmpty());
    EXPECT_THAT(queued(), SizeIs(1));
    if (row.shorter) {
      EXPECT_EQ(read(path), "the newest save");
    }

    pass();
    const auto sent = remote().find("root:mine", name);
    ASSERT_TRUE(sent);
    if (id) {
      EXPECT_EQ(sent->id, *id);
    }
    EXPECT_EQ(remote().content(sent->id), read(path));
    EXPECT_EQ(path_of(sent->id), path);
    EXPECT_THAT(queued(), IsEmpty());
  }
}

// An edited file renamed after the scan and before its upload: Drive's older version must not come
// back under the old name beside the edit under the new one.
TEST_F(SendLocalTest, AnEditRenamedBeforeItsUploadEndsAsOneFileWithTheEdit) {
  const ItemId id = synced("a.txt", "one");
  edit("My drive/a.txt", "one, then two");
  scan();
  ASSERT_TRUE(rename_on_disk("My drive/a.txt", "My drive/b.txt"));

  send();
  pass();
  pass();
  EXPECT_THAT(disk_.names("ws/My drive"), ::testing::ElementsAre("b.txt"));
  EXPECT_EQ(read("My drive/b.txt"), "one, then two");
  ASSERT_THAT(remote().children("root:mine"), SizeIs(1));
  EXPECT_EQ(remote().item(id)->name, "b.txt");
  EXPECT_EQ(remote().content(id), "one, then two");
  EXPECT_THAT(queued(), IsEmpty());
}

// An edited file deleted after the scan and before its upload stays deleted, here and in Drive.
TEST_F(SendLocalTest, AnEditDeletedBeforeItsUploadDoesNotComeBack) {
  const ItemId id = synced("a.txt", "one");
  edit("My drive/a.txt", "one, then two");
  scan();
  disk_.remove("ws/My drive/a.txt");

  send();
  pass();
  pass();
  EXPECT_FALSE(exists("My drive/a.txt"));
  EXPECT_TRUE(remote().trashed(id));
  EXPECT_THAT(disk_.names("ws/Not in Drive"), IsEmpty());
  EXPECT_THAT(queued(), IsEmpty());
}

// A queued file gone from a path the index no longer holds has had its going taken into account
// already: its row leaves the queue quietly instead of waiting there for good.
TEST_F(SendLocalTest, AQueuedFileGoneFromAPathNoLongerIndexedLeavesTheQueue) {
  put("My drive/new.txt", "made here");
  scan();
  ASSERT_TRUE(mirror().unindex("My drive/new.txt"));
  disk_.remove("ws/My drive/new.txt");

  const Report report = send();
  EXPECT_THAT(report.notices, IsEmpty());
  EXPECT_THAT(report.problems, IsEmpty());
  EXPECT_THAT(queued(), IsEmpty());
  EXPECT_THAT(remote().children("root:mine"), IsEmpty());
}

// New files whose tree goes (deleted, or renamed) between the scan that queued them and their
// uploads: the next scan takes the going as a delete or a move, and the user is told nothing about
// files that were never lost.
struct GoneTree {
  const char* name;
  const char* renamed_to;  // none: deleted
};
class SendGoneTreeTest : public SendLocalTest, public ::testing::WithParamInterface<GoneTree> {};

TEST_P(SendGoneTreeTest, EndsQuietlyWithDriveAsTheDisk) {
  for (const char* file : {"build/1.txt", "build/2/2.1.txt", "build/2/2.2.txt"})
    put("My drive/" + std::string(file), file);
  scan();
  if (GetParam().renamed_to)
    ASSERT_TRUE(rename_on_disk("My drive/build", GetParam().renamed_to));
  else
    disk_.remove("ws/My drive/build");

  std::vector<std::string> said;
  for (int round = 0; round < 3; ++round) {
    const Report report = pass();
    said.insert(said.end(), report.notices.begin(), report.notices.end());
    said.insert(said.end(), report.problems.begin(), report.problems.end());
  }
  EXPECT_THAT(said, IsEmpty());
  EXPECT_THAT(queued(), IsEmpty());
  const std::vector<RemoteItem> top = remote().children("root:mine");
  if (!GetParam().renamed_to) {
    EXPECT_THAT(top, IsEmpty());
    return;
  }
  ASSERT_THAT(top, SizeIs(1));
  EXPECT_EQ(top[0].name, "moved");
  EXPECT_THAT(remote().children(top[0].id), SizeIs(2));
}

INSTANTIATE_TEST_SUITE_P(Gone, SendGoneTreeTest,
                         ::testing::Values(GoneTree{"deleted", nullptr},
                                           GoneTree{"renamed", "My drive/moved"}),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace sync_core::mirror

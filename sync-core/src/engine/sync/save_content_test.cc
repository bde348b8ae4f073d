// Saves judged by their content: a version Drive already holds is never sent again or kept twice.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sync-core/src/engine/sync/sync_fixture.h"

namespace sync_core::sync {
namespace {

using SaveContentTest = SyncTest;

const Outcome::Saved::Updated* updated(const Flushed& flushed) {
  if (flushed.outcomes.size() != 1) return nullptr;
  const auto* saved = std::get_if<Outcome::Saved>(&flushed.outcomes[0]);
  return saved ? std::get_if<Outcome::Saved::Updated>(&saved->form) : nullptr;
}

// An edit saved back to what Drive holds (saved unchanged, or changed and changed back) is no new
// version. Only the content decides, never the size alone.
TEST_F(SaveContentTest, AnEditThatLeavesDrivesContentMakesNoNewVersion) {
  struct Row {
    const char* what;
    std::string drive;
    std::string local;
    bool sent;
  };
  const Row rows[] = {
      {"the same bytes", "the same bytes", "the same bytes", false},
      {"both empty", "", "", false},
      {"other bytes of the same size", "the same bytes", "the sane bytes", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    TearDown();
    SetUp();
    const ItemId id = drive().add_file(ItemId(kRootMine), "a.txt", row.drive);
    learn(id, ItemId(kRootMine));
    const std::optional<std::string> version = drive().item(id)->content_version;
    ASSERT_TRUE(db().queue_save(id, write("a.txt", row.local), "Mon", version));

    const Flushed flushed = flush();
    const Outcome::Saved::Updated* saved = updated(flushed);
    ASSERT_NE(saved, nullptr);
    EXPECT_EQ(drive().calls(Op::UploadOver), row.sent ? 1 : 0);
    EXPECT_EQ(saved->item.content_version, drive().item(id)->content_version);
    EXPECT_EQ(drive().item(id)->content_version != version, row.sent);
    EXPECT_EQ(drive().content(id), row.local);
    EXPECT_THAT(queued(), ::testing::IsEmpty());
  }
}

// The feed leaves an item deleted in Drive to a save waiting for it. A save of the very content
// Drive had (saved unchanged, or touched) is then all that can bring the file back: it goes up
// again as a new item instead of being taken as Drive's version of an item Drive no longer has.
TEST_F(SaveContentTest, ASaveOfDrivesContentMakesAgainAnItemDriveNoLongerHas) {
  struct Row {
    const char* what;
    void (fakes::FakeRemote::*remove)(const ItemId&);
  };
  const Row rows[] = {{"trashed", &fakes::FakeRemote::trash_item},
                      {"deleted for good", &fakes::FakeRemote::delete_item}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    TearDown();
    SetUp();
    const ItemId id = drive().add_file(ItemId(kRootMine), "a.txt", "kept");
    learn(id, ItemId(kRootMine));
    ASSERT_TRUE(
        db().queue_save(id, write("a.txt", "kept"), "Mon", drive().item(id)->content_version));
    (drive().*row.remove)(id);

    const Flushed flushed = flush();
    ASSERT_EQ(flushed.outcomes.size(), 1u);
    const auto* saved = std::get_if<Outcome::Saved>(&flushed.outcomes[0]);
    ASSERT_NE(saved, nullptr);
    const auto* again = std::get_if<Outcome::Saved::Recreated>(&saved->form);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(drive().content(again->item.id), "kept");
    EXPECT_EQ(again->item.parent, ItemId(kRootMine));
    EXPECT_FALSE(*db().get(id));
    EXPECT_THAT(queued(), ::testing::IsEmpty());
  }
}

// On a full disk the upload of a save goes through and its recording fails. A retry that cannot
// resume that upload (the service no longer keeps it, or its address was never kept) is answered
// "changed elsewhere", as Drive already holds the new version: it must take that version as its
// own instead of making the user's save a conflict copy of itself, whatever the file's size.
TEST_F(SaveContentTest, ARetriedSaveWhoseRecordingFailedKeepsNoCopyOfItself) {
  const std::string rows[] = {"mine, edited", ""};
  for (const std::string& content : rows) {
    SCOPED_TRACE(content.empty() ? "empty" : "some bytes");
    TearDown();
    SetUp();
    const ItemId id = drive().add_file(ItemId(kRootMine), "a.txt", "base");
    learn(id, ItemId(kRootMine));
    ASSERT_TRUE(
        db().queue_save(id, write("a.txt", content), "Mon", drive().item(id)->content_version));
    const Record full = [](const Outcome&) -> Result<> {
      return std::unexpected(Error(Error::LocalStore, "database or disk is full"));
    };
    ASSERT_FALSE(sync_->flush(fakes::open_local, full));
    ASSERT_EQ(drive().content(id), content);
    ASSERT_TRUE(db().execute("delete from upload_tickets"));

    const Flushed flushed = flush();
    const Outcome::Saved::Updated* saved = updated(flushed);
    ASSERT_NE(saved, nullptr);
    EXPECT_EQ(saved->item.content_version, drive().item(id)->content_version);
    EXPECT_EQ(db().get(id)->value().content_version, drive().item(id)->content_version);
    EXPECT_THAT(drive().children(ItemId(kRootMine)), ::testing::SizeIs(1));
    EXPECT_THAT(queued(), ::testing::IsEmpty());
  }
}

// An upload whose address cannot be kept goes no further than its creation: sent unrecorded, it
// could not be resumed or told from a version made elsewhere should its own recording fail too.
TEST_F(SaveContentTest, AnUploadWhoseAddressCannotBeKeptSendsNothing) {
  ASSERT_TRUE(db().queue_create(kRootMine, "a.txt", false, write("a.txt", "alpha")));
  ASSERT_TRUE(db().execute("create trigger full before insert on upload_tickets "
                           "begin select raise(abort, 'database or disk is full'); end"));
  const Result<Flushed> failed = sync_->flush(fakes::open_local);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), Error::LocalStore);
  EXPECT_EQ(drive().bytes_received(), 0u);
  EXPECT_THAT(drive().children(ItemId(kRootMine)), ::testing::IsEmpty());
  EXPECT_THAT(queued(), ::testing::SizeIs(1));

  ASSERT_TRUE(db().execute("drop trigger full"));
  const Flushed flushed = flush();
  ASSERT_EQ(flushed.outcomes.size(), 1u);
  EXPECT_THAT(drive().children(ItemId(kRootMine)), ::testing::SizeIs(1));
  EXPECT_EQ(drive().content(drive().children(ItemId(kRootMine))[0].id), "alpha");
}

}  // namespace
}  // namespace sync_core::sync

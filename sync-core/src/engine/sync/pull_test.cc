// The change-feed pull, reading items again and listing folders, against the in-memory Drive.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sync-core/src/engine/sync/sync_fixture.h"

namespace sync_core::sync {
namespace {

using PullTest = SyncTest;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

std::vector<Applied> pull(Sync& sync) {
  Result<std::vector<Applied>> applied = sync.pull();
  EXPECT_TRUE(applied) << applied.error().text();
  return applied ? std::move(*applied) : std::vector<Applied>{};
}

std::vector<ItemId> ids(const Applied& applied) {
  std::vector<ItemId> out;
  for (const Known& row : applied.changed) out.push_back(row.id);
  return out;
}

TEST_F(PullTest, FirstPullOnlyMarksWhereChangesBegin) {
  drive().add_file(ItemId(kRootMine), "a.txt", "x");
  EXPECT_THAT(pull(*sync_), IsEmpty());
  EXPECT_EQ(drive().calls(Op::Feed), 1);
  EXPECT_TRUE(*db().anchor());
  EXPECT_THAT(*db().children(kRootMine), IsEmpty());
  EXPECT_FALSE(*placing_pending(db()));
}

TEST_F(PullTest, PagesApplyInOrderUntilNoMoreFollow) {
  ASSERT_TRUE(sync_->pull());
  for (int i = 0; i < 2 * int(kPageSize) + 1; ++i) drive().add_file(ItemId(kRootMine), std::to_string(i), "x");
  const std::vector<Applied> applied = pull(*sync_);
  ASSERT_EQ(applied.size(), 3u);
  EXPECT_EQ(applied[0].changed.size(), kPageSize);
  EXPECT_EQ(applied[2].changed.size(), 1u);
  EXPECT_EQ(db().children(kRootMine)->size(), 2 * kPageSize + 1);
  EXPECT_TRUE(*placing_pending(db()));
  // Nothing changed since: one empty page, and no mark.
  ASSERT_TRUE(clear_placing_pending(db()));
  EXPECT_EQ(pull(*sync_).size(), 1u);
  EXPECT_FALSE(*placing_pending(db()));
}

TEST_F(PullTest, FailureAfterAnAppliedPageKeepsThatPage) {
  ASSERT_TRUE(sync_->pull());
  for (int i = 0; i < int(kPageSize) + 1; ++i) drive().add_file(ItemId(kRootMine), std::to_string(i), "x");
  int feeds = 0;
  drive().on_call = [&](Op op, fakes::FakeRemote::Phase phase) {
    if (op == Op::Feed && phase == fakes::FakeRemote::Phase::Asked && ++feeds == 2)
      drive().fail_next(Op::Feed, Error(Error::Offline, "no route"));
  };
  const std::vector<Applied> first = pull(*sync_);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].changed.size(), kPageSize);
  const std::vector<Applied> rest = pull(*sync_);
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].changed.size(), 1u);
}

TEST_F(PullTest, FailureOfTheFirstRequestIsReturned) {
  ASSERT_TRUE(sync_->pull());
  const std::optional<std::string> anchor = *db().anchor();
  drive().add_file(ItemId(kRootMine), "a.txt", "x");
  drive().fail_next(Op::Feed, Error(Error::SignedOut));
  const Result<std::vector<Applied>> failed = sync_->pull();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), Error(Error::SignedOut));
  EXPECT_EQ(*db().anchor(), anchor);
}

TEST_F(PullTest, LostAnchorStartsOverWithAResyncMarker) {
  ASSERT_TRUE(sync_->pull());
  const ItemId kept = drive().add_file(ItemId(kRootMine), "a.txt", "x");
  ASSERT_EQ(pull(*sync_).size(), 1u);
  ASSERT_TRUE(clear_placing_pending(db()));
  drive().add_file(ItemId(kRootMine), "b.txt", "x");
  drive().expire_anchors();
  const std::vector<Applied> applied = pull(*sync_);
  ASSERT_EQ(applied.size(), 1u);
  EXPECT_TRUE(applied[0].resync);
  EXPECT_THAT(applied[0].changed, IsEmpty());
  EXPECT_EQ(drive().calls(Op::Feed), 4);
  // The fresh page is not applied; its anchor is kept, and the mark survives a crash.
  EXPECT_FALSE(*db().get(drive().find(ItemId(kRootMine), "b.txt")->id));
  EXPECT_TRUE(*db().get(kept));
  EXPECT_TRUE(*placing_pending(db()));
  const std::vector<Applied> next = pull(*sync_);
  ASSERT_EQ(next.size(), 1u);
  EXPECT_FALSE(next[0].resync);
}

// Service data that always says "more" must not hold the pass: one pull reads a bounded number of
// pages, and the next goes on from where it stopped.
TEST_F(PullTest, PullReadsABoundedNumberOfPages) {
  ASSERT_TRUE(sync_->pull());
  sync_->max_pages = 2;
  for (int i = 0; i < 2 * int(kPageSize) + 1; ++i) drive().add_file(ItemId(kRootMine), std::to_string(i), "x");
  EXPECT_EQ(pull(*sync_).size(), 2u);
  EXPECT_EQ(pull(*sync_).size(), 1u);
  EXPECT_EQ(db().children(kRootMine)->size(), 2 * kPageSize + 1);
}

TEST_F(PullTest, LookAgainStoresTheItemWhereItIsShown) {
  const ItemId docs = drive().add_folder(ItemId(kRootMine), "Docs");
  const ItemId inside = drive().add_file(docs, "a.txt", "x");
  const ItemId mine = drive().add_file(ItemId(kRootMine), "b.txt", "x");
  const auto found = [](const Result<LookedAgain>& looked) {
    return std::get<LookedAgain::Found>(looked->result).item;
  };
  EXPECT_EQ(found(sync_->look_again(inside)).parent, kRootShared);  // its folder is not known here
  EXPECT_EQ(found(sync_->look_again(mine)).parent, kRootMine);
  EXPECT_EQ(found(sync_->look_again(docs)).parent, kRootMine);
  EXPECT_EQ(found(sync_->look_again(inside)).parent, docs);

  drive().delete_item(docs);
  const Result<LookedAgain> gone = sync_->look_again(docs);
  ASSERT_TRUE(gone);
  EXPECT_THAT(std::get<LookedAgain::Gone>(gone->result).ids, UnorderedElementsAre(docs, inside));
  EXPECT_FALSE(*db().get(inside));

  drive().fail_next(Op::Get, Error(Error::Offline, "no route"));
  const Result<LookedAgain> failed = sync_->look_again(mine);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), Error::Offline);
}

TEST_F(PullTest, ListingForgetsWhatTheFolderNoLongerHolds) {
  const ItemId docs = drive().add_folder(ItemId(kRootMine), "Docs");
  const ItemId kept = drive().add_file(docs, "a.txt", "x");
  const ItemId moved = drive().add_folder(docs, "Old");
  const ItemId under = drive().add_file(moved, "b.txt", "x");
  learn(docs, ItemId(kRootMine));
  learn(kept, docs);
  learn(moved, docs);
  learn(under, moved);
  drive().move_item(moved, ItemId(kRootMine));
  const auto listed = sync_->list_and_forgotten(docs);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->first.size(), 1u);
  EXPECT_EQ(listed->first[0].id, kept);
  EXPECT_THAT(listed->second, UnorderedElementsAre(moved, under));
  EXPECT_FALSE(*db().get(under));
}

// Ids shaped like the ones this computer makes, or like a root that does not exist, would stand in
// for a create or a root: they are never stored, wherever they come from.
TEST_F(PullTest, BadIdsAreNeverStored) {
  ASSERT_TRUE(sync_->pull());
  drive().add_file(ItemId(kRootMine), "a.txt", "x", {"", std::nullopt, "local:1"});
  drive().add_file(ItemId(kRootMine), "b.txt", "x", {"", std::nullopt, "root:other"});
  const ItemId good = drive().add_file(ItemId(kRootMine), "c.txt", "x");
  EXPECT_THAT(ids(pull(*sync_).at(0)), ElementsAre(good));
  const auto listed = sync_->list_and_forgotten(ItemId(kRootMine));
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->first.size(), 1u);
  for (const char* bad : {"local:1", "root:other"}) {
    SCOPED_TRACE(bad);
    const Result<LookedAgain> looked = sync_->look_again(bad);
    ASSERT_TRUE(looked);
    EXPECT_EQ(looked->result.index(), 1u);
    EXPECT_FALSE(*db().get(bad));
  }
  EXPECT_EQ(drive().calls(Op::Get), 0);
}

}  // namespace
}  // namespace sync_core::sync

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

// The pages one pull hands over, in order, and how it ended.
struct Pulled {
  std::vector<Applied> pages;
  Result<std::size_t> result;
};

Pulled pull_all(Sync& sync) {
  Pulled pulled{{}, 0};
  pulled.result = sync.pull([&](const Applied& page) {
    pulled.pages.push_back(page);
    return Result<>{};
  });
  if (pulled.result) {
    EXPECT_EQ(*pulled.result, pulled.pages.size());
  }
  return pulled;
}

std::vector<Applied> pull(Sync& sync) {
  Pulled pulled = pull_all(sync);
  EXPECT_TRUE(pulled.result) << pulled.result.error().text();
  return std::move(pulled.pages);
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
  for (int i = 0; i < 2 * int(kPageSize) + 1; ++i)
    drive().add_file(ItemId(kRootMine), std::to_string(i), "x");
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

// The page before the failure stays applied and has been handed over; the failure itself is
// returned, as the feed still has more: a pull that ended there is not "up to date".
TEST_F(PullTest, FailureAfterAnAppliedPageKeepsThatPageAndIsReturned) {
  ASSERT_TRUE(sync_->pull());
  for (int i = 0; i < int(kPageSize) + 1; ++i)
    drive().add_file(ItemId(kRootMine), std::to_string(i), "x");
  int feeds = 0;
  drive().on_call = [&](Op op, fakes::FakeRemote::Phase phase) {
    if (op == Op::Feed && phase == fakes::FakeRemote::Phase::Asked && ++feeds == 2)
      drive().fail_next(Op::Feed, Error(Error::Offline, "no route"));
  };
  const Pulled first = pull_all(*sync_);
  ASSERT_FALSE(first.result);
  EXPECT_EQ(first.result.error(), Error(Error::Offline, "no route"));
  ASSERT_EQ(first.pages.size(), 1u);
  EXPECT_EQ(first.pages[0].changed.size(), kPageSize);
  EXPECT_EQ(db().children(kRootMine)->size(), kPageSize);
  const std::vector<Applied> rest = pull(*sync_);
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].changed.size(), 1u);
}

TEST_F(PullTest, FailureOfTheFirstRequestIsReturned) {
  ASSERT_TRUE(sync_->pull());
  const std::optional<std::string> anchor = *db().anchor();
  drive().add_file(ItemId(kRootMine), "a.txt", "x");
  drive().fail_next(Op::Feed, Error(Error::SignedOut));
  const Result<std::size_t> failed = sync_->pull();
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

// A feed that answers from a script: `pages` pages of one changed file each, the last without
// "more"; with `loop_at` set, every page from that one on carries the anchor of that page; with
// `stand_still` set, every page carries the anchor it was asked from.
class ScriptedFeed : public fakes::FakeRemote {
 public:
  int pages = 0;
  std::optional<int> loop_at;
  bool stand_still = false;
  int asked = 0;

  Result<FeedPage> feed(const std::optional<std::string>& since, std::uint32_t limit) override {
    if (!since) return FakeRemote::feed(since, limit);
    const int at = ++asked;
    FeedPage page;
    RemoteItem& item = page.changed.emplace_back();
    item.id = "file-" + std::to_string(at);
    item.name = item.id;
    item.owner = me();
    item.access = Access::Owner;
    page.more = at < pages;
    page.anchor = "page " + std::to_string(loop_at && at > *loop_at ? *loop_at : at);
    if (stand_still) page.anchor = *since;
    return page;
  }
};

// One pull reads the feed to its end however many pages it has, handing each page over before
// the next one is asked for, so that memory holds one page at a time.
TEST_F(PullTest, OnePullReadsEveryPageOneAtATime) {
  auto feed = std::make_unique<ScriptedFeed>();
  ScriptedFeed& script = *feed;
  sync_->remote = std::move(feed);
  ASSERT_TRUE(sync_->pull());
  script.pages = 250;
  int handed = 0;
  const Result<std::size_t> pulled = sync_->pull([&](const Applied& page) {
    EXPECT_EQ(script.asked, ++handed) << "a page was read before the last one was handed over";
    EXPECT_EQ(page.changed.size(), 1u);
    return Result<>{};
  });
  ASSERT_TRUE(pulled) << pulled.error().text();
  EXPECT_EQ(*pulled, 250u);
  EXPECT_EQ(handed, 250);
  EXPECT_EQ(*db().anchor(), "page 250");
  EXPECT_EQ(db().children(kRootMine)->size(), 250u);
}

// Service data that always says "more" must not hold the pass: a page that comes back to an
// anchor this pull has read ends it, without being applied.
TEST_F(PullTest, AFeedGoingRoundInALoopEndsThePull) {
  auto feed = std::make_unique<ScriptedFeed>();
  ScriptedFeed& script = *feed;
  sync_->remote = std::move(feed);
  ASSERT_TRUE(sync_->pull());
  script.pages = 1000;
  script.loop_at = 3;
  const Pulled pulled = pull_all(*sync_);
  ASSERT_TRUE(pulled.result) << pulled.result.error().text();
  EXPECT_EQ(pulled.pages.size(), 3u);
  EXPECT_EQ(script.asked, 4);
  EXPECT_EQ(*db().anchor(), "page 3");
}

// A page that says "more" and hands back the very anchor the pull started from would be read
// again and again: the pull ends at once, and nothing of the page is applied or handed over.
TEST_F(PullTest, AFeedStandingStillEndsThePullWithoutApplyingAPage) {
  auto feed = std::make_unique<ScriptedFeed>();
  ScriptedFeed& script = *feed;
  sync_->remote = std::move(feed);
  ASSERT_TRUE(sync_->pull());
  const std::optional<std::string> anchor = *db().anchor();
  ASSERT_TRUE(anchor);
  script.pages = 1000;
  script.stand_still = true;
  const Pulled pulled = pull_all(*sync_);
  ASSERT_TRUE(pulled.result) << pulled.result.error().text();
  EXPECT_EQ(*pulled.result, 0u);
  EXPECT_THAT(pulled.pages, IsEmpty());
  EXPECT_EQ(script.asked, 1);
  EXPECT_EQ(*db().anchor(), anchor);
  EXPECT_FALSE(*db().get("file-1"));
  EXPECT_FALSE(*placing_pending(db()));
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

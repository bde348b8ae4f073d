// The flush and the pull against the fake service, through the real HTTPS client.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "sync-core/src/engine/service_fixture.h"
#include "sync-core/src/engine/sync/sync.h"
#include "testing/engine/local_file.h"
#include "testing/engine/temp_folder.h"

namespace sync_core::sync {
namespace {

using nlohmann::json;

// Takes local changes up to the service and remote ones down: a test queues creates and saves in
// the database, flushes them, then checks the outcomes, the content the service holds or its
// request log. Changes from elsewhere are made with control calls that bypass the Sync, and a pull
// brings them in. SetUp signs in, opens the database, stores the user and pulls once, in that
// order, so a test's own pull sees what came after. The Sync owns both the client and the store,
// and tests reach the store through it.
class SyncServiceTest : public EngineServiceTest {
 protected:
  void SetUp() override {
    EngineServiceTest::SetUp();
    user_ = "user-1";
    auto http = sign_in(user_);
    ASSERT_TRUE(http);
    auto store = store::Store::open(dir_ + "/sync.db");
    ASSERT_TRUE(store);
    sync_ = std::make_unique<Sync>(Sync{std::move(http), "laptop", std::move(*store)});
    ASSERT_TRUE(sync_->store.set_me(user_));
    // Every test starts from the feed's present.
    ASSERT_TRUE(sync_->pull());
  }

  std::string write(const std::string& name, const std::string& content) {
    return folder_.write(name, content);
  }
  // Adds the method and the full path to `what`, so callers leave the prefix out: "/uploads"
  // becomes "/files/api/v1/uploads". Set it before the flush that is to meet the fault.
  void fault(const std::string& method, const std::string& path, json what) {
    what["method"] = method;
    what["path"] = "/files/api/v1" + path;
    service_->fault(what);
  }
  Flushed flush() {
    Result<Flushed> flushed = sync_->flush(fakes::open_local);
    // EXPECT and an empty Flushed, because ASSERT can't be used in a function that returns a
    // value; after a failure the caller's size checks stop the test.
    EXPECT_TRUE(flushed) << flushed.error().text();
    return flushed ? std::move(*flushed) : Flushed{};
  }
  std::string content_of(const ItemId& id) {
    remote::StringSink sink;
    EXPECT_TRUE(sync_->remote->download(id, std::nullopt, std::nullopt, sink));
    return sink.bytes;
  }

  std::string user_;
  testing::TempFolder folder_;  // goes after the Sync, whose database is in it
  // Reads folder_, so it must be declared after it: members are initialised in declaration order.
  const std::string dir_ = folder_.path().string();
  std::unique_ptr<Sync> sync_;
};

TEST_F(SyncServiceTest, LocalWorkGoesUpAndComesBackThroughTheFeed) {
  store::Store& db = sync_->store;
  const std::string name =
      "Folder " + std::to_string(::getpid()) + "-" + std::to_string(std::rand());
  const ItemId folder = *db.queue_create(kRootMine, name, true, dir_);
  // The parent is the id the queue gave the folder before anything was uploaded. The folder is
  // queued first, so outcome 0 is the folder and outcome 1 the file.
  ASSERT_TRUE(db.queue_create(folder, "notes.txt", false, write("notes.txt", "first")));
  const Flushed flushed = flush();
  ASSERT_EQ(flushed.outcomes.size(), 2u);
  const auto& made = std::get<Outcome::Created>(flushed.outcomes[1]);
  ASSERT_TRUE(made.item);
  EXPECT_EQ(content_of(made.item->id), "first");

  // A change made elsewhere, then a save made here on the older version: both versions stay.
  service_->control("POST", "/_fake/nodes/update", {{"id", made.item->id}, {"content", "theirs"}});
  // The version passed is still the one from the first upload, which the update above has made
  // old; that mismatch is what brings about the conflict.
  ASSERT_TRUE(db.queue_save(made.item->id, write("notes.txt", "ours"), "Mon 9.00",
                            made.item->content_version));
  const Flushed conflict = flush();
  ASSERT_EQ(conflict.outcomes.size(), 1u);
  const auto& both =
      std::get<Outcome::Saved::Conflict>(std::get<Outcome::Saved>(conflict.outcomes[0]).form);
  EXPECT_EQ(both.copy.name, "notes (laptop, Mon 9.00).txt");
  EXPECT_EQ(content_of(both.copy.id), "ours");
  EXPECT_EQ(content_of(made.item->id), "theirs");

  const ItemId elsewhere =
      service_->control("POST", "/_fake/nodes",
                        {{"name", name + " b.txt"}, {"content", "x"}, {"owner_id", user_}})["id"];
  std::vector<ItemId> seen;
  const Result<std::size_t> pulled = sync_->pull([&](const Applied& page) {
    for (const Known& row : page.changed) seen.push_back(row.id);
    return Result<>{};
  });
  ASSERT_TRUE(pulled) << pulled.error().text();
  EXPECT_NE(std::find(seen.begin(), seen.end(), elsewhere), seen.end());
  EXPECT_EQ(db.get(elsewhere)->value().parent, kRootMine);
  EXPECT_TRUE(*placing_pending(db));
}

// A rate limit says "later": the change stays queued and goes up at the next flush, instead of
// being dropped as refused.
TEST_F(SyncServiceTest, RateLimitedUploadStaysQueued) {
  store::Store& db = sync_->store;
  const std::string name = "limited " + std::to_string(std::rand()) + ".txt";
  ASSERT_TRUE(db.queue_create(kRootMine, name, false, write("l.txt", "data")));
  fault("POST", "/uploads", {{"status", 429}, {"body", json{{"message", "slow down"}}}});
  const Flushed limited = flush();
  EXPECT_EQ(limited.stop, "offline: the server answered 429");
  ASSERT_EQ(db.pending()->size(), 1u);
  EXPECT_EQ(db.pending()->front().attempts, 1);
  const Flushed flushed = flush();
  ASSERT_EQ(flushed.outcomes.size(), 1u);
  EXPECT_TRUE(std::get<Outcome::Created>(flushed.outcomes[0]).item);
}

TEST_F(SyncServiceTest, DroppedUploadResumesWithoutSendingAgain) {
  store::Store& db = sync_->store;
  const std::string bytes(3 * 1024 * 1024, 'v');
  const std::string name = "big " + std::to_string(std::rand()) + ".bin";
  ASSERT_TRUE(db.queue_create(kRootMine, name, false, write("big.bin", bytes)));
  fault("PATCH", "/uploads/*", {{"drop_after_bytes", 1024 * 1024}});
  EXPECT_TRUE(flush().stop);
  // Forgets the first attempt's requests, so the sum below counts only what the second flush
  // sends.
  service_->clear_log();
  const Flushed flushed = flush();
  ASSERT_EQ(flushed.outcomes.size(), 1u);
  std::uint64_t sent = 0;
  for (const json& entry : service_->log()) {
    EXPECT_NE(entry["method"], "POST") << "a second upload was created";
    if (entry["method"] == "PATCH") sent += entry["body_size"].get<std::uint64_t>();
  }
  // 3 MiB less the 1 MiB taken before the drop: 3145728 - 1048576 = 2097152 bytes. Starting again
  // from zero would send all 3145728.
  EXPECT_EQ(sent, bytes.size() - 1024 * 1024);
  EXPECT_EQ(content_of(std::get<Outcome::Created>(flushed.outcomes[0]).item->id), bytes);
}

TEST_F(SyncServiceTest, ExpiredAnchorStartsTheFeedOver) {
  service_->control("POST", "/_fake/nodes",
                    {{"name", "before " + std::to_string(std::rand())}, {"owner_id", user_}});
  service_->control("POST", "/_fake/feed/expire");
  std::vector<bool> resync;
  const OnPage note = [&](const Applied& page) {
    resync.push_back(page.resync);
    return Result<>{};
  };
  const Result<std::size_t> pulled = sync_->pull(note);
  ASSERT_TRUE(pulled) << pulled.error().text();
  // The callback adds one entry per page, so this demands exactly one page, marked as a resync; a
  // further page would fail it too.
  EXPECT_EQ(resync, std::vector<bool>{true});
  EXPECT_TRUE(*placing_pending(sync_->store));
  // The fresh anchor is good.
  resync.clear();
  const Result<std::size_t> next = sync_->pull(note);
  ASSERT_TRUE(next) << next.error().text();
  EXPECT_EQ(resync, std::vector<bool>{false});
}

}  // namespace
}  // namespace sync_core::sync

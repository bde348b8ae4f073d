// A fixture for the tests of Sync: an in-memory Drive, a real "sync.db" in a temporary folder, and
// local files beside it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "sync-core/src/engine/sync/sync.h"
#include "testing/engine/fake_remote.h"
#include "testing/engine/local_file.h"
#include "testing/engine/temp_folder.h"

namespace sync_core::sync {

class SyncTest : public ::testing::Test {
 protected:
  using Op = fakes::FakeRemote::Op;

  void SetUp() override {
    folder_.emplace();
    dir_ = folder_->path().string();
    auto store = store::Store::open(dir_ + "/sync.db");
    ASSERT_TRUE(store) << store.error().text();
    auto fake = std::make_unique<fakes::FakeRemote>();
    drive_ = fake.get();
    sync_ = std::make_unique<Sync>(Sync{std::move(fake), "laptop", std::move(*store)});
    ASSERT_TRUE(db().set_me(drive_->me()));
  }
  // The Sync first: its database is in the folder.
  void TearDown() override {
    sync_.reset();
    folder_.reset();
  }

  store::Store& db() { return sync_->store; }
  fakes::FakeRemote& drive() { return *drive_; }

  // Writes a local file and returns its absolute path.
  std::string write(const std::string& name, const std::string& content) {
    return folder_->write(name, content);
  }

  // Stores a Drive item as a pull would have, shown under `parent`.
  void learn(const ItemId& id, const ItemId& parent) {
    const std::optional<RemoteItem> item = drive_->item(id);
    ASSERT_TRUE(item) << id;
    ASSERT_TRUE(db().put(*item, parent));
  }

  Flushed flush() {
    Result<Flushed> flushed = sync_->flush(fakes::open_local);
    EXPECT_TRUE(flushed) << flushed.error().text();
    return flushed ? std::move(*flushed) : Flushed{};
  }

  std::vector<queue::Pending> queued() {
    auto rows = db().pending();
    EXPECT_TRUE(rows);
    return rows ? *rows : std::vector<queue::Pending>{};
  }

  std::optional<testing::TempFolder> folder_;
  std::string dir_;
  fakes::FakeRemote* drive_ = nullptr;
  std::unique_ptr<Sync> sync_;
};

}  // namespace sync_core::sync

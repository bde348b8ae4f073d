// The placing work list, table to_place: the Drive items whose state is still to be brought onto
// the disk. Every statement on the table is here.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "sync-core/src/state/store.h"
#include "sync-core/src/vocabulary/error.h"
#include "sync-core/src/vocabulary/model.h"

namespace sync_core::mirror {

// A view of the work list in one state database; cheap to make, holds nothing of its own.
class ToPlace {
 public:
  struct Row {
    ItemId id;
    bool list = false;  // read the item again from Drive and list a folder's content
  };

  explicit ToPlace(store::Store& store) : store_(store) {}

  // Notes `id` to be placed; `list` set asks for it to be read again and listed. A row's list flag
  // only ever grows. Errors: LocalStore.
  Result<> add(std::string_view id, bool list = false);
  // Takes `id` off the list once placed. Errors: LocalStore.
  Result<> done(std::string_view id);
  // Whether `id` waits. Errors: LocalStore.
  Result<bool> waits(std::string_view id);
  // Everything waiting, in no particular order. Errors: LocalStore.
  Result<std::vector<Row>> all();

 private:
  store::Store& store_;
};

// The database half of placing, committed in groups rather than item by item: one transaction
// holds the writes and reads of up to kItems items (or kBytes downloaded), which saves the locks
// and log writes of some twenty transactions per file.
//
// The crash rule. A group may be lost whole when the engine stops; nothing on disk may then be
// left that the next run would take for a change made here. So:
// - What must be committed before an act on disk is committed before it: the group is settled
//   (committed) on the way into every removal, move, set-aside, conflict copy and lost item, and
//   the rest of that item's placing commits statement by statement, as without a group. A
//   to_place note that brings an item back, written before such an act, is committed with it.
// - A folder's index row is committed as soon as the folder is made: the scan would take a
//   folder without a row for one made here and create it in Drive.
// - What may trail is the index row of a file just put in place by a rename (and the to_place
//   row it took off the list). Lost, the file stands at its path holding Drive's content with no
//   row: the item still waits in to_place (or its folder is listed again), and placing adopts the
//   file by its content hash, also when the scan took it for a new file meanwhile (its create, not
//   yet sent, is then dropped).
class Batch {
 public:
  static constexpr int kItems = 256;
  static constexpr std::int64_t kBytes = std::int64_t(64) << 20;

  Batch() = default;
  Batch(Batch&&) noexcept = default;
  Batch& operator=(Batch&&) noexcept = default;

  // Groups the placing that follows, until the matching close(); calls nest.
  void open() { ++depth_; }
  bool grouping() const { return depth_ > 0; }
  // Ends a grouping; the outermost commits what the group holds. Errors: LocalStore.
  Result<> close();
  // Before an item is placed while grouping: opens the group's transaction (a savepoint inside a
  // caller's) unless one is open. Errors: LocalStore.
  Result<> begin(store::Store& store);
  // Counts the bytes of a download in the group.
  void add_bytes(std::int64_t bytes) { bytes_ += bytes; }
  // After an item: commits once the group is full. Errors: LocalStore.
  Result<> end();
  // Commits what the group holds now; the rest of the item being placed commits as it goes.
  // Errors: LocalStore.
  Result<> settle();

 private:
  int depth_ = 0;
  std::unique_ptr<store::Scope> scope_;  // open while a group holds writes
  int items_ = 0;
  std::int64_t bytes_ = 0;
};

}  // namespace sync_core::mirror

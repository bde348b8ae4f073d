// The names queued creates sent. Before a create's request goes out, the name it sends is kept
// under "sent <seq>" in the meta table, so that a retry after a lost answer finds what it made
// instead of making it twice. The name goes with the row's outcome.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sync-core/src/state/store.h"

namespace sync_core::sync {

// Makes, reads and drops the sent names of one state database.
class SentNames {
 public:
  explicit SentNames(store::Store& store) : store_(store) {}

  // Keeps `name` as the one row `seq` sent, in place of any kept before.
  Result<> remember(std::int64_t seq, std::string_view name);
  // The name row `seq` sent, or none.
  Result<std::optional<std::string>> of(std::int64_t seq);
  Result<> forget(std::int64_t seq);
  // Drops the names of rows no longer queued.
  Result<> prune();

 private:
  store::Store& store_;
};

// Whether a queued create went out whose answer is not recorded yet.
Result<bool> creates_sent(store::Store& store);
// Whether such a create may have made `item`: one of its kind under its parent, with the name the
// create sent.
Result<bool> sent_by_create(store::Store& store, const store::Known& item);
// Whether row `seq` is a queued create that has not gone out yet.
Result<bool> create_unsent(store::Store& store, std::int64_t seq);

}  // namespace sync_core::sync

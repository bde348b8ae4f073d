// The placing work list, table to_place: the Drive items whose state is still to be brought onto
// the disk. Every statement on the table is here.
#pragma once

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

}  // namespace sync_core::mirror

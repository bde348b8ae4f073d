// The roots and folders chosen to sync on this computer, table chosen, and the meta key "chosen"
// that marks the default choice as made. Every statement on either is here.
#pragma once

#include <initializer_list>
#include <string_view>
#include <vector>

#include "sync-core/src/state/store.h"
#include "sync-core/src/vocabulary/error.h"
#include "sync-core/src/vocabulary/model.h"

namespace sync_core::mirror {

// A view of the choice in one state database; cheap to make, holds nothing of its own.
class Chosen {
 public:
  explicit Chosen(store::Store& store) : store_(store) {}

  // Chooses `ids` once per database: does nothing when the default choice was made before, so a
  // choice changed since then stays. Errors: LocalStore.
  Result<> choose_by_default(std::initializer_list<std::string_view> ids);
  // The chosen ids, in id order. Errors: LocalStore.
  Result<std::vector<ItemId>> ids();
  // Whether `id` itself is chosen. Errors: LocalStore.
  Result<bool> contains(std::string_view id);

 private:
  store::Store& store_;
};

}  // namespace sync_core::mirror

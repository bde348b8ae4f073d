// The delete rule: whether a queued delete may trash an item that may have changed elsewhere.
#pragma once

#include <optional>
#include <variant>

#include "sync-core/src/vocabulary/model.h"

namespace sync_core::conflict {

// Drive no longer has the item: nothing to trash.
struct Gone {
  bool operator==(const Gone&) const = default;
};
// Nobody changed the content since the delete was made: trash it.
struct Delete {
  bool operator==(const Delete&) const = default;
};
// The content changed elsewhere (or only one side has a version): keep Drive's item.
struct Keep {
  RemoteItem theirs;
  bool operator==(const Keep&) const = default;
};
using OnDelete = std::variant<Gone, Delete, Keep>;

// `ours` is the item as this computer last knew it, its content version the one the delete was
// made on; `theirs` is Drive's current item, none when Drive no longer has it. Only the content
// versions count.
OnDelete on_delete(const RemoteItem& ours, const std::optional<RemoteItem>& theirs);

}  // namespace sync_core::conflict

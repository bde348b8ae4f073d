/*
 * Settles a queued delete by testing for absence first, then comparing optional versions, where
 * two absent ones count as equal.
 */
#include "sync-core/src/vocabulary/conflict.h"

namespace sync_core::conflict {

OnDelete on_delete(const RemoteItem& ours, const std::optional<RemoteItem>& theirs) {
  if (!theirs) return Gone{};
  if (ours.content_version == theirs->content_version) return Delete{};
  return Keep{*theirs};
}

}  // namespace sync_core::conflict

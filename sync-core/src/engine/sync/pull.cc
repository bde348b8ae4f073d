// The feed side of Sync: the change-feed pull, reading one item again, and listing one folder.
#include <unordered_set>
#include <utility>

#include "sync-core/src/engine/sync/sync.h"

namespace sync_core::sync {
namespace {

constexpr std::string_view kPlacingPending = "placing pending";

// The anchor does not count, so a page that only moves the anchor on sets no mark and adds no
// progress.
bool changes_something(const FeedPage& page) {
  return !page.changed.empty() || !page.gone.empty() || !page.look_again.empty() || page.resync;
}

Result<> mark_placing_pending(store::Store& store) {
  return store.write_meta(kPlacingPending, "1");
}

// The service no longer knows the anchor. The new one skips whatever changed meanwhile: the pass
// must list everything again, and must still know it after a crash right after the anchor is
// stored.
Result<> start_over(Sync& sync, const OnPage& on_page) {
  // Asked before anything is written: if this request fails, the old anchor stays and the next
  // pull starts over again.
  const FeedPage fresh = VM_TRY(sync.remote->feed(std::nullopt, kPageSize));
  VM_TRY(mark_placing_pending(sync.store));
  VM_TRY(sync.store.set_anchor(fresh.anchor));
  Applied resync;
  resync.resync = true;
  if (on_page) VM_TRY(on_page(resync));
  return {};
}

}  // namespace

Result<bool> placing_pending(store::Store& store) {
  return VM_TRY(store::meta(store, kPlacingPending)).has_value();
}

Result<> clear_placing_pending(store::Store& store) {
  store::Statement stmt = VM_TRY(store.prepare("delete from meta where key = ?1"));
  return stmt.bind_all(kPlacingPending).run();
}

// Marks "page 1", then "page 3", then "page 7" as the span doubles. If page 4 hands back "page 3",
// it meets the mark left by page 3 and the answer is true.
bool FeedLoop::comes_round(const std::string& anchor) {
  if (anchor == mark_) return true;
  last_ = anchor;
  if (++read_ == span_) {
    mark_ = anchor;
    span_ *= 2;
    read_ = 0;
  }
  return false;
}

Result<std::size_t> Sync::pull(const OnPage& on_page, const Enough& enough) {
  feed_left = false;
  // Taken out at once, so that every return but the one at the bound leaves no loop check behind.
  std::optional<FeedLoop> loop = std::exchange(feed_loop, std::nullopt);
  const std::optional<std::string> anchor = VM_TRY(store.anchor());
  if (!anchor) {
    // The first download lists the chosen folders itself; the feed only marks where changes begin.
    const FeedPage page = VM_TRY(remote->feed(std::nullopt, kPageSize));
    VM_TRY(store.set_anchor(page.anchor));
    return 0;
  }
  // A kept check holds only if the stored anchor is still the one it read last; otherwise its mark
  // belongs to another stretch of the feed.
  if (!loop || loop->last() != *anchor) loop.emplace(*anchor);
  std::string since = *anchor;
  for (std::size_t pages = 0;; ++pages) {
    Result<FeedPage> page = remote->feed(since, kPageSize);
    if (!page && page.error().kind() == Error::StartOver) {
      VM_TRY(start_over(*this, on_page));
      // The resync marker counts as a page, though nothing of the feed was applied.
      return pages + 1;
    }
    if (!page) return std::unexpected(page.error());
    // Only a page that says "more" is checked, as the last page may rightly repeat the anchor it
    // was asked from. The check comes before the mark and the apply, so a looping page leaves no
    // trace.
    if (page->more && loop->comes_round(page->anchor)) return pages;
    const bool changes = changes_something(*page);
    if (changes) VM_TRY(mark_placing_pending(store));
    const Applied applied = VM_TRY(store.apply(*page));
    if (changes) ++progress;  // an empty page gains nothing, whatever its anchor
    if (on_page) VM_TRY(on_page(applied));
    if (!page->more) return pages + 1;
    // Asked only after a page is applied, so even a caller with no time left gets one page further
    // per pull.
    if (pages + 1 >= kPagesPerPull || (enough && enough())) {
      feed_left = true;
      feed_loop = std::move(loop);
      return pages + 1;
    }
    since = std::move(page->anchor);
  }
}

Result<LookedAgain> Sync::look_again(const ItemId& id) {
  if (is_bad_id(id)) return LookedAgain{LookedAgain::Gone{}};
  Result<RemoteItem> item = remote->get(id);
  if (!item && item.error().kind() == Error::NotFound)
    return LookedAgain{LookedAgain::Gone{VM_TRY(store.remove(id))}};
  if (!item) return std::unexpected(item.error());
  // The answer's own id is checked too, since that is the one the row is stored under.
  if (is_bad_id(item->id)) return LookedAgain{LookedAgain::Gone{}};
  const std::string me = VM_TRY(store.me()).value_or("");
  // Must be read before the item is moved into the row below. An unknown parent cannot hold the
  // item, so placement has to show it elsewhere.
  const bool parent_known = item->parent_id && VM_TRY(store.get(*item->parent_id)).has_value();
  Known row;
  // Fills only the service's part of the row; where it is shown is set separately.
  static_cast<RemoteItem&>(row) = std::move(*item);
  row.parent = model::placement(row, me, parent_known);
  VM_TRY(store.put(row, row.parent));
  return LookedAgain{LookedAgain::Found{std::move(row)}};
}

Result<std::pair<std::vector<Known>, std::vector<ItemId>>> Sync::list_and_forgotten(
    const ItemId& folder) {
  std::vector<Known> listed;
  std::unordered_set<std::string> ids;
  // A failed listing returns here, before any stored child could be taken for forgotten.
  for (RemoteItem& item : VM_TRY(remote->list(folder))) {
    if (is_bad_id(item.id)) continue;
    Known row;
    static_cast<RemoteItem&>(row) = std::move(item);
    row.parent = folder;
    VM_TRY(store.put(row, folder));
    ids.insert(row.id);
    listed.push_back(std::move(row));
  }
  std::vector<ItemId> forgotten;
  // Runs after the listed rows are stored. If Old, holding b.txt, has left the folder, both ids
  // end up in the forgotten list.
  for (const Known& child : VM_TRY(store.children(folder))) {
    if (ids.contains(child.id)) continue;
    for (ItemId& removed : VM_TRY(store.remove(child.id))) forgotten.push_back(std::move(removed));
  }
  return std::pair(std::move(listed), std::move(forgotten));
}

}  // namespace sync_core::sync

// The first full download of a workspace.
#include "sync-core/src/engine/mirror/mirror.h"

namespace sync_core::mirror {

Result<bool> Mirror::needs_start() {
  store::Statement select =
      VM_TRY(sync_.store.prepare("select not exists(select 1 from meta where key = 'started')"));
  return select.flag();
}

// A start run again after one that failed part-way finds an anchor and so reads feed pages. What
// they changed is listed below anyway, but the items they removed are no longer in the state
// database, where the listing would notice them: their local copies are taken off here, page by
// page.
Result<Report> Mirror::start() {
  Report report;
  VM_TRY(sync_.pull([&](const store::Applied& page) { return access_lost(page.gone, report); }));
  for (const ItemId& id : VM_TRY(chosen())) VM_TRY(fetch_chosen(id, report));
  settle_shared();
  // Everything chosen was just listed and placed: nothing of a feed page is left to place.
  VM_TRY(sync::clear_placing_pending(sync_.store));
  VM_TRY(sync_.store.write_meta("started", "yes"));
  return report;
}

}  // namespace sync_core::mirror

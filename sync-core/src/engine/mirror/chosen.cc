/*
 * Keeps the chosen ids as table rows and the default choice as a separate meta row, so a choice
 * emptied later is not filled again.
 */
#include "sync-core/src/engine/mirror/chosen.h"

namespace sync_core::mirror {

Result<> Chosen::choose_by_default(std::initializer_list<std::string_view> ids) {
  auto unset = VM_TRY(store_.prepare("select not exists(select 1 from meta where key = 'chosen')"));
  if (!VM_TRY(unset.flag())) return {};
  for (std::string_view id : ids) {
    store::Statement choose =
        VM_TRY(store_.prepare("insert or ignore into chosen (id) values (?1)"));
    VM_TRY(choose.bind_all(id).run());
  }
  // Written last: if an insert fails, the key stays unset and the next call retries, ignoring ids
  // already in.
  return store_.write_meta("chosen", "set");
}

Result<std::vector<ItemId>> Chosen::ids() {
  store::Statement select = VM_TRY(store_.prepare("select id from chosen order by id"));
  std::vector<ItemId> ids;
  while (VM_TRY(select.step())) ids.push_back(VM_TRY(select.text(0)));
  return ids;
}

Result<bool> Chosen::contains(std::string_view id) {
  // Exists gives a row either way, so an unchosen id reads as false.
  store::Statement select =
      VM_TRY(store_.prepare("select exists(select 1 from chosen where id = ?1)"));
  return select.bind_all(id).flag();
}

}  // namespace sync_core::mirror

/*
 * Keeps one meta row per sent create and answers questions about creates by matching those rows
 * with the pending queue through the seq in their key. A name is remembered before sending and
 * read on a retry; forget drops one, prune those whose queue row is gone.
 */
#include "sync-core/src/engine/sync/sent_names.h"

namespace sync_core::sync {
namespace {

// The queries below spell this prefix out themselves, so both must change together.
std::string key_of(std::int64_t seq) { return "sent " + std::to_string(seq); }

}  // namespace

Result<> SentNames::remember(std::int64_t seq, std::string_view name) {
  return store_.write_meta(key_of(seq), name);
}

Result<std::optional<std::string>> SentNames::of(std::int64_t seq) {
  return store::meta(store_, key_of(seq));
}

Result<> SentNames::forget(std::int64_t seq) {
  store::Statement forget = VM_TRY(store_.prepare("delete from meta where key = ?1"));
  return forget.bind_all(key_of(seq)).run();
}

Result<> SentNames::prune() {
  // The number starts at the sixth character: "sent 42" gives 42, which is looked up among the
  // queued rows.
  store::Statement prune = VM_TRY(store_.prepare(
      "delete from meta where key like 'sent %' and cast(substr(key, 6) as integer) not in "
      "(select seq from pending)"));
  return prune.run();
}

Result<bool> creates_sent(store::Store& store) {
  store::Statement select =
      VM_TRY(store.prepare("select exists(select 1 from meta where key like 'sent %')"));
  return select.flag();
}

Result<bool> sent_by_create(store::Store& store, const store::Known& item) {
  // The create may still name its parent by a local id, so ids that local_ids maps to the item's
  // parent match too.
  store::Statement select = VM_TRY(store.prepare(
      "select exists(select 1 from pending p join meta m on m.key = 'sent ' || p.seq "
      "where p.op = 'create' and m.value = ?2 and p.folder = ?3 and (p.parent = ?1 or "
      "p.parent in (select local from local_ids where real = ?1)))"));
  return select.bind_all(item.parent, item.name, item.kind == Kind::Folder).flag();
}

Result<bool> create_unsent(store::Store& store, std::int64_t seq) {
  // False also for a row that has left the queue or is no create.
  store::Statement select = VM_TRY(
      store.prepare("select exists(select 1 from pending where seq = ?1 and op = 'create') and "
                    "not exists(select 1 from meta where key = 'sent ' || ?1)"));
  return select.bind_all(seq).flag();
}

}  // namespace sync_core::sync

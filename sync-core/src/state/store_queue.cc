// The queue operations of Store: pending local changes, the ids of items made here, upload tickets.
#include <span>
#include <string>

#include "sync-core/src/state/store.h"

namespace sync_core::store {
namespace {

// The base of the item's queued save, when it has one that is not null.
Result<std::optional<std::string>> queued_save_base(Store& store, std::string_view item) {
  Statement stmt =
      VM_TRY(store.prepare("select base from pending where op = 'save' and item = ?1"));
  return stmt.bind_all(item).first_text();
}

Result<queue::Pending> row_to_pending(const Statement& row) {
  // A null text column reads as the empty text; only base and last_error stay optional.
  const auto text = [&row](std::string_view name) -> Result<std::string> {
    return VM_TRY(row.optional_text(name)).value_or("");
  };
  queue::Pending pending;
  // Read without VM_TRY: g++ 12 at -O2 takes the string of a statement expression for
  // uninitialized in the comparisons below.
  const Result<std::string> op = text("op");
  if (!op) return std::unexpected(op.error());
  const std::string& word = *op;
  if (word == "save")
    pending.op = queue::Save{VM_TRY(text("item")), VM_TRY(text("path")), VM_TRY(text("when_label")),
                             VM_TRY(row.optional_text("base"))};
  else if (word == "move")
    pending.op = queue::Move{VM_TRY(text("item")), VM_TRY(text("parent")), VM_TRY(text("name"))};
  else if (word == "create")
    pending.op = queue::Create{VM_TRY(text("parent")), VM_TRY(text("name")),
                               VM_TRY(row.integer("folder")) != 0, VM_TRY(text("path"))};
  else
    pending.op = queue::Delete{VM_TRY(text("item")), VM_TRY(row.optional_text("base"))};
  pending.seq = VM_TRY(row.integer("seq"));
  pending.attempts = VM_TRY(row.integer("attempts"));
  pending.last_error = VM_TRY(row.optional_text("last_error"));
  return pending;
}

}  // namespace

std::string at_or_under_sql(std::string_view column) {
  const std::string name(column);
  return "(" + name + " = ?1 or (" + name + " > ?1 || '/' and " + name + " < ?1 || '0'))";
}

ItemId Store::local_id(std::int64_t seq) { return "local:" + std::to_string(seq); }

std::string Store::made_here_sql(std::string_view column) {
  return "substr(" + std::string(column) + ", 1, 6) = 'local:'";
}

std::string Store::local_id_sql(std::string_view column) {
  return "('local:' || " + std::string(column) + ")";
}

Result<ItemId> Store::queue_create(std::string_view parent, std::string_view name, bool folder,
                                   std::string_view path) {
  Scope step = VM_TRY(Scope::savepoint(*this));
  Statement insert = VM_TRY(prepare(
      "insert into pending (op, parent, name, folder, path) values ('create', ?1, ?2, ?3, ?4)"));
  VM_TRY(insert.bind_all(parent, name, folder, path).run());
  ItemId id = local_id(last_row_id());
  VM_TRY(step.commit());
  return id;
}

Result<> Store::queue_save(std::string_view item, std::string_view path,
                           std::string_view when_label, const std::optional<std::string>& base) {
  // The item's queued create still carries the file.
  if (queue::is_local(item)) return {};
  Scope step = VM_TRY(Scope::savepoint(*this));
  std::optional<std::string> kept = VM_TRY(queued_save_base(*this, item));
  if (!kept) kept = base;
  Statement drop = VM_TRY(prepare("delete from pending where op = 'save' and item = ?1"));
  VM_TRY(drop.bind_all(item).run());
  Statement insert = VM_TRY(prepare("insert into pending (op, item, path, when_label, base) "
                                    "values ('save', ?1, ?2, ?3, ?4)"));
  VM_TRY(insert.bind_all(item, path, when_label, kept).run());
  return step.commit();
}

Result<> Store::queue_move(std::string_view item, std::string_view parent, std::string_view name) {
  Scope step = VM_TRY(Scope::savepoint(*this));
  if (const std::optional<std::int64_t> seq = queue::local_seq(item)) {
    Statement retarget = VM_TRY(
        prepare("update pending set parent = ?2, name = ?3 where seq = ?1 and op = 'create'"));
    VM_TRY(retarget.bind_all(*seq, parent, name).run());
  } else {
    Statement drop = VM_TRY(prepare("delete from pending where op = 'move' and item = ?1"));
    VM_TRY(drop.bind_all(item).run());
    Statement insert =
        VM_TRY(prepare("insert into pending (op, item, parent, name) values ('move', ?1, ?2, ?3)"));
    VM_TRY(insert.bind_all(item, parent, name).run());
  }
  return step.commit();
}

Result<> Store::queue_delete(std::string_view item) {
  const Deleted one{ItemId(item), VM_TRY(delete_base(item))};
  return queue_delete(std::span(&one, 1));
}

Result<std::optional<std::string>> Store::delete_base(std::string_view item) {
  // The delete was made on the version the file on disk has. The items row may already carry a
  // newer version from Drive that this computer never had; basing the delete on it would trash
  // that change unseen. So an index row is the base even when it holds no version (the file on
  // disk then has content Drive may not have, and the delete rule keeps Drive's item); Drive's
  // version serves only for an item the index does not know.
  Statement indexed = VM_TRY(prepare("select version from local_files where id = ?1"));
  if (VM_TRY(indexed.bind_all(item).step())) return indexed.optional_text(0);
  Statement version = VM_TRY(prepare("select content_version from items where id = ?1"));
  return version.bind_all(item).first_text();
}

Result<> Store::queue_delete(std::span<const Deleted> items) {
  Scope step = VM_TRY(Scope::savepoint(*this));
  // The list goes into a table of the connection's own, so that each rule below is one statement
  // for the whole list, answered through the queue's item index.
  VM_TRY(execute("create temp table if not exists deleting "
                 "(item text not null, seq integer, base text); delete from temp.deleting"));
  for (const Deleted& deleted : items) {
    Statement add =
        VM_TRY(prepare("insert into temp.deleting (item, seq, base) values (?1, ?2, ?3)"));
    VM_TRY(add.bind_all(deleted.item, queue::local_seq(deleted.item), deleted.base).run());
  }
  // Drive never hears of an item made and deleted here.
  VM_TRY(execute("delete from pending where "
                 "seq in (select seq from temp.deleting where seq is not null) or "
                 "item in (select item from temp.deleting where seq is not null)"));
  // A queued save's base stands: what was saved since never reached Drive, so the delete was
  // made on that version.
  VM_TRY(execute("insert into pending (op, item, base) "
                 "select 'delete', item, coalesce((select base from pending "
                 "where op = 'save' and pending.item = deleting.item), deleting.base) "
                 "from temp.deleting where seq is null order by rowid"));
  VM_TRY(execute("delete from pending where op in ('save', 'move') and "
                 "item in (select item from temp.deleting where seq is null); "
                 "delete from temp.deleting"));
  return step.commit();
}

Result<> Store::queue_moved_on_disk(std::string_view old_path, std::string_view new_path) {
  Scope step = VM_TRY(Scope::savepoint(*this));
  static const std::string sql =
      "update pending set path = ?2 || substr(path, length(?1) + 1) where " +
      at_or_under_sql("path");
  Statement update = VM_TRY(prepare(sql));
  VM_TRY(update.bind_all(old_path, new_path).run());
  return step.commit();
}

Result<std::vector<queue::Pending>> Store::pending() {
  Statement stmt = VM_TRY(prepare("select * from pending order by seq"));
  std::vector<queue::Pending> rows;
  while (VM_TRY(stmt.step())) rows.push_back(VM_TRY(row_to_pending(stmt)));
  return rows;
}

Result<> Store::done(std::int64_t seq) {
  Statement stmt = VM_TRY(prepare("delete from pending where seq = ?1"));
  return stmt.bind_all(seq).run();
}

Result<> Store::tried(std::int64_t seq, std::string_view error) {
  Statement stmt =
      VM_TRY(prepare("update pending set attempts = attempts + 1, last_error = ?2 where seq = ?1"));
  return stmt.bind_all(seq, error).run();
}

Result<> Store::made(std::int64_t seq, std::string_view real) {
  Statement stmt = VM_TRY(prepare("insert into local_ids (local, real) values (?1, ?2) "
                                  "on conflict(local) do update set real = excluded.real"));
  return stmt.bind_all(local_id(seq), real).run();
}

Result<ItemId> Store::resolve(std::string_view id) {
  if (!queue::is_local(id)) return ItemId(id);
  Statement stmt = VM_TRY(prepare("select real from local_ids where local = ?1"));
  return VM_TRY(stmt.bind_all(id).first_text()).value_or(ItemId(id));
}

Result<bool> Store::save_waiting(std::string_view item) {
  Statement stmt =
      VM_TRY(prepare("select exists(select 1 from pending where op = 'save' and item = ?1)"));
  return stmt.bind_all(item).flag();
}

Result<bool> Store::move_or_delete_waiting(std::string_view item) {
  Statement stmt = VM_TRY(
      prepare("select exists(select 1 from pending where op in ('move', 'delete') and item = ?1)"));
  return stmt.bind_all(item).flag();
}

Result<bool> Store::delete_waiting() {
  Statement stmt = VM_TRY(
      prepare("select exists(select 1 from pending where op not in ('create', 'save', 'move'))"));
  return stmt.flag();
}

Result<> Store::forget_queued(std::string_view item) {
  Statement stmt = VM_TRY(prepare("delete from pending where item = ?1"));
  return stmt.bind_all(item).run();
}

Result<> Store::forget_sends_under(std::string_view path) {
  static const std::string sql =
      "delete from pending where op in ('create', 'save') and " + at_or_under_sql("path");
  Statement drop = VM_TRY(prepare(sql));
  return drop.bind_all(path).run();
}

Result<> Store::retarget_queued(std::string_view from_parent, std::string_view to_parent) {
  Statement retarget = VM_TRY(
      prepare("update pending set parent = ?2 where parent = ?1 and op in ('create', 'move')"));
  return retarget.bind_all(from_parent, to_parent).run();
}

Result<> Store::rename_queued_create(std::int64_t seq, std::string_view name) {
  Statement rename =
      VM_TRY(prepare("update pending set name = ?2 where seq = ?1 and op = 'create'"));
  return rename.bind_all(seq, name).run();
}

Result<std::optional<Store::Ticket>> Store::upload_ticket(std::int64_t seq) {
  Statement stmt =
      VM_TRY(prepare("select fingerprint, location from upload_tickets where seq = ?1"));
  if (!VM_TRY(stmt.bind_all(seq).step())) return std::nullopt;
  return Ticket{VM_TRY(stmt.text(0)), VM_TRY(stmt.text(1))};
}

Result<> Store::keep_upload_ticket(std::int64_t seq, std::string_view fingerprint,
                                   std::string_view location) {
  Statement stmt = VM_TRY(prepare("insert or replace into upload_tickets (seq, fingerprint, "
                                  "location) values (?1, ?2, ?3)"));
  return stmt.bind_all(seq, fingerprint, location).run();
}

Result<> Store::forget_upload_ticket(std::int64_t seq) {
  Statement stmt = VM_TRY(prepare("delete from upload_tickets where seq = ?1"));
  return stmt.bind_all(seq).run();
}

Result<> Store::prune_upload_tickets() {
  Statement stmt =
      VM_TRY(prepare("delete from upload_tickets where seq not in (select seq from pending)"));
  return stmt.run();
}

}  // namespace sync_core::store

/*
 * Keeps the stored list of items waiting to be placed, and commits placing in groups. Each ToPlace
 * call runs one statement on the table. Batch holds a savepoint from begin() until settle(), which
 * a full group and the outermost close() both reach.
 */
#include "sync-core/src/engine/mirror/to_place.h"

namespace sync_core::mirror {

Result<> ToPlace::add(std::string_view id, bool list) {
  store::Statement mark =
      VM_TRY(store_.prepare("insert into to_place (id, list) values (?1, ?2) on conflict (id) do "
                            "update set list = max(list, ?2)"));
  return mark.bind_all(id, list).run();
}

Result<> ToPlace::done(std::string_view id) {
  store::Statement drop = VM_TRY(store_.prepare("delete from to_place where id = ?1"));
  return drop.bind_all(id).run();
}

Result<bool> ToPlace::waits(std::string_view id) {
  store::Statement select =
      VM_TRY(store_.prepare("select exists(select 1 from to_place where id = ?1)"));
  return select.bind_all(id).flag();
}

Result<std::vector<ToPlace::Row>> ToPlace::all() {
  std::vector<Row> rows;
  store::Statement select = VM_TRY(store_.prepare("select id, list from to_place"));
  while (VM_TRY(select.step()))
    rows.push_back(Row{VM_TRY(select.text(0)), VM_TRY(select.integer(1)) != 0});
  return rows;
}

Result<> Batch::close() {
  // With two groupings open, the first close only lowers the depth to 1; the second brings it to 0
  // and settles.
  if (depth_ > 0 && --depth_ > 0) return {};
  return settle();
}

Result<> Batch::begin(store::Store& store) {
  if (depth_ == 0 || scope_) return {};
  scope_ = std::make_unique<store::Scope>(VM_TRY(store::Scope::savepoint(store)));
  return {};
}

Result<> Batch::end() {
  if (!scope_) return {};
  ++items_;
  if (items_ < kItems && bytes_ < kBytes) return {};
  return settle();
}

Result<> Batch::settle() {
  items_ = 0;
  bytes_ = 0;
  if (!scope_) return {};
  // Taken out before the commit, so scope_ is empty even if the commit fails and the next begin()
  // opens a new one.
  std::unique_ptr<store::Scope> scope = std::move(scope_);
  return scope->commit();
}

}  // namespace sync_core::mirror

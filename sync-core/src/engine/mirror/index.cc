// The local index: every statement on local_files.
#include "sync-core/src/engine/mirror/index.h"

#include "sync-core/src/engine/mirror/mirror.h"

namespace sync_core::mirror {
namespace {

using store::Statement;
using store::Store;

// Statement texts are built once (static): the cache of prepared statements is keyed by the text.
std::string where_subtree(std::string_view head, std::string_view tail = {}) {
  // `tail` follows the condition, so it can narrow it (" and ...") or sort the rows (" order by
  // ..."). The callers bind the subtree's path as ?1, and any further value has to take a later
  // number, as the new path does in move_subtree.
  return std::string(head) + " where " + store::at_or_under_sql("path") + std::string(tail);
}

}  // namespace

// Columns are found by name, so a `select *` works whatever order the table keeps them in. The
// first column that can't be read ends the call with its error.
Result<Indexed> row_to_indexed(const Statement& row) {
  Indexed indexed;
  indexed.id = VM_TRY(row.text("id"));
  indexed.path = VM_TRY(row.text("path"));
  indexed.folder = VM_TRY(row.integer("folder")) != 0;
  indexed.size = VM_TRY(row.integer("size"));
  indexed.mtime = VM_TRY(row.integer("mtime"));
  indexed.version = VM_TRY(row.optional_text("version"));
  indexed.ctime = VM_TRY(row.integer("ctime"));
  return indexed;
}

namespace {

// Reads the statement to its end; an error at a later row discards the rows gathered so far.
Result<std::vector<Indexed>> rows_of(Statement select) {
  std::vector<Indexed> rows;
  while (VM_TRY(select.step())) rows.push_back(VM_TRY(row_to_indexed(select)));
  return rows;
}

// Looks at one row only, so the select must be one that can match at most one: ids are unique in
// the table, and write() clears other rows from a path before it takes it.
Result<std::optional<Indexed>> first_row(Statement select) {
  if (!VM_TRY(select.step())) return std::optional<Indexed>();
  return std::optional<Indexed>(VM_TRY(row_to_indexed(select)));
}

}  // namespace

// Reads column 0, so `select` must put the id first.
Result<std::vector<ItemId>> Index::ids(Statement select) {
  std::vector<ItemId> found;
  while (VM_TRY(select.step())) found.push_back(VM_TRY(select.text(0)));
  return found;
}

Result<std::optional<Indexed>> Index::by_id(std::string_view id) {
  Statement select = VM_TRY(store_->prepare("select * from local_files where id = ?1"));
  select.bind_all(id);
  return first_row(std::move(select));
}

Result<std::optional<Indexed>> Index::at(std::string_view path) {
  Statement select = VM_TRY(store_->prepare("select * from local_files where path = ?1"));
  select.bind_all(path);
  return first_row(std::move(select));
}

Result<bool> Index::holds_file(std::string_view id, std::string_view path,
                               const std::optional<std::string>& version) {
  // `is` rather than `=`: a row without a version then matches an empty `version`. With `=`, null
  // compared with null is not true, and such a file would never be found.
  Statement select = VM_TRY(store_->prepare(
      "select exists(select 1 from local_files where id = ?1 and folder = 0 and path = ?2 and "
      "version is ?3)"));
  return select.bind_all(id, path, version).flag();
}

Result<std::vector<Indexed>> Index::all() {
  return rows_of(VM_TRY(store_->prepare("select * from local_files")));
}

// The columns each() selects, in this order: path, folder, size, mtime, ctime, id, version.
Result<> Index::each(const std::function<Result<>(const IndexRow&)>& visit) {
  // IndexRow reads these columns by number, so a change of their order has to be made in its
  // methods too. Each step replaces the row that the IndexRow points to.
  Statement select = VM_TRY(
      store_->prepare("select path, folder, size, mtime, ctime, id, version from local_files"));
  while (VM_TRY(select.step())) VM_TRY(visit(IndexRow(select)));
  return {};
}

Result<std::string> IndexRow::path() const { return row_->text(0); }

Result<bool> IndexRow::folder() const { return VM_TRY(row_->integer(1)) != 0; }

// The kind is not compared: a caller for whom file or folder matters checks folder() as well. A
// row put out of use by unvouch has size -1, which no real entry has, so it never matches; nor
// does a row with ctime 0 match an entry with a real ctime.
Result<bool> IndexRow::records(const Entry& entry) const {
  return entry.size == VM_TRY(row_->integer(2)) && entry.mtime == VM_TRY(row_->integer(3)) &&
         entry.ctime == VM_TRY(row_->integer(4));
}

// The caller has read the path already, so it is moved in here rather than copied out of the row a
// second time.
Result<Indexed> IndexRow::whole(std::string path) const {
  Indexed indexed;
  indexed.path = std::move(path);
  indexed.folder = VM_TRY(folder());
  indexed.size = VM_TRY(row_->integer(2));
  indexed.mtime = VM_TRY(row_->integer(3));
  indexed.ctime = VM_TRY(row_->integer(4));
  indexed.id = VM_TRY(row_->text(5));
  indexed.version = VM_TRY(row_->optional_text(6));
  return indexed;
}

// In path order a folder comes before what it holds, since its path is a prefix of theirs.
Result<std::vector<Indexed>> Index::subtree(std::string_view path) {
  static const std::string sql = where_subtree("select * from local_files", " order by path");
  Statement select = VM_TRY(store_->prepare(sql));
  select.bind_all(path);
  return rows_of(std::move(select));
}

// "0" is the byte right after "/", so the two bounds enclose exactly the paths that begin with
// `path` + "/". For "a" the range runs between "a/" and "a0": "a/b" is inside, while "a", "a b",
// "a-", "a.txt" and "a0" itself are outside.
Result<bool> Index::holds_under(std::string_view path) {
  Statement select = VM_TRY(store_->prepare(
      "select exists(select 1 from local_files where path > ?1 || '/' and path < ?1 || '0')"));
  return select.bind_all(path).flag();
}

// The same range as in holds_under, so the row at `path` itself is left out here too.
Result<std::vector<ItemId>> Index::drive_ids_under(std::string_view path) {
  static const std::string sql =
      "select id from local_files where path > ?1 || '/' and path < ?1 || '0' and not " +
      Store::made_here_sql("id");
  Statement select = VM_TRY(store_->prepare(sql));
  select.bind_all(path);
  return ids(std::move(select));
}

// Sorting by path puts a folder before its contents, but does not sort by depth across folders:
// "a/b/c" comes before "b".
Result<std::vector<ItemId>> Index::without_item() {
  // The rows are found from the id index alone, which lies in the order of the items' id index:
  // only those found are read whole and sorted. Walking the path index instead reads every row
  // of the table in path order, several times slower in a large index.
  static const std::string sql =
      "select id from local_files where rowid in (select rowid from local_files "
      "where id not in (?1, ?2, ?3) and not " +
      Store::made_here_sql("id") +
      " and not exists (select 1 from items where items.id = local_files.id)) order by path";
  Statement select = VM_TRY(store_->prepare(sql));
  select.bind_all(kRootMine, kRootCompany, kRootShared);
  return ids(std::move(select));
}

// The other item's row must go first, or two rows would claim one path. With X at "a.txt", writing
// Y there deletes X's row; Y's row, if it had one elsewhere, is then updated in place, so its old
// path has no row left. Rows under a folder's old path are not moved. These are two statements: a
// caller that needs both or neither holds a transaction around them.
Result<> Index::write(std::string_view id, std::string_view path, const Entry& entry,
                      const std::optional<std::string>& version) {
  Statement take = VM_TRY(store_->prepare("delete from local_files where path = ?1 and id <> ?2"));
  VM_TRY(take.bind_all(path, id).run());
  Statement write = VM_TRY(store_->prepare(
      "insert into local_files (id, path, folder, size, mtime, version, ctime) values (?1, ?2, ?3, "
      "?4, ?5, ?6, ?7) "
      "on conflict(id) do update set path = excluded.path, folder = excluded.folder, "
      "size = excluded.size, mtime = excluded.mtime, version = excluded.version, "
      "ctime = excluded.ctime"));
  return write.bind_all(id, path, entry.folder, entry.size, entry.mtime, version, entry.ctime)
      .run();
}

// An id without a row changes nothing and is no error, as in the other updates by id below.
Result<> Index::set_version(std::string_view id, const std::optional<std::string>& version) {
  Statement update = VM_TRY(store_->prepare("update local_files set version = ?2 where id = ?1"));
  return update.bind_all(id, version).run();
}

Result<> Index::set_ctime(std::string_view id, std::int64_t ctime) {
  Statement update = VM_TRY(store_->prepare("update local_files set ctime = ?2 where id = ?1"));
  return update.bind_all(id, ctime).run();
}

// Id, path, version and ctime stay, so the item is still known at its path while records() no
// longer accepts any file there.
Result<> Index::unvouch(std::string_view id) {
  Statement update =
      VM_TRY(store_->prepare("update local_files set size = -1, mtime = -1 where id = ?1"));
  return update.bind_all(id).run();
}

// The version is tested in the same statement that changes the row, so a row that has moved on to
// another version is left alone. `is` lets an empty `version` match a row without one.
Result<> Index::unvouch_at(std::string_view id, const std::optional<std::string>& version) {
  Statement update = VM_TRY(store_->prepare(
      "update local_files set size = -1, mtime = -1 where id = ?1 and version is ?2"));
  return update.bind_all(id, version).run();
}

// The row of `to` has to leave first because ids are unique. The row of `from` keeps its path,
// size and times. The two ids must differ: with equal ones the first statement would delete the
// row and the second would find nothing to rename.
Result<> Index::rename_id(std::string_view from, std::string_view to,
                          const std::optional<std::string>& version) {
  Statement drop = VM_TRY(store_->prepare("delete from local_files where id = ?1 and exists "
                                          "(select 1 from local_files where id = ?2)"));
  VM_TRY(drop.bind_all(to, from).run());
  Statement rename =
      VM_TRY(store_->prepare("update local_files set id = ?2, version = ?3 where id = ?1"));
  return rename.bind_all(from, to, version).run();
}

// Unlike write(), this does not clear a row already at `to`; the caller sees to it that the path
// is free.
Result<> Index::move_row(std::string_view from, std::string_view to) {
  Statement move = VM_TRY(store_->prepare("update local_files set path = ?2 where path = ?1"));
  return move.bind_all(from, to).run();
}

// substr counts from 1, so length(?1) + 1 is the first character after the old prefix. Moving "a"
// to "new" turns "a/b" into "new" + "/b", and the row "a" itself into "new" plus nothing. Both
// functions count characters, not bytes, so names beyond ASCII are cut at the right place.
Result<> Index::move_subtree(std::string_view from, std::string_view to) {
  static const std::string sql =
      where_subtree("update local_files set path = ?2 || substr(path, length(?1) + 1)");
  Statement move = VM_TRY(store_->prepare(sql));
  return move.bind_all(from, to).run();
}

Result<> Index::drop(std::string_view id) {
  Statement drop = VM_TRY(store_->prepare("delete from local_files where id = ?1"));
  return drop.bind_all(id).run();
}

Result<> Index::drop_subtree(std::string_view path) {
  static const std::string sql = where_subtree("delete from local_files");
  Statement drop = VM_TRY(store_->prepare(sql));
  return drop.bind_all(path).run();
}

Result<> Index::drop_made_here(std::string_view path) {
  static const std::string sql =
      where_subtree("delete from local_files", " and " + Store::made_here_sql("id"));
  Statement drop = VM_TRY(store_->prepare(sql));
  return drop.bind_all(path).run();
}

// A queued create is matched by the id made from its seq, so the row of a file still waiting to be
// sent survives.
Result<> Index::drop_unclaimed_made_here() {
  static const std::string sql =
      "delete from local_files where " + Store::made_here_sql("id") +
      " and not exists (select 1 from pending p where p.op = 'create' and " +
      Store::local_id_sql("p.seq") +
      " = local_files.id) and not exists (select 1 from local_ids l where l.local = "
      "local_files.id)";
  return store_->execute(sql);
}

Result<> Mirror::index(std::string_view id, std::string_view path, const Entry& entry,
                       const std::optional<std::string>& version) {
  return local_index().write(id, path, entry, version);
}

// For a folder this drops the rows of everything inside it as well.
Result<> Mirror::unindex(std::string_view path) { return local_index().drop_subtree(path); }

// Called once the move is done on disk, since it looks at the file at `to`. A rename can change a
// file's ctime though its content is the same, and with the old ctime records() would take the
// file for a changed one. Files inside a moved folder are not renamed themselves, so for a folder
// moving the rows is enough.
Result<> Mirror::reindex_subtree(std::string_view from, std::string_view to) {
  Index index = local_index();
  VM_TRY(index.move_subtree(from, to));
  const auto row = VM_TRY(index.at(to));
  if (!row || row->folder) return {};
  const auto entry = VM_TRY(stat(to));
  // Another size or mtime means this is not the content the row recorded; its new ctime must not
  // be written down as if it were.
  if (!entry || entry->size != row->size || entry->mtime != row->mtime) return {};
  return index.set_ctime(row->id, entry->ctime);
}

Result<std::optional<Indexed>> Mirror::indexed(std::string_view id) {
  return local_index().by_id(id);
}

Result<std::optional<Indexed>> Mirror::indexed_at(std::string_view path) {
  return local_index().at(path);
}

}  // namespace sync_core::mirror

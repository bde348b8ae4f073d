#include "sync-core/src/state/store.h"

#include <sqlite3.h>

#include <chrono>
#include <functional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "base/text.h"

namespace sync_core::store {

// The connection and its prepared statements. Statements are finalized before the connection is
// closed; map nodes never move, so a borrowed statement's in-use flag stays valid.
struct Connection {
  struct Cached {
    sqlite3_stmt* stmt = nullptr;
    bool in_use = false;
  };
  struct Hash : std::hash<std::string_view> {
    using is_transparent = void;
  };

  sqlite3* db = nullptr;
  std::unordered_map<std::string, Cached, Hash, std::equal_to<>> cache;

  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    for (auto& entry : cache) sqlite3_finalize(entry.second.stmt);
    sqlite3_close_v2(db);
  }
};

namespace {

// How long a statement waits for another connection's write to end before it fails as locked.
constexpr std::chrono::milliseconds kBusyTimeout{5000};

Error store_error(std::string detail) { return Error(Error::LocalStore, std::move(detail)); }
Error store_error(sqlite3* db) { return store_error(sqlite3_errmsg(db)); }

// The schema: every table with its columns and the indexes made on it, in the order they are
// created. An existing file must have every column the statements of the library and the engine
// use, with the declared type, for them to mean what they say; extra columns are tolerated.
struct Column {
  std::string_view name;
  std::string_view type;
  std::string_view constraint = {};  // what follows the type in the table's definition
  // Added after files were made: an older file gets it with "alter table ... add column" (its
  // constraint then gives a default for the rows it has).
  bool later = false;
};
struct TableShape {
  std::string_view table;
  std::vector<Column> columns;
  std::vector<std::string_view> indexes = {};  // "name on table(column)"
};

const std::vector<TableShape>& shapes() {
  static const std::vector<TableShape> tables = {
      {"items",
       {{"id", "text", "primary key"},
        {"parent", "text", "not null"},
        {"drive_parent", "text"},
        {"name", "text", "not null"},
        {"kind", "text", "not null"},
        {"size", "integer", "not null"},
        {"content_version", "text"},
        {"metadata_version", "text", "not null"},
        {"content_hash", "text"},
        {"access", "text", "not null"},
        {"company", "integer", "not null"},
        {"owner", "text", "not null"}},
       {"items_parent on items(parent)", "items_drive_parent on items(drive_parent)"}},
      {"meta", {{"key", "text", "primary key"}, {"value", "text", "not null"}}},
      {"pending",
       {{"seq", "integer", "primary key autoincrement"},
        {"op", "text", "not null"},
        {"item", "text"},
        {"parent", "text"},
        {"name", "text"},
        {"folder", "integer", "not null default 0"},
        {"path", "text"},
        {"when_label", "text"},
        {"base", "text"},
        {"attempts", "integer", "not null default 0"},
        {"last_error", "text"}},
       {"pending_item on pending(item)"}},
      {"local_ids", {{"local", "text", "primary key"}, {"real", "text", "not null"}}},
      {"chosen", {{"id", "text", "primary key"}}},
      {"local_files",
       {{"id", "text", "primary key"},
        {"path", "text", "not null unique"},
        {"folder", "integer", "not null"},
        {"size", "integer", "not null"},
        {"mtime", "integer", "not null"},
        {"version", "text"},
        {"ctime", "integer", "not null default 0", true}}},
      {"refused", {{"path", "text", "primary key"}, {"message", "text", "not null"}}},
      {"upload_tickets",
       {{"seq", "integer", "primary key"},
        {"fingerprint", "text", "not null"},
        {"location", "text", "not null"}}},
      {"to_place", {{"id", "text", "primary key"}, {"list", "integer", "not null"}}},
  };
  return tables;
}

// The statements that create whatever of the schema is missing, in one transaction, so that no
// file is ever left holding only part of it.
const std::string& schema_sql() {
  static const std::string sql = [] {
    std::string out = "begin;";
    for (const TableShape& shape : shapes()) {
      out += "create table if not exists " + std::string(shape.table) + " (";
      for (const Column& column : shape.columns) {
        if (&column != &shape.columns.front()) out += ", ";
        out += std::string(column.name) + " " + std::string(column.type);
        if (!column.constraint.empty()) out += " " + std::string(column.constraint);
      }
      out += ");";
      for (const std::string_view index : shape.indexes)
        out += "create index if not exists " + std::string(index) + ";";
    }
    return out + "commit;";
  }();
  return sql;
}

std::string_view storage_word(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "an integer";
    case SQLITE_FLOAT: return "a real number";
    case SQLITE_TEXT: return "text";
    case SQLITE_BLOB: return "a blob";
    default: return "null";
  }
}

// An id that the service must never send as an item: one shaped like the ids this computer makes,
// a root (the three roots are never rows: a row would let a later "gone" of the root remove
// everything shown under it), or one that cannot go into an address. Storing one would let bad
// data stand in for a root or a create.
bool is_bad_item_id(std::string_view id) {
  return queue::is_local(id) || model::is_root(id) || !model::is_usable_id(id);
}

}  // namespace

// --- Statement -----------------------------------------------------------------------------------

Statement::Statement(sqlite3* db, sqlite3_stmt* stmt, bool* in_use)
    : db_(db), stmt_(stmt), in_use_(in_use) {}

Statement::Statement(Statement&& other) noexcept
    : db_(other.db_),
      stmt_(std::exchange(other.stmt_, nullptr)),
      in_use_(other.in_use_),
      bind_error_(other.bind_error_) {}

Statement::~Statement() {
  if (!stmt_) return;
  if (!in_use_) {
    sqlite3_finalize(stmt_);
    return;
  }
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  *in_use_ = false;
}

Statement& Statement::bind(int index, std::string_view text) {
  // SQLite binds a null pointer as null, and an empty view may have one: empty text stays text.
  const char* bytes = text.data() ? text.data() : "";
  const int rc =
      sqlite3_bind_text(stmt_, index, bytes, static_cast<int>(text.size()), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK && bind_error_ == 0) bind_error_ = rc;
  return *this;
}

Statement& Statement::bind(int index, std::int64_t value) {
  const int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK && bind_error_ == 0) bind_error_ = rc;
  return *this;
}

Statement& Statement::bind(int index, std::nullopt_t) {
  const int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK && bind_error_ == 0) bind_error_ = rc;
  return *this;
}

Error Statement::failure() const { return store_error(db_); }

Result<bool> Statement::step() {
  if (bind_error_ != 0) return std::unexpected(store_error(sqlite3_errstr(bind_error_)));
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(failure());
}

Result<> Statement::run() {
  while (VM_TRY(step())) {
  }
  return {};
}

Result<bool> Statement::flag() {
  if (!VM_TRY(step())) return false;
  return VM_TRY(integer(0)) != 0;
}

Result<std::optional<std::string>> Statement::first_text() {
  if (!VM_TRY(step())) return std::nullopt;
  return optional_text(0);
}

Result<int> Statement::column(std::string_view name) const {
  const int count = sqlite3_column_count(stmt_);
  for (int index = 0; index < count; ++index) {
    const char* found = sqlite3_column_name(stmt_, index);
    if (found && name == found) return index;
  }
  return std::unexpected(store_error("no column named " + std::string(name)));
}

Result<std::optional<std::string>> Statement::optional_text(int column) const {
  const int type = sqlite3_column_type(stmt_, column);
  if (type == SQLITE_NULL) return std::nullopt;
  if (type != SQLITE_TEXT)
    return std::unexpected(store_error("column " + std::string(sqlite3_column_name(stmt_, column)) +
                                       " holds " + std::string(storage_word(type)) +
                                       " where text belongs"));
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  if (!bytes) return std::unexpected(failure());  // out of memory while converting
  return std::string(bytes, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

Result<std::string> Statement::text(int column) const {
  std::optional<std::string> value = VM_TRY(optional_text(column));
  if (!value)
    return std::unexpected(store_error("column " + std::string(sqlite3_column_name(stmt_, column)) +
                                       " holds null where text belongs"));
  return std::move(*value);
}

Result<std::string> Statement::text(std::string_view name) const {
  return text(VM_TRY(column(name)));
}

Result<std::optional<std::string>> Statement::optional_text(std::string_view name) const {
  return optional_text(VM_TRY(column(name)));
}

Result<std::int64_t> Statement::integer(std::string_view name) const {
  return integer(VM_TRY(column(name)));
}

Result<std::int64_t> Statement::integer(int column) const {
  const int type = sqlite3_column_type(stmt_, column);
  if (type != SQLITE_INTEGER)
    return std::unexpected(store_error("column " + std::string(sqlite3_column_name(stmt_, column)) +
                                       " holds " + std::string(storage_word(type)) +
                                       " where an integer belongs"));
  return sqlite3_column_int64(stmt_, column);
}

// --- Scope ---------------------------------------------------------------------------------------

namespace {

Result<> run_one(Store& store, std::string_view sql) {
  Statement statement = VM_TRY(store.prepare(sql));
  return statement.run();
}

}  // namespace

Scope::Scope(Store& store, std::string_view commit_sql, std::string_view rollback_sql)
    : store_(&store), commit_sql_(commit_sql), rollback_sql_(rollback_sql) {}

Scope::Scope(Scope&& other) noexcept
    : store_(std::exchange(other.store_, nullptr)),
      commit_sql_(other.commit_sql_),
      rollback_sql_(other.rollback_sql_) {}

Scope::~Scope() {
  // Nothing more can be done about a failed rollback: SQLite then rolls back by itself.
  if (store_) (void)store_->execute(rollback_sql_);
}

// A transaction that reads before it writes must hold the write lock from its start: one that
// began by reading cannot wait for another writer (SQLite answers "busy" at once rather than
// risk a deadlock), so the busy timeout would not help it.
Result<Scope> Scope::transaction(Store& store) {
  VM_TRY(run_one(store, "begin immediate"));
  return Scope(store, "commit", "rollback");
}

Result<Scope> Scope::savepoint(Store& store) {
  if (sqlite3_get_autocommit(store.connection_->db) != 0) return transaction(store);
  // Prepared once and kept: a scan queues thousands of changes, each in a savepoint of its own.
  VM_TRY(run_one(store, "savepoint store_step"));
  return Scope(store, "release store_step", "rollback to store_step; release store_step");
}

Result<> Scope::commit() {
  VM_TRY(run_one(*store_, commit_sql_));
  store_ = nullptr;
  return {};
}

// --- Store: opening ------------------------------------------------------------------------------

Store::Store(std::unique_ptr<Connection> connection) : connection_(std::move(connection)) {}
Store::Store(Store&&) noexcept = default;
Store& Store::operator=(Store&&) noexcept = default;
Store::~Store() = default;

Result<Store> Store::open(const std::string& path) { return open_with(path, true); }

Result<Store> Store::in_memory() { return open_with(":memory:", false); }

Result<Store> Store::open_with(const std::string& name, bool wal) {
  auto connection = std::make_unique<Connection>();
  const int flags =
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  if (sqlite3_open_v2(name.c_str(), &connection->db, flags, nullptr) != SQLITE_OK) {
    if (!connection->db) return std::unexpected(store_error(sqlite3_errstr(SQLITE_NOMEM)));
    return std::unexpected(store_error(connection->db));
  }
  // Another program writing the file makes a write wait a moment rather than fail at once.
  sqlite3_busy_timeout(connection->db, int(kBusyTimeout.count()));
  Store store(std::move(connection));
  // A file that is refused is left exactly as it was: the schema is checked before the switch to
  // a write-ahead log, which changes the file.
  VM_TRY(store.check_schema());
  if (wal) {
    Statement journal = VM_TRY(store.prepare("pragma journal_mode = wal"));
    const std::optional<std::string> mode = VM_TRY(journal.first_text());
    // SQLite answers with the mode it kept when it cannot switch (an in-memory file, for one).
    if (mode != "wal")
      return std::unexpected(store_error("the file cannot take a write-ahead log (journal mode " +
                                         mode.value_or("") + ")"));
    // Every feed page is its own transaction, and ids are random, so each commit dirties pages
    // all over the three indexes of items. A larger cache saves reading them back, and rarer
    // checkpoints write a page hot in many commits to the file once. With a write-ahead log,
    // "normal" syncs at checkpoints instead of at every commit: a crash of the program loses
    // nothing, and a power cut can lose only the last commits, never consistency. Everything here
    // is then redone: the feed is read again from the older anchor and the walk of the folder
    // queues again whatever its older index does not show. The undo records of savepoints stay in
    // memory: on a file, a long transaction of many savepoints (a flush's uploads, a scan) made and
    // dropped a temporary file every few commits.
    VM_TRY(store.execute(std::string(kFilePragmas)));
  }
  VM_TRY(store.execute(schema_sql()));
  VM_TRY(store.add_later_columns());
  return store;
}

// Another connection opening the same older file may add a column first: the column being there
// afterwards is all that counts.
Result<> Store::add_later_columns() {
  auto has = [this](std::string_view table, std::string_view column) -> Result<bool> {
    Statement there =
        VM_TRY(prepare("select exists(select 1 from pragma_table_info(?1) where name = ?2)"));
    return there.bind_all(table, column).flag();
  };
  for (const TableShape& shape : shapes()) {
    for (const Column& column : shape.columns) {
      if (!column.later || VM_TRY(has(shape.table, column.name))) continue;
      Result<> added = execute("alter table " + std::string(shape.table) + " add column " +
                               std::string(column.name) + " " + std::string(column.type) + " " +
                               std::string(column.constraint));
      if (!added && !VM_TRY(has(shape.table, column.name))) return added;
    }
  }
  return {};
}

// The schema is created whole in one transaction, so a file holding only some of the tables was
// not made by this library, or was damaged: taking it as it is would silently mean an empty
// queue or item list behind a stored anchor. An existing table must have every column the
// statements use, with the declared type.
Result<> Store::check_schema() {
  std::vector<std::string_view> present;
  std::vector<std::string_view> missing;
  for (const TableShape& shape : shapes()) {
    Statement table = VM_TRY(
        prepare("select exists(select 1 from sqlite_master where type = 'table' and name = ?1)"));
    (VM_TRY(table.bind_all(shape.table).flag()) ? present : missing).push_back(shape.table);
  }
  if (!present.empty() && !missing.empty())
    return std::unexpected(store_error("the file has no table " + std::string(missing.front())));
  if (present.empty()) return {};
  for (const TableShape& shape : shapes()) {
    Statement info = VM_TRY(prepare("select name, type from pragma_table_info(?1)"));
    info.bind_all(shape.table);
    std::unordered_map<std::string, std::string> declared;
    // SQLite reports declared types as they were written, in any letter case.
    while (VM_TRY(info.step()))
      declared[VM_TRY(info.text(0))] = base::ascii_lower(VM_TRY(info.text(1)));
    for (const auto& [column, type, constraint, later] : shape.columns) {
      const std::string where = std::string(shape.table) + "." + std::string(column);
      const auto found = declared.find(std::string(column));
      if (found == declared.end() && later) continue;
      if (found == declared.end())
        return std::unexpected(store_error("the file has no column " + where));
      if (found->second != type)
        return std::unexpected(store_error("column " + where + " is declared " + found->second +
                                           ", not " + std::string(type)));
    }
  }
  return {};
}

Result<Statement> Store::prepare(std::string_view sql) {
  sqlite3* db = connection_->db;
  auto found = connection_->cache.find(sql);
  if (found != connection_->cache.end() && !found->second.in_use) {
    found->second.in_use = true;
    return Statement(db, found->second.stmt, &found->second.in_use);
  }
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                         &stmt, nullptr) != SQLITE_OK)
    return std::unexpected(store_error(db));
  // A text already borrowed (a statement run inside the loop of another of the same text) gets a
  // statement of its own, finalized when dropped.
  if (found != connection_->cache.end()) return Statement(db, stmt, nullptr);
  Connection::Cached& cached = connection_->cache[std::string(sql)];
  cached = {stmt, true};
  return Statement(db, stmt, &cached.in_use);
}

std::int64_t Store::last_row_id() const { return sqlite3_last_insert_rowid(connection_->db); }

Result<> Store::execute(std::string_view sql) {
  const std::string text(sql);
  if (sqlite3_exec(connection_->db, text.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
    return std::unexpected(store_error(connection_->db));
  return {};
}

// --- Store: items and meta -----------------------------------------------------------------------

Result<std::optional<std::string>> meta(Store& store, std::string_view key) {
  Statement stmt = VM_TRY(store.prepare("select value from meta where key = ?1"));
  return stmt.bind_all(key).first_text();
}

Result<> Store::write_meta(std::string_view key, std::string_view value) {
  Statement stmt = VM_TRY(prepare("insert into meta (key, value) values (?1, ?2) "
                                  "on conflict(key) do update set value = excluded.value"));
  return stmt.bind_all(key, value).run();
}

Result<bool> exists(Store& store, std::string_view id) {
  Statement stmt = VM_TRY(store.prepare("select exists(select 1 from items where id = ?1)"));
  return stmt.bind_all(id).flag();
}

Result<Known> row_to_known(const Statement& row) {
  Known known;
  known.id = VM_TRY(row.text("id"));
  known.parent_id = VM_TRY(row.optional_text("drive_parent"));
  known.name = VM_TRY(row.text("name"));
  known.kind = Kind::parse(VM_TRY(row.text("kind"))).value_or(Kind::File);
  known.size = VM_TRY(row.integer("size"));
  known.content_version = VM_TRY(row.optional_text("content_version"));
  known.metadata_version = VM_TRY(row.text("metadata_version"));
  known.content_hash = VM_TRY(row.optional_text("content_hash"));
  known.access = Access::parse(VM_TRY(row.text("access")));
  known.company = VM_TRY(row.integer("company")) != 0;
  known.owner = VM_TRY(row.text("owner"));
  known.parent = VM_TRY(row.text("parent"));
  return known;
}

Result<std::optional<Known>> Store::get(std::string_view id) {
  Statement stmt = VM_TRY(prepare("select * from items where id = ?1"));
  stmt.bind_all(id);
  if (!VM_TRY(stmt.step())) return std::nullopt;
  return VM_TRY(row_to_known(stmt));
}

// Binds the item's columns to ?1..?12 in the items table's order, `parent` shown as its parent.
void bind_item(Statement& stmt, const RemoteItem& item, std::string_view parent) {
  stmt.bind_all(item.id, parent, item.parent_id, item.name, item.kind.word(), item.size,
                item.content_version, item.metadata_version, item.content_hash, item.access.word(),
                item.company, item.owner);
}

Result<> Store::put(const RemoteItem& item, std::string_view parent) {
  // A row that would stay as it is is not written again: the feed lists again everything inside a
  // folder that moved, and rewriting each row would rewrite its index entries too.
  Statement stmt = VM_TRY(prepare(
      "insert into items (id, parent, drive_parent, name, kind, size, content_version, "
      "metadata_version, content_hash, access, company, owner) "
      "values (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12) "
      "on conflict(id) do update set parent = excluded.parent, "
      "drive_parent = excluded.drive_parent, name = excluded.name, kind = excluded.kind, "
      "size = excluded.size, content_version = excluded.content_version, "
      "metadata_version = case when excluded.metadata_version = '' then items.metadata_version "
      "else excluded.metadata_version end, "
      "content_hash = excluded.content_hash, access = excluded.access, "
      "company = excluded.company, owner = excluded.owner "
      "where items.parent is not excluded.parent or "
      "items.drive_parent is not excluded.drive_parent or items.name is not excluded.name or "
      "items.kind is not excluded.kind or items.size is not excluded.size or "
      "items.content_version is not excluded.content_version or "
      "(excluded.metadata_version <> '' and "
      "items.metadata_version is not excluded.metadata_version) or "
      "items.content_hash is not excluded.content_hash or items.access is not excluded.access or "
      "items.company is not excluded.company or items.owner is not excluded.owner"));
  bind_item(stmt, item, parent);
  return stmt.run();
}

Result<std::vector<Known>> Store::children(std::string_view parent) {
  Statement stmt = VM_TRY(prepare("select * from items where parent = ?1 order by name"));
  stmt.bind_all(parent);
  std::vector<Known> rows;
  while (VM_TRY(stmt.step())) rows.push_back(VM_TRY(row_to_known(stmt)));
  return rows;
}

Result<bool> Store::name_taken(std::string_view parent, std::string_view name) {
  Statement stmt = VM_TRY(
      prepare("select exists(select 1 from items where parent = ?1 and lower(name) = lower(?2))"));
  return stmt.bind_all(parent, name).flag();
}

// `union` rather than `union all`: rows whose parents form a cycle (bad data from the service)
// would otherwise make the recursion endless.
Result<std::vector<ItemId>> Store::remove(std::string_view id) {
  static const std::string under =
      "with recursive under(id) as (select id from items where id = ?1 union "
      "select i.id from items i join under u on i.parent = u.id) ";
  std::vector<ItemId> ids;
  // Most ids a feed page removes went already with their folder: the walk down, which builds a
  // table of its own, is only begun for an item that is there.
  if (!VM_TRY(exists(*this, id))) return ids;
  {
    Statement select = VM_TRY(prepare(under + "select id from under"));
    select.bind_all(id);
    while (VM_TRY(select.step())) ids.push_back(VM_TRY(select.text(0)));
  }
  if (ids.empty()) return ids;
  Statement drop = VM_TRY(prepare(under + "delete from items where id in (select id from under)"));
  VM_TRY(drop.bind_all(id).run());
  return ids;
}

Result<std::optional<std::string>> Store::anchor() { return meta(*this, "anchor"); }
Result<> Store::set_anchor(std::string_view anchor) { return write_meta("anchor", anchor); }
Result<std::optional<std::string>> Store::me() { return meta(*this, "me"); }
Result<> Store::set_me(std::string_view user_id) { return write_meta("me", user_id); }

// --- Store: applying a feed page -----------------------------------------------------------------

Result<> adopt(Store& store, std::string_view folder, Applied& applied) {
  std::vector<Known> parked;
  {
    Statement select =
        VM_TRY(store.prepare("select * from items where drive_parent = ?1 and parent = ?2"));
    select.bind_all(folder, kRootShared);
    while (VM_TRY(select.step())) parked.push_back(VM_TRY(row_to_known(select)));
  }
  for (Known& row : parked) {
    Statement update = VM_TRY(store.prepare("update items set parent = ?2 where id = ?1"));
    VM_TRY(update.bind_all(row.id, folder).run());
    row.parent = ItemId(folder);
    applied.changed.push_back(std::move(row));
  }
  return {};
}

namespace {

struct PageContext {
  std::string_view user_id;
  std::unordered_set<std::string_view> ids;  // the page's changed items that will be stored
  std::unordered_set<std::string_view> look_again;
  // Parents found stored. Applying the page removes no row before its changed items are all
  // stored, so a parent found stays there; the page's files mostly share a few parents.
  std::unordered_set<std::string_view> stored_parents;
};

Result<bool> parent_stored(Store& store, std::string_view parent, PageContext& page) {
  if (page.ids.contains(parent) || page.stored_parents.contains(parent)) return true;
  if (!VM_TRY(exists(store, parent))) return false;
  page.stored_parents.insert(parent);
  return true;
}

enum class Stored { Missing, Same, Differs };

// How the row of `item` compares with what put(item, parent) would write, by put's own rule. The
// feed lists again everything inside a folder that moved, and most of those rows are already
// what it says: reading is far cheaper than an upsert that changes nothing.
Result<Stored> compare_stored(Store& store, const RemoteItem& item, std::string_view parent) {
  Statement select = VM_TRY(store.prepare(
      "select parent is ?2 and drive_parent is ?3 and name is ?4 and kind is ?5 and size is ?6 "
      "and content_version is ?7 and (?8 = '' or metadata_version is ?8) and content_hash is ?9 "
      "and access is ?10 and company is ?11 and owner is ?12 from items where id = ?1"));
  bind_item(select, item, parent);
  if (!VM_TRY(select.step())) return Stored::Missing;
  return VM_TRY(select.integer(0)) != 0 ? Stored::Same : Stored::Differs;
}

Result<> apply_changed(Store& store, const RemoteItem& item, PageContext& page, Applied& applied) {
  bool parent_known = false;
  if (item.parent_id) parent_known = VM_TRY(parent_stored(store, *item.parent_id, page));
  ItemId parent = model::placement(item, page.user_id, parent_known);
  const Stored stored = VM_TRY(compare_stored(store, item, parent));
  // Only a folder's previous row matters: a folder new to this database is read again.
  const bool is_new_folder = item.kind == Kind::Folder && stored == Stored::Missing;
  if (stored != Stored::Same) VM_TRY(store.put(item, parent));
  Known known;
  static_cast<RemoteItem&>(known) = item;
  known.parent = std::move(parent);
  applied.changed.push_back(std::move(known));
  if (item.kind != Kind::Folder) return {};
  VM_TRY(adopt(store, item.id, applied));
  if (is_new_folder && page.look_again.insert(item.id).second)
    applied.look_again.push_back(item.id);
  return {};
}

}  // namespace

Result<Applied> Store::apply(const FeedPage& page) {
  const std::string user_id = VM_TRY(meta(*this, "me")).value_or("");
  // A savepoint is a transaction of its own when none is open, and nests in a caller's.
  Scope transaction = VM_TRY(Scope::savepoint(*this));
  Applied applied;
  applied.resync = page.resync;
  PageContext context{user_id, {}, {}, {}};
  for (const RemoteItem& item : page.changed)
    if (!is_bad_item_id(item.id)) context.ids.insert(item.id);
  for (const RemoteItem& item : page.changed)
    if (!is_bad_item_id(item.id)) VM_TRY(apply_changed(*this, item, context, applied));
  for (const ItemId& id : page.gone) {
    // A queued save decides the item's fate when it is sent.
    if (is_bad_item_id(id) || VM_TRY(save_waiting(id))) continue;
    for (ItemId& removed : VM_TRY(remove(id))) applied.gone.push_back(std::move(removed));
  }
  for (const ItemId& id : page.look_again)
    if (context.look_again.insert(id).second) applied.look_again.push_back(id);
  VM_TRY(write_meta("anchor", page.anchor));
  VM_TRY(transaction.commit());
  return applied;
}

}  // namespace sync_core::store

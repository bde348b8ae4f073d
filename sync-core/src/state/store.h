// The state database of one workspace ("sync.db"): items, feed anchor, signed-in user, the queue of
// local changes, upload tickets and the engine's own tables, over one SQLite connection.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sync-core/src/state/queue.h"
#include "sync-core/src/vocabulary/error.h"
#include "sync-core/src/vocabulary/model.h"

struct sqlite3;
struct sqlite3_stmt;

namespace sync_core::store {

struct Connection;

// The pragmas a database file gets once it is in write-ahead-log mode (the reasons are in open).
inline constexpr std::string_view kFilePragmas =
    "pragma synchronous = normal; pragma cache_size = -16384; pragma wal_autocheckpoint = 10000; "
    "pragma temp_store = memory";

// SQL text that is true when the path in `column` is the path bound as ?1 or lies under it
// ("/"-separated). Written as a range, so that an index on the column answers it: the paths under
// "a" are those after "a/" and before "a0" ("0" follows "/" in byte order).
std::string at_or_under_sql(std::string_view column);

// One prepared statement with ?N parameters, borrowed from its Store's cache (or owned when the
// same text is already in use) and reset when dropped. Binding never fails on its own: a bad bind
// is reported by the next step() or run(). Must not outlive its Store.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  ~Statement();

  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, const std::string& text) {
    return bind(index, std::string_view(text));
  }
  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, int value) { return bind(index, std::int64_t{value}); }
  Statement& bind(int index, bool value) { return bind(index, std::int64_t{value ? 1 : 0}); }
  Statement& bind(int index, std::nullopt_t);
  template <class T>
  Statement& bind(int index, const std::optional<T>& value) {
    return value ? bind(index, *value) : bind(index, std::nullopt);
  }
  // Binds the values to ?1, ?2, ... in order.
  template <class... Values>
  Statement& bind_all(const Values&... values) {
    int index = 0;
    (bind(++index, values), ...);
    return *this;
  }

  // Runs to the next row: true when a row is ready to read, false when the statement is done.
  Result<bool> step();
  // Runs the statement to its end, ignoring rows.
  Result<> run();
  // The first column of the first row read as a flag (non-zero integer); false without a row.
  Result<bool> flag();
  // The first column of the first row as text; none without a row or for null.
  Result<std::optional<std::string>> first_text();

  // Reading the current row. A column is found by name; a missing column, or a value whose storage
  // type is not the one asked for, is Error::LocalStore (a foreign or damaged file, never a crash).
  Result<int> column(std::string_view name) const;
  Result<std::string> text(int column) const;
  Result<std::optional<std::string>> optional_text(int column) const;
  Result<std::int64_t> integer(int column) const;
  // The same, for the column of that name.
  Result<std::string> text(std::string_view name) const;
  Result<std::optional<std::string>> optional_text(std::string_view name) const;
  Result<std::int64_t> integer(std::string_view name) const;

 private:
  friend class Store;
  Statement(sqlite3* db, sqlite3_stmt* stmt, bool* in_use);
  Error failure() const;

  sqlite3* db_;
  sqlite3_stmt* stmt_;
  bool* in_use_;  // the cache entry's flag, or null when this statement is owned
  int bind_error_ = 0;
};

// One connection to a workspace's state database. Move-only; used on one thread (the workspace's
// runner), takes no locks. Every SQLite failure is Error::LocalStore with SQLite's own description;
// a missing row is none, never an error.
class Store {
 public:
  // Opens the file at `path` (its folder exists), creating it when missing, in WAL mode, and
  // creates whatever of the schema is not there yet. A file that is not a database, or whose tables
  // lack a column or have a column of another type, or that holds only some of the tables, is
  // refused and left unchanged; so is a file that cannot be switched to WAL mode. A statement waits
  // up to 5 s for another connection's write to end, then fails as locked.
  static Result<Store> open(const std::string& path);
  // The same schema in a private in-memory database.
  static Result<Store> in_memory();

  Store(Store&&) noexcept;
  Store& operator=(Store&&) noexcept;
  ~Store();

  // Statements of their own for the engine's tables. The statement is cached by its text.
  Result<Statement> prepare(std::string_view sql);
  // Runs SQL text without parameters (one or more statements).
  Result<> execute(std::string_view sql);

  // --- items and meta ---------------------------------------------------------------------------
  Result<std::optional<Known>> get(std::string_view id);
  // Writes the item shown under `parent`. An empty metadata version keeps a stored one.
  Result<> put(const RemoteItem& item, std::string_view parent);
  // The rows shown under `parent`, by name in byte order.
  Result<std::vector<Known>> children(std::string_view parent);
  // Whether a row under `parent` has the name, folding ASCII letters only.
  Result<bool> name_taken(std::string_view parent, std::string_view name);
  // Removes the item and every row shown under it, returning the removed ids (none for an unknown
  // id). Opens no transaction of its own. A cycle of parents in the rows ends rather than hangs.
  Result<std::vector<ItemId>> remove(std::string_view id);
  // Sets the meta key to `value`, in place of any it had.
  Result<> write_meta(std::string_view key, std::string_view value);
  Result<std::optional<std::string>> anchor();
  Result<> set_anchor(std::string_view anchor);
  Result<std::optional<std::string>> me();
  Result<> set_me(std::string_view user_id);
  // Applies one feed page together with its anchor in one savepoint (a transaction of its own, or
  // nested in a caller's): on failure nothing of the page is stored and the old anchor stays.
  // Items whose id looks like one of ours ("local:..."), begins with "root:" (the roots themselves
  // included) or is "", "." or ".." are bad data and are skipped, and so are such ids among the
  // gone ones.
  Result<Applied> apply(const FeedPage& page);

  // --- the queue (store_queue.cc) ----------------------------------------------------------------
  // Each queueing operation runs in one savepoint, so it also nests inside a caller's transaction.
  // The id of the item the queued create `seq` makes: "local:" and the seq. queue::is_local tells
  // such ids in C++; made_here_sql in SQL.
  static ItemId local_id(std::int64_t seq);
  // SQL text that is true when `column` holds an id made on this computer, as queue::is_local.
  static std::string made_here_sql(std::string_view column);
  // SQL text of local_id of the seq in `column`.
  static std::string local_id_sql(std::string_view column);
  // Queues a create and returns the new item's id, local_id of the row's seq.
  Result<ItemId> queue_create(std::string_view parent, std::string_view name, bool folder,
                              std::string_view path);
  // Queues new content: one save per item, keeping the oldest base, at the end of the queue.
  // Nothing is queued for a "local:" item (its create carries the file).
  Result<> queue_save(std::string_view item, std::string_view path, std::string_view when_label,
                      const std::optional<std::string>& base);
  // Retargets the create of an item made here, else queues the item's one move at the end.
  Result<> queue_move(std::string_view item, std::string_view parent, std::string_view name);
  // Drops everything queued for an item made here; else replaces its save and move by a delete
  // carrying the base the delete was made on: its queued save's, else the version the index has
  // (even none), else Drive's.
  Result<> queue_delete(std::string_view item);
  // An item to delete and the version this computer last had of it (the index row's).
  struct Deleted {
    ItemId item;
    std::optional<std::string> base;
  };
  // The same as queue_delete of each item in the list's order, each given `base` standing for the
  // index's, in a handful of statements for the whole list. Each item appears at most once.
  Result<> queue_delete(std::span<const Deleted> items);
  // Rewrites queued paths equal to `old_path` or under it ("/"-separated) to lie under `new_path`.
  Result<> queue_moved_on_disk(std::string_view old_path, std::string_view new_path);
  // The queue in order. An op word other than the four reads as a delete.
  Result<std::vector<queue::Pending>> pending();
  Result<> done(std::int64_t seq);
  Result<> tried(std::int64_t seq, std::string_view error);
  // Records that the create of row `seq` now has the id `real` in Drive.
  Result<> made(std::int64_t seq, std::string_view real);
  // The id Drive gave a "local:" id when known; any other id unchanged.
  Result<ItemId> resolve(std::string_view id);
  Result<bool> save_waiting(std::string_view item);
  Result<bool> move_or_delete_waiting(std::string_view item);
  // Whether any delete is queued, counting a row of another op word as pending() reads it.
  Result<bool> delete_waiting();
  Result<> forget_queued(std::string_view item);
  // Drops the queued creates and saves whose path is `path` or lies under it ("/"-separated);
  // moves and deletes stay.
  Result<> forget_sends_under(std::string_view path);
  // Points the queued creates and moves into the folder `from_parent` at `to_parent`.
  Result<> retarget_queued(std::string_view from_parent, std::string_view to_parent);
  // Gives the queued create `seq` the name `name`; nothing when row `seq` is not a queued create.
  Result<> rename_queued_create(std::int64_t seq, std::string_view name);

  // --- upload tickets ----------------------------------------------------------------------------
  struct Ticket {
    std::string fingerprint;
    std::string location;
    bool operator==(const Ticket&) const = default;
  };
  Result<std::optional<Ticket>> upload_ticket(std::int64_t seq);
  Result<> keep_upload_ticket(std::int64_t seq, std::string_view fingerprint,
                              std::string_view location);
  Result<> forget_upload_ticket(std::int64_t seq);
  // Drops the tickets of rows no longer queued.
  Result<> prune_upload_tickets();

 private:
  friend class Scope;
  explicit Store(std::unique_ptr<Connection> connection);
  static Result<Store> open_with(const std::string& name, bool wal);
  Result<> check_schema();
  // Adds to an older file the columns the schema gained since it was made.
  Result<> add_later_columns();
  std::int64_t last_row_id() const;
  // The base queue_delete gives an item without a queued save.
  Result<std::optional<std::string>> delete_base(std::string_view item);
  Result<std::vector<queue::Pending>> read_pending(Statement& stmt);

  std::unique_ptr<Connection> connection_;
};

// A transaction (or savepoint) that rolls back when dropped uncommitted.
class Scope {
 public:
  // "begin immediate" ... "commit" / "rollback": it waits for another writer to end, up to the
  // busy timeout.
  static Result<Scope> transaction(Store& store);
  // A named savepoint, which nests inside a caller's transaction; without one, a transaction.
  static Result<Scope> savepoint(Store& store);
  Scope(Scope&& other) noexcept;
  Scope& operator=(Scope&&) = delete;
  ~Scope();
  Result<> commit();

 private:
  Scope(Store& store, std::string_view commit_sql, std::string_view rollback_sql);
  Store* store_;
  std::string_view commit_sql_;
  std::string_view rollback_sql_;
};

// The value of a meta key, or none.
Result<std::optional<std::string>> meta(Store& store, std::string_view key);
// Whether an items row has the id.
Result<bool> exists(Store& store, std::string_view id);
// An items row read by column name, so any column order serves. Unknown kind words read as file,
// unknown access words as viewer.
Result<Known> row_to_known(const Statement& row);
// Moves the rows parked under "root:shared" whose service parent is `folder` under it, appending
// them to `applied.changed`.
Result<> adopt(Store& store, std::string_view folder, Applied& applied);

}  // namespace sync_core::store

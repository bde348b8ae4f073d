// The local index (table local_files): what every local path of the workspace was at the last
// sync. Index is the table's one owner: no other part of the engine reads or writes it in SQL.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sync-core/src/state/store.h"
#include "sync-core/src/vocabulary/error.h"
#include "sync-core/src/vocabulary/model.h"

namespace sync_core::mirror {

// What a path is on disk now. A missing path, a symbolic link and a special file (a pipe, a socket,
// a device) have no Entry.
struct Entry {
  std::int64_t size = 0;   // bytes
  std::int64_t mtime = 0;  // last write, nanoseconds since 1970 (0 before, INT64_MAX past range)
  bool folder = false;
  // The last change of content or metadata, as mtime. An edit that puts the old size and time back
  // still moves it.
  std::int64_t ctime = 0;
  bool operator==(const Entry&) const = default;
};

// One row of the index, local_files.
struct Indexed {
  ItemId id;
  std::string path;  // relative, "/"-separated, at the last sync
  bool folder = false;
  std::int64_t size = 0;
  std::int64_t mtime = 0;
  std::optional<std::string> version;  // the content version on disk; none for creates and tops
  std::int64_t ctime = 0;              // 0: not known (a row written before it was kept)
  bool operator==(const Indexed&) const = default;
};

// An index row read by column name ("id", "path", "folder", "size", "mtime", "version", "ctime").
Result<Indexed> row_to_indexed(const store::Statement& row);

// One row as Index::each reads it, valid only while `each` hands it over. Its path and kind are
// read first and the rest only when asked for, so that a row nothing needs costs no copies.
class IndexRow {
 public:
  explicit IndexRow(const store::Statement& row) : row_(&row) {}
  Result<std::string> path() const;
  Result<bool> folder() const;
  // Whether the row records the size, mtime and ctime of `entry`.
  Result<bool> records(const Entry& entry) const;
  // The whole row, with `path` as read by path().
  Result<Indexed> whole(std::string path) const;

 private:
  const store::Statement* row_;
};

// A view of the index in a workspace's state database; cheap to make, it holds only the Store,
// which must outlive it. "The subtree of `path`" is the row at `path` and every row whose path
// begins with `path` + "/"; it is read from the path index as one range, so its cost does not grow
// with the rest of the index. Each call is one statement (no transaction of its own: a caller
// that needs several to hold together opens one). Every error is Error::LocalStore.
class Index {
 public:
  explicit Index(store::Store& store) : store_(&store) {}

  // The row of `id`, or the row at `path`; none when there is none.
  Result<std::optional<Indexed>> by_id(std::string_view id);
  Result<std::optional<Indexed>> at(std::string_view path);
  // Whether the row of `id` is a file's, at `path`, holding `version`.
  Result<bool> holds_file(std::string_view id, std::string_view path,
                          const std::optional<std::string>& version);
  // Every row, in no particular order.
  Result<std::vector<Indexed>> all();
  // Hands every row to `visit` in one read of the table, in no particular order; stops at the
  // first error `visit` gives.
  Result<> each(const std::function<Result<>(const IndexRow&)>& visit);
  // The subtree of `path`, in path order.
  Result<std::vector<Indexed>> subtree(std::string_view path);
  // Whether any row lies under `path` (the row at `path` itself not counted).
  Result<bool> holds_under(std::string_view path);
  // The ids of the rows under `path` that are Drive's items (not made here).
  Result<std::vector<ItemId>> drive_ids_under(std::string_view path);
  // The ids of the rows of Drive items the state database has no item for, roots and items made
  // here left out, shallowest path first.
  Result<std::vector<ItemId>> without_item();

  // Writes the row of `id` at `path`, taking the path over from any other item's row.
  Result<> write(std::string_view id, std::string_view path, const Entry& entry,
                 const std::optional<std::string>& version);
  // Sets the content version, or the ctime, of the row of `id`.
  Result<> set_version(std::string_view id, const std::optional<std::string>& version);
  Result<> set_ctime(std::string_view id, std::int64_t ctime);
  // Makes the row of `id` match no file (size and mtime -1), so that it vouches for nothing on
  // disk; the second form only while the row holds `version`.
  Result<> unvouch(std::string_view id);
  Result<> unvouch_at(std::string_view id, const std::optional<std::string>& version);
  // The row of `from` takes the id `to` and `version`, dropping the row `to` had; without a row of
  // `from`, the row of `to` stays as it is.
  Result<> rename_id(std::string_view from, std::string_view to,
                     const std::optional<std::string>& version);
  // Moves the row at `from` alone (not what is under it) to `to`.
  Result<> move_row(std::string_view from, std::string_view to);
  // Moves the subtree of `from` to lie at and under `to`, in one statement.
  Result<> move_subtree(std::string_view from, std::string_view to);

  // Drops the row of `id`; the subtree of `path`; the rows of the subtree of `path` made here.
  Result<> drop(std::string_view id);
  Result<> drop_subtree(std::string_view path);
  Result<> drop_made_here(std::string_view path);
  // Drops the rows of items made here that neither a queued create nor a recorded Drive id
  // stands for.
  Result<> drop_unclaimed_made_here();

 private:
  Result<std::vector<ItemId>> ids(store::Statement select);

  store::Store* store_;
};

}  // namespace sync_core::mirror

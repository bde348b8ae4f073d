// Placing's insides: the steps that place items and move local copies (Placer), the files placing
// writes into the workspace folder (link files, partial downloads, conflict copies' labels) and
// the merge of one folder into another when a move meets a folder in its way.
#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "sync-core/src/engine/fs.h"
#include "sync-core/src/engine/mirror/index.h"
#include "sync-core/src/state/store.h"
#include "sync-core/src/vocabulary/error.h"
#include "sync-core/src/vocabulary/model.h"

namespace sync_core::mirror {

// The content of a native document's link file: one compact JSON object with "app", "id", "kind"
// and "url" in that order, then a line feed.
std::string link_file(std::string_view base, const store::Known& item);

// The name of an item's partial download in the work folder: its escaped id, ".", and its escaped
// content version or "current".
std::string partial_name(const store::Known& item);

// The short local-time label of a moment: day of the month, English month abbreviation, hour and
// minutes ("7 Mar 09.05"), as conflict copies carry it.
std::string when_label(base::Clock::Wall when);

// What merge_folder moved, as absolute paths, so that the index and the queue follow exactly
// those entries.
struct Merged {
  // Entries renamed whole into the target folder: (from, to).
  std::vector<std::pair<std::string, std::string>> moved;
  // Folders whose entries were merged one by one, inner folders first; `removed` when `from` was
  // empty at the end and is gone.
  struct Folder {
    std::string from;
    std::string into;
    bool removed = false;
  };
  std::vector<Folder> folders;
};
// Moves the entries of the folder `from` into the folder `into`: an entry whose name is free
// there is renamed (never replacing), a real folder meeting a real folder is merged in turn, and
// an entry whose name is taken by a file or a link stays. `from` is removed when it ends up empty.
// A file or link meeting a folder fails with ENOTDIR; links are never followed. Everything moved
// before a failure is recorded in `merged`.
fs::FsResult<> merge_folder(fs::FileSystem& fs, const std::string& from, const std::string& into,
                            Merged& merged);

class Mirror;
struct Report;

// The steps of placing and of moving local copies, on one mirror: Mirror::place_waiting, place,
// fetch_chosen, fetch_tree, move_on_disk, path_of and synced run them. Lives for one call on the
// mirror's thread; the mirror outlives it.
class Placer {
 public:
  explicit Placer(Mirror& mirror) : mirror_(mirror) {}

  // The items from `id` up to its root, as the state database has them.
  struct Chain;
  // Errors: LocalFile (a loop, or deeper than Mirror::kMaxDepth), LocalStore.
  Result<Chain> chain_of(std::string_view id);
  // Mirror::path_of and Mirror::synced over a chain read once.
  Result<std::optional<std::string>> path_in(const Chain& chain);
  Result<bool> synced_in(const Chain& chain, std::size_t from);
  // Mirror::place and Mirror::move_on_disk, `depth` items deep in one another's way.
  Result<> place_item(const store::Known& item, Report& report, int depth);
  Result<> move_item(const Indexed& row, std::string_view path, Report& report, int depth);
  // Mirror::place_waiting and Mirror::fetch_tree, with placing's writes grouped.
  Result<> place_rows(Report& report);
  Result<> fetch_grouped(const ItemId& folder, Report& report);

 private:
  // Whether Drive, asked again about `id` after a "not found", no longer has the item; a gone item
  // is taken off the disk as a lost one. Errors: Drive's, LocalFile, LocalStore.
  Result<bool> gone_from_drive(const ItemId& id, Report& report);
  // Whether `error`, met placing `id`, is the "not found" of a file Drive has without any content
  // version, which is said once. Errors: LocalStore.
  Result<bool> without_content(const ItemId& id, const Error& error);
  Result<bool> held_back(const Chain& chain, std::string_view id);
  Result<bool> place_row(const ItemId& id, bool list, Report& report);
  // Whether `id`, to be placed at `path`, waits for the next scan: its copy, or a folder above
  // `path`, was deleted or moved here since the last one. Errors: LocalFile, LocalStore.
  Result<bool> waits_for_scan(const ItemId& id, std::string_view path);
  Result<> place_listed(const ItemId& id, bool list, Report& report);
  Result<> place_folder(const ItemId& id, std::string_view path, Report& report, int depth);
  Result<bool> belongs_elsewhere(const Indexed& other, std::string_view path);
  Result<> check_parent_placed(const Chain& chain, std::string_view path);
  Result<> drop_unsynced(const ItemId& id, Report& report);
  Result<> push_aside_and_move(const Indexed& row, const Indexed& other, std::string_view path,
                               Report& report, int depth);
  // Moves the copy indexed as `other` (with its rows and queued paths) to its aside path in the
  // work folder, noting it in to_place first so that a failure part-way still brings it back.
  Result<> set_aside_for_now(const Indexed& other);
  Result<> merge_into(const Indexed& row, std::string_view path);
  Result<> place_left_behind(std::string_view folder);
  Result<> moved_on_disk(std::string_view from, std::string_view to);
  Result<> fetch_tree_from(const ItemId& folder, Report& report, std::set<ItemId>& listed,
                           int depth);
  Result<> place_child(const store::Known& child, Report& report, bool& placed);
  // Lets go of what the listing of `folder` no longer holds, telling why.
  Result<> forgotten(const ItemId& folder, const std::vector<ItemId>& ids, Report& report);
  Result<> lose_folder(const ItemId& folder, Report& report);

  Mirror& mirror_;
};

}  // namespace sync_core::mirror

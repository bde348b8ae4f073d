// The local scan: the disk against the index, every difference queued.
#include <algorithm>
#include <cerrno>
#include <unordered_map>
#include <unordered_set>

#include "sync-core/src/engine/mirror/mirror.h"
#include "sync-core/src/vocabulary/names.h"

namespace sync_core::mirror {
namespace {

using PathMap = std::unordered_map<std::string_view, const Indexed*>;

bool is_work_path(std::string_view path) {
  return path == kWorkFolder || path.starts_with(std::string(kWorkFolder) + "/");
}

bool under(std::string_view path, std::string_view folder) {
  return path.size() > folder.size() && path[folder.size()] == '/' && path.starts_with(folder);
}

// Shallowest first, keeping the listing order within a depth, so every folder comes before its
// content. A bucket per depth does it in one pass.
std::vector<const std::pair<std::string, Entry>*> by_depth(const Walked& walked) {
  std::vector<std::vector<const std::pair<std::string, Entry>*>> buckets;
  for (const auto& pair : walked) {
    const auto depth = std::size_t(std::count(pair.first.begin(), pair.first.end(), '/'));
    if (depth >= buckets.size()) buckets.resize(depth + 1);
    buckets[depth].push_back(&pair);
  }
  std::vector<const std::pair<std::string, Entry>*> sorted;
  sorted.reserve(walked.size());
  for (const auto& bucket : buckets) sorted.insert(sorted.end(), bucket.begin(), bucket.end());
  return sorted;
}

Result<std::vector<Indexed>> read_index(store::Store& store) {
  store::Statement select = VM_TRY(store.prepare("select * from local_files"));
  std::vector<Indexed> rows;
  while (VM_TRY(select.step())) rows.push_back(VM_TRY(row_to_indexed(select)));
  return rows;
}

Error missing(std::string_view call, const std::string& path, int code) {
  return fs::to_error(fs::FsError{std::string(call), path, code});
}

// The one vanished row that `accepts`, or none when there are none or several.
template <class Test>
std::optional<std::size_t> only(const std::vector<Indexed>& rows, Test accepts) {
  std::optional<std::size_t> found;
  for (std::size_t at = 0; at < rows.size(); ++at) {
    if (!accepts(rows[at])) continue;
    if (found) return std::nullopt;
    found = at;
  }
  return found;
}

}  // namespace

const std::set<std::string>& MoveCandidates::walked_children(std::string_view folder) const {
  if (!children_) {
    children_.emplace();
    for (const auto& [path, entry] : *walked) {
      const auto [parent, name] = split(path);
      if (!names::is_junk(name)) (*children_)[std::string(parent)].emplace(name);
    }
  }
  static const std::set<std::string> kNone;
  const auto found = children_->find(folder);
  return found == children_->end() ? kNone : found->second;
}

std::optional<std::size_t> moved_from(const MoveCandidates& candidates, std::string_view path,
                                      const Entry& entry) {
  const auto [parent, name] = split(path);
  const auto& vanished = candidates.vanished;
  if (!entry.folder) {
    auto same = [&](const Indexed& row) { return !row.folder && row.size == entry.size && row.mtime == entry.mtime; };
    const auto found = only(vanished, same);
    if (!found) return std::nullopt;
    const Indexed& row = vanished[*found];
    if (split(row.path).first != parent && split(row.path).second != name) return std::nullopt;
    const auto twins = candidates.new_files.find({entry.size, entry.mtime});
    if (twins == candidates.new_files.end() || twins->second != 1) return std::nullopt;
    return found;
  }

  auto new_folders_where = [&](auto test) {
    return std::count_if(candidates.new_folders.begin(), candidates.new_folders.end(), test);
  };
  // Moved anywhere under its own name.
  const auto named = only(vanished, [&](const Indexed& row) { return row.folder && split(row.path).second == name; });
  if (named && new_folders_where([&](const std::string& other) { return split(other).second == name; }) == 1)
    return named;

  // Renamed within its parent: the same child names, or both empty.
  const bool any_in_parent = std::any_of(vanished.begin(), vanished.end(), [&](const Indexed& row) {
    return row.folder && split(row.path).first == parent;
  });
  if (!any_in_parent) return std::nullopt;
  const std::set<std::string>& children = candidates.walked_children(path);
  auto same_content = [&](const Indexed& row) {
    return row.folder && split(row.path).first == parent &&
           direct_children_indexed(*candidates.all, row.path) == children;
  };
  const auto renamed = only(vanished, same_content);
  if (!renamed) return std::nullopt;
  const auto twins = new_folders_where([&](const std::string& other) {
    return split(other).first == parent && candidates.walked_children(other) == children;
  });
  if (twins != 1) return std::nullopt;
  return renamed;
}

Result<> Mirror::scan(std::string_view when) {
  auto workspace = VM_TRY(fs::local(fs_->stat(root_)));
  if (!workspace || !workspace->folder())
    return std::unexpected(missing("stat", root_, workspace ? ENOTDIR : ENOENT));

  const std::vector<Indexed> rows = VM_TRY(read_index(sync_.store));
  Walked walked;
  bool vanished_mid_walk = false;
  for (const auto& [root_id, top] : kTopFolders) {
    auto there = VM_TRY(fs::local(fs_->lstat(abs(top))));
    if (there && there->folder()) {
      std::vector<std::uint64_t> above;
      VM_TRY(walk_into(top, walked, above, vanished_mid_walk));
      continue;
    }
    // A top folder that went away with indexed content is a moved or unmounted folder far more
    // often than a wish to delete everything in Drive: stop instead of queueing the deletes.
    const bool had_content = std::any_of(rows.begin(), rows.end(), [&](const Indexed& row) { return under(row.path, top); });
    if (had_content) return std::unexpected(missing("lstat", abs(top), there ? ENOTDIR : ENOENT));
  }
  const auto sorted = by_depth(walked);

  std::unordered_map<std::string_view, const Entry*> on_disk;
  on_disk.reserve(walked.size());
  for (const auto& [path, entry] : walked) on_disk.emplace(path, &entry);
  PathMap by_path;
  by_path.reserve(rows.size());
  for (const Indexed& row : rows) by_path.emplace(row.path, &row);

  const std::set<std::string> refused = VM_TRY(refused_paths());
  for (const std::string& path : refused) {
    if (on_disk.contains(path)) continue;
    store::Statement drop = VM_TRY(sync_.store.prepare("delete from refused where path = ?1"));
    VM_TRY(drop.bind_all(path).run());
  }

  MoveCandidates candidates;
  candidates.all = &rows;
  candidates.walked = &walked;
  for (const Indexed& row : rows)
    if (!model::is_root(row.id) && !is_work_path(row.path) && !on_disk.contains(row.path))
      candidates.vanished.push_back(row);
  if (!candidates.vanished.empty()) {
    for (const auto& [path, entry] : walked) {
      if (by_path.contains(path)) continue;
      if (entry.folder)
        candidates.new_folders.push_back(path);
      else
        ++candidates.new_files[{entry.size, entry.mtime}];
    }
  }

  std::unordered_map<std::string, ItemId> made;
  std::vector<std::pair<std::string, std::string>> moves;  // (new folder path, old folder path)
  bool young = false;
  const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               clock_->wall().time_since_epoch()).count();

  for (const auto* walked_entry : sorted) {
    const std::string& path = walked_entry->first;
    const Entry& entry = walked_entry->second;
    if (!entry.folder && now >= entry.mtime && now - entry.mtime < kSettle.count()) {
      young = true;
      continue;
    }
    std::optional<std::string> old_path;
    for (const auto& [moved_to, moved_away] : moves)
      if (under(path, moved_to)) {
        old_path = moved_away + path.substr(moved_to.size());
        break;
      }
    const Indexed* row = nullptr;
    if (auto found = by_path.find(path); found != by_path.end())
      row = found->second;
    else if (old_path)
      if (auto found_old = by_path.find(*old_path); found_old != by_path.end()) row = found_old->second;

    if (row != nullptr) {
      if (entry.folder || model::is_root(row->id)) continue;
      if (entry.size == row->size && entry.mtime == row->mtime) continue;
      VM_TRY(sync_.store.queue_save(row->id, abs(path), when, row->version));
      VM_TRY(index(row->id, path, entry, row->version));
      continue;
    }

    if (refused.contains(path)) continue;
    const auto [parent, name] = split(path);
    if (parent == kSharedWithMe) continue;
    ItemId parent_id;
    if (auto found = made.find(std::string(parent)); found != made.end())
      parent_id = found->second;
    else if (auto known = by_path.find(parent); known != by_path.end())
      parent_id = known->second->id;
    else
      continue;

    if (auto match = moved_from(candidates, path, entry)) {
      const Indexed moved = candidates.vanished[*match];
      candidates.vanished.erase(candidates.vanished.begin() + std::ptrdiff_t(*match));
      VM_TRY(sync_.store.queue_move(moved.id, parent_id, name));
      VM_TRY(sync_.store.queue_moved_on_disk(abs(moved.path), abs(path)));
      VM_TRY(reindex_subtree(moved.path, path));
      if (entry.folder) moves.emplace_back(path, moved.path);
      made[path] = moved.id;
      std::erase_if(candidates.vanished, [&](const Indexed& other) { return under(other.path, moved.path); });
      continue;
    }
    if (names::is_junk(name)) continue;
    const ItemId id = VM_TRY(sync_.store.queue_create(parent_id, name, entry.folder, abs(path)));
    VM_TRY(index(id, path, entry, std::nullopt));
    made[path] = id;
  }

  // A young file, or an entry that vanished while the walk listed it, means something is being
  // written right now: a file saved by renaming over it may be missing for a moment, so no delete
  // is queued until a pass sees the folder settled.
  if (young || vanished_mid_walk) return {};
  std::unordered_set<std::string_view> vanished_paths;
  for (const Indexed& row : candidates.vanished) vanished_paths.insert(row.path);
  for (const Indexed& row : candidates.vanished)
    if (!vanished_paths.contains(split(row.path).first)) VM_TRY(sync_.store.queue_delete(row.id));
  for (const Indexed& row : candidates.vanished) VM_TRY(unindex(row.path));
  return {};
}

}  // namespace sync_core::mirror

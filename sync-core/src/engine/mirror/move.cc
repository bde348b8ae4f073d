// Moving local copies to where Drive now has them: the rename with its index rows and queued
// paths, an item in the way set aside in the work folder, and merging into a folder that is there.
#include <cerrno>

#include "sync-core/src/engine/mirror/aside.h"
#include "sync-core/src/engine/mirror/mirror.h"
#include "sync-core/src/engine/mirror/place.h"
#include "sync-core/src/engine/mirror/setup.h"
#include "sync-core/src/engine/mirror/walk.h"
#include "sync-core/src/engine/mirror/write.h"

namespace sync_core::mirror {
namespace {

// Whether the two paths reach one file (the same name in another letter case on a disk that
// ignores case, or two links to one file).
fs::FsResult<bool> same_file(fs::FileSystem& fs, const std::string& one, const std::string& other) {
  const auto first = VM_TRY(fs.stat(one));
  const auto second = VM_TRY(fs.stat(other));
  return first && second && first->device == second->device && first->inode == second->inode;
}

bool real_folder(const std::optional<fs::Stat>& stat) { return stat && stat->folder(); }

}  // namespace

fs::FsResult<> merge_folder(fs::FileSystem& fs, const std::string& from, const std::string& into,
                            Merged& merged) {
  for (const std::string& name : VM_TRY(fs.list(from))) {
    const std::string entry = from + "/" + name;
    const std::string target = into + "/" + name;
    const auto there = VM_TRY(fs.lstat(target));
    if (!there) {
      VM_TRY(fs.rename_noreplace(entry, target));
      merged.moved.emplace_back(entry, target);
      continue;
    }
    if (!there->folder()) continue;  // a file or a link has the name: the entry stays
    // Links are never followed: a link's entries may lie outside the workspace.
    if (!real_folder(VM_TRY(fs.lstat(entry))))
      return std::unexpected(fs::FsError{"list", entry, ENOTDIR});
    VM_TRY(merge_folder(fs, entry, target, merged));
  }
  const bool removed = fs.remove_folder(from).has_value();
  merged.folders.push_back(Merged::Folder{from, into, removed});
  return {};
}

Result<> Mirror::move_on_disk(const Indexed& row, std::string_view path, Report& report) {
  return Placer(*this).move_item(row, path, report, 0);
}

// The index rows and the queued paths under `from` follow a rename to `to` (relative paths).
Result<> Placer::moved_on_disk(std::string_view from, std::string_view to) {
  VM_TRY(mirror_.store().queue_moved_on_disk(mirror_.abs(from), mirror_.abs(to)));
  return mirror_.reindex_subtree(from, to);
}

Result<> Placer::move_item(const Indexed& row, std::string_view path, Report& report, int depth) {
  VM_TRY(mirror_.batch_.settle());
  VM_TRY(check_path(row.path));
  VM_TRY(check_path(path));
  if (!VM_TRY(Aside(mirror_).real_folders_above(row.path)))
    return std::unexpected(in_the_way(row.path));
  VM_TRY(Writer(mirror_).make_parents(path));
  const std::string from = mirror_.abs(row.path);
  const std::string to = mirror_.abs(path);
  if (VM_TRY(fs::local(same_file(mirror_.disk(), from, to)))) {
    VM_TRY(fs::local(mirror_.disk().rename(from, to)));
    return moved_on_disk(row.path, path);
  }
  const auto there = VM_TRY(fs::local(mirror_.disk().lstat(to)));
  if (!there) {
    VM_TRY(fs::local(mirror_.disk().rename_noreplace(from, to)));
    return moved_on_disk(row.path, path);
  }
  const auto other = VM_TRY(mirror_.indexed_at(path));
  if (other && other->id != row.id && VM_TRY(mirror_.store().get(other->id)) &&
      VM_TRY(mirror_.path_of(other->id)) != std::optional<std::string>(path) &&
      depth < Mirror::kMaxDepth)
    return push_aside_and_move(row, *other, path, report, depth);
  if (!other && row.folder && there->folder()) return merge_into(row, path);
  return std::unexpected(in_the_way(path));
}

// The item in the way is moving elsewhere too (Drive swapped or shifted names): it waits in the
// work folder, noted in to_place first so that a failure part-way still brings it back, and is
// placed at its own path at once. Two items that both belong at `path` are a collision instead,
// and move_item reports it as in the way rather than pushing them aside in turn forever.
Result<> Placer::push_aside_and_move(const Indexed& row, const Indexed& other,
                                     std::string_view path, Report& report, int depth) {
  VM_TRY(set_aside_for_now(other));
  VM_TRY(fs::local(mirror_.disk().rename_noreplace(mirror_.abs(row.path), mirror_.abs(path))));
  VM_TRY(moved_on_disk(row.path, path));
  const auto item = VM_TRY(mirror_.store().get(other.id));
  if (!item) return {};
  return place_item(*item, report, depth + 1);
}

Result<> Placer::set_aside_for_now(const Indexed& other) {
  VM_TRY(mirror_.batch_.settle());
  VM_TRY(mirror_.place_again(other.id));
  const std::string name = "aside-" + escape_name(other.id);
  fs::Folder* work = VM_TRY(SetUp(mirror_).work_folder());
  VM_TRY(fs::local(work->move_in(mirror_.abs(other.path), name)));
  return moved_on_disk(other.path, std::string(kWorkFolder) + "/" + name);
}

// Only what was actually moved follows in the index and the queue: an entry that stayed in the
// old folder keeps its row there, where it still is, so no row ever vouches for a file that is not
// the one it describes.
Result<> Placer::merge_into(const Indexed& row, std::string_view path) {
  Merged merged;
  auto done = merge_folder(mirror_.disk(), mirror_.abs(row.path), mirror_.abs(path), merged);
  auto relative = [&](const std::string& absolute) {
    return std::string_view(absolute).substr(mirror_.root_.size() + 1);
  };
  for (const auto& [from, to] : merged.moved) VM_TRY(moved_on_disk(relative(from), relative(to)));
  for (const Merged::Folder& folder : merged.folders) {
    if (folder.removed) {
      VM_TRY(moved_on_disk(relative(folder.from), relative(folder.into)));
      continue;
    }
    VM_TRY(mirror_.local_index().move_row(relative(folder.from), relative(folder.into)));
    VM_TRY(place_left_behind(relative(folder.from)));
  }
  return fs::local(std::move(done));
}

// What stayed in the old folder (a file of the user's took its name) is still Drive's item in the
// moved folder: it waits to be placed, and goes where Drive has it once that name is free. Nothing
// else would ever name it again.
Result<> Placer::place_left_behind(std::string_view folder) {
  VM_TRY(mirror_.batch_.settle());
  for (const ItemId& id : VM_TRY(mirror_.local_index().drive_ids_under(folder)))
    VM_TRY(mirror_.place_again(id));
  return {};
}

}  // namespace sync_core::mirror

// The mirror's set-up when a runner starts, its tidying after passes, and what it lists.
#include <cerrno>

#include "sync-core/src/engine/mirror/chosen.h"
#include "sync-core/src/engine/mirror/mirror.h"
#include "sync-core/src/engine/mirror/refused.h"
#include "sync-core/src/engine/mirror/setup.h"
#include "sync-core/src/engine/mirror/to_place.h"
#include "sync-core/src/engine/mirror/walk.h"
#include "sync-core/src/engine/mirror/write.h"
#include "sync-core/src/vocabulary/names.h"

namespace sync_core::mirror {

void hide(std::string_view) {}

void release(std::string_view) {}

Result<Mirror> Mirror::create(sync::Sync sync, std::string root, std::string_view base,
                              fs::FileSystem& fs, base::Clock& clock) {
  while (base.ends_with('/')) base.remove_suffix(1);
  Mirror mirror(std::move(sync), std::move(root), std::string(base), fs, clock);
  const std::string work = mirror.abs(kWorkFolder);
  VM_TRY(fs::local(fs::make_folders(fs, work)));
  hide(work);
  VM_TRY(SetUp(mirror).hold_work());
  VM_TRY(SetUp(mirror).set_up());
  return mirror;
}

Result<> SetUp::hold_work() {
  auto held = mirror_.disk().hold(mirror_.abs(kWorkFolder));
  if (!held && held.error().code == EWOULDBLOCK)
    return std::unexpected(
        Error(Error::LocalFile, mirror_.root() + " is synced by another Drive workspace already"));
  if (!held && (held.error().code == ELOOP || held.error().code == ENOTDIR))
    return std::unexpected(in_the_way(kWorkFolder));
  mirror_.work_ = VM_TRY(fs::local(std::move(held)));
  return {};
}

// Checked at every use: the user may remove the work folder while the engine runs, or put a link
// in its place, which would lead staged files out of the workspace.
Result<fs::Folder*> SetUp::work_folder() {
  const std::string path = mirror_.abs(kWorkFolder);
  const auto there = VM_TRY(fs::local(mirror_.disk().lstat(path)));
  if (there && there->folder() && mirror_.work_) {
    const fs::Stat held = VM_TRY(fs::local(mirror_.work_->stat()));
    if (held.inode == there->inode && held.device == there->device) return mirror_.work_.get();
  }
  if (!there) {
    auto made = mirror_.disk().make_folder(path);
    if (!made && made.error().code != EEXIST) return std::unexpected(fs::to_error(made.error()));
    hide(path);
  }
  VM_TRY(hold_work());
  return mirror_.work_.get();
}

Result<> SetUp::set_up() {
  for (const auto& [id, top] : kTopFolders) {
    if (VM_TRY(mirror_.indexed(id))) continue;
    VM_TRY(mirror_.index(id, top, Entry{0, 0, true}, std::nullopt));
  }
  mirror_.refused_before_ = VM_TRY(Refused(mirror_.store()).all());
  VM_TRY(Refused(mirror_.store()).clear());
  VM_TRY(mirror_.local_index().drop_unclaimed_made_here());
  fs::Folder& work = *VM_TRY(work_folder());
  VM_TRY(Writer(mirror_).recover_held(work, mirror_.told_at_start_));
  VM_TRY(clear_stale_partials());
  mirror_.settle_shared();
  return Chosen(mirror_.store()).choose_by_default({kRootMine, kRootShared});
}

// Staged files are named after their item's escaped id up to the first "."; one whose item no
// longer waits to be placed will never be finished. Names that escape_name cannot have made are
// not the engine's and stay.
Result<> SetUp::clear_stale_partials() {
  fs::Folder& work = *VM_TRY(work_folder());
  const auto names = VM_TRY(fs::local(work.list()));
  for (const std::string& name : names) {
    if (name.starts_with("aside-")) continue;
    const auto id = unescape_name(std::string_view(name).substr(0, name.find('.')));
    if (!id || VM_TRY(ToPlace(mirror_.store()).waits(*id))) continue;
    auto stat = VM_TRY(fs::local(work.lstat(name)));
    if (!stat || stat->type != fs::Type::File) continue;
    VM_TRY(fs::local(work.remove_file(name)));
  }
  return {};
}

void Mirror::settle_shared() {
  auto ignored = fs_->remove_folder(abs(kNotInDrive));
  (void)ignored;
}

Result<std::vector<ItemId>> Mirror::chosen() { return Chosen(sync_.store).ids(); }

Result<std::set<std::string>> Mirror::synced_tops() {
  std::set<std::string> tops;
  for (const ItemId& id : VM_TRY(chosen())) {
    for (const auto& [root_id, top] : kTopFolders)
      if (id == root_id) tops.emplace(top);
    if (model::is_root(id)) continue;
    // A chosen folder whose place cannot be told (a name that cannot be a file name here) cannot
    // be placed either, and syncs nothing.
    const Result<std::optional<std::string>> path = path_of(id);
    if (!path && path.error().kind() == Error::LocalStore) return std::unexpected(path.error());
    if (path && *path) tops.insert((*path)->substr(0, (*path)->find('/')));
  }
  return tops;
}

Result<std::vector<std::string>> Mirror::not_in_drive() {
  std::vector<std::string> texts = VM_TRY(Refused(sync_.store).messages());
  auto names = fs_->list(abs(kNotInDrive));
  if (!names) return texts;
  for (const std::string& name : *names) {
    VM_TRY(fs::local(fs_->lstat(abs(kNotInDrive) + "/" + name)));
    if (!valid_utf8(name) || names::is_junk(name)) continue;
    texts.push_back(name + " isn\u2019t in Drive: it\u2019s in the " + std::string(kNotInDrive) +
                    " folder. Move it to My drive to keep it there.");
  }
  return texts;
}

}  // namespace sync_core::mirror

// Setting local files aside into "Not in Drive", removing local copies only as far as the index
// vouches that Drive has what is removed, and taking lost items off the disk.
#include <cerrno>

#include "sync-core/src/engine/mirror/aside.h"
#include "sync-core/src/engine/mirror/mirror.h"
#include "sync-core/src/engine/mirror/notices.h"
#include "sync-core/src/engine/mirror/setup.h"
#include "sync-core/src/engine/mirror/walk.h"
#include "sync-core/src/engine/mirror/write.h"
#include "sync-core/src/vocabulary/names.h"

namespace sync_core::mirror {
namespace {

// A rename into "Not in Drive" that meets a name taken meanwhile tries the next free one; this
// many tries, then it gives up rather than replace anything.
constexpr int kAsideTries = 3;

const Indexed* row_at(const std::vector<Indexed>& rows, std::string_view path) {
  for (const Indexed& row : rows)
    if (row.path == path) return &row;
  return nullptr;
}

bool under_any(std::string_view path, const std::vector<std::string>& prefixes) {
  for (const std::string& prefix : prefixes)
    if (path.starts_with(prefix)) return true;
  return false;
}

}  // namespace

std::string aside_notice(std::string_view name, std::string_view reason, std::string_view kept) {
  return std::string(name) + " isn\u2019t in Drive: " + std::string(reason) +
         ". It\u2019s in the " + std::string(kNotInDrive) + " folder as " + std::string(kept) + ".";
}

std::string changes_notice(std::string_view name, std::string_view reason, std::string_view kept) {
  return "Your changes to " + std::string(name) + " aren\u2019t in Drive: " + std::string(reason) +
         ". Yours is in the " + std::string(kNotInDrive) + " folder as " + std::string(kept) + ".";
}

// Every folder above `path` must be a real folder: through a link, a rename or a removal would
// reach outside the workspace. A missing one is fine, as nothing below it exists.
Result<bool> Aside::real_folders_above(std::string_view path) {
  std::size_t slash = path.find('/');
  while (slash != std::string_view::npos) {
    auto there = VM_TRY(fs::local(mirror_.disk().lstat(mirror_.abs(path.substr(0, slash)))));
    if (!there) return true;
    if (!there->folder()) return false;
    slash = path.find('/', slash + 1);
  }
  return true;
}

Result<std::string> Mirror::keep_aside(std::string_view path, std::string_view name) {
  VM_TRY(batch_.settle());
  VM_TRY(check_path(path));
  if (!VM_TRY(Aside(*this).real_folders_above(path))) return std::unexpected(in_the_way(path));
  const std::string aside = abs(kNotInDrive);
  auto there = VM_TRY(fs::local(fs_->lstat(aside)));
  if (!there) {
    auto made = fs_->make_folder(aside);
    if (!made && made.error().code != EEXIST) return std::unexpected(fs::to_error(made.error()));
    there = VM_TRY(fs::local(fs_->lstat(aside)));
  }
  if (!there || !there->folder()) return std::unexpected(in_the_way(kNotInDrive));
  auto taken = [&](std::string_view candidate) {
    auto joined = join(kNotInDrive, candidate);
    if (!joined) return true;
    auto entry = fs_->lstat(abs(*joined));
    return !entry || entry->has_value();  // a name that cannot be checked counts as taken
  };
  for (int tries = 0;; ++tries) {
    const auto free = names::free_name(name, taken);
    if (!free)
      return std::unexpected(Error(Error::LocalFile, "no free name for " + std::string(name) +
                                                         " in " + std::string(kNotInDrive)));
    const std::string target = VM_TRY(join(kNotInDrive, *free));
    auto moved = fs_->rename_noreplace(abs(path), abs(target));
    if (!moved && moved.error().code == EEXIST && tries + 1 < kAsideTries) continue;
    VM_TRY(fs::local(std::move(moved)));
    VM_TRY(sync_.store.queue_moved_on_disk(abs(path), abs(target)));
    return *free;
  }
}

Result<> Mirror::remove_indexed(std::string_view path, std::string_view reason, Report& report) {
  VM_TRY(batch_.settle());
  VM_TRY(check_path(path));
  if (!VM_TRY(Aside(*this).real_folders_above(path))) return std::unexpected(in_the_way(path));
  const std::vector<Indexed> rows = VM_TRY(local_index().subtree(path));
  VM_TRY(Aside(*this).remove_entry(path, rows, reason, report));
  return unindex(path);
}

// A folder whose row says folder is emptied entry by entry; a file goes only when its row is a
// Drive item's with its size and time and nothing of it waits to be sent. Whatever the index cannot
// vouch for (new files, changed files, links, folders the index never saw, items made here and not
// yet sent) goes to "Not in Drive" instead: Drive does not have it.
Result<> Aside::remove_entry(std::string_view path, const std::vector<Indexed>& rows,
                             std::string_view reason, Report& report) {
  auto there = VM_TRY(fs::local(mirror_.disk().lstat(mirror_.abs(path))));
  if (!there) return {};
  const Indexed* row = row_at(rows, path);
  if (there->folder() && row != nullptr && row->folder) {
    for (const std::string& name : VM_TRY(fs::local(mirror_.disk().list(mirror_.abs(path))))) {
      auto child = join(path, name);
      if (child) VM_TRY(remove_entry(*child, rows, reason, report));
    }
    auto removed = mirror_.disk().remove_folder(mirror_.abs(path));
    if (!removed && removed.error().code != ENOENT)
      return std::unexpected(fs::to_error(removed.error()));
    return {};
  }
  if (there->type == fs::Type::File && row != nullptr && VM_TRY(vouches(*row, *there))) {
    // Checked again once off its path: a save that came in after the check above is kept.
    fs::Folder* work = VM_TRY(SetUp(mirror_).work_folder());
    const auto differs = VM_TRY(Writer(mirror_).take_checked(*work, path, row->id, *there));
    if (!differs) return {};
    return Writer(mirror_).or_put_back(
        *work, *differs, path,
        keep_off_drive(std::string(kWorkFolder) + "/" + *differs, path, rows, reason, report));
  }
  return keep_off_drive(path, path, rows, reason, report);
}

// Keeps what stood at `path`, now at `from`, in "Not in Drive" under its own name.
Result<> Aside::keep_off_drive(std::string_view from, std::string_view path,
                               const std::vector<Indexed>& rows, std::string_view reason,
                               Report& report) {
  const std::string name(split(path).second);
  const std::string kept = VM_TRY(mirror_.keep_aside(from, name));
  report.notices.push_back(aside_notice(name, reason, kept));
  return place_again_kept(path, rows);
}

// What was kept aside may hold the copy of an item Drive still has elsewhere (another computer
// moved it out before the folder went, and this computer had not placed that move yet). Its rows
// go with the folder, so the copy aside keeps the changes made here, nothing queued for it is sent
// any more (it would go up from "Not in Drive"), and placing brings it back where Drive has it.
Result<> Aside::place_again_kept(std::string_view path, const std::vector<Indexed>& rows) {
  const std::string inside = std::string(path) + "/";
  for (const Indexed& row : rows) {
    if (row.path != path && !row.path.starts_with(inside)) continue;
    if (queue::is_local(row.id) || !VM_TRY(mirror_.store().get(row.id)) ||
        !VM_TRY(mirror_.synced(row.id)))
      continue;
    VM_TRY(mirror_.store().forget_queued(row.id));
    VM_TRY(mirror_.place_again(row.id));
  }
  return {};
}

// The scan records a changed file's new size and time in its row when it queues the save, so a
// row vouches for Drive's content only while nothing of the item waits to be sent. The change time
// tells a save that kept the size and put the time back (a row from before it was kept has none).
Result<bool> Aside::vouches(const Indexed& row, const fs::Stat& there) {
  if (row.folder || queue::is_local(row.id) || row.size != there.size || row.mtime != there.mtime)
    return false;
  if (row.ctime != 0 && row.ctime != there.ctime) return false;
  return !VM_TRY(mirror_.store().save_waiting(row.id)) &&
         !VM_TRY(mirror_.store().move_or_delete_waiting(row.id));
}

// A file is kept aside before its create leaves the queue, so that a failure part-way never
// leaves a file made here unqueued and indexed, where a later removal could take it for Drive's.
// A folder made here loses only its own row: the rows of what was made inside it stay for their
// own creates, which come later in the queue.
Result<> Mirror::keep_made_under(const std::vector<std::string>& prefixes, std::string_view reason,
                                 Report& report) {
  if (prefixes.empty()) return {};
  VM_TRY(batch_.settle());
  for (const queue::Pending& pending : VM_TRY(sync_.store.pending())) {
    const auto* create = std::get_if<queue::Create>(&pending.op);
    if (create == nullptr || !under_any(create->path, prefixes)) continue;
    const ItemId id = store::Store::local_id(pending.seq);
    const auto row = VM_TRY(indexed(id));
    if (row && !row->folder && VM_TRY(stat(row->path))) {
      const std::string name(split(row->path).second);
      const std::string kept = VM_TRY(keep_aside(row->path, name));
      report.notices.push_back(aside_notice(name, reason, kept));
    }
    VM_TRY(sync_.store.done(pending.seq));
    if (row) VM_TRY(local_index().drop(id));
  }
  return {};
}

// A queued move protects the copy like a queued save: the user put it where Drive does not have
// it yet, and the removal that follows would otherwise take it from there.
Result<bool> Mirror::keep_local_changes(std::string_view id, std::string_view reason,
                                        Report& report) {
  const bool changed =
      VM_TRY(sync_.store.save_waiting(id)) || VM_TRY(sync_.store.move_or_delete_waiting(id));
  const auto row = changed ? VM_TRY(indexed(id)) : std::nullopt;
  if (row) return Aside(*this).keep_changed_copy(*row, reason, report);
  VM_TRY(sync_.store.forget_queued(id));
  return false;
}

// The copy goes to "Not in Drive" before anything queued for it is forgotten: when setting it
// aside fails, its changes are still queued and the next send deals with them. A folder goes
// whole, with everything in it as it is, and nothing queued for what lies inside is sent any
// more: a create there would reach Drive from "Not in Drive", without the folder it was made in.
Result<bool> Aside::keep_changed_copy(const Indexed& row, std::string_view reason, Report& report) {
  std::vector<ItemId> ids{row.id};
  for (const Indexed& under : VM_TRY(mirror_.local_index().subtree(row.path)))
    if (under.id != row.id) ids.push_back(under.id);
  const std::string name(split(row.path).second);
  std::optional<std::string> kept;
  if (VM_TRY(fs::local(mirror_.disk().lstat(mirror_.abs(row.path)))))
    kept = VM_TRY(mirror_.keep_aside(row.path, name));
  VM_TRY(mirror_.unindex(row.path));
  for (const ItemId& id : ids) VM_TRY(mirror_.store().forget_queued(id));
  const bool placing_again = VM_TRY(place_again_moved_in(ids));
  if (!kept) return placing_again;
  const std::string moved_to = mirror_.abs(VM_TRY(join(kNotInDrive, *kept))) + "/";
  for (const queue::Pending& queued : VM_TRY(mirror_.store().pending())) {
    const auto* create = std::get_if<queue::Create>(&queued.op);
    if (create && create->path.starts_with(moved_to)) VM_TRY(mirror_.store().done(queued.seq));
  }
  report.notices.push_back(changes_notice(name, reason, *kept));
  return placing_again;
}

// An item moved here into the folder set aside, whose move is forgotten with it, is still in
// Drive where it was: placing brings it back there, besides the copy now in "Not in Drive".
Result<bool> Aside::place_again_moved_in(const std::vector<ItemId>& ids) {
  bool any = false;
  for (const ItemId& id : ids) {
    if (id == ids.front() || !VM_TRY(mirror_.store().get(id))) continue;
    VM_TRY(mirror_.place_again(id));
    any = true;
  }
  return any;
}

// Both ways an item leaves this computer (deleted in Drive, or out of the user's reach) run these
// steps in this order: local changes kept aside, then what was made here inside, then what is left
// removed as far as the index vouches for it.
Result<Mirror::Left> Mirror::let_go(const std::vector<ItemId>& ids, const Leaving& why,
                                    Report& report) {
  Left left;
  if (ids.empty()) return left;
  VM_TRY(batch_.settle());
  std::vector<std::string> prefixes;
  for (const ItemId& id : ids) {
    if (const auto row = VM_TRY(indexed(id))) prefixes.push_back(abs(row->path) + "/");
    if (VM_TRY(keep_local_changes(id, why.changed, report))) left.placing_again = true;
  }
  VM_TRY(keep_made_under(prefixes, why.inside, report));
  for (const ItemId& id : ids) {
    const auto row = VM_TRY(indexed(id));
    if (!row) continue;
    VM_TRY(open_for(row->path));
    Result<> removed = remove_indexed(row->path, row->folder ? why.inside : why.file, report);
    if (removed) continue;
    if (why.stop_on_failure || removed.error().kind() != Error::LocalFile)
      return std::unexpected(removed.error());
    report.problems.push_back(problem_line(row->path, removed.error().detail()));
    left.removal_failed = true;
  }
  return left;
}

Result<> Mirror::access_lost(const std::vector<ItemId>& ids, Report& report) {
  VM_TRY(let_go(ids, kLostAccess, report));
  return {};
}

}  // namespace sync_core::mirror

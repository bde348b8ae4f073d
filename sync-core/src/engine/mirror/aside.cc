// Setting local files aside into "Not in Drive", and removing local copies only as far as the
// index vouches that Drive has what is removed.
#include <cerrno>

#include "sync-core/src/engine/mirror/mirror.h"
#include "sync-core/src/vocabulary/names.h"

namespace sync_core::mirror {
namespace {

Result<std::vector<Indexed>> rows_under(store::Store& store, std::string_view path) {
  store::Statement select = VM_TRY(store.prepare(
      "select * from local_files where path = ?1 or substr(path, 1, length(?1) + 1) = ?1 || '/'"));
  select.bind_all(path);
  std::vector<Indexed> rows;
  while (VM_TRY(select.step())) rows.push_back(VM_TRY(row_to_indexed(select)));
  return rows;
}

const Indexed* row_at(const std::vector<Indexed>& rows, std::string_view path) {
  for (const Indexed& row : rows)
    if (row.path == path) return &row;
  return nullptr;
}

}  // namespace

Result<std::string> Mirror::keep_aside(std::string_view path, std::string_view name) {
  const std::string aside = abs(kNotInDrive);
  auto there = VM_TRY(fs::local(fs_->lstat(aside)));
  if (!there) {
    auto made = fs_->make_folder(aside);
    if (!made && made.error().code != EEXIST) return std::unexpected(fs::to_error(made.error()));
    there = VM_TRY(fs::local(fs_->lstat(aside)));
  }
  if (!there || !there->folder())
    return std::unexpected(Error(Error::LocalFile, std::string(kNotInDrive) + " is in the way"));
  auto taken = [&](std::string_view candidate) {
    auto joined = join(kNotInDrive, candidate);
    if (!joined) return true;
    auto entry = fs_->lstat(abs(*joined));
    return !entry || entry->has_value();  // a name that cannot be checked counts as taken
  };
  const auto free = names::free_name(name, taken);
  if (!free)
    return std::unexpected(Error(Error::LocalFile, "no free name for " + std::string(name) +
                                                       " in " + std::string(kNotInDrive)));
  const std::string target = VM_TRY(join(kNotInDrive, *free));
  VM_TRY(fs::local(fs_->rename_noreplace(abs(path), abs(target))));
  VM_TRY(sync_.store.queue_moved_on_disk(abs(path), abs(target)));
  return *free;
}

Result<> Mirror::remove_indexed(std::string_view path, std::string_view reason, Report& report) {
  const std::vector<Indexed> rows = VM_TRY(rows_under(sync_.store, path));
  VM_TRY(remove_entry(path, rows, reason, report));
  return unindex(path);
}

// A folder whose row says folder is emptied entry by entry; a file goes only when its row has its
// size and time. Whatever the index cannot vouch for (new files, changed files, links, folders
// the index never saw) goes to "Not in Drive" instead: Drive does not have it.
Result<> Mirror::remove_entry(std::string_view path, const std::vector<Indexed>& rows,
                              std::string_view reason, Report& report) {
  auto there = VM_TRY(fs::local(fs_->lstat(abs(path))));
  if (!there) return {};
  const Indexed* row = row_at(rows, path);
  if (there->folder() && row != nullptr && row->folder) {
    for (const std::string& name : VM_TRY(fs::local(fs_->list(abs(path))))) {
      auto child = join(path, name);
      if (child) VM_TRY(remove_entry(*child, rows, reason, report));
    }
    auto removed = fs_->remove_folder(abs(path));
    if (!removed && removed.error().code != ENOENT)
      return std::unexpected(fs::to_error(removed.error()));
    return {};
  }
  const bool vouched = there->type == fs::Type::File && row != nullptr && !row->folder &&
                       row->size == there->size && row->mtime == there->mtime;
  if (vouched) {
    auto removed = fs_->remove_file(abs(path));
    if (!removed && removed.error().code != ENOENT)
      return std::unexpected(fs::to_error(removed.error()));
    return {};
  }
  const std::string name(split(path).second);
  const std::string kept = VM_TRY(keep_aside(path, name));
  report.notices.push_back(name + " isn\u2019t in Drive: " + std::string(reason) +
                           ". It\u2019s in the " + std::string(kNotInDrive) + " folder as " + kept +
                           ".");
  return {};
}

}  // namespace sync_core::mirror

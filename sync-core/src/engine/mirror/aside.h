// Setting aside's insides: how items leaving this computer are told about, the notices of what
// is kept in "Not in Drive", and the steps that remove local copies or keep them aside.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "sync-core/src/engine/fs.h"
#include "sync-core/src/engine/mirror/index.h"
#include "sync-core/src/vocabulary/error.h"
#include "sync-core/src/vocabulary/model.h"

namespace sync_core::mirror {

// Reasons put into the notices of items set aside.
inline constexpr std::string_view kFolderDeletedThere = "its folder was deleted there";
inline constexpr std::string_view kNoAccessToFolder = "you no longer have access to its folder";
inline constexpr std::string_view kNoAccess = "you no longer have access to it";
inline constexpr std::string_view kItemDeleted = "it was deleted there";

// How items leaving this computer are told about (the reasons in the notices of what is kept
// aside) and how a local copy that cannot be removed is taken.
struct Leaving {
  std::string_view changed;  // a copy with local changes, kept whole
  std::string_view inside;   // what is kept from inside a folder, or from a folder, that goes
  std::string_view file;     // a file that goes and cannot be vouched for
  bool stop_on_failure;      // a removal that fails ends the call; else it is a problem line
};
inline constexpr Leaving kDeletedInDrive{kFolderDeletedThere, kFolderDeletedThere, kItemDeleted,
                                         false};
inline constexpr Leaving kLostAccess{kNoAccess, kNoAccessToFolder, kNoAccessToFolder, true};
// "<name> isn’t in Drive: <reason>. It’s in the Not in Drive folder as <new name>."
std::string aside_notice(std::string_view name, std::string_view reason, std::string_view kept);
// "Your changes to <name> aren’t in Drive: <reason>. Yours is in the Not in Drive folder as
// <new name>."
std::string changes_notice(std::string_view name, std::string_view reason, std::string_view kept);

class Mirror;
struct Report;

// The steps of setting aside, on one mirror: Mirror::remove_indexed, keep_aside and
// keep_local_changes run them, and moving and writing ask them what they may touch. Lives for one
// call on the mirror's thread; the mirror outlives it.
class Aside {
 public:
  explicit Aside(Mirror& mirror) : mirror_(mirror) {}

  // Whether every folder above `path` is a real folder (a missing one counts as real: nothing
  // below it exists). Errors: LocalFile.
  Result<bool> real_folders_above(std::string_view path);
  // Whether `row` vouches that Drive has the file found as `there`: a Drive item's file row with
  // its size and times, and no save, move or delete of it queued. Errors: LocalStore.
  Result<bool> vouches(const Indexed& row, const fs::Stat& there);
  // Removes `path` as far as `rows` (the index's subtree) vouches for it; keeps the rest aside
  // with `reason`. Errors: LocalFile, LocalStore.
  Result<> remove_entry(std::string_view path, const std::vector<Indexed>& rows,
                        std::string_view reason, Report& report);
  // Keeps the local copy of `row`, which has changes Drive lacks, aside with everything under it
  // and forgets what was queued for it; returns whether an item moved into it waits in to_place.
  // Errors: LocalFile, LocalStore.
  Result<bool> keep_changed_copy(const Indexed& row, std::string_view reason, Report& report);

 private:
  Result<> keep_off_drive(std::string_view from, std::string_view path,
                          const std::vector<Indexed>& rows, std::string_view reason,
                          Report& report);
  Result<> place_again_kept(std::string_view path, const std::vector<Indexed>& rows);
  Result<bool> place_again_moved_in(const std::vector<ItemId>& ids);

  Mirror& mirror_;
};

}  // namespace sync_core::mirror

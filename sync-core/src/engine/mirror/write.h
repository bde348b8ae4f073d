// Writing's insides: the steps that stage a download or a link file in the work folder and put it
// at its path, and those that take an entry off its path, checked, or keep it beside as a
// conflict copy.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "sync-core/src/engine/fs.h"
#include "sync-core/src/engine/mirror/index.h"
#include "sync-core/src/state/store.h"
#include "sync-core/src/vocabulary/error.h"

namespace sync_core::mirror {

class Mirror;
struct Report;

// The steps of writing, on one mirror: Mirror::write and holds_drives_version run them, and
// placing, moving and setting aside use the shared ones. Lives for one call on the mirror's
// thread; the mirror outlives it.
class Writer {
 public:
  explicit Writer(Mirror& mirror) : mirror_(mirror) {}

  using Names = std::set<std::string, std::less<>>;
  // What the index says of an entry standing where an item is to be placed.
  enum class Standing : std::uint8_t { Ours, Others, Unknown };

  // Indexes the file at `path` as `item` at `version` when it already holds exactly Drive's
  // content; false when it does not, or cannot be read (then noted as unsure). Errors: LocalFile,
  // LocalStore.
  Result<bool> adopt(const store::Known& item, std::string_view path,
                     const std::optional<std::string>& version);
  // Downloads `item` into its partial file in `work`, resuming what is kept; returns the partial
  // file's name once complete and checked. Errors: Drive's, LocalFile.
  Result<std::string> download(fs::Folder& work, const store::Known& item, std::string_view path);
  // Removes the partial files of `item` in the work folder (its `names`) but `keep`.
  Result<> drop_other_partials(fs::Folder& work, Names& names, const store::Known& item,
                               const std::string& keep);
  // The names in the work folder, listed once while placing runs grouped (only this engine
  // writes there, and downloads note the partial files they make); listed at every call else.
  Result<Names*> work_names(fs::Folder& work);
  // Moves `staged` from `work` to `path`, clearing the way as far as Drive has what stands there.
  // Returns the entry to index when the file standing there holds exactly the staged bytes and
  // stays instead (the staged file is dropped); none when the staged file went to `path`.
  // Errors: LocalFile ("<path> is in the way" included), LocalStore.
  Result<std::optional<Entry>> place_file(fs::Folder& work, const std::string& staged,
                                          std::string_view path, std::string_view id,
                                          Report& report);
  // Makes the folders above `path`; anything but a real folder there is LocalFile "<folder> is
  // in the way", and a missing folder that deleted_here finds is LocalFile "<folder> was deleted
  // on this computer".
  Result<> make_parents(std::string_view path);
  // Whether `path`, or a folder above it, is missing from the disk while the index still holds
  // it: the user deleted or moved it since the last scan, which sends that to Drive. Placing makes
  // nothing there meanwhile. Errors: LocalFile, LocalStore.
  Result<bool> deleted_here(std::string_view path);
  // The error of a folder that deleted_here finds.
  static Error deleted_error(std::string_view folder);
  // What the index says of the entry `there` at `path` where `id` is to be placed.
  // Errors: LocalStore.
  Result<Standing> standing(std::string_view path, std::string_view id, const fs::Stat& there);
  // Moves the file at `path`, found as `there`, into the work folder with a rename that never
  // replaces, and drops it there only when it is still that very file (inode, size and time): a
  // save that came in after the check stays. Returns the name in the work folder of a file that
  // differs, for the caller to keep; none when it was dropped or had vanished.
  // Errors: LocalFile.
  Result<std::optional<std::string>> take_checked(fs::Folder& work, std::string_view path,
                                                  std::string_view id, const fs::Stat& there);
  // `kept`, the outcome of keeping the file taken off `path` as `held` in the work folder; when
  // that failed, the file goes back to `path` unless something else stands there.
  Result<> or_put_back(fs::Folder& work, const std::string& held, std::string_view path,
                       Result<> kept);
  // At start: every file an engine that stopped left taken off its path in `work` is dropped when
  // its item's row vouches that Drive has it, else kept as a conflict copy beside its path
  // (report.conflicts) or, when that place is gone, in "Not in Drive" (report.notices); a path
  // left empty loses its row and its item waits to be placed. One that cannot be dealt with stays
  // for the next start, as a line in report.problems. Errors: LocalFile (the work folder cannot
  // be listed), LocalStore.
  Result<> recover_held(fs::Folder& work, Report& report);

 private:
  // Whether the index holds the missing `path` (a top folder: anything below it).
  Result<bool> gone_here(std::string_view path);
  // Whether the index row at a file's path is of a file made here whose create has not gone out.
  Result<bool> made_here_unsent(const Indexed& row);
  // Whether the file at `path` has the SHA-256 `expected` (hex). Errors: LocalFile.
  Result<bool> holds_hash(std::string_view path, const std::string& expected);
  Result<std::optional<Entry>> clear_the_way(fs::Folder& work, const std::string& staged,
                                             std::string_view path, std::string_view id,
                                             Report& report);
  // The entry of the file `there` at `path` when it may be taken for `id`'s and holds exactly the
  // bytes of `staged`, which is then dropped; none otherwise. A file that cannot be read is noted
  // as unsure. Errors: LocalFile, LocalStore.
  Result<std::optional<Entry>> holds_staged(fs::Folder& work, const std::string& staged,
                                            std::string_view path, std::string_view id,
                                            const fs::Stat& there);
  // Whether the file at `path`, still `there` once read, holds the staged file's bytes.
  // Errors: LocalFile.
  Result<bool> compare_with_staged(fs::Folder& work, const std::string& staged,
                                   std::string_view path, const fs::Stat& there);
  Result<> recover_one(fs::Folder& work, const std::string& name, const ItemId& id, Report& report);
  Result<> keep_held(fs::Folder& work, const std::string& name, const ItemId& id,
                     const std::optional<Indexed>& row, Report& report);
  Result<std::string> copy_path(std::string_view path);
  // Keeps the file at `path` (or, when `held`, the one taken from there into the work folder) as
  // a conflict copy in the folder of `path`.
  Result<> keep_beside(std::string_view path, Report& report,
                       const std::optional<std::string>& held = std::nullopt);

  Mirror& mirror_;
};

}  // namespace sync_core::mirror

// Set-up's insides: the steps that prepare the workspace folder and the state database when a
// runner starts, and the work folder every step stages files in.
#pragma once

#include "sync-core/src/engine/fs.h"
#include "sync-core/src/vocabulary/error.h"

namespace sync_core::mirror {

class Mirror;

// The set-up steps, on one mirror: Mirror::create runs them, and the steps that stage files ask
// it for the work folder. Lives for one call on the mirror's thread; the mirror outlives it.
class SetUp {
 public:
  explicit SetUp(Mirror& mirror) : mirror_(mirror) {}

  // Indexes the top folders that have no row, empties `refused`, drops rows of local ids nothing
  // resolves, keeps or drops files a stopped engine left taken off their paths in the work folder
  // (Writer::recover_held, told with the next pass), clears stale partial files and "Not in Drive"
  // when empty, and writes the default choice of roots. Errors: LocalFile, LocalStore.
  Result<> set_up();
  // Opens and locks the work folder where it stands now. Errors: LocalFile (another engine holds
  // it, or a link or a file has its name).
  Result<> hold_work();
  // The work folder as held open, checked to be still the folder at its path: made again when it
  // is missing, held again when another folder took its place. Errors: as hold_work.
  Result<fs::Folder*> work_folder();

 private:
  Result<> clear_stale_partials();

  Mirror& mirror_;
};

}  // namespace sync_core::mirror

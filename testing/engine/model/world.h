// The world of the engine's randomized model test: one in-memory Drive shared by several simulated
// computers, each with its own workspace folder, "sync.db" and engine, driven by a list of
// operations (local and remote edits, faults, passes, crashes) and checked once everything settled.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/clock.h"
#include "sync-core/src/engine/mirror/mirror.h"
#include "testing/engine/fake_remote.h"
#include "testing/engine/fault_fs.h"

namespace sync_core::model {

// One step of a run. Its numbers pick what it acts on among what exists when it runs (modulo the
// count), so that a shorter list of the same steps still makes sense when the shrinker drops some.
struct Op {
  enum class Kind : std::uint8_t {
    Write,          // a computer's user saves a file (new or over an existing one)
    MakeFolder,     // ... makes a folder
    Move,           // ... moves or renames a file or folder
    Delete,         // ... deletes a file or a whole folder
    CaseRename,     // ... changes only the letter case of a name
    NormRename,     // ... changes only the Unicode normalisation of a name
    RemoteWrite,    // another computer saves a file in Drive
    RemoteFolder,   // ... makes a folder in Drive
    RemoteMove,     // ... moves or renames an item in Drive
    RemoteTrash,    // ... trashes an item
    RemoteDelete,   // ... deletes an item for good
    ShareToggle,    // the owner of the shared folder takes the share away, or gives it back
    ServiceFault,   // the next call of one operation fails with an error kind, or loses its answer
    CutTransfer,    // the next upload or download stops part-way
    ForgetUploads,  // the service forgets every unfinished upload (410)
    ExpireAnchors,  // the feed's anchors expire (start over)
    DiskFault,      // the next file-system call of one kind on a computer fails
    Pass,           // a computer runs one pass
    Crash,          // a computer's engine dies at its n-th call of the service, mid-pass
    Restart,        // a computer's engine is rebuilt from "sync.db"
    // Operations timed against the engine's own steps:
    DeleteUnderNewFile,  // a user deletes a folder while another computer adds a file into it
    SaveInTheWay,        // a user saves a file right before the engine replaces or removes it
    ChangeWhileRead,     // a file is saved shorter, or fails a read, while the engine reads it
    MakeFifo,            // a user makes a FIFO (a special file the engine must never open)
    DeleteMyDrive,       // a user deletes the whole "My drive" folder
    LoseDatabase,        // a computer loses its "sync.db"; its engine is rebuilt without it
    // A user renames an item straight inside "Shared with me", or moves one out of its shared
    // folder straight into it, as editor or as viewer (shared.cc)
    SharedRename,
    DeleteGoingUp,  // a user deletes a new folder while it goes up or its echo is placed
    KeepWriting,    // a user writes one file over and over while deleting something else
  };
  Kind kind = Kind::Pass;
  int computer = 0;
  std::uint32_t a = 0, b = 0, c = 0;

  std::string describe() const;
};

struct Limits {
  int computers = 2;
  bool remote_edits = true;  // needs the engine to place what Drive brings
  bool faults = true;        // service and file-system faults
  bool crashes = true;       // engines that die mid-pass or restart
  bool name_twins = true;    // local names that differ only in case or Unicode normalisation
  // The operations timed against the engine's own steps that runs draw: a bit for each kind, from
  // DeleteUnderNewFile (bit 0) to KeepWriting (bit 7).
  std::uint8_t hostile = 0;
};

// Random operations for `seed`.
std::vector<Op> generate(std::uint64_t seed, int count, const Limits& limits);

// Runs `ops` in a fresh world, lets everything settle without faults, and checks the invariants.
// Returns the first violation found, or none. With `trace`, every operation and the outcome of
// every pass go to standard error.
std::optional<std::string> run(std::uint64_t seed, const std::vector<Op>& ops, const Limits& limits,
                               bool trace = false);

}  // namespace sync_core::model

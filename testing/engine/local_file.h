// Opening local files for the flush in tests: the `open` a mirror gives Sync, over POSIX calls.
#pragma once

#include <string>

#include "sync-core/src/engine/sync/sync.h"

namespace sync_core::fakes {

// Opens the file for reading, with its size, times and inode from the open file's metadata.
// Error::LocalFile with the call, the path and the system's description.
Result<sync::LocalFile> open_local(const std::string& path);

}  // namespace sync_core::fakes

// Exclusive advisory locks on files (flock), which the kernel lets go when the holding process
// ends, however it ends.
#pragma once

#include <string>

#include "base/result.h"

namespace base {

// Why a lock was not taken: the call that failed and the system's error number.
struct LockFailure {
  enum Call { Open, Flock } call;
  int error = 0;
  // Another open file holds the lock.
  bool held() const;
};

// Opens `path` with `flags` and takes an exclusive lock on it without waiting. O_CLOEXEC and
// O_NOFOLLOW are added, so a link in place of the file is refused; with O_CREAT a new file gets
// mode 0600. flock locks belong to the open file, so a second open in this same process is refused
// too. The descriptor holds the lock until the caller closes it.
Result<int, LockFailure> lock_file(const std::string& path, int flags);

}  // namespace base

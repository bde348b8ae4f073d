/*
 * Opens a file, then tries to lock it, and records which of the two steps failed.
 */
#include "base/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace base {

// Both parts are needed: the same error number from open would not mean a held lock.
bool LockFailure::held() const { return call == Flock && error == EWOULDBLOCK; }

Result<int, LockFailure> lock_file(const std::string& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(LockFailure{LockFailure::Open, errno});
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved first, because close may overwrite errno.
    const int error = errno;
    ::close(fd);
    return std::unexpected(LockFailure{LockFailure::Flock, error});
  }
  return fd;
}

}  // namespace base

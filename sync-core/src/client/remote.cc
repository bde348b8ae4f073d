/*
 * Turns a shown id into a destination and implements the readers an upload draws its content from,
 * over memory or a file descriptor.
 */
#include "sync-core/src/client/remote.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace sync_core::remote {

Result<Destination> Destination::from_shown(std::string_view shown) {
  if (shown == kRootMine) return Destination{Mine{}};
  if (shown == kRootCompany) return Destination{Company{}};
  if (shown == kRootShared) return std::unexpected(Error(Error::ReadOnly));
  return Destination{Folder{ItemId(shown)}};
}

base::Result<void, std::string> Reader::seek(std::uint64_t) {
  return std::unexpected(std::string("this content cannot be read again"));
}

base::Result<std::size_t, std::string> BytesReader::read(std::span<char> into) {
  // position_ never passes the size, because read adds at most what is left and seek clamps, so
  // the subtraction cannot wrap. With 10 bytes, position 8 and room for 4, this gives 2, then 0.
  const std::size_t count = std::min(into.size(), bytes_.size() - position_);
  std::memcpy(into.data(), bytes_.data() + position_, count);
  position_ += count;
  return count;
}

base::Result<void, std::string> BytesReader::seek(std::uint64_t position) {
  position_ = std::min<std::uint64_t>(position, bytes_.size());
  return {};
}

base::Result<std::size_t, std::string> FdReader::read(std::span<char> into) {
  for (;;) {
    const ssize_t count = ::read(fd_, into.data(), into.size());
    if (count >= 0) return std::size_t(count);
    // A read interrupted by a signal is tried again; other failures are returned as text.
    if (errno != EINTR) return std::unexpected(std::string(std::strerror(errno)));
  }
}

base::Result<void, std::string> FdReader::seek(std::uint64_t position) {
  if (::lseek(fd_, off_t(position), SEEK_SET) < 0)
    return std::unexpected(std::string(std::strerror(errno)));
  return {};
}
}  // namespace sync_core::remote

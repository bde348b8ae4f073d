/*
 * Opens a file once and fills a sync::LocalFile from that one descriptor, handing the descriptor
 * to the reader that serves the content.
 */
#include "testing/engine/local_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace sync_core::fakes {
namespace {

// A reader that owns its descriptor.
class FileReader : public remote::FdReader {
 public:
  explicit FileReader(int fd) : FdReader(fd), fd_(fd) {}
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;
  ~FileReader() override { ::close(fd_); }

 private:
  int fd_;
};

// Reads errno, so call it straight after the failing call.
Error failure(const char* call, const std::string& path) {
  return Error(Error::LocalFile, std::string(call) + " " + path + ": " + std::strerror(errno));
}

std::int64_t nanoseconds(const timespec& time) {
  // For example, 2 s and 5 ns give 2,000,000,005.
  return std::int64_t(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

}  // namespace

Result<sync::LocalFile> open_local(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(failure("open", path));
  // Takes ownership before fstat, so a failure there still closes the descriptor.
  auto reader = std::make_unique<FileReader>(fd);
  struct stat info {};
  // Asks the descriptor, not the path, so the metadata belongs to the opened file even if the path
  // is replaced meanwhile.
  if (::fstat(fd, &info) != 0) return std::unexpected(failure("fstat", path));
  sync::LocalFile file;
  file.content = std::move(reader);
  file.size = std::uint64_t(info.st_size);
  file.mtime_ns = nanoseconds(info.st_mtim);
  file.inode = std::uint64_t(info.st_ino);
  file.ctime_ns = nanoseconds(info.st_ctim);
  return file;
}

}  // namespace sync_core::fakes

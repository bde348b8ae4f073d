// The sync engine's file system: every disk operation of the engine goes through `fs::FileSystem`,
// so tests can make chosen calls fail. Its errors keep the call, the path and the errno, and the
// engine decides by the errno (EEXIST, ENOENT, EBUSY, ...), never by a text.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/result.h"
#include "sync-core/src/client/remote.h"
#include "sync-core/src/vocabulary/error.h"

namespace sync_core::fs {

// The engine's work folder in a workspace folder: its temporary files are named by ids and
// versions, which mean nothing to the user.
inline constexpr std::string_view kWorkFolder = ".velmora";

// An errno as the user is told it ("it is in use" for EBUSY); never the system's own text.
std::string_view in_words(int code);

// One failed file-system call.
struct FsError {
  std::string call;  // the operation: "lstat", "list", "rename", "write", ...
  std::string path;  // the path it was made on (the source of a rename)
  int code = 0;      // the errno

  // "<call> <path>: <the system's description of code>", e.g. "rename /w/a.txt: Device busy".
  std::string text() const;
  // "<name>: <what went wrong, in plain words>", e.g. "a.txt: it is in use": the form put in what
  // the user sees, which names the entry by its own name only (the folder it lies in is the user's
  // business, not the computer's absolute path) and words the errno for a person. A file in the
  // work folder is not named: what went wrong alone, since the caller says which item it was.
  std::string said() const;
  bool operator==(const FsError&) const = default;
};

template <class T = void>
using FsResult = base::Result<T, FsError>;

// The library's Error::LocalFile carrying the failure as the user is told it ("local file: " +
// said()).
Error to_error(const FsError& failure);

// Converts an FsResult's failure into the library's Error, keeping a success as it is.
template <class T>
Result<T> local(FsResult<T>&& result) {
  if (!result) return std::unexpected(to_error(result.error()));
  if constexpr (std::is_void_v<T>)
    return {};
  else
    return std::move(result).value();
}

enum class Type : std::uint8_t { File, Folder, Link, Other };

// What a path is, as one metadata call finds it. Times are nanoseconds since 1970-01-01 UTC: 0 for
// a time before that, INT64_MAX when it does not fit; a size past INT64_MAX is INT64_MAX.
struct Stat {
  Type type = Type::File;
  std::int64_t size = 0;
  std::int64_t mtime = 0;  // last write
  std::int64_t ctime = 0;  // last change of content or metadata
  std::uint64_t inode = 0;
  std::uint64_t device = 0;

  bool folder() const { return type == Type::Folder; }
  bool link() const { return type == Type::Link; }
  bool operator==(const Stat&) const = default;
};

// A file open for reading: a remote::Reader, so an upload streams from it. Closed when dropped.
class InFile : public remote::Reader {
 public:
  // The length when the file was opened.
  virtual std::uint64_t size() const = 0;
  // The open file's metadata when it was opened.
  virtual const Stat& stat() const = 0;
};

// A file open for writing: a remote::Sink, so a download streams into it. Closed when dropped
// (without syncing; call sync() first when the content must survive a crash).
class OutFile : public remote::Sink {
 public:
  // Writes all of `bytes` at the end of what was written. On a failure part of them may be written.
  virtual FsResult<> append(std::string_view bytes) = 0;
  // Flushes the content to the disk (fsync).
  virtual FsResult<> sync() = 0;

  // remote::Sink: append(), keeping the failure for failure() so that the caller of a download
  // can still act on its errno (ENOSPC) after the service client turned it into a text.
  base::Result<void, std::string> write(std::string_view piece) final;
  const std::optional<FsError>& failure() const { return failure_; }

 private:
  std::optional<FsError> failure_;
};

// How open_write treats the file. Each creates a missing file (mode 0644 less the umask).
enum class Write : std::uint8_t {
  Truncate,   // empty it first
  Append,     // keep the content and write after it
  Exclusive,  // fail with EEXIST when anything is at the path
};

// An exclusive advisory lock on a file, held until dropped.
class Lock {
 public:
  virtual ~Lock() = default;
};

// A folder held open by its descriptor, opened without following a link, and locked as
// FileSystem::lock locks: the calls below reach the entries directly in it wherever the folder is
// now, even when a link has taken its path meanwhile. `name` is one component (no "/"). Errors
// name path() + "/" + name.
class Folder {
 public:
  virtual ~Folder() = default;
  // The path it was opened at.
  virtual const std::string& path() const = 0;
  // The folder's own metadata now: its inode and device tell whether a path still leads to it.
  virtual FsResult<Stat> stat() = 0;
  // As FileSystem::lstat, list, open_read, open_write and remove_file, on an entry of this folder.
  virtual FsResult<std::optional<Stat>> lstat(std::string_view name) = 0;
  virtual FsResult<std::vector<std::string>> list() = 0;
  virtual FsResult<std::unique_ptr<InFile>> open_read(std::string_view name) = 0;
  virtual FsResult<std::unique_ptr<OutFile>> open_write(std::string_view name, Write mode) = 0;
  virtual FsResult<> remove_file(std::string_view name) = 0;
  // Renames the entry `name` to the absolute path `to`, only when nothing is there (EEXIST
  // otherwise, and nothing changes).
  virtual FsResult<> move_out(std::string_view name, const std::string& to) = 0;
  // Renames the absolute path `from` into this folder as `name`, only when nothing is there.
  virtual FsResult<> move_in(const std::string& from, std::string_view name) = 0;
};

// The file-system operations of the engine, on absolute paths. Blocking; one object may serve
// several threads (it keeps no state), the fakes are for one test thread. Every failure is an
// FsError with the errno of the failed call.
class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // Metadata without following a final symbolic link. None when nothing is there (ENOENT, or
  // ENOTDIR for a path below a file).
  virtual FsResult<std::optional<Stat>> lstat(const std::string& path) = 0;
  // The same, following links; none also for a dangling link.
  virtual FsResult<std::optional<Stat>> stat(const std::string& path) = 0;
  // The names in a folder, in the system's order, without "." and "..". Follows a link to a folder.
  virtual FsResult<std::vector<std::string>> list(const std::string& path) = 0;
  // Makes one folder (mode 0755 less the umask); EEXIST when anything is at the path.
  virtual FsResult<> make_folder(const std::string& path) = 0;
  // Opens a file or folder for reading, never waiting (a pipe with no writer included); EINVAL
  // for a pipe, socket or device, which is never read.
  virtual FsResult<std::unique_ptr<InFile>> open_read(const std::string& path) = 0;
  virtual FsResult<std::unique_ptr<OutFile>> open_write(const std::string& path, Write mode) = 0;
  // Renames, replacing a file (or an empty folder, for a folder) at `to`.
  virtual FsResult<> rename(const std::string& from, const std::string& to) = 0;
  // Renames only when nothing is at `to`; EEXIST otherwise, and nothing changes.
  virtual FsResult<> rename_noreplace(const std::string& from, const std::string& to) = 0;
  // Removes a file or a link (never what the link points to).
  virtual FsResult<> remove_file(const std::string& path) = 0;
  // Removes an empty folder; ENOTEMPTY otherwise.
  virtual FsResult<> remove_folder(const std::string& path) = 0;
  // Sets the last-write time (nanoseconds since 1970), without following a link.
  virtual FsResult<> set_mtime(const std::string& path, std::int64_t mtime) = 0;
  // Flushes a folder's entries (fsync on the folder), so that renames in it survive a crash.
  virtual FsResult<> sync_folder(const std::string& path) = 0;
  // Takes an exclusive lock on the file or folder at `path` (which exists). Never waits:
  // EWOULDBLOCK when another holder, in this process or another, has it.
  virtual FsResult<std::unique_ptr<Lock>> lock(const std::string& path) = 0;
  // Opens the folder at `path` and locks it, as lock() does (EWOULDBLOCK when held elsewhere).
  // Never follows a link: a link or anything but a folder at `path` is ENOTDIR (or ELOOP).
  virtual FsResult<std::unique_ptr<Folder>> hold(const std::string& path) = 0;
};

// The computer's file system. `renameat2` off makes rename_noreplace take its fallback (a hard
// link and an unlink for files), as on file systems without RENAME_NOREPLACE.
class RealFs final : public FileSystem {
 public:
  explicit RealFs(bool renameat2 = true) : renameat2_(renameat2) {}

  FsResult<std::optional<Stat>> lstat(const std::string& path) override;
  FsResult<std::optional<Stat>> stat(const std::string& path) override;
  FsResult<std::vector<std::string>> list(const std::string& path) override;
  FsResult<> make_folder(const std::string& path) override;
  FsResult<std::unique_ptr<InFile>> open_read(const std::string& path) override;
  FsResult<std::unique_ptr<OutFile>> open_write(const std::string& path, Write mode) override;
  FsResult<> rename(const std::string& from, const std::string& to) override;
  FsResult<> rename_noreplace(const std::string& from, const std::string& to) override;
  FsResult<> remove_file(const std::string& path) override;
  FsResult<> remove_folder(const std::string& path) override;
  FsResult<> set_mtime(const std::string& path, std::int64_t mtime) override;
  FsResult<> sync_folder(const std::string& path) override;
  FsResult<std::unique_ptr<Lock>> lock(const std::string& path) override;
  FsResult<std::unique_ptr<Folder>> hold(const std::string& path) override;

 private:
  bool renameat2_;
};

// The process's RealFs.
FileSystem& real();

// --- helpers over any FileSystem --------------------------------------------------------------

// Makes the folder and every missing folder above it. An existing folder (or a link to one) is
// fine; a file in the way is EEXIST.
FsResult<> make_folders(FileSystem& fs, const std::string& path);

// The folder part of an absolute path ("/a/b" → "/a", "/a" → "/").
std::string parent_of(std::string_view path);

}  // namespace sync_core::fs

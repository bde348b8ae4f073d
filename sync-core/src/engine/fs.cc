/*
 * Carries out the file system interface with POSIX and Linux calls, in two forms: by path, and
 * relative to a folder held open and locked. Both share helpers that take a folder descriptor and
 * a name; the path form passes AT_FDCWD as the descriptor. A failed call comes back as an FsError
 * with the call, a path and the errno, which `said` words for the user. Open files, locks and held
 * folders own their descriptor and close it when dropped.
 */
#include "sync-core/src/engine/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "base/file_lock.h"

namespace sync_core::fs {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

}  // namespace

// The phrases follow a name and a colon in `said`, so they read as half sentences. Codes without
// one, such as the EINVAL given for a pipe or a bad name, get the last phrase.
std::string_view in_words(int code) {
  switch (code) {
    case ENOENT: return "it isn\u2019t there any more";
    case EACCES:
    case EPERM: return "this computer doesn\u2019t allow it";
    case EBUSY:
    case ETXTBSY: return "it is in use";
    case EEXIST:
    case ENOTEMPTY: return "something else is in the way";
    case ENOTDIR: return "a file stands where a folder should be";
    case EISDIR: return "a folder stands where a file should be";
    case ENOSPC:
    case EDQUOT: return "the disk is full";
    case EROFS: return "the disk can only be read";
    case ENAMETOOLONG: return "the name is too long";
    case ELOOP: return "it lies behind too many links";
    case EIO: return "the disk couldn\u2019t read or write it";
    case EMFILE:
    case ENFILE:
    case ENOMEM: return "the computer is short of resources";
    case EXDEV: return "it lies on another disk";
    default: return "the computer couldn\u2019t do it";
  }
}

namespace {

// The default argument reads errno afresh at each use, so this must run before a cleanup call that
// could overwrite it. Callers with something to close or undo build the error first.
FsError failed(std::string_view call, const std::string& path, int code = errno) {
  return FsError{std::string(call), path, code};
}

// Joins seconds and nanoseconds into one count: 2 s and 5 ns give 2,000,000,005. Times before 1970
// become 0.
std::int64_t nanoseconds(const struct timespec& time) {
  if (time.tv_sec < 0) return 0;
  constexpr std::int64_t kBillion = 1'000'000'000;
  // Checked before multiplying, as the product could overflow. With no fraction the last second
  // that fits is 9,223,372,036; a later one gives kMax.
  if (time.tv_sec > (kMax - time.tv_nsec) / kBillion) return kMax;
  return std::int64_t(time.tv_sec) * kBillion + time.tv_nsec;
}

Stat from_stat(const struct stat& info) {
  Stat stat;
  if (S_ISREG(info.st_mode))
    stat.type = Type::File;
  else if (S_ISDIR(info.st_mode))
    stat.type = Type::Folder;
  else if (S_ISLNK(info.st_mode))
    stat.type = Type::Link;
  else
    stat.type = Type::Other;
  stat.size = info.st_size < 0 ? kMax : std::int64_t(info.st_size);
  stat.mtime = nanoseconds(info.st_mtim);
  stat.ctime = nanoseconds(info.st_ctim);
  stat.inode = info.st_ino;
  stat.device = info.st_dev;
  return stat;
}

// Closes the descriptor when dropped.
class Fd {
 public:
  // Accepts a negative number, which is not closed, so the result of a failed open can be wrapped
  // before it is checked.
  explicit Fd(int fd) : fd_(fd) {}
  // A copy would close the number twice, and by the second time it may belong to another open
  // file.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// The Stat is the one taken at opening, so `size` does not follow a file that grows or shrinks
// later.
class RealInFile final : public InFile {
 public:
  RealInFile(int fd, const Stat& stat, std::string shown)
      : fd_(fd), reader_(fd), stat_(stat), shown_(std::move(shown)) {}
  // The failure is put into what the user reads (an upload's or a check's), so it is said.
  base::Result<std::size_t, std::string> read(std::span<char> into) override {
    // A call interrupted by a signal is tried again. Zero means the end of the file, and a short
    // count is passed on as it is.
    for (;;) {
      const ssize_t count = ::read(fd_.get(), into.data(), into.size());
      if (count >= 0) return std::size_t(count);
      if (errno != EINTR) return std::unexpected(failed("read", shown_).said());
    }
  }
  base::Result<void, std::string> seek(std::uint64_t position) override {
    return reader_.seek(position);
  }
  std::uint64_t size() const override { return std::uint64_t(stat_.size); }
  const Stat& stat() const override { return stat_; }

 private:
  Fd fd_;
  remote::FdReader reader_;
  Stat stat_;
  std::string shown_;
};

class RealOutFile final : public OutFile {
 public:
  RealOutFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

  FsResult<> append(std::string_view bytes) override {
    // write may take just part of the bytes: if 4 of 10 go in, the loop goes on with the other 6.
    // After a failure the earlier bytes stay in the file.
    while (!bytes.empty()) {
      const ssize_t count = ::write(fd_.get(), bytes.data(), bytes.size());
      if (count < 0 && errno == EINTR) continue;
      if (count < 0) return std::unexpected(failed("write", path_));
      bytes.remove_prefix(std::size_t(count));
    }
    return {};
  }

  // Covers the file's contents; a newly made or renamed name is certain to last through a crash
  // once its folder is synced too, see `sync_folder`.
  FsResult<> sync() override {
    if (::fsync(fd_.get()) != 0) return std::unexpected(failed("fsync", path_));
    return {};
  }

 private:
  Fd fd_;
  std::string path_;
};

class RealLock final : public Lock {
 public:
  explicit RealLock(int fd) : fd_(fd) {}

 private:
  Fd fd_;  // closing it releases the lock
};

// Nothing there is a success with an empty optional, also when a file stands where a folder on the
// way should be (ENOTDIR). Other failures stay errors. For a link to a missing target, `follow`
// gives empty, and without it the link itself is described.
FsResult<std::optional<Stat>> metadata(std::string_view call, const std::string& path,
                                       bool follow) {
  struct stat info;
  const int status = follow ? ::stat(path.c_str(), &info) : ::lstat(path.c_str(), &info);
  if (status == 0) return std::optional<Stat>(from_stat(info));
  if (errno == ENOENT || errno == ENOTDIR) return std::optional<Stat>();
  return std::unexpected(failed(call, path));
}

// A name of one entry directly in a held folder: anything else would reach out of it.
bool one_component(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

// Takes over `folder` and closes it on success and on failure. The names come in the order the
// system gives them.
FsResult<std::vector<std::string>> read_names(DIR* folder, const std::string& path) {
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on failure and leaves errno alone at the end, so
    // clearing it first is what tells the two apart.
    errno = 0;
    const struct dirent* entry = ::readdir(folder);
    if (entry == nullptr) break;
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  // Kept now, because closedir may change errno.
  const int code = errno;
  ::closedir(folder);
  if (code != 0) return std::unexpected(failed("readdir", path, code));
  return names;
}

// `name` is relative to `folder`, or a plain path with AT_FDCWD. O_NOFOLLOW refuses a link as the
// last part with ELOOP, though links earlier in a path are followed.
FsResult<std::unique_ptr<InFile>> open_read_at(int folder, const std::string& name,
                                               const std::string& shown) {
  // Without O_NONBLOCK, opening a pipe waits until something writes to it. A pipe, socket or
  // device found open is not a file to read: EINVAL, and nothing is read.
  const int fd = ::openat(folder, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::unexpected(failed("open", shown));
  struct stat info;
  const bool looked = ::fstat(fd, &info) == 0;
  // Built before the close, which could change the errno of a failed fstat.
  const FsError error = looked ? failed("open", shown, EINVAL) : failed("fstat", shown);
  if (!looked || from_stat(info).type == Type::Other) {
    ::close(fd);
    return std::unexpected(error);
  }
  return std::unique_ptr<InFile>(std::make_unique<RealInFile>(fd, from_stat(info), shown));
}

// A missing file is created whatever the mode. Truncate empties what is there, Append writes at
// the end, and Exclusive fails with EEXIST when the name is taken.
FsResult<std::unique_ptr<OutFile>> open_write_at(int folder, const std::string& name, Write mode,
                                                 const std::string& shown) {
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW;
  if (mode == Write::Truncate) flags |= O_TRUNC;
  if (mode == Write::Append) flags |= O_APPEND;
  if (mode == Write::Exclusive) flags |= O_EXCL;
  const int fd = ::openat(folder, name.c_str(), flags, 0644);
  if (fd < 0) return std::unexpected(failed("open", shown));
  return std::unique_ptr<OutFile>(std::make_unique<RealOutFile>(fd, shown));
}

// A hard link fails with EEXIST when anything is at `to`, which makes the check and the rename one
// step for files. Folders cannot be linked: for them the check and the rename are two steps, and a
// folder made at `to` in between is replaced only when it is empty (rename's own rule).
FsResult<> rename_by_link(int from_folder, const std::string& from, int to_folder,
                          const std::string& to, const std::string& shown) {
  // Looks at the entry itself, so a link to a folder goes the way of a file.
  struct stat info;
  if (::fstatat(from_folder, from.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
    return std::unexpected(failed("lstat", shown));
  if (S_ISDIR(info.st_mode)) {
    if (::fstatat(to_folder, to.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0)
      return std::unexpected(failed("rename", shown, EEXIST));
    if (errno != ENOENT && errno != ENOTDIR) return std::unexpected(failed("lstat", to));
    if (::renameat(from_folder, from.c_str(), to_folder, to.c_str()) != 0)
      return std::unexpected(failed("rename", shown));
    return {};
  }
  // From here until the unlink the file has both names, so it is at no moment without one.
  if (::linkat(from_folder, from.c_str(), to_folder, to.c_str(), 0) != 0)
    return std::unexpected(failed("link", shown));
  if (::unlinkat(from_folder, from.c_str(), 0) != 0) {
    // Built before the rollback below, which may overwrite errno.
    const FsError error = failed("unlink", shown);
    ::unlinkat(to_folder, to.c_str(), 0);  // leave things as they were: the file only at `from`
    return std::unexpected(error);
  }
  return {};
}

// `renameat2` off takes the fallback, as on file systems without RENAME_NOREPLACE.
FsResult<> rename_noreplace_at(int from_folder, const std::string& from, int to_folder,
                               const std::string& to, bool renameat2, const std::string& shown) {
  if (renameat2) {
    // The kernel checks and renames in one step. A refusal such as EEXIST is final and does not
    // lead to the fallback.
    if (::renameat2(from_folder, from.c_str(), to_folder, to.c_str(), RENAME_NOREPLACE) == 0)
      return {};
    // EINVAL and ENOSYS: the file system or the kernel has no RENAME_NOREPLACE.
    if (errno != EINVAL && errno != ENOSYS) return std::unexpected(failed("renameat2", shown));
  }
  return rename_by_link(from_folder, from, to_folder, to, shown);
}

// Finds entries through the held descriptor and not through `path_`, which serves messages, so it
// keeps to the same folder even if that is renamed or another takes its path. Entry names go
// through `check` before use.
class RealFolder final : public Folder {
 public:
  RealFolder(int fd, std::string path, bool renameat2)
      : fd_(fd), path_(std::move(path)), renameat2_(renameat2) {}

  const std::string& path() const override { return path_; }

  FsResult<Stat> stat() override {
    struct stat info;
    if (::fstat(fd_.get(), &info) != 0) return std::unexpected(failed("fstat", path_));
    return from_stat(info);
  }

  FsResult<std::optional<Stat>> lstat(std::string_view name) override {
    VM_TRY(check(name));
    struct stat info;
    if (::fstatat(fd_.get(), std::string(name).c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0)
      return std::optional<Stat>(from_stat(info));
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<Stat>();
    return std::unexpected(failed("lstat", entry(name)));
  }

  FsResult<std::vector<std::string>> list() override {
    // A second descriptor, since closedir closes the one it was given and the held one must stay
    // open to keep the lock.
    const int fd = ::openat(fd_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(failed("opendir", path_));
    DIR* folder = ::fdopendir(fd);
    // The stream owns `fd` only after success; otherwise it must be closed here.
    if (folder == nullptr) {
      const FsError error = failed("opendir", path_);
      ::close(fd);
      return std::unexpected(error);
    }
    return read_names(folder, path_);
  }

  FsResult<std::unique_ptr<InFile>> open_read(std::string_view name) override {
    VM_TRY(check(name));
    return open_read_at(fd_.get(), std::string(name), entry(name));
  }

  FsResult<std::unique_ptr<OutFile>> open_write(std::string_view name, Write mode) override {
    VM_TRY(check(name));
    return open_write_at(fd_.get(), std::string(name), mode, entry(name));
  }

  FsResult<> remove_file(std::string_view name) override {
    VM_TRY(check(name));
    if (::unlinkat(fd_.get(), std::string(name).c_str(), 0) != 0)
      return std::unexpected(failed("unlink", entry(name)));
    return {};
  }

  FsResult<> move_out(std::string_view name, const std::string& to) override {
    VM_TRY(check(name));
    return rename_noreplace_at(fd_.get(), std::string(name), AT_FDCWD, to, renameat2_, entry(name));
  }

  FsResult<> move_in(const std::string& from, std::string_view name) override {
    VM_TRY(check(name));
    return rename_noreplace_at(AT_FDCWD, from, fd_.get(), std::string(name), renameat2_, from);
  }

 private:
  std::string entry(std::string_view name) const { return path_ + "/" + std::string(name); }
  FsResult<> check(std::string_view name) const {
    // A refused name is reported as "open" with EINVAL whichever method was asked, and no system
    // call is made.
    if (!one_component(name)) return std::unexpected(failed("open", entry(name), EINVAL));
    return {};
  }

  Fd fd_;  // closing it releases the lock
  std::string path_;
  bool renameat2_;
};

}  // namespace

std::string FsError::text() const { return call + " " + path + ": " + std::strerror(code); }

// Leaves the full path out: ENOSPC on `/home/u/a.txt` gives "a.txt: the disk is full".
std::string FsError::said() const {
  const std::string words(in_words(code));
  const std::string work = "/" + std::string(kWorkFolder);
  // For the work folder and what lies in it the name is dropped. The slashes keep out folders
  // whose names merely start alike.
  if (path.find(work + "/") != std::string::npos || path.ends_with(work)) return words;
  const std::size_t slash = path.find_last_of('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  return name + ": " + words;
}

Error to_error(const FsError& failure) { return Error(Error::LocalFile, failure.said()); }

base::Result<void, std::string> OutFile::write(std::string_view piece) {
  // The caller gets words, but the whole FsError stays in `failure_`, errno included. A later
  // success does not clear it.
  auto written = append(piece);
  if (written) return {};
  failure_ = written.error();
  return std::unexpected(written.error().said());
}

FsResult<std::optional<Stat>> RealFs::lstat(const std::string& path) {
  return metadata("lstat", path, false);
}

FsResult<std::optional<Stat>> RealFs::stat(const std::string& path) {
  return metadata("stat", path, true);
}

FsResult<std::vector<std::string>> RealFs::list(const std::string& path) {
  DIR* folder = ::opendir(path.c_str());
  if (folder == nullptr) return std::unexpected(failed("opendir", path));
  return read_names(folder, path);
}

FsResult<> RealFs::make_folder(const std::string& path) {
  if (::mkdir(path.c_str(), 0755) != 0) return std::unexpected(failed("mkdir", path));
  return {};
}

FsResult<std::unique_ptr<InFile>> RealFs::open_read(const std::string& path) {
  return open_read_at(AT_FDCWD, path, path);
}

FsResult<std::unique_ptr<OutFile>> RealFs::open_write(const std::string& path, Write mode) {
  return open_write_at(AT_FDCWD, path, mode, path);
}

FsResult<> RealFs::rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(failed("rename", from));
  return {};
}

FsResult<> RealFs::rename_noreplace(const std::string& from, const std::string& to) {
  return rename_noreplace_at(AT_FDCWD, from, AT_FDCWD, to, renameat2_, from);
}

FsResult<> RealFs::remove_file(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return std::unexpected(failed("unlink", path));
  return {};
}

FsResult<> RealFs::remove_folder(const std::string& path) {
  if (::rmdir(path.c_str()) != 0) return std::unexpected(failed("rmdir", path));
  return {};
}

FsResult<> RealFs::set_mtime(const std::string& path, std::int64_t mtime) {
  // Leaves the access time alone and splits the count again: 2,000,000,005 becomes 2 s and 5 ns. A
  // negative count could leave negative nanoseconds, which utimensat refuses.
  const struct timespec times[2] = {{0, UTIME_OMIT},
                                    {time_t(mtime / 1'000'000'000), long(mtime % 1'000'000'000)}};
  if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
    return std::unexpected(failed("utimensat", path));
  return {};
}

FsResult<> RealFs::sync_folder(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(failed("open", path));
  if (::fsync(fd.get()) != 0) return std::unexpected(failed("fsync", path));
  return {};
}

namespace {

// Opens `path` with `flags` and locks it (see base::lock_file); the error names the failed call.
FsResult<int> lock_open(const std::string& path, int flags) {
  auto fd = base::lock_file(path, flags);
  if (!fd) {
    const char* call = fd.error().call == base::LockFailure::Open ? "open" : "flock";
    return std::unexpected(failed(call, path, fd.error().error));
  }
  // The descriptor is returned bare; `lock` and `hold` give it an owner.
  return *fd;
}

}  // namespace

FsResult<std::unique_ptr<Lock>> RealFs::lock(const std::string& path) {
  const int fd = VM_TRY(lock_open(path, O_RDONLY));
  return std::unique_ptr<Lock>(std::make_unique<RealLock>(fd));
}

// One descriptor serves as the lock and as the base for entry names, so both end when the Folder
// is dropped.
FsResult<std::unique_ptr<Folder>> RealFs::hold(const std::string& path) {
  const int fd = VM_TRY(lock_open(path, O_RDONLY | O_DIRECTORY));
  return std::unique_ptr<Folder>(std::make_unique<RealFolder>(fd, path, renameat2_));
}

FileSystem& real() {
  static RealFs fs;
  return fs;
}

// Works on the text alone: `/a/b` gives `/a`, `/a` gives `/`, `a` gives `.`, and `/a/b/` gives
// `/a/b`.
std::string parent_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

// Goes up to the nearest folder that exists and makes the rest on the way back. With just `/a`
// there, `/a/b/c` asks for `/a/b` first, which makes `b`, and then makes `c`. Folders made before
// a failure stay.
FsResult<> make_folders(FileSystem& fs, const std::string& path) {
  auto there = VM_TRY(fs.stat(path));
  if (there) {
    if (there->folder()) return {};
    return std::unexpected(FsError{"mkdir", path, EEXIST});
  }
  const std::string parent = parent_of(path);
  // Ends the recursion at the root, at the working folder and at a path that is its own parent.
  if (parent != path && parent != "/" && parent != ".") VM_TRY(make_folders(fs, parent));
  auto made = fs.make_folder(path);
  // Someone else may have made it meanwhile; a folder there is what was asked for.
  if (!made && made.error().code == EEXIST) {
    auto now = VM_TRY(fs.stat(path));
    if (now && now->folder()) return {};
  }
  return made;
}

}  // namespace sync_core::fs

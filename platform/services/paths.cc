/*
 * Resolves the application's folders from an environment lookup and does the file work on them
 * with direct system calls. The folder functions only compute paths; ensure_private_folder is the
 * step that creates one and checks its owner and mode. Writing goes through replace_file, which
 * fills a temporary file and renames it into place. Reading goes through open_regular_file, which
 * checks the opened descriptor before its content is read. The inner functions report error
 * numbers or failure kinds, and the outer ones turn these into readable texts.
 */
#include "platform/services/paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace platform {
namespace {

namespace fs = std::filesystem;

std::optional<fs::path> absolute_var(const EnvLookup& env, std::string_view name) {
  std::optional<std::string> value = env(name);
  // The XDG base-directory rules ignore relative values.
  if (!value || value->empty() || (*value)[0] != '/') return std::nullopt;
  return fs::path(*value);
}

std::string system_error(const fs::path& path, std::string_view what, int error) {
  return std::string(what) + " " + path.string() + ": " + std::strerror(error);
}

// The type and owner are checked before the mode is touched, because chmod follows links. lstat
// describes a link itself, so a link to a folder fails the folder test.
Status<> check_private(const fs::path& folder) {
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0)
    return std::unexpected(system_error(folder, "Couldn't read", errno));
  if (!S_ISDIR(info.st_mode)) return std::unexpected(folder.string() + " is not a folder");
  if (info.st_uid != ::geteuid())
    return std::unexpected(folder.string() + " is owned by another user");
  // The mask takes in the set-id and sticky bits, so 02700 also counts as different; a folder
  // already at exactly 0700 needs no chmod.
  if ((info.st_mode & 07777) != 0700 && ::chmod(folder.c_str(), 0700) != 0)
    return std::unexpected(system_error(folder, "Couldn't protect", errno));
  return {};
}

}  // namespace

EnvLookup process_env() {
  return [](std::string_view name) -> std::optional<std::string> {
    // getenv needs a terminated string, which a string_view does not promise. The value is copied
    // because a later change to the environment may invalidate the pointer.
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

std::optional<fs::path> app_data_folder(std::string_view identifier, const EnvLookup& env) {
  // The identifier must be relative: joining an absolute path with "/" would drop the folder on
  // the left.
  if (auto xdg = absolute_var(env, "XDG_DATA_HOME")) return *xdg / identifier;
  if (auto home = absolute_var(env, "HOME")) return *home / ".local" / "share" / identifier;
  return std::nullopt;
}

fs::path temp_data_folder(std::string_view name, const EnvLookup& env) {
  return absolute_var(env, "TMPDIR").value_or(fs::path("/tmp")) / name;
}

fs::path data_dir(std::string_view identifier, std::string_view fallback_name,
                  const EnvLookup& env) {
  if (auto folder = app_data_folder(identifier, env)) return *folder;
  return temp_data_folder(fallback_name, env);
}

fs::path profile_dir(const EnvLookup& env) {
  // Values are taken as they stand, so a relative one counts here, unlike in the functions built
  // on absolute_var.
  if (auto value = env("USERPROFILE")) return fs::path(*value);
  if (auto value = env("HOME")) return fs::path(*value);
  return fs::path(".");
}

std::optional<fs::path> config_home(const EnvLookup& env) {
  if (auto xdg = absolute_var(env, "XDG_CONFIG_HOME")) return *xdg;
  if (auto home = absolute_var(env, "HOME")) return *home / ".config";
  return std::nullopt;
}

Status<fs::path> running_program() {
  std::error_code error;
  fs::path program = fs::read_symlink("/proc/self/exe", error);
  if (error) return std::unexpected("Couldn't find the running program: " + error.message());
  return program;
}

Status<> ensure_private_folder(const fs::path& folder) {
  std::error_code error;
  // Missing parents get the default mode under the umask; only the last folder is made private.
  if (folder.has_parent_path()) fs::create_directories(folder.parent_path(), error);
  if (error)
    return std::unexpected(system_error(folder.parent_path(), "Couldn't create", error.value()));
  // Creating first and accepting EEXIST leaves no gap between a test and the creation. Old or new,
  // the folder goes on to check_private, which also restores owner bits that the umask took away.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(system_error(folder, "Couldn't create", errno));
  return check_private(folder);
}

base::Result<void, int> replace_file(const fs::path& file, std::string_view bytes, unsigned mode) {
  // Unique per call, so that writers on several threads never share a temporary file.
  static std::atomic<unsigned> counter = 0;
  // For "f" this gives a name such as "f.tmp-4242-1": the process id separates processes and the
  // counter separates calls. Staying in the same folder matters because rename cannot cross file
  // systems.
  const fs::path temporary =
      file.string() + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
  // O_EXCL fails on a name that already exists, even as a link, so nothing already there is
  // written to.
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(errno);
  // Holds the first failure; the later steps are then skipped, except for the close.
  int error = 0;
  // write may take fewer bytes than offered: if 4 of 10 are taken, the next round offers the 6
  // from offset 4. An interrupted call is repeated from the same offset.
  for (std::size_t written = 0; written < bytes.size() && error == 0;) {
    const ssize_t step = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (step >= 0)
      written += static_cast<std::size_t>(step);
    else if (errno != EINTR)
      error = errno;
  }
  // The umask may have cut the mode given to open (0666 under 022 becomes 0644), so fchmod sets it
  // exactly. The flush comes before the rename, so that the final name does not point to content a
  // crash could still lose.
  if (error == 0 && (::fchmod(fd, mode) != 0 || ::fsync(fd) != 0)) error = errno;
  // A network file system may report a failed write only at close.
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && ::rename(temporary.c_str(), file.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(temporary.c_str());
    return std::unexpected(error);
  }
  // The rename itself survives a crash only once the folder is flushed; the new content is in
  // place either way, so a folder that cannot be flushed is no failure.
  const int folder = ::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder >= 0) {
    (void)::fsync(folder);
    ::close(folder);
  }
  return {};
}

Status<> write_file_atomically(const fs::path& file, std::string_view bytes, unsigned mode) {
  if (auto written = replace_file(file, bytes, mode); !written)
    return std::unexpected(system_error(file, "Couldn't write", written.error()));
  return {};
}

base::Result<int, ReadFailure> open_regular_file(const fs::path& file) {
  // Without O_NONBLOCK, opening a named pipe would wait for a writer. O_NOCTTY keeps a terminal
  // from becoming the process's controlling one.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0)
    return std::unexpected(
        ReadFailure{errno == ENOENT ? ReadFailure::Missing : ReadFailure::Unreadable, errno});
  struct stat info {};
  std::optional<ReadFailure> failure;
  // Asking the descriptor and not the path means that the file checked is the file opened, even if
  // the name is replaced in between.
  if (::fstat(fd, &info) != 0)
    failure = ReadFailure{ReadFailure::Unreadable, errno};
  else if (!S_ISREG(info.st_mode))
    failure = ReadFailure{ReadFailure::NotRegular};
  if (!failure) return fd;
  ::close(fd);
  return std::unexpected(*failure);
}

base::Result<std::string, ReadFailure> read_regular_file(const fs::path& file,
                                                         std::size_t max_bytes) {
  const int fd = VM_TRY(open_regular_file(file));
  struct stat info {};
  std::string bytes;
  // Failures are noted here instead of returned at once, so that the descriptor is closed first.
  std::optional<ReadFailure> failure;
  if (::fstat(fd, &info) != 0)
    failure = ReadFailure{ReadFailure::Unreadable, errno};
  else if (static_cast<std::size_t>(info.st_size) > max_bytes)
    failure = ReadFailure{ReadFailure::TooLarge};
  // Reading one byte past the limit notices a file that grew after fstat.
  char buffer[8192];
  while (!failure) {
    // With a limit of 4096 the first read asks for 4097 bytes. After exactly 4096 have come, the
    // next asks for one: none means the file fits, one means it is too large.
    const ssize_t got = ::read(fd, buffer, std::min(sizeof buffer, max_bytes + 1 - bytes.size()));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) failure = ReadFailure{ReadFailure::Unreadable, errno};
    if (got <= 0) break;
    bytes.append(buffer, static_cast<std::size_t>(got));
    if (bytes.size() > max_bytes) failure = ReadFailure{ReadFailure::TooLarge};
  }
  ::close(fd);
  if (failure) return std::unexpected(*failure);
  return bytes;
}

Status<std::string> read_small_file(const fs::path& file, std::size_t max_bytes) {
  auto bytes = read_regular_file(file, max_bytes);
  if (bytes) return std::move(*bytes);
  // Missing and Unreadable carry an error number and share the system's text; the other two kinds
  // have none and need their own words.
  switch (bytes.error().kind) {
    case ReadFailure::NotRegular: return std::unexpected(file.string() + " is not a regular file");
    case ReadFailure::TooLarge: return std::unexpected(file.string() + " is too large");
    default: return std::unexpected(system_error(file, "Couldn't read", bytes.error().error));
  }
}

}  // namespace platform

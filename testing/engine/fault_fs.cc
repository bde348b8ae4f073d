/*
 * Stands between the engine and a real file system, so that a test can make chosen calls fail or
 * change the disk at a chosen moment. Each file system call first goes through due(), which counts
 * it, runs a waiting change hook and then looks for a matching fault; the real call is made only
 * if no fault is due. Opened files and held folders are wrapped in objects that refer back to the
 * same FaultFs and share its counts, faults, hooks and space limit, so the FaultFs must outlive
 * them. The helpers on relative paths go straight to the disk.
 */
#include "testing/engine/fault_fs.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/fatal.h"

namespace sync_core::testing {
namespace {

std::string make_temporary_folder() {
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp overwrites the six X's in place, which is why the
  // pattern is a mutable string and is itself the result.
  std::string pattern =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/velmora-fs-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) base::fatal("a temporary folder for the test");
  return pattern;
}

// A file of the real file system whose writes meet the FaultFs's faults and space limit.
class FaultOutFile final : public fs::OutFile {
 public:
  FaultOutFile(FaultFs& owner, std::unique_ptr<fs::OutFile> file, std::string path)
      : owner_(owner), file_(std::move(file)), path_(std::move(path)) {}

  // The fault is looked up before any space is taken, so an append that fails by a fault uses none
  // of the limit. With 10 bytes left, an append of 16 writes the first 10, leaves 0 and then
  // reports ENOSPC, so the file ends in a partial write.
  fs::FsResult<> append(std::string_view bytes) override {
    if (auto fault = owner_.due("append", path_)) return std::unexpected(*fault);
    const std::uint64_t fits = owner_.room(bytes.size());
    VM_TRY(file_->append(bytes.substr(0, fits)));
    if (fits < bytes.size()) return std::unexpected(fs::FsError{"write", path_, ENOSPC});
    return {};
  }

  fs::FsResult<> sync() override {
    if (auto fault = owner_.due("sync", path_)) return std::unexpected(*fault);
    return file_->sync();
  }

 private:
  FaultFs& owner_;
  std::unique_ptr<fs::OutFile> file_;
  std::string path_;
};

// A file of the real file system open for reading, whose second read may meet the read hook.
class FaultInFile final : public fs::InFile {
 public:
  FaultInFile(FaultFs& owner, std::unique_ptr<fs::InFile> file, std::string path)
      : owner_(owner), file_(std::move(file)), path_(std::move(path)) {}

  std::uint64_t size() const override { return file_->size(); }
  const fs::Stat& stat() const override { return file_->stat(); }
  base::Result<std::size_t, std::string> read(std::span<char> into) override {
    // Counts calls, not bytes, and a seek does not reset it. Only the second call asks for the
    // hook; a file read in one call never meets it.
    if (++reads_ == 2) {
      if (const int code = owner_.before_second_read(path_); code != 0)
        return std::unexpected(fs::FsError{"read", path_, code}.said());
    }
    return file_->read(into);
  }
  base::Result<void, std::string> seek(std::uint64_t position) override {
    return file_->seek(position);
  }

 private:
  FaultFs& owner_;
  std::unique_ptr<fs::InFile> file_;
  std::string path_;
  int reads_ = 0;
};

// A held folder of the real file system whose calls meet the FaultFs's faults.
class FaultFolder final : public fs::Folder {
 public:
  FaultFolder(FaultFs& owner, std::unique_ptr<fs::Folder> folder)
      : owner_(owner), folder_(std::move(folder)) {}

  const std::string& path() const override { return folder_->path(); }
  // Goes straight to the held folder: it is neither counted nor able to meet a fault.
  fs::FsResult<fs::Stat> stat() override { return folder_->stat(); }
  fs::FsResult<std::optional<fs::Stat>> lstat(std::string_view name) override {
    if (auto fault = owner_.due("lstat", entry(name))) {
      // A faked ENOENT or ENOTDIR is answered as a successful lookup that found nothing, the same
      // as in FaultFs::lstat.
      if (fault->code == ENOENT || fault->code == ENOTDIR) return std::optional<fs::Stat>();
      return std::unexpected(*fault);
    }
    return folder_->lstat(name);
  }
  fs::FsResult<std::vector<std::string>> list() override {
    // The path matched is that of the held folder itself, since a listing has no entry name.
    if (auto fault = owner_.due("list", path())) return std::unexpected(*fault);
    return folder_->list();
  }
  fs::FsResult<std::unique_ptr<fs::InFile>> open_read(std::string_view name) override {
    if (auto fault = owner_.due("open_read", entry(name))) return std::unexpected(*fault);
    // Checked before the real open, which could block on a FIFO with no writer.
    if (owner_.special(entry(name))) return std::unexpected(fs::FsError{"open", entry(name), EIO});
    auto file = VM_TRY(folder_->open_read(name));
    return std::unique_ptr<fs::InFile>(
        std::make_unique<FaultInFile>(owner_, std::move(file), entry(name)));
  }
  fs::FsResult<std::unique_ptr<fs::OutFile>> open_write(std::string_view name,
                                                        fs::Write mode) override {
    if (auto fault = owner_.due("open_write", entry(name))) return std::unexpected(*fault);
    auto file = VM_TRY(folder_->open_write(name, mode));
    return std::unique_ptr<fs::OutFile>(
        std::make_unique<FaultOutFile>(owner_, std::move(file), entry(name)));
  }
  fs::FsResult<> remove_file(std::string_view name) override {
    if (auto fault = owner_.due("remove_file", entry(name))) return std::unexpected(*fault);
    return folder_->remove_file(name);
  }
  // Counted and matched as "rename_noreplace", so a fault or hook set for that call covers moves
  // through a held folder too. The entry is the source here and the target in move_in.
  fs::FsResult<> move_out(std::string_view name, const std::string& to) override {
    if (auto fault = owner_.due("rename_noreplace", entry(name), to))
      return std::unexpected(*fault);
    return folder_->move_out(name, to);
  }
  fs::FsResult<> move_in(const std::string& from, std::string_view name) override {
    if (auto fault = owner_.due("rename_noreplace", from, entry(name)))
      return std::unexpected(*fault);
    return folder_->move_in(from, name);
  }

 private:
  // Builds the full path that matches() compares, so a fault set on "a/b" is met both by a direct
  // call and by entry "b" of the held folder "a".
  std::string entry(std::string_view name) const { return path() + "/" + std::string(name); }

  FaultFs& owner_;
  std::unique_ptr<fs::Folder> folder_;
};

}  // namespace

FaultFs::FaultFs() : root_(make_temporary_folder()) {}

FaultFs::~FaultFs() {
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(root_, ignored);
}

std::string FaultFs::abs(std::string_view relative) const {
  // An empty path names the root itself, without a trailing slash that would break the exact
  // comparison in matches().
  return relative.empty() ? root_ : root_ + "/" + std::string(relative);
}

void FaultFs::fail(std::string_view call, std::string_view path, int code, Times times) {
  faults_.push_back(Fault{std::string(call), std::string(path), code, times});
}

// Wraps the action as a change hook that returns true, which makes run_change_hook drop it after
// its first run.
void FaultFs::before(std::string_view path, std::function<void()> act) {
  before_change(path,
                [act = std::move(act)](std::string_view, const std::string&, const std::string&) {
                  act();
                  return true;
                });
}

// Replaces whatever was left of an earlier limit. With 0, the next append that has any bytes
// fails, while an empty one still succeeds.
void FaultFs::fill_after(std::uint64_t bytes) { space_ = bytes; }

// Call counts and the list of special files are kept, so a test can still check them afterwards.
void FaultFs::clear() {
  faults_.clear();
  change_hooks_.clear();
  space_.reset();
}

int FaultFs::count(std::string_view call) const {
  const auto found = counts_.find(call);
  return found == counts_.end() ? 0 : found->second;
}

void FaultFs::before_change(std::string_view path, ChangeHook hook) {
  change_hooks_.push_back(ChangeHookAt{std::string(path), std::move(hook)});
}

void FaultFs::during_read(std::string_view path, ReadHook hook) {
  // Holds one hook at a time: a new one replaces a hook that has not run yet.
  read_hook_.emplace(std::string(path), std::move(hook));
}

void FaultFs::drop_hooks() {
  change_hooks_.clear();
  read_hook_.reset();
}

void FaultFs::run_change_hook(std::string_view call, const std::string& path,
                              const std::string& to) {
  // Other calls, such as "append" or "lstat", pass through due() as well but leave the hooks
  // waiting.
  if (call != "rename" && call != "rename_noreplace" && call != "remove_file") return;
  for (auto at = change_hooks_.begin(); at != change_hooks_.end(); ++at) {
    if (!matches(at->path, path) && (to.empty() || !matches(at->path, to))) continue;
    // The hook may set others while it runs; it stays, first in line, only while it is not done.
    ChangeHookAt running = std::move(*at);
    // Taken out of the list before it runs, because a hook that calls before_change() may make the
    // vector reallocate and leave the iterator dangling.
    change_hooks_.erase(at);
    if (!running.hook(call, path, to))
      change_hooks_.insert(change_hooks_.begin(), std::move(running));
    // At most one hook runs per call. With two hooks on the same path, the second waits until the
    // first has returned true.
    return;
  }
}

int FaultFs::before_second_read(const std::string& path) {
  if (!read_hook_ || !matches(read_hook_->first, path)) return 0;
  // Moved out and reset before the call, so it runs once and may itself set the next hook through
  // during_read().
  ReadHook hook = std::move(read_hook_->second);
  read_hook_.reset();
  return hook(path);
}

// Uses lstat, so a symbolic link is not special, whatever it points to. A missing path is not
// special either, which leaves the real call to report it. Each attempt is noted, so a path tried
// twice appears twice.
bool FaultFs::special(const std::string& path) {
  struct stat info;
  if (::lstat(path.c_str(), &info) != 0) return false;
  if (S_ISREG(info.st_mode) || S_ISDIR(info.st_mode) || S_ISLNK(info.st_mode)) return false;
  special_opened_.push_back(path);
  return true;
}

// The pattern is relative and the path is full. "a/b*" matches the entries "a/b", "a/bc" and
// "a/b/c" under the root; "*" alone matches everything below the root but not the root itself,
// while "" matches any path at all.
bool FaultFs::matches(std::string_view pattern, const std::string& path) const {
  if (pattern.empty()) return true;
  const std::string wanted = abs(pattern);
  if (wanted.ends_with('*'))
    return path.starts_with(std::string_view(wanted).substr(0, wanted.size() - 1));
  return path == wanted;
}

std::optional<fs::FsError> FaultFs::due(std::string_view call, const std::string& path,
                                        const std::string& other) {
  ++counts_[std::string(call)];
  // Runs before the faults are searched, so a hook runs even if the call then fails, and a fault
  // the hook sets can already hit this same call.
  run_change_hook(call, path, other);
  for (auto fault = faults_.begin(); fault != faults_.end(); ++fault) {
    if (fault->call != call) continue;
    if (!matches(fault->path, path) && (other.empty() || !matches(fault->path, other))) continue;
    // Copied before the erase below destroys the fault. The error names the call's first path,
    // even when the fault matched the second one.
    fs::FsError error{fault->call, path, fault->code};
    // Uses up this entry only: the same fault set twice with Once fails two matching calls, in the
    // order the faults were set.
    if (fault->times == Times::Once) faults_.erase(fault);
    return error;
  }
  return std::nullopt;
}

// Takes the granted bytes off the limit as well as reporting them, so it must be called once per
// append. Without a limit everything fits.
std::uint64_t FaultFs::room(std::uint64_t wanted) {
  if (!space_) return wanted;
  const std::uint64_t fits = std::min(wanted, *space_);
  *space_ -= fits;
  return fits;
}

void FaultFs::write(std::string_view relative, std::string_view content) {
  const std::filesystem::path path = abs(relative);
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) base::fatal("a test file written");
}

// The status is taken without following links, so a symbolic link gives none even if it leads to a
// plain file. An empty file gives an empty string, not none.
std::optional<std::string> FaultFs::read(std::string_view relative) const {
  // Only a plain file: opening a FIFO would wait for a writer.
  std::error_code error;
  if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(abs(relative), error)))
    return std::nullopt;
  std::ifstream in(abs(relative), std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// Does not follow links, so a dangling symbolic link exists.
bool FaultFs::exists(std::string_view relative) const {
  std::error_code ignored;
  return std::filesystem::exists(std::filesystem::symlink_status(abs(relative), ignored));
}

void FaultFs::make_folders(std::string_view relative) {
  std::filesystem::create_directories(abs(relative));
}

void FaultFs::touch(std::string_view relative, std::int64_t mtime) {
  // Calls the real file system rather than the override, so that it is not counted and meets no
  // fault.
  if (!real_.set_mtime(abs(relative), mtime)) base::fatal("a test file's time set");
}

std::vector<std::string> FaultFs::names(std::string_view relative) const {
  std::vector<std::string> names;
  std::error_code error;
  // With the error_code overload, a folder that cannot be opened gives an empty range instead of
  // throwing. The order of entries on disk is unspecified, hence the sort.
  for (const auto& entry : std::filesystem::directory_iterator(abs(relative), error))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

void FaultFs::remove(std::string_view relative) {
  std::error_code ignored;
  std::filesystem::remove_all(abs(relative), ignored);
}

// Returns from the enclosing method before the real call is made. It takes a variable number of
// paths so that renames can pass both of theirs.
#define VM_FAULT(call, ...) \
  if (auto fault = due(call, __VA_ARGS__)) return std::unexpected(*fault)

// A missing path is no error for the metadata calls, so a fault of ENOENT or ENOTDIR reads as a
// path that vanished.
fs::FsResult<std::optional<fs::Stat>> FaultFs::lstat(const std::string& path) {
  if (auto fault = due("lstat", path)) {
    if (fault->code == ENOENT || fault->code == ENOTDIR) return std::optional<fs::Stat>();
    return std::unexpected(*fault);
  }
  return real_.lstat(path);
}

fs::FsResult<std::optional<fs::Stat>> FaultFs::stat(const std::string& path) {
  if (auto fault = due("stat", path)) {
    if (fault->code == ENOENT || fault->code == ENOTDIR) return std::optional<fs::Stat>();
    return std::unexpected(*fault);
  }
  return real_.stat(path);
}

fs::FsResult<std::vector<std::string>> FaultFs::list(const std::string& path) {
  VM_FAULT("list", path);
  return real_.list(path);
}

fs::FsResult<> FaultFs::make_folder(const std::string& path) {
  VM_FAULT("make_folder", path);
  return real_.make_folder(path);
}

fs::FsResult<std::unique_ptr<fs::InFile>> FaultFs::open_read(const std::string& path) {
  VM_FAULT("open_read", path);
  // Comes after the fault lookup, so a fault set on a special file wins and the file is then not
  // noted as opened.
  if (special(path)) return std::unexpected(fs::FsError{"open", path, EIO});
  auto file = VM_TRY(real_.open_read(path));
  return std::unique_ptr<fs::InFile>(std::make_unique<FaultInFile>(*this, std::move(file), path));
}

fs::FsResult<std::unique_ptr<fs::OutFile>> FaultFs::open_write(const std::string& path,
                                                               fs::Write mode) {
  VM_FAULT("open_write", path);
  if (special(path)) return std::unexpected(fs::FsError{"open", path, EIO});
  auto file = VM_TRY(real_.open_write(path, mode));
  // The wrapper carries the path along, so later appends and syncs can match faults set on the
  // file.
  return std::unique_ptr<fs::OutFile>(std::make_unique<FaultOutFile>(*this, std::move(file), path));
}

fs::FsResult<> FaultFs::rename(const std::string& from, const std::string& to) {
  VM_FAULT("rename", from, to);
  return real_.rename(from, to);
}

fs::FsResult<> FaultFs::rename_noreplace(const std::string& from, const std::string& to) {
  VM_FAULT("rename_noreplace", from, to);
  return real_.rename_noreplace(from, to);
}

fs::FsResult<> FaultFs::remove_file(const std::string& path) {
  VM_FAULT("remove_file", path);
  return real_.remove_file(path);
}

fs::FsResult<> FaultFs::remove_folder(const std::string& path) {
  VM_FAULT("remove_folder", path);
  return real_.remove_folder(path);
}

fs::FsResult<> FaultFs::set_mtime(const std::string& path, std::int64_t mtime) {
  VM_FAULT("set_mtime", path);
  return real_.set_mtime(path, mtime);
}

fs::FsResult<> FaultFs::sync_folder(const std::string& path) {
  VM_FAULT("sync_folder", path);
  return real_.sync_folder(path);
}

fs::FsResult<std::unique_ptr<fs::Lock>> FaultFs::lock(const std::string& path) {
  VM_FAULT("lock", path);
  // Guarded like the opens above. The lock handed back is the real one, unwrapped, so faults apply
  // to taking it and not to what is done with it later.
  if (special(path)) return std::unexpected(fs::FsError{"open", path, EIO});
  return real_.lock(path);
}

fs::FsResult<std::unique_ptr<fs::Folder>> FaultFs::hold(const std::string& path) {
  VM_FAULT("hold", path);
  // Only the hold itself is matched here; calls made later through the folder are matched one by
  // one in FaultFolder.
  auto folder = VM_TRY(real_.hold(path));
  return std::unique_ptr<fs::Folder>(std::make_unique<FaultFolder>(*this, std::move(folder)));
}

#undef VM_FAULT

}  // namespace sync_core::testing

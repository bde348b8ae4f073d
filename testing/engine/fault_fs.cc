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
    if (++reads_ == 2) {
      if (const int code = owner_.before_second_read(path_); code != 0)
        return std::unexpected(fs::FsError{"read", path_, code}.text());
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

}  // namespace

FaultFs::FaultFs() : root_(make_temporary_folder()) {}

FaultFs::~FaultFs() {
  std::error_code ignored;
  std::filesystem::remove_all(root_, ignored);
}

std::string FaultFs::abs(std::string_view relative) const {
  return relative.empty() ? root_ : root_ + "/" + std::string(relative);
}

void FaultFs::fail(std::string_view call, std::string_view path, int code, Times times) {
  faults_.push_back(Fault{std::string(call), std::string(path), code, times});
}

void FaultFs::fill_after(std::uint64_t bytes) { space_ = bytes; }

void FaultFs::clear() {
  faults_.clear();
  space_.reset();
}

int FaultFs::count(std::string_view call) const {
  const auto found = counts_.find(call);
  return found == counts_.end() ? 0 : found->second;
}

void FaultFs::before_change(std::string_view path, ChangeHook hook) {
  change_hook_.emplace(std::string(path), std::move(hook));
}

void FaultFs::during_read(std::string_view path, ReadHook hook) {
  read_hook_.emplace(std::string(path), std::move(hook));
}

void FaultFs::drop_hooks() {
  change_hook_.reset();
  read_hook_.reset();
}

void FaultFs::run_change_hook(std::string_view call, const std::string& path,
                              const std::string& to) {
  if (!change_hook_) return;
  if (!matches(change_hook_->first, path) && (to.empty() || !matches(change_hook_->first, to)))
    return;
  // The hook may set another one; it replaces this one only when this one is done.
  auto [pattern, hook] = std::move(*change_hook_);
  change_hook_.reset();
  if (!hook(call, path, to) && !change_hook_) change_hook_.emplace(pattern, std::move(hook));
}

int FaultFs::before_second_read(const std::string& path) {
  if (!read_hook_ || !matches(read_hook_->first, path)) return 0;
  ReadHook hook = std::move(read_hook_->second);
  read_hook_.reset();
  return hook(path);
}

bool FaultFs::special(const std::string& path) {
  struct stat info;
  if (::lstat(path.c_str(), &info) != 0) return false;
  if (S_ISREG(info.st_mode) || S_ISDIR(info.st_mode) || S_ISLNK(info.st_mode)) return false;
  special_opened_.push_back(path);
  return true;
}

bool FaultFs::matches(const Fault& fault, const std::string& path) const {
  return matches(fault.path, path);
}

bool FaultFs::matches(const std::string& pattern, const std::string& path) const {
  if (pattern.empty()) return true;
  const std::string wanted = abs(pattern);
  if (wanted.ends_with('*'))
    return path.starts_with(std::string_view(wanted).substr(0, wanted.size() - 1));
  return path == wanted;
}

std::optional<fs::FsError> FaultFs::due(std::string_view call, const std::string& path,
                                        const std::string& other) {
  ++counts_[std::string(call)];
  for (auto fault = faults_.begin(); fault != faults_.end(); ++fault) {
    if (fault->call != call) continue;
    if (!matches(*fault, path) && (other.empty() || !matches(*fault, other))) continue;
    fs::FsError error{fault->call, path, fault->code};
    if (fault->times == Times::Once) faults_.erase(fault);
    return error;
  }
  return std::nullopt;
}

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

bool FaultFs::exists(std::string_view relative) const {
  std::error_code ignored;
  return std::filesystem::exists(std::filesystem::symlink_status(abs(relative), ignored));
}

void FaultFs::make_folders(std::string_view relative) {
  std::filesystem::create_directories(abs(relative));
}

void FaultFs::touch(std::string_view relative, std::int64_t mtime) {
  if (!real_.set_mtime(abs(relative), mtime)) base::fatal("a test file's time set");
}

std::vector<std::string> FaultFs::names(std::string_view relative) const {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(abs(relative), error))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

void FaultFs::remove(std::string_view relative) {
  std::error_code ignored;
  std::filesystem::remove_all(abs(relative), ignored);
}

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
  if (special(path)) return std::unexpected(fs::FsError{"open", path, EIO});
  auto file = VM_TRY(real_.open_read(path));
  return std::unique_ptr<fs::InFile>(std::make_unique<FaultInFile>(*this, std::move(file), path));
}

fs::FsResult<std::unique_ptr<fs::OutFile>> FaultFs::open_write(const std::string& path,
                                                               fs::Write mode) {
  VM_FAULT("open_write", path);
  if (special(path)) return std::unexpected(fs::FsError{"open", path, EIO});
  auto file = VM_TRY(real_.open_write(path, mode));
  return std::unique_ptr<fs::OutFile>(std::make_unique<FaultOutFile>(*this, std::move(file), path));
}

fs::FsResult<> FaultFs::rename(const std::string& from, const std::string& to) {
  run_change_hook("rename", from, to);
  VM_FAULT("rename", from, to);
  return real_.rename(from, to);
}

fs::FsResult<> FaultFs::rename_noreplace(const std::string& from, const std::string& to) {
  run_change_hook("rename_noreplace", from, to);
  VM_FAULT("rename_noreplace", from, to);
  return real_.rename_noreplace(from, to);
}

fs::FsResult<> FaultFs::remove_file(const std::string& path) {
  run_change_hook("remove_file", path, {});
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
  if (special(path)) return std::unexpected(fs::FsError{"open", path, EIO});
  return real_.lock(path);
}

#undef VM_FAULT

}  // namespace sync_core::testing

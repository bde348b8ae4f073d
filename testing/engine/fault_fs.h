// FaultFs: the real file system under a temporary folder, failing chosen operations on chosen
// paths with a chosen errno. Tests run as root in CI, so permissions cannot make these faults.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sync-core/src/engine/fs.h"

namespace sync_core::testing {

class FaultFs final : public fs::FileSystem {
 public:
  enum class Times : std::uint8_t { Once, Always };

  // Makes a fresh temporary folder; dropping the FaultFs removes it with everything in it.
  FaultFs();
  ~FaultFs() override;
  FaultFs(const FaultFs&) = delete;
  FaultFs& operator=(const FaultFs&) = delete;

  // The temporary folder (absolute, no trailing "/").
  const std::string& root() const { return root_; }
  // root() + "/" + relative.
  std::string abs(std::string_view relative) const;

  // Makes the operation `call` (a method name of fs::FileSystem, or "append" and "sync" of the
  // files it opens) fail with `code`, without doing anything, on paths that match `path`: a path
  // relative to root(), or, ending in "*", every path that begins with the rest; "" matches every
  // path. A rename matches on either of its paths. Once: only the next matching call fails.
  void fail(std::string_view call, std::string_view path, int code, Times times = Times::Once);
  // Runs `act` once, right before the next rename, rename_noreplace or remove_file that touches
  // the entry at `path` (see before_change): as another program changing the disk between the
  // engine's check and its act.
  void before(std::string_view path, std::function<void()> act);
  // From now on, writes fail with ENOSPC once `bytes` more bytes have been written (the bytes that
  // still fit are written first), as on a full disk.
  void fill_after(std::uint64_t bytes);
  // Takes back every fault and the space limit.
  void clear();
  // rename_noreplace takes its fallback (link and unlink), as without RENAME_NOREPLACE.
  void without_renameat2() { real_ = fs::RealFs(false); }
  // How many times `call` was made, failed or not.
  int count(std::string_view call) const;

  // Runs `hook` right before the next rename, rename_noreplace or remove_file on a path that
  // matches `path` (as for fail(); a rename matches on either of its paths), with the call and its
  // paths (the target of a rename second, "" otherwise); the call then goes on as asked. The hook
  // is dropped once it returns true, kept for a later call while it returns false. The same calls
  // on a held folder meet it, on the entry's path.
  using ChangeHook =
      std::function<bool(std::string_view call, const std::string& path, const std::string& to)>;
  void before_change(std::string_view path, ChangeHook hook);
  // Runs `hook` once, with the file's path, right before the second read of a file opened by
  // open_read on a path that matches `path`: a first piece of it was read, as in the middle of an
  // upload. An errno it returns makes that read fail with it; 0 lets the read go on.
  using ReadHook = std::function<int(const std::string& path)>;
  void during_read(std::string_view path, ReadHook hook);
  // Takes back both hooks.
  void drop_hooks();
  // The special files (FIFOs, sockets, devices) the engine tried to open. They are never opened,
  // since an open could wait forever: the call fails with EIO instead.
  const std::vector<std::string>& special_opened() const { return special_opened_; }

  // Test helpers on paths relative to root(); they use the disk directly, bypassing the faults.
  // Writes a file, making its folders.
  void write(std::string_view relative, std::string_view content);
  // The file's content; none when it cannot be read.
  std::optional<std::string> read(std::string_view relative) const;
  bool exists(std::string_view relative) const;
  void make_folders(std::string_view relative);
  void touch(std::string_view relative, std::int64_t mtime);
  // The names in a folder, sorted; empty when it cannot be listed.
  std::vector<std::string> names(std::string_view relative) const;
  // Removes a file or a whole folder.
  void remove(std::string_view relative);

  fs::FsResult<std::optional<fs::Stat>> lstat(const std::string& path) override;
  fs::FsResult<std::optional<fs::Stat>> stat(const std::string& path) override;
  fs::FsResult<std::vector<std::string>> list(const std::string& path) override;
  fs::FsResult<> make_folder(const std::string& path) override;
  fs::FsResult<std::unique_ptr<fs::InFile>> open_read(const std::string& path) override;
  fs::FsResult<std::unique_ptr<fs::OutFile>> open_write(const std::string& path,
                                                        fs::Write mode) override;
  fs::FsResult<> rename(const std::string& from, const std::string& to) override;
  fs::FsResult<> rename_noreplace(const std::string& from, const std::string& to) override;
  fs::FsResult<> remove_file(const std::string& path) override;
  fs::FsResult<> remove_folder(const std::string& path) override;
  fs::FsResult<> set_mtime(const std::string& path, std::int64_t mtime) override;
  fs::FsResult<> sync_folder(const std::string& path) override;
  fs::FsResult<std::unique_ptr<fs::Lock>> lock(const std::string& path) override;
  // A held folder whose calls meet the faults under their FileSystem names, on the entry's path.
  fs::FsResult<std::unique_ptr<fs::Folder>> hold(const std::string& path) override;

  // Used by the files it opens: the fault for `call` on `path`, counted, if one is due.
  std::optional<fs::FsError> due(std::string_view call, const std::string& path,
                                 const std::string& other = {});
  // The number of bytes of `wanted` that still fit before the disk is full.
  std::uint64_t room(std::uint64_t wanted);
  // Used by the files it opens for reading: the read hook's answer for the file at `path`, if due.
  int before_second_read(const std::string& path);
  // Used by its held folders: whether `path` is a special file, then noted in special_opened().
  bool special(const std::string& path);

 private:
  struct Fault {
    std::string call;
    std::string path;
    int code;
    Times times;
  };
  struct ChangeHookAt {
    std::string path;
    ChangeHook hook;
  };
  bool matches(std::string_view pattern, const std::string& path) const;
  void run_change_hook(std::string_view call, const std::string& path, const std::string& to);

  std::string root_;
  fs::RealFs real_;
  std::vector<Fault> faults_;
  std::optional<std::uint64_t> space_;
  std::map<std::string, int, std::less<>> counts_;
  std::vector<ChangeHookAt> change_hooks_;  // in the order they were set
  std::optional<std::pair<std::string, ReadHook>> read_hook_;
  std::vector<std::string> special_opened_;
};

}  // namespace sync_core::testing

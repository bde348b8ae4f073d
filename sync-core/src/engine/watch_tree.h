// watch_tree: the inotify side of the watcher: one watch per folder of a workspace folder, kept in
// step with the folders as they are made, moved and removed, and the events sorted into changes
// worth a pass and events to ignore. No threads: the watcher's watch thread drives it.
#pragma once

#include <sys/inotify.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>
#include <unordered_map>

#include "sync-core/src/vocabulary/error.h"

namespace sync_core::watch {

// Adds or updates a watch as ::inotify_add_watch does: the watch descriptor, or -1 with errno set.
using AddWatch = std::function<int(int fd, const char* path, std::uint32_t mask)>;

// True when `path` lies in `folder`: its components begin with all of the folder's. A sibling
// whose name merely begins with the folder's name does not lie in it.
bool lies_in(const std::filesystem::path& path, const std::filesystem::path& folder);

class Tree {
 public:
  // Makes a non-blocking inotify instance and watches `root` and every folder below it but the
  // work folder (`root` joined with ".velmora"). Links are never followed below the root.
  // Errors: LocalFile when the instance cannot be made, the root cannot be watched, or the
  // system's limit of watches is reached anywhere in the tree. A folder below the root that
  // vanishes or cannot be read while it is being watched is left out.
  static Result<Tree> open(const std::filesystem::path& root, AddWatch add = ::inotify_add_watch);

  Tree(Tree&& other) noexcept;
  Tree& operator=(Tree&&) = delete;
  ~Tree();

  // The inotify descriptor, to poll for reading.
  int fd() const { return fd_; }

  // Reads and handles every event waiting, without blocking. True when at least one of them is a
  // change that wants a pass.
  bool read();

  // Handles one event: adds watches for folders that appear (with every folder already inside
  // them), drops those of folders that leave, and looks at the whole tree again after a queue
  // overflow. True for an overflow and for any event with a path outside the work folder; events
  // of unknown watches and the end of a watch are false. A folder that cannot be watched is skipped
  // (the event that made it has already said that something changed); the limit of watches
  // reached sets missed().
  bool handle(int wd, std::uint32_t mask, std::string_view name);

  // True once a folder of the tree could not be watched for the system's limit of watches; it stays
  // unwatched, so changes in it are found only by polling.
  bool missed() const { return missed_; }

  // True when `folder` has a watch (for tests).
  bool watching(const std::filesystem::path& folder) const;

 private:
  Tree(int fd, std::filesystem::path root, AddWatch add);
  // Watches `folder` and every folder below it. Fails only for the root and for the limit of
  // watches when `strict`; other folders that cannot be watched are skipped, and the limit sets
  // missed_.
  Result<> add_tree(const std::filesystem::path& folder, bool strict);
  // True when the folder is watched now; false when it is skipped.
  Result<bool> add_one(const std::filesystem::path& folder, bool strict);
  void remove_tree(const std::filesystem::path& folder);
  void rescan();

  int fd_;
  std::filesystem::path root_;
  std::filesystem::path work_;
  AddWatch add_;
  std::unordered_map<int, std::filesystem::path> folders_;  // watch descriptor → folder
  bool missed_ = false;
};

}  // namespace sync_core::watch

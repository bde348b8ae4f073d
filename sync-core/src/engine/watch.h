// watch: the file-system watcher of a workspace folder. It says that something changed in the
// folder, once per quiet period after a burst of changes; what changed is found by the next pass.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "sync-core/src/engine/watch_tree.h"
#include "sync-core/src/vocabulary/error.h"

namespace sync_core::watch {

// The quiet time the runner waits for after the last change before it is called.
inline constexpr std::chrono::seconds kQuietTime{2};

// The running watch of a workspace folder: an inotify watch on every folder of the tree but the
// work folder ".velmora", a watch thread that reads the events, and a debounce thread that calls
// the callback. Dropping it stops the watch thread, closes the signals and joins both threads: a
// debounce thread that was settling ends without a last call, and once the destructor has returned
// the callback never runs again. The destructor blocks while the callback is running, so the
// callback must not drop its own Watcher.
class Watcher {
 public:
  Watcher(Watcher&&) noexcept;
  Watcher& operator=(Watcher&&) noexcept;
  ~Watcher();

  struct Running;

 private:
  friend Result<Watcher> watch(const std::filesystem::path&, std::chrono::nanoseconds,
                               std::function<void()>, std::function<void()>, AddWatch);
  explicit Watcher(std::unique_ptr<Running> running);
  void stop();
  std::unique_ptr<Running> running_;
};

// Starts watching `root` and every folder below it, folders made later included, leaving out the
// work folder (`root` joined with ".velmora") and everything in it. `callback` is called on the
// debounce thread, never while an event is being read, once `debounce` has passed without a
// further change after a change outside the work folder. Opening, reading and closing a file are
// not changes. When the system drops events because its queue overflowed, the callback is called
// as for a change and the folders are looked at again, so none stays unwatched.
// Errors: LocalFile ("local file: can't watch " + the folder's path in `root` (the root's own name
// for the root) + ": " + what went wrong in plain words) when the notification cannot be made or
// a folder of the tree cannot be watched: the root missing or not a folder, or the system's limit
// of watched folders reached. No thread is started then, and the runner goes on by polling.
// A folder made later that meets the limit is left unwatched: `missed`, when set, is then called
// once on the watch thread, before the change that brought the folder is signalled. `add` makes
// each watch (tests stand in for the system's limit).
// Ends the calling thread through base::fatal when a thread cannot be started.
Result<Watcher> watch(const std::filesystem::path& root, std::chrono::nanoseconds debounce,
                      std::function<void()> callback, std::function<void()> missed = {},
                      AddWatch add = ::inotify_add_watch);
// As above, with the runner's quiet time.
inline Result<Watcher> watch(const std::filesystem::path& root, std::function<void()> callback,
                             std::function<void()> missed = {}) {
  return watch(root, kQuietTime, std::move(callback), std::move(missed));
}

// An error of the file-system watcher as an error of the Drive library: LocalFile with `text`.
Error io(std::string text);

}  // namespace sync_core::watch

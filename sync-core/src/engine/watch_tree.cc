#include "sync-core/src/engine/watch_tree.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "sync-core/src/engine/fs.h"
#include "sync-core/src/engine/watch.h"

namespace sync_core::watch {
namespace {

namespace fs = std::filesystem;

// Opening, reading and closing (IN_ACCESS, IN_OPEN, IN_CLOSE_*) are never asked for: they change
// nothing a pass could find. IN_ATTRIB is kept because a new modification time is a change.
constexpr std::uint32_t kChanges = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM |
                                   IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_EXCL_UNLINK |
                                   IN_ONLYDIR;

// Reading stops after this many buffers so that a program writing without pause cannot keep the
// watch thread from seeing its stop.
constexpr int kBuffersPerRead = 16;

// Said by the folder's path in the workspace (the root by its own name), as the user knows it.
std::string cannot_watch(const fs::path& root, const fs::path& folder, int error) {
  const std::string reason =
      error == ENOSPC ? "too many folders to watch" : std::string(sync_core::fs::in_words(error));
  const fs::path inside = folder.lexically_relative(root);
  const fs::path said = inside.empty() || inside == "." ? root.filename() : inside;
  return "can't watch " + said.string() + ": " + reason;
}

// The root without a trailing separator, so that the work folder's components compare.
fs::path plain(const fs::path& root) {
  fs::path normal = root.lexically_normal();
  if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
  return normal;
}

}  // namespace

bool lies_in(const fs::path& path, const fs::path& folder) {
  auto inner = path.begin();
  for (const fs::path& component : folder) {
    if (inner == path.end() || *inner != component) return false;
    ++inner;
  }
  return true;
}

Result<Tree> Tree::open(const fs::path& root, AddWatch add) {
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    return std::unexpected(io(cannot_watch(plain(root), root, error)));
  }
  Tree tree(fd, plain(root), std::move(add));
  VM_TRY(tree.add_tree(tree.root_, true));
  return tree;
}

Tree::Tree(int fd, fs::path root, AddWatch add)
    : fd_(fd), root_(std::move(root)), work_(root_ / ".velmora"), add_(std::move(add)) {}

Tree::Tree(Tree&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      root_(std::move(other.root_)),
      work_(std::move(other.work_)),
      add_(std::move(other.add_)),
      folders_(std::move(other.folders_)),
      missed_(other.missed_) {}

Tree::~Tree() {
  if (fd_ >= 0) ::close(fd_);
}

bool Tree::read() {
  alignas(inotify_event) char buffer[64 * 1024];
  bool change = false;
  for (int round = 0; round < kBuffersPerRead; ++round) {
    const ssize_t got = ::read(fd_, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;  // EAGAIN: nothing more waits
    for (const char* at = buffer; at < buffer + got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(at);
      const std::string_view name = event->len > 0 ? std::string_view(event->name) : "";
      change = handle(event->wd, event->mask, name) || change;
      at += sizeof(inotify_event) + event->len;
    }
  }
  return change;
}

bool Tree::handle(int wd, std::uint32_t mask, std::string_view name) {
  // Events were dropped, folder creations among them perhaps: watch what is there now.
  if ((mask & IN_Q_OVERFLOW) != 0) {
    rescan();
    return true;
  }
  const auto found = folders_.find(wd);
  if (found == folders_.end()) return false;
  if ((mask & IN_IGNORED) != 0) {
    folders_.erase(found);
    return false;
  }
  const fs::path path = name.empty() ? found->second : found->second / fs::path(name);
  if ((mask & IN_ISDIR) != 0) {
    // A folder moved within the tree leaves and comes back: its watches are made again under the
    // new path, so no watch keeps the old one.
    if ((mask & IN_MOVED_FROM) != 0) remove_tree(path);
    if ((mask & (IN_CREATE | IN_MOVED_TO)) != 0) (void)add_tree(path, false);
  }
  return !lies_in(path, work_);
}

bool Tree::watching(const fs::path& folder) const {
  return std::ranges::any_of(folders_, [&](const auto& entry) { return entry.second == folder; });
}

Result<> Tree::add_tree(const fs::path& folder, bool strict) {
  // A folder may arrive with folders already inside, made before its own watch existed: they are
  // found by listing it, not by events.
  std::vector<fs::path> waiting{folder};
  while (!waiting.empty()) {
    const fs::path next = std::move(waiting.back());
    waiting.pop_back();
    if (lies_in(next, work_)) continue;
    if (!VM_TRY(add_one(next, strict))) continue;
    std::error_code error;
    for (fs::directory_iterator it(next, error), end; !error && it != end; it.increment(error)) {
      std::error_code type_error;
      if (fs::is_directory(it->symlink_status(type_error))) waiting.push_back(it->path());
    }
  }
  return {};
}

Result<bool> Tree::add_one(const fs::path& folder, bool strict) {
  const bool is_root = folder == root_;
  const int wd = add_(fd_, folder.c_str(), kChanges | (is_root ? 0 : IN_DONT_FOLLOW));
  if (wd < 0) {
    const int error = errno;
    const bool limit = error == ENOSPC || error == ENOMEM;
    if (strict && (is_root || limit))
      return std::unexpected(io(cannot_watch(root_, folder, error)));
    missed_ = missed_ || limit;
    return false;
  }
  folders_[wd] = folder;
  return true;
}

void Tree::remove_tree(const fs::path& folder) {
  for (auto it = folders_.begin(); it != folders_.end();) {
    if (lies_in(it->second, folder)) {
      ::inotify_rm_watch(fd_, it->first);
      it = folders_.erase(it);
    } else {
      ++it;
    }
  }
}

void Tree::rescan() {
  const auto before = std::move(folders_);
  folders_.clear();
  (void)add_tree(root_, false);
  for (const auto& [wd, folder] : before)
    if (!folders_.contains(wd)) ::inotify_rm_watch(fd_, wd);
}

}  // namespace sync_core::watch

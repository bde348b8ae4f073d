#include "sync-core/src/engine/watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include "base/fatal.h"
#include "base/thread.h"
#include "sync-core/src/engine/watch_signals.h"
#include "sync-core/src/engine/watch_tree.h"

namespace sync_core::watch {

struct Watcher::Running {
  Running(Tree tree_in, int stop_in) : tree(std::move(tree_in)), stop(stop_in) {}
  ~Running() { ::close(stop); }

  Tree tree;
  int stop;  // an eventfd: readable once the watch thread is to end
  Signals signals;
  base::Thread watch_thread;
  base::Thread debounce_thread;
};

namespace {

// The watch thread: reads the events while they come and posts one signal per read that found a
// change, until the stop descriptor becomes readable. Calls `missed` once the tree has missed a
// folder.
void run_watch(Tree& tree, int stop, Signals& signals, const std::function<void()>& missed) {
  pollfd waits[2] = {{tree.fd(), POLLIN, 0}, {stop, POLLIN, 0}};
  bool told = false;
  for (;;) {
    if (::poll(waits, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (waits[1].revents != 0) return;
    if ((waits[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return;
    if ((waits[0].revents & POLLIN) == 0) continue;
    const bool change = tree.read();
    if (tree.missed() && !told && missed) missed();
    told = told || tree.missed();
    if (change) signals.post();
  }
}

[[noreturn]] void cannot_spawn(const std::string& error) {
  base::fatal("failed to spawn thread: " + error);
}

}  // namespace

Error io(std::string text) { return Error(Error::LocalFile, std::move(text)); }

Result<Watcher> watch(const std::filesystem::path& root, std::chrono::nanoseconds debounce,
                      std::function<void()> callback, std::function<void()> missed, AddWatch add) {
  Tree tree = VM_TRY(Tree::open(root, std::move(add)));
  const int stop = ::eventfd(0, EFD_CLOEXEC);
  if (stop < 0) return std::unexpected(io(std::string("eventfd: ") + std::strerror(errno)));
  auto running = std::make_unique<Watcher::Running>(std::move(tree), stop);
  Watcher::Running& shared = *running;
  auto debounce_thread = base::spawn("", 0, [&shared, debounce, callback = std::move(callback)] {
    watch::debounce(shared.signals, debounce, callback);
  });
  if (!debounce_thread) cannot_spawn(debounce_thread.error());
  shared.debounce_thread = std::move(debounce_thread).value();
  auto watch_thread = base::spawn("", 0, [&shared, missed = std::move(missed)] {
    run_watch(shared.tree, shared.stop, shared.signals, missed);
  });
  if (!watch_thread) {
    // The debounce thread uses what is about to be freed: end it first.
    shared.signals.close();
    shared.debounce_thread.join();
    cannot_spawn(watch_thread.error());
  }
  shared.watch_thread = std::move(watch_thread).value();
  return Watcher(std::move(running));
}

Watcher::Watcher(std::unique_ptr<Running> running) : running_(std::move(running)) {}

Watcher::Watcher(Watcher&&) noexcept = default;

Watcher& Watcher::operator=(Watcher&& other) noexcept {
  if (this != &other) {
    stop();
    running_ = std::move(other.running_);
  }
  return *this;
}

Watcher::~Watcher() { stop(); }

void Watcher::stop() {
  if (!running_) return;
  const std::uint64_t one = 1;
  (void)!::write(running_->stop, &one, sizeof one);
  running_->watch_thread.join();
  // The watch thread has ended, so nothing posts any more; closing ends a settling debounce
  // thread without its call, and joining it means no call runs after this returns.
  running_->signals.close();
  running_->debounce_thread.join();
  running_.reset();
}

}  // namespace sync_core::watch

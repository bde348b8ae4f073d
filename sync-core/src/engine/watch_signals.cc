/*
 * Keeps a count and a closed flag under one mutex, with a condition variable to wake the receiver;
 * a successful wait zeroes the count, which merges a burst into one message.
 */
#include "sync-core/src/engine/watch_signals.h"

namespace sync_core::watch {

void Signals::post() {
  {
    const std::lock_guard lock(lock_);
    if (closed_) return;
    ++pending_;
  }
  changed_.notify_one();
}

void Signals::close() {
  {
    const std::lock_guard lock(lock_);
    closed_ = true;
  }
  changed_.notify_all();
}

Got Signals::wait() {
  std::unique_lock lock(lock_);
  changed_.wait(lock, [this] { return closed_ || pending_ > 0; });
  if (closed_) return Got::Closed;
  pending_ = 0;
  return Got::Message;
}

Got Signals::wait_for(std::chrono::nanoseconds limit) {
  std::unique_lock lock(lock_);
  // The predicate is checked again at the limit, so a wake-up without cause neither ends the wait
  // early nor counts as a message.
  if (!changed_.wait_for(lock, limit, [this] { return closed_ || pending_ > 0; }))
    return Got::Timeout;
  if (closed_) return Got::Closed;
  pending_ = 0;
  return Got::Message;
}

std::size_t Signals::pending() const {
  const std::lock_guard lock(lock_);
  return pending_;
}

}  // namespace sync_core::watch

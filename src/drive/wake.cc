/*
 * Counts wake-ups under a mutex, so a message posted before the runner waits is still found.
 */
#include "src/drive/wake.h"

namespace drive_runner {

void WakeChannel::post() {
  {
    const std::lock_guard lock(lock_);
    if (closed_) return;
    ++messages_;
  }
  changed_.notify_all();
}

bool WakeChannel::wait_for(std::chrono::milliseconds most) {
  std::unique_lock lock(lock_);
  if (!changed_.wait_for(lock, most, [&] { return closed_ || messages_ > 0; })) return false;
  // Closing can end the wait with no message waiting; without this check the unsigned count would
  // wrap from 0 to its maximum.
  if (messages_ > 0) --messages_;
  return true;
}

void WakeChannel::sleep_unless_closed(std::chrono::milliseconds duration) {
  std::unique_lock lock(lock_);
  changed_.wait_for(lock, duration, [&] { return closed_; });
}

void WakeChannel::drain() {
  const std::lock_guard lock(lock_);
  messages_ = 0;
}

void WakeChannel::close() {
  {
    const std::lock_guard lock(lock_);
    closed_ = true;
  }
  changed_.notify_all();
}

bool WakeChannel::closed() const {
  const std::lock_guard lock(lock_);
  return closed_;
}

}  // namespace drive_runner

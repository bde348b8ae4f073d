// wake: the channel that wakes a sync runner (a change on disk or in Drive, a stop).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace drive_runner {

// The wake-up channel of one runner: an unbounded count of empty messages. post() never blocks;
// any thread. close() (the runner is stopped) wakes every wait for good.
class WakeChannel {
 public:
  void post();
  // Waits for a message at most `most` (real time); true when one came or the channel is closed.
  // The message is taken.
  bool wait_for(std::chrono::milliseconds most);
  // Waits `duration` unless the channel is closed first.
  void sleep_unless_closed(std::chrono::milliseconds duration);
  // Takes every waiting message without blocking.
  void drain();
  void close();
  bool closed() const;

 private:
  mutable std::mutex lock_;
  std::condition_variable changed_;
  std::size_t messages_ = 0;  // guarded by lock_
  bool closed_ = false;       // guarded by lock_
};

}  // namespace drive_runner

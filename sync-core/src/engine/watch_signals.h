// watch_signals: the watcher's signal channel from its watch thread to its debounce thread, and
// the debounce loop that turns a burst of signals into one call.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>

namespace sync_core::watch {

// What a wait on a channel of empty messages gave.
enum class Got { Message, Timeout, Closed };

// An unbounded channel of empty messages, kept as a count. Any thread may post or close; one
// thread receives.
class Signals {
 public:
  // Adds one message and wakes the receiver. Ignored once the channel is closed.
  void post();
  // Closes the channel: the receiver's waits return Closed at once, messages still waiting
  // included, so nothing is delivered after a close.
  void close();
  // Blocks until a message or the close. Message takes every waiting message.
  Got wait();
  // As wait(), but gives Timeout when nothing came within `limit`.
  Got wait_for(std::chrono::nanoseconds limit);
  // The messages posted and not yet taken.
  std::size_t pending() const;

 private:
  mutable std::mutex lock_;
  std::condition_variable changed_;
  std::size_t pending_ = 0;  // guarded by lock_
  bool closed_ = false;      // guarded by lock_
};

// The debounce thread's body: waits without limit for a message; then waits again at most `quiet`
// for each further message; when `quiet` passes without one, calls `callback` once and starts
// over. Returns when the channel closes, without a call when it closes while settling.
template <class Channel>
void debounce(Channel& channel, std::chrono::nanoseconds quiet,
              const std::function<void()>& callback) {
  while (channel.wait() == Got::Message) {
    Got got = channel.wait_for(quiet);
    while (got == Got::Message) got = channel.wait_for(quiet);
    if (got == Got::Closed) return;
    callback();
  }
}

}  // namespace sync_core::watch

// Named threads with a chosen stack size, ended cleanly by base::fatal.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>
#include <string>

#include "base/result.h"

namespace base {

// Thrown only by base::fatal off the main thread and caught at the top of a base::spawn thread.
struct ThreadEnded {};

// A joinable thread. Destroying it without join() detaches it.
class Thread {
 public:
  Thread() = default;
  Thread(Thread&& other) noexcept;
  Thread& operator=(Thread&& other) noexcept;
  ~Thread();

  // Waits for the thread. Returns false when the thread ended through base::fatal (or any other
  // escape from its body) rather than by returning.
  bool join();
  bool joinable() const { return started_; }

 private:
  friend Result<Thread, std::string> spawn(std::string, std::size_t, std::function<void()>);
  pthread_t handle_{};
  bool started_ = false;
};

// Starts `body` on a new thread named `name` (cut to the system's 15 characters) with a stack of
// `stack_bytes` (0: the system default). The error is the system's description when the thread
// cannot be created.
Result<Thread, std::string> spawn(std::string name, std::size_t stack_bytes,
                                  std::function<void()> body);

}  // namespace base

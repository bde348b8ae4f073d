/*
 * Starts pthreads from a heap-allocated Start that spawn hands over to run, which frees it when
 * the body ends. run turns the ThreadEnded exception into a non-null exit status, and join reads
 * that status. `started_` marks the object that still has a thread to join or detach, so moves
 * clear it in the source.
 */
#include "base/thread.h"

#include <cstring>
#include <memory>
#include <utility>

namespace base {
namespace {

struct Start {
  std::string name;
  std::function<void()> body;
};

// The thread's return value tells join() whether the body returned normally.
void* run(void* raw) {
  std::unique_ptr<Start> start(static_cast<Start*>(raw));
  ::pthread_setname_np(::pthread_self(), start->name.substr(0, 15).c_str());
  try {
    start->body();
  } catch (const ThreadEnded&) {
    return reinterpret_cast<void*>(1);
  }
  return nullptr;
}

}  // namespace

Thread::Thread(Thread&& other) noexcept
    : handle_(other.handle_), started_(std::exchange(other.started_, false)) {}

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    // The old thread is given up as in the destructor, or its handle would be lost.
    if (started_) ::pthread_detach(handle_);
    handle_ = other.handle_;
    started_ = std::exchange(other.started_, false);
  }
  return *this;
}

Thread::~Thread() {
  if (started_) ::pthread_detach(handle_);
}

bool Thread::join() {
  // Nothing to wait for, also after an earlier join or a move.
  if (!started_) return true;
  void* status = nullptr;
  ::pthread_join(handle_, &status);
  started_ = false;
  return status == nullptr;
}

Result<Thread, std::string> spawn(std::string name, std::size_t stack_bytes,
                                  std::function<void()> body) {
  pthread_attr_t attributes;
  ::pthread_attr_init(&attributes);
  if (stack_bytes != 0) ::pthread_attr_setstacksize(&attributes, stack_bytes);
  auto start = std::make_unique<Start>(Start{std::move(name), std::move(body)});
  Thread thread;
  const int failed = ::pthread_create(&thread.handle_, &attributes, run, start.get());
  ::pthread_attr_destroy(&attributes);
  if (failed != 0) return std::unexpected(std::string(std::strerror(failed)));
  // The new thread now owns the Start and may already have freed it.
  start.release();
  thread.started_ = true;
  return thread;
}

}  // namespace base

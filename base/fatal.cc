/*
 * Reports a failed expectation, then ends the process or unwinds the thread by an exception,
 * depending on the calling thread.
 */
#include "base/fatal.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/thread.h"

namespace base {

// On Linux the main thread's id equals the process id.
bool on_main_thread() { return ::syscall(SYS_gettid) == ::getpid(); }

void fatal(std::string_view expected) {
  const std::string line = "fatal: expected " + std::string(expected) + "\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
  if (on_main_thread()) ::_exit(101);
  throw ThreadEnded{};
}

}  // namespace base

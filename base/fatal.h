// fatal: the end of a thread on a condition that cannot happen in a sound program.
#pragma once

#include <string_view>

namespace base {

// Writes one line naming what was expected (for example "the status") to standard error and ends
// the calling thread: on the main thread the process exits with code 101; on a thread started with
// base::spawn only that thread ends, and the rest of the program goes on. Never used for bad input.
[[noreturn]] void fatal(std::string_view expected);

// True on the process's main thread.
bool on_main_thread();

}  // namespace base

// What output.cpp needs of the system, in one file per system
// (output_posix.cpp, output_windows.cpp).
#pragma once

#include <vector>

namespace output_system {

// The signals whose default action ends the process, and which a handler
// may catch.
std::vector<int> fatal_signals();

// Ends the process at once with `status`, running nothing more.
[[noreturn]] void exit_now(int status);

}  // namespace output_system

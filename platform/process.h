// What a program needs of the system to keep its standard streams and end
// at once, in one file per system (process_posix.cpp,
// process_windows.cpp).
#pragma once

#include <string>
#include <vector>

// Opens the null device, read-only, on each standard descriptor that is
// closed, so that no file opened later lands there, and a write to a closed
// standard output still fails.  Returns why it could not, or nothing.
std::string guard_standard_streams();

namespace process {

// The signals whose default action ends the process, and which a handler
// may catch.
std::vector<int> fatal_signals();

// Whether descriptors `a` and `b` write to one file, as standard output
// and standard error do on a terminal, or sent to one file together.
bool same_file(int a, int b);

// Ends the process at once with `status`, running nothing more.
[[noreturn]] void exit_now(int status);

}  // namespace process

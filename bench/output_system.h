// What output.cpp needs of the system, in one file per system
// (output_posix.cpp, output_windows.cpp).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace output_system {

// Whether `path` is missing or a regular file of its own, which may be
// replaced by renaming; a device, a pipe, a link or a folder may not.
bool replaceable(const std::string &path);

long process_id();

// Makes `path` as a new, empty file; says why it could not, or nothing.
std::string create_new(const std::string &path);

// Renames `from` over `to`; says why it could not, or nothing.
std::string replace(const std::string &from, const std::string &to);

// Removes `path`; safe to call from a signal handler.
void remove_now(const char *path) noexcept;

// Writes all of `data` to descriptor `fd`: 0, or the errno of the failure.
int write_all(int fd, const char *data, std::size_t size);

// The signals whose default action ends the process, and which a handler
// may catch.
std::vector<int> fatal_signals();

// Ends the process at once with `status`, running nothing more.
[[noreturn]] void exit_now(int status);

}  // namespace output_system

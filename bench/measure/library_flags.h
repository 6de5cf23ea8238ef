// Google Benchmark's own flags and their BENCHMARK_* variables, held to
// the program's rule: a value the library would refuse, ignore or take
// for what it is not is one line on standard error and exit status 1,
// naming the flag or the variable as the user gave it, before anything
// runs.  The library's own checks print its help and exit 0, or warn and
// go on with the default.
#pragma once

#include <string>

// Remembers which of the library's flags the command line gives, before
// the library takes them out of it; says why a number among them is one
// the library cannot read (it would warn, and then refuse the flag as
// unknown), naming the flag as typed, or nothing.
std::string note_command_line(int argc, char **argv);

// Why a BENCHMARK_* variable's value is one the library ignores (a number
// that is not one) or refuses, naming the variable; or nothing.  Read
// before the library's Initialize.
std::string check_environment();

// Why a value of the library's flags, as it resolved them from the command
// line and the environment, is one it refuses (it would print its help and
// exit 0), or nothing.  Usable from the library's help callback.
std::string refused_flag();

// Why a value the library takes is one that cannot give a result:
// repetitions outside 1 to 10000, a minimum time that is not a finite
// positive number, a warm-up time that is not finite or below 0, a context
// key the benchmark writes itself, performance counters where the library
// can read none (it would abort in the first case); or nothing.  After
// Initialize, before anything runs.
std::string check_values();

// Why the filter matches no case, or is no regular expression the library
// can compile, or nothing.  The library would say so itself in a line not
// the program's, after opening the results file: asked first, listing the
// cases into nothing.  After the cases are registered.
std::string check_filter();

// Whether the library can read performance counters (it was built with
// libpfm).
bool perf_counters_readable();

// The library's resolved flags that the program acts on.
const std::string &out_flag();
void set_out_flag(const std::string &path);
const std::string &out_format_flag();
bool list_tests_flag();
// Whether the display, and the results file, show aggregates only.
bool display_aggregates_only_flag();
bool file_aggregates_only_flag();

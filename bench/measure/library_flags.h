// Google Benchmark's own flags and their BENCHMARK_* variables, read once,
// by the program, as the library reads them, and held to the program's
// rule: a value the library would refuse, ignore or take for what it is
// not is one line on standard error and exit status 1, naming the flag or
// the variable as the user gave it, before anything runs.  The library's
// own checks print its help and exit 0, or warn and go on with the
// default.  Only the library's public interface is used: what the program
// acts on (the filter, the results file and its format, the listing, the
// aggregates shown) has no getter there, so the program's copy is the one
// that decides, and the library is handed the values decided.
#pragma once

#include <string>
#include <vector>

// What the program acts on, as decided from the command line and the
// environment.
struct LibraryFlags {
	std::string filter;  // "" for every case
	std::string out;  // the results file, or ""
	std::string out_format = "json";
	std::string format = "console";
	bool list_tests = false;
	// Whether the display, and the results file, show aggregates only.
	bool display_aggregates_only = false;
	bool file_aggregates_only = false;
};

// Reads the library's flags from the command line, after the program's
// own are taken out, and from the library's variables: the last of a flag
// wins, a flag overrides its variable, a truth value is the library's
// (empty, "on", "y" or "False"), as its parser does.  Fills `flags` and
// `library`, the command line to hand to the library's Initialize: the
// program's name, every argument that is none of these flags, then each
// flag the user gave that the library acts on, as decided, and an empty
// --benchmark_out, so that neither a results file nor a filter of the
// library's own comes in between.  Returns why a value is one the library
// would refuse, ignore or misread, naming it as given; or nothing.
std::string read_library_flags(int argc, char **argv, LibraryFlags &flags,
    std::vector<std::string> &library);

// Why a value the library takes is one that cannot give a result:
// repetitions outside 1 to 10000, a minimum time that is not a finite
// positive number, a warm-up time that is not finite or below 0, a context
// key the benchmark writes itself, performance counters where the library
// can read none (it would abort in the first case, or go on without); or
// nothing.  After read_library_flags.
std::string check_values();

// Why the filter matches no case, or is no regular expression the library
// can compile, or nothing.  The library would say so itself in a line not
// the program's, after opening the results file: asked first, through a
// reporter that stops the run before its first case.  After the cases are
// registered.
std::string check_filter(const LibraryFlags &flags);

// Whether the library can read performance counters: it was built with
// libpfm, as its CMake package says.
bool perf_counters_readable();

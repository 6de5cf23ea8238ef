// Runs a program as a child process and collects what it wrote and how it
// ended, on POSIX systems and on Windows alike.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace subprocess {

struct Options {
	// The child's whole environment; unset, it inherits ours.
	std::optional<std::map<std::string, std::string>> env;
	// Added to the environment, inherited or not.
	std::map<std::string, std::string> extra_env;
	bool stdin_closed = false;
	// Where standard output goes instead of being captured.
	std::optional<std::string> stdout_path;
};

struct Result {
	std::string out, err;
	int status = -1;  // exit status; -1 if the child did not exit normally
	std::string how;  // how the child ended, for failure messages
};

// How r ended and what it wrote, for failure messages.
std::string describe(const Result &r);

// argv[0] is the program's path; the child starts in our directory.
Result run(const std::vector<std::string> &argv, const Options &opt = {});

// A fresh file name in the test's temporary directory, ending in .what.
std::string scratch_path(const char *what);

// Our own environment, to start a modified copy from.
std::map<std::string, std::string> environment();

}  // namespace subprocess

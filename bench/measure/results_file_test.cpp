// The results file's name as the signal handlers keep it, to remove the
// file being written: a name they cannot hold whole is refused before
// anything is made or any handler set, and one that fits is taken.

#include "process.h"
#include "results_file.h"

#include <unistd.h>

#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// A results file in folders that are not there, whose file written
// beside it, NAME.PID.partial, is `size` bytes long: each folder's name
// and the file's within what a name may be.
std::string
results_for(std::size_t size)
{
	// Appended rather than added to a literal, which g++ 12 misreads as
	// an overlapping copy (its bug 105329).
	std::string tail = ".";
	tail += std::to_string(getpid());
	tail += ".partial";
	std::string path = "/results-file-test";
	while (path.size() + tail.size() + 200 < size) {
		path += '/';
		path.append(199, 'd');
	}
	path += '/';
	path.append(size - tail.size() - path.size(), 'r');
	return path;
}

// The handlers of the signals the run removes its file on, as they are
// now: the system's defaults, or a sanitizer's own where the test runs
// under one.
std::vector<void (*)(int)>
handlers()
{
	std::vector<void (*)(int)> h;
	for (const int sig : process::fatal_signals()) {
		struct sigaction now {};
		sigaction(sig, nullptr, &now);
		h.push_back(now.sa_handler);
	}
	return h;
}

TEST(ResultsFile, TheLongestNameTheHandlersHoldIsTaken)
{
	const std::string path = results_for(4095);
	ASSERT_EQ(path.size() + 1 + std::to_string(getpid()).size() + 8, 4095U);
	const auto before = handlers();
	std::string why;
	const ResultsFile results(path, why);
	// Taken by the handlers, then refused by the system, whose folders
	// are not there.
	EXPECT_EQ(results.writing().size(), 4095U);
	EXPECT_EQ(why, path + ": " + std::strerror(ENOENT));
	EXPECT_NE(handlers(), before);
}

TEST(ResultsFile, ANameOneByteLongerIsRefusedBeforeAnyHandler)
{
	const std::string path = results_for(4096);
	const auto before = handlers();
	std::string why;
	const ResultsFile results(path, why);
	EXPECT_EQ(results.writing().size(), 4096U);
	EXPECT_EQ(why, path + ": " + std::strerror(ENAMETOOLONG));
	EXPECT_EQ(handlers(), before);
}

}  // namespace

// The results file's name as the signal handlers keep it, to remove the
// file being written: a name they cannot hold whole is refused before
// anything is made or any handler set, and one that fits is taken.

#include "process.h"
#include "results_file.h"

#include <unistd.h>

#include <csignal>
#include <cstring>
#include <string>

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

// Whether every signal the run removes its file on is left to its
// default, setting each back either way.
bool
handlers_left_alone()
{
	bool alone = true;
	for (const int sig : process::fatal_signals())
		alone = std::signal(sig, SIG_DFL) == SIG_DFL && alone;
	return alone;
}

TEST(ResultsFile, TheLongestNameTheHandlersHoldIsTaken)
{
	const std::string path = results_for(4095);
	ASSERT_EQ(path.size() + 1 + std::to_string(getpid()).size() + 8, 4095U);
	std::string why;
	const ResultsFile results(path, why);
	// Taken by the handlers, then refused by the system, whose folders
	// are not there.
	EXPECT_EQ(results.writing().size(), 4095U);
	EXPECT_EQ(why, path + ": " + std::strerror(ENOENT));
	EXPECT_FALSE(handlers_left_alone());
}

TEST(ResultsFile, ANameOneByteLongerIsRefusedBeforeAnyHandler)
{
	const std::string path = results_for(4096);
	std::string why;
	const ResultsFile results(path, why);
	EXPECT_EQ(results.writing().size(), 4096U);
	EXPECT_EQ(why, path + ": " + std::strerror(ENAMETOOLONG));
	EXPECT_TRUE(handlers_left_alone());
}

}  // namespace

// Where the benchmark's output goes, held to what the program itself is
// held to: output that cannot be written is a failure, never lost quietly.
//
// The results file of --benchmark_out is replaced only by a complete one: the
// run writes beside it and renames at the end, so that a run that fails
// or is interrupted leaves the previous results as they were (files.h
// says how: a link's target is replaced, a device or a pipe written in
// place).
#pragma once

#include "files.h"

#include <string>

// Opens /dev/null, read-only, on each standard descriptor that is closed,
// so that no file opened later lands there, and a write to a closed
// standard output still fails.  Returns why it could not, or nothing.
std::string guard_standard_streams();

// Sends std::cout and std::cerr to descriptors 1 and 2 through buffers
// that keep the reason of their first failed write, which a stream
// forgets, and makes output lost at exit a failure however the program
// ends, the library's exit(0) after --help included: standard output lost
// is one line on standard error, "PROGRAM: standard output: REASON", and
// exit status 1; standard error lost, status 1 alone, having nowhere to
// say it (as coreutils' close_stdout does).
void watch_standard_streams(const char *program);

// Flushes standard output, C++ and C streams alike, and says why it has
// failed so far, or nothing.
std::string standard_output_error();

// Flushes standard error, C++ and C streams alike, and says whether it
// has lost anything so far.
bool standard_error_lost();

// Flushes C's stdout after the program wrote to it, and keeps why a write
// failed while errno still says: a C runtime may write as it goes, and the
// reason is gone by exit.
void flush_c_stdout();

class ResultsFile {
      public:
	// Checks that the file can be written, before anything is measured;
	// `why` says what is wrong if it cannot.
	ResultsFile(std::string path, std::string &why);
	ResultsFile(const ResultsFile &) = delete;
	ResultsFile &operator=(const ResultsFile &) = delete;
	~ResultsFile();

	const std::string &
	path() const
	{
		return path_;
	}
	// Where the run writes.
	const std::string &
	writing() const
	{
		return pending_.writing();
	}
	// Puts the complete file in place; false, with `why`, if it cannot.
	bool commit(std::string &why);

      private:
	std::string path_;
	files::Pending pending_;
};

// Where the benchmark's output goes, held to what the program itself is
// held to: output that cannot be written is a failure, never lost quietly.
//
// The results file of --benchmark_out is replaced only by a complete one: the
// run writes beside it and renames at the end, so that a run that fails
// or is interrupted leaves the previous results as they were.  Where the
// path names something that is not a regular file (a device, a pipe),
// the output goes to it directly, since renaming over it would replace
// it.
#pragma once

#include <string>

// Opens /dev/null, read-only, on each standard descriptor that is closed,
// so that no file opened later lands there, and a write to a closed
// standard output still fails.  Returns why it could not, or nothing.
std::string guard_standard_streams();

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
		return writing_;
	}
	// Puts the complete file in place; false, with `why`, if it cannot.
	bool commit(std::string &why);

      private:
	std::string path_, writing_;
	bool beside_ = false;  // writing_ is a file of ours beside path_
};

// The results file of --benchmark_out, replaced only by a complete one: the
// run writes beside it and renames at the end, so that a run that fails
// or is interrupted leaves the previous results as they were (files.h
// says how: a link's target is replaced, a device or a pipe written in
// place).
#pragma once

#include "files.h"

#include <string>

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

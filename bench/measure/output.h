// Where the benchmark's output goes, held to what the program itself is
// held to: output that cannot be written is a failure, never lost quietly.
#pragma once

#include "process.h"

#include <cstddef>
#include <streambuf>
#include <string>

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

// What to write on standard error before a line of the program's, so that
// it starts a line of its own: "\n" where the library left standard error
// in the middle of one, or standard output where the two are one file, as
// on a terminal; else "".  Flushes both first, so that what they hold
// comes before the line.  The C streams, which the program and the
// library write whole lines to, are not followed.
const char *line_start();

// Flushes C's stdout after the program wrote to it, and keeps why a write
// failed while errno still says: a C runtime may write as it goes, and the
// reason is gone by exit.
void flush_c_stdout();

// A stream buffer that gathers what is written and hands it on a buffer at
// a time, to whatever writes it; once a hand-on fails, nothing more is
// handed on, as a stream stops writing once it has failed.
class HandingBuffer : public std::streambuf {
      public:
	HandingBuffer()
	{
		setp(buffer_, buffer_ + sizeof buffer_ - 1);
	}

      protected:
	// Writes `size` bytes at `data` (none on a flush alone); false where
	// it could not, the reason kept by the writer.
	virtual bool hand_on(const char *data, std::size_t size) = 0;

	int_type
	overflow(int_type c) override
	{
		if (!traits_type::eq_int_type(c, traits_type::eof())) {
			*pptr() = traits_type::to_char_type(c);
			pbump(1);
		}
		return sync() == 0 ? traits_type::not_eof(c)
				   : traits_type::eof();
	}
	int
	sync() override
	{
		const auto size = static_cast<std::size_t>(pptr() - pbase());
		setp(buffer_, buffer_ + sizeof buffer_ - 1);
		failed_ = failed_ || !hand_on(buffer_, size);
		return failed_ ? -1 : 0;
	}

      private:
	bool failed_ = false;
	char buffer_[4096];
};

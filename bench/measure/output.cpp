#include "output.h"

#include "files.h"
#include "process.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <streambuf>
#include <string_view>
#include <utility>

namespace {

// A stream buffer on a descriptor that keeps the first write error.
class DescriptorBuffer : public HandingBuffer {
      public:
	explicit DescriptorBuffer(int fd) : fd_(fd)
	{
	}
	int
	error() const
	{
		return error_;
	}
	// Whether what was written ends in the middle of a line.  A
	// terminal's colour codes move nothing: the console's table ends
	// each row with one after its newline.
	bool
	mid_line() const
	{
		return mid_line_;
	}

      protected:
	bool
	hand_on(const char *data, std::size_t size) override
	{
		if (size == 0)
			return true;
		error_ = files::write_all(fd_, data, size);
		follow(data, size);
		return error_ == 0;
	}

      private:
	// ESC [ parameters, then a final byte from '@' to '~'.
	void
	follow(const char *data, std::size_t size)
	{
		for (const char c : std::string_view(data, size)) {
			if (escape_ == 1)
				escape_ = c == '[' ? 2 : 0;
			else if (escape_ == 2)
				escape_ = c >= '@' && c <= '~' ? 0 : 2;
			else if (c == '\033')
				escape_ = 1;
			else
				mid_line_ = c != '\n';
		}
	}

	int fd_;
	int error_ = 0;
	bool mid_line_ = false;
	int escape_ = 0;  // 1 after ESC, 2 within its parameters
};

// Never destroyed: the streams may be flushed after every destructor ran.
DescriptorBuffer *out_buffer = nullptr, *err_buffer = nullptr;
const char *program_name = "";
int c_stdout_error = 0;	 // the first reason C's stdout gave

std::string
reason(int error)
{
	return error != 0 ? std::strerror(error) : "write error";
}

void
check_at_exit()
{
	if (const std::string why = standard_output_error(); !why.empty()) {
		std::fprintf(stderr, "%s%s: standard output: %s\n",
		    line_start(), program_name, why.c_str());
		std::fflush(stderr);
		process::exit_now(1);
	}
	if (standard_error_lost())
		process::exit_now(1);
}

}  // namespace

void
watch_standard_streams(const char *program)
{
	program_name = program;
	out_buffer = new DescriptorBuffer(1);
	err_buffer = new DescriptorBuffer(2);
	std::cout.rdbuf(out_buffer);
	// The library logs to std::clog: one buffer with std::cerr keeps
	// the two in the order written.
	std::cerr.rdbuf(err_buffer);
	std::clog.rdbuf(err_buffer);
	std::atexit(check_at_exit);
}

std::string
standard_output_error()
{
	std::cout.flush();
	if (out_buffer != nullptr && out_buffer->error() != 0)
		return reason(out_buffer->error());
	flush_c_stdout();
	if (std::ferror(stdout) != 0)
		return reason(c_stdout_error);
	return "";
}

bool
standard_error_lost()
{
	std::cerr.flush();
	return (err_buffer != nullptr && err_buffer->error() != 0) ||
	    std::fflush(stderr) != 0 || std::ferror(stderr) != 0;
}

void
flush_c_stdout()
{
	if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0)
		if (c_stdout_error == 0)
			c_stdout_error = errno;
}

const char *
line_start()
{
	std::cerr.flush();
	std::fflush(stderr);
	std::cout.flush();
	std::fflush(stdout);
	const bool err_mid = err_buffer != nullptr && err_buffer->mid_line();
	const bool out_mid = out_buffer != nullptr && out_buffer->mid_line();
	return err_mid || (out_mid && process::same_file(1, 2)) ? "\n" : "";
}

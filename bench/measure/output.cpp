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
#include <utility>

namespace {

// A stream buffer on a descriptor that keeps the first write error.
class DescriptorBuffer : public std::streambuf {
      public:
	explicit DescriptorBuffer(int fd) : fd_(fd)
	{
		setp(buffer_, buffer_ + sizeof buffer_ - 1);
	}
	int
	error() const
	{
		return error_;
	}

      protected:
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
		if (error_ == 0 && size > 0)
			error_ = files::write_all(fd_, buffer_, size);
		return error_ == 0 ? 0 : -1;
	}

      private:
	int fd_;
	int error_ = 0;
	char buffer_[4096];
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
		std::fprintf(stderr, "%s: standard output: %s\n", program_name,
		    why.c_str());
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
	std::cerr.rdbuf(err_buffer);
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

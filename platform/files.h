// Writing a file so that a reader never sees half of it.
//
// A regular file, or one not there yet, is written beside itself, in the
// same folder (PATH.PID.partial), synced, and renamed over the old one
// only once complete, keeping the old one's mode and, where this process
// may set it, its owner; a new one gets the mode 0666 less the umask.  An
// old file that this process could not open for writing is not replaced
// ("Permission denied", as the shell's `>` says), though its folder would
// let it be.  A link is followed to the file it ends at, which is replaced
// so, the link left as it was.  Anything else (a device, a pipe, /dev/stdout)
// is written where it stands, since renaming over it would put a file in its
// place: a pipe is opened as any writer opens one, waiting for a reader,
// and a file that /dev/stdout or /dev/fd/N stands for is added to, not
// truncated.  On any failure nothing is left beside the file, and the old
// one is as it was.  Each reason is short, for the caller to print as
// "PROGRAM: PATH: REASON".
//
// On Windows a link is written through, not followed to its end.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace files {

// What a file is made of, piece by piece as it is written: each call gives
// the next piece, valid until the call after, and an empty one at the end.
using Pieces = std::function<std::string_view()>;

// Writes the pieces as the whole of the file `path`: "", or why it could
// not ("Is a directory", "No space left on device").  It keeps no state
// between calls, throws nothing of its own and allocates only what its
// strings and pieces do, so that it may run at exit or in a handler of a
// fatal signal; a pipe whose reader has gone is "Broken pipe", its SIGPIPE
// held back from this process.  A file of tens of megabytes so never
// needs to be in memory whole.
// A pipe that no reader opens within `reader_wait` is "no reader on the
// pipe", never a writer that waits for ever; a caller that knows no reader
// can come (a test) may wait less.
inline constexpr std::chrono::milliseconds reader_wait{10000};
std::string write_whole(const std::string &path, const Pieces &next,
    std::chrono::milliseconds wait = reader_wait);
// The same for data in one piece.
inline std::string
write_whole(const std::string &path, const std::string &data,
    std::chrono::milliseconds wait = reader_wait)
{
	return write_whole(
	    path,
	    [&data, given = false]() mutable {
		    const std::string_view piece =
			given ? std::string_view() : std::string_view(data);
		    given = true;
		    return piece;
	    },
	    wait);
}

// The same for a writer that opens the file itself: it writes to
// writing(), and commit() puts what it wrote in place.  Destroyed before
// that, it removes what it made.
class Pending {
      public:
	// Finds where `path` is to be written; makes nothing yet.
	explicit Pending(std::string path);
	Pending(const Pending &) = delete;
	Pending &operator=(const Pending &) = delete;
	~Pending();

	// Why `path` cannot be written, or "".
	const std::string &
	why() const
	{
		return why_;
	}
	// The file to open and write: one beside the target, or `path`
	// itself where it is written in place.
	const std::string &
	writing() const
	{
		return writing_;
	}
	// Whether writing() is a file of ours beside the target.
	bool
	beside() const
	{
		return !in_place_ && why_.empty();
	}
	// Makes writing(), empty, where it is beside: "" or why it could not.
	std::string create();
	// Puts the file written in place of the target: "" or why not, in
	// which case the target is as it was and writing() is gone.
	std::string commit();
	// Removes writing() if it is ours and still there.
	void discard() noexcept;

      private:
	std::string path_, target_, writing_, why_;
	bool in_place_ = false;
	bool replacing_ = false;  // an old file is there to replace
	bool made_ = false;  // writing_ is there, made by create()
};

// Writes all of `data` to descriptor `fd`, as many writes as it takes
// (through the C runtime's text mode on Windows): 0, or the errno of the
// write that failed.  Safe to call from a signal handler on POSIX.
int write_all(int fd, const char *data, std::size_t size);
// The same for each of the pieces in turn.
inline int
write_all(int fd, const Pieces &next)
{
	for (std::string_view piece = next(); !piece.empty(); piece = next())
		if (const int error = write_all(fd, piece.data(), piece.size());
		    error != 0)
			return error;
	return 0;
}

// Removes `writing`, a Pending's file beside its target; safe to call from
// a signal handler.
void remove_now(const char *writing) noexcept;

}  // namespace files

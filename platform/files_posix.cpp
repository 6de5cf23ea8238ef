// Writing a file whole on a POSIX system.
#include "files.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/magic.h>
#include <sys/vfs.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <utility>

#ifndef NAME_MAX
#define NAME_MAX 255
#endif
#ifndef PATH_MAX
#define PATH_MAX 4096
#endif

namespace files {
namespace {

// As many links as Linux follows in one lookup before it gives up.
constexpr int most_links = 40;

std::string
reason(int error)
{
	return std::strerror(error);
}

// The folder part of `path`, with its slash: "" for a name alone.
std::string
folder_of(const std::string &path)
{
	const std::size_t slash = path.rfind('/');
	return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

// A link in /proc, as /dev/stdout's /proc/self/fd/1, stands for an open
// file, not for the path it reads as ("pipe:[1234]", or the name a file
// had when it was opened): only the kernel follows it right.
bool
stands_for_open_file(const std::string &link)
{
#ifdef __linux__
	const std::string folder = folder_of(link);
	struct statfs fs {};
	return statfs(folder.empty() ? "." : folder.c_str(), &fs) == 0 &&
	    fs.f_type == PROC_SUPER_MAGIC;
#else
	(void)link;
	return false;
#endif
}

std::string
read_link(const std::string &link, std::string &to)
{
	to.resize(128);
	for (;;) {
		const ssize_t n = readlink(link.c_str(), to.data(), to.size());
		if (n < 0)
			return reason(errno);
		if (static_cast<std::size_t>(n) < to.size()) {
			to.resize(static_cast<std::size_t>(n));
			return "";
		}
		if (to.size() > PATH_MAX)
			return reason(ENAMETOOLONG);
		to.resize(to.size() * 2);
	}
}

// A file this process could not open for writing is not its to replace,
// whatever its folder allows: the shell's `>` says no, and so does this.
// Asked of open itself, which judges as a writer would, by the effective
// ids (a set-user-ID program's), access lists and a read-only mount; a
// lease another process holds on it is no refusal.
std::string
may_write(const std::string &file)
{
	const int fd = open(file.c_str(),
	    O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
	if (fd == -1)
		return errno == EWOULDBLOCK ? "" : reason(errno);
	close(fd);
	return "";
}

// Where a path is written.
struct Target {
	std::string path;  // the file at the end of its links
	bool in_place = false;
	bool exists = false;
};

// Follows `path`'s links to the file they end at, as the kernel would, and
// says whether that is written in place; "" or why it cannot be written.
std::string
resolve(const std::string &path, Target &t)
{
	if (path.empty())
		return reason(ENOENT);
	t.path = path;
	for (int links = 0;; links++) {
		struct stat st {};
		if (lstat(t.path.c_str(), &st) != 0) {
			if (errno != ENOENT)
				return reason(errno);
			// What open() says of a new file named as a folder.
			return t.path.back() == '/' ? reason(EISDIR) : "";
		}
		t.exists = true;
		if (S_ISDIR(st.st_mode))
			return reason(EISDIR);
		if (S_ISREG(st.st_mode))
			return may_write(t.path);
		if (!S_ISLNK(st.st_mode) || stands_for_open_file(t.path)) {
			t.in_place = true;
			return "";
		}
		if (links == most_links)
			return reason(ELOOP);
		std::string to;
		if (std::string why = read_link(t.path, to); !why.empty())
			return why;
		if (to.empty())
			return reason(ENOENT);
		// A relative link is read from the folder it is in.
		t.path =
		    to.front() == '/' ? std::move(to) : folder_of(t.path) + to;
	}
}

// The name of the new file beside `target`: TARGET.PID.partial, with as
// much of TARGET's own name as leaves room for the rest.
std::string
beside_name(const std::string &target)
{
	// Appended rather than added to a literal, which g++ 12 misreads as
	// an overlapping copy (its bug 105329).
	std::string tail = ".";
	tail += std::to_string(static_cast<long>(getpid()));
	tail += ".partial";
	const std::size_t name = target.rfind('/') + 1;	 // 0 where none
	const std::size_t room = NAME_MAX - tail.size();
	if (target.size() - name > room)
		return target.substr(0, name + room) + tail;
	return target + tail;
}

// Made private where an old file is replaced: its mode, given at the end,
// may be narrower than the umask's, and what is written meanwhile is the
// old file's successor.
int
open_beside(const std::string &writing, bool replacing)
{
	return open(writing.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
	    replacing ? 0600 : 0666);
}

// Gives the new file on `fd` the owner and mode of `target`, as far as
// this process may.
std::string
take_over(int fd, const std::string &target)
{
	struct stat old {};
	// Gone or changed since: the new file keeps its own.
	if (lstat(target.c_str(), &old) != 0 || !S_ISREG(old.st_mode))
		return "";
	mode_t mode = old.st_mode & 07777;
	// Only root gives a file away; others may keep its group if they are
	// in it.  A set-ID bit of an owner not kept would be a new privilege.
	if (fchown(fd, old.st_uid, old.st_gid) != 0) {
		mode &= ~static_cast<mode_t>(S_ISUID);
		if (fchown(fd, static_cast<uid_t>(-1), old.st_gid) != 0)
			mode &= ~static_cast<mode_t>(S_ISGID);
	}
	if (fchmod(fd, mode) != 0)
		return reason(errno);
	return "";
}

// Puts the file written on `fd` as `writing` in place of `target`, or
// removes it: "" or why not.
std::string
finish(int fd, const std::string &writing, const std::string &target)
{
	std::string why = take_over(fd, target);
	// Written through before the rename, so that a crash after it leaves
	// the new file whole rather than empty.  A file system that keeps no
	// such promise says EINVAL.
	if (why.empty() && fsync(fd) != 0 && errno != EINVAL)
		why = reason(errno);
	// Linux closes the descriptor even when close says EINTR.
	if (close(fd) != 0 && errno != EINTR && why.empty())
		why = reason(errno);
	if (why.empty() && std::rename(writing.c_str(), target.c_str()) != 0)
		why = reason(errno);
	if (!why.empty())
		unlink(writing.c_str());
	return why;
}

// A pipe whose reader has gone is a write error to report, not a signal
// that ends the program: SIGPIPE is held back in this thread while it
// writes, and one that the write raised is taken before it is let go.
class PipeGuard {
      public:
	PipeGuard()
	{
		sigemptyset(&pipe_);
		sigaddset(&pipe_, SIGPIPE);
		blocked_ = pthread_sigmask(SIG_BLOCK, &pipe_, &old_) == 0;
		sigset_t pending;
		sigemptyset(&pending);
		was_pending_ = sigpending(&pending) == 0 &&
		    sigismember(&pending, SIGPIPE) == 1;
	}
	PipeGuard(const PipeGuard &) = delete;
	PipeGuard &operator=(const PipeGuard &) = delete;
	~PipeGuard()
	{
		if (!blocked_)
			return;
		if (broken_ && !was_pending_) {
			const timespec now{};
			while (sigtimedwait(&pipe_, nullptr, &now) == -1 &&
			    errno == EINTR)
				;
		}
		pthread_sigmask(SIG_SETMASK, &old_, nullptr);
	}
	void
	saw(int error)
	{
		broken_ = error == EPIPE;
	}

      private:
	sigset_t pipe_{}, old_{};
	bool blocked_ = false, was_pending_ = false, broken_ = false;
};

// A device or a pipe has no end to write at, and nothing to truncate;
// a regular file reached through /proc (standard output sent to a file)
// is written after what the program wrote there.
std::string
write_in_place(
    const std::string &path, const Pieces &next, std::chrono::milliseconds wait)
{
	// A pipe with no reader would hold the open, and so the program,
	// forever: a reader has `wait` to come, and then the pipe is written
	// as any other file once open.
	struct stat st {};
	const bool fifo = stat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
	int fd = -1;
	const auto most_tries = std::max<long long>(1, wait.count() / 10);
	for (long long tries = 0; tries < most_tries; tries++) {
		fd = open(path.c_str(),
		    O_WRONLY | O_APPEND | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
		if (fd != -1 || errno != ENXIO || !fifo)
			break;
		const timespec pause{0, 10L * 1000 * 1000};
		nanosleep(&pause, nullptr);
	}
	if (fd == -1)
		return errno == ENXIO && fifo ? "no reader on the pipe"
					      : reason(errno);
	const int flags = fcntl(fd, F_GETFL);
	if (flags == -1 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == -1) {
		const int error = errno;
		close(fd);
		return reason(error);
	}
	int error = 0;
	try {
		PipeGuard guard;
		error = write_all(fd, next);
		guard.saw(error);
	} catch (...) {
		// A piece could not be made (no memory left for it).
		close(fd);
		throw;
	}
	if (close(fd) != 0 && errno != EINTR && error == 0)
		error = errno;
	return error == 0 ? "" : reason(error);
}

}  // namespace

int
write_all(int fd, const char *data, std::size_t size)
{
	while (size > 0) {
		const ssize_t n = write(fd, data, size);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return n < 0 ? errno : EIO;
		data += n;
		size -= static_cast<std::size_t>(n);
	}
	return 0;
}

std::string
write_whole(
    const std::string &path, const Pieces &next, std::chrono::milliseconds wait)
{
	Target t;
	if (std::string why = resolve(path, t); !why.empty())
		return why;
	if (t.in_place)
		return write_in_place(path, next, wait);
	const std::string writing = beside_name(t.path);
	const int fd = open_beside(writing, t.exists);
	if (fd == -1)
		return reason(errno);
	int error = 0;
	try {
		error = write_all(fd, next);
	} catch (...) {
		// A piece could not be made (no memory left for it): the
		// target stays as it was, and nothing is left beside it.
		close(fd);
		unlink(writing.c_str());
		throw;
	}
	if (error != 0) {
		close(fd);
		unlink(writing.c_str());
		return reason(error);
	}
	return finish(fd, writing, t.path);
}

Pending::Pending(std::string path) : path_(std::move(path))
{
	Target t;
	why_ = resolve(path_, t);
	if (!why_.empty())
		return;
	in_place_ = t.in_place;
	target_ = std::move(t.path);
	replacing_ = t.exists;
	writing_ = in_place_ ? path_ : beside_name(target_);
}

Pending::~Pending()
{
	discard();
}

std::string
Pending::create()
{
	if (!beside() || made_)
		return why_;
	const int fd = open_beside(writing_, replacing_);
	if (fd == -1)
		return reason(errno);
	made_ = true;
	if (close(fd) != 0 && errno != EINTR) {
		std::string error = reason(errno);
		discard();
		return error;
	}
	return "";
}

std::string
Pending::commit()
{
	if (!beside())
		return why_;
	// Read-only is enough to sync it and give it a mode and owner.
	const int fd =
	    open(writing_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
	if (fd == -1) {
		std::string error = reason(errno);
		discard();
		return error;
	}
	made_ = false;
	return finish(fd, writing_, target_);
}

void
Pending::discard() noexcept
{
	if (!made_)
		return;
	made_ = false;
	unlink(writing_.c_str());
}

void
remove_now(const char *writing) noexcept
{
	unlink(writing);
}

}  // namespace files

#include "output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <utility>

namespace {

// The file being written, for the signal handler to remove: a run that is
// interrupted leaves no half-written file beside the results.
char pending[4096];

extern "C" void
interrupted(int sig)
{
	if (pending[0] != '\0')
		unlink(pending);
	std::signal(sig, SIG_DFL);
	std::raise(sig);
}

}  // namespace

std::string
guard_standard_streams()
{
	for (int fd = 0; fd <= 2; fd++) {
		if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
			continue;
		// The lowest free descriptor is this one.
		if (open("/dev/null", O_RDONLY) != fd)
			return std::string("/dev/null: ") +
			    std::strerror(errno);
	}
	return "";
}

ResultsFile::ResultsFile(std::string path, std::string &why)
    : path_(std::move(path))
{
	struct stat st {};
	// lstat: a link is written through, not replaced by a file.
	const bool exists = lstat(path_.c_str(), &st) == 0;
	beside_ = !exists || S_ISREG(st.st_mode);
	writing_ = beside_ ? path_ + "." + std::to_string(getpid()) + ".partial"
			   : path_;
	if (beside_ && writing_.size() >= sizeof pending) {
		why = path_ + ": name too long";
		beside_ = false;
		return;
	}
	// Made here, so that a file that cannot be written is said before
	// anything is measured; the library opens it again to write.
	const int fd = open(writing_.c_str(),
	    O_WRONLY | O_CREAT | (beside_ ? O_EXCL : 0), 0666);
	if (fd == -1) {
		why = path_ + ": " + std::strerror(errno);
		beside_ = false;
		return;
	}
	close(fd);
	if (beside_) {
		std::memcpy(pending, writing_.c_str(), writing_.size() + 1);
		for (const int sig : {SIGINT, SIGTERM, SIGHUP})
			std::signal(sig, interrupted);
	}
}

ResultsFile::~ResultsFile()
{
	if (!beside_)
		return;
	pending[0] = '\0';
	unlink(writing_.c_str());
}

bool
ResultsFile::commit(std::string &why)
{
	if (!beside_)
		return true;
	pending[0] = '\0';
	if (std::rename(writing_.c_str(), path_.c_str()) != 0) {
		why = path_ + ": " + std::strerror(errno);
		return false;
	}
	beside_ = false;
	return true;
}

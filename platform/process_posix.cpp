// The process's dealings with a POSIX system.
#include "process.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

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

namespace process {

std::vector<int>
fatal_signals()
{
	// Those that terminate, with or without a core; SIGKILL and SIGSTOP
	// cannot be caught, and the rest stop, continue or are ignored.
	std::vector<int> s = {SIGHUP, SIGINT, SIGQUIT, SIGILL, SIGTRAP, SIGABRT,
	    SIGBUS, SIGFPE, SIGUSR1, SIGSEGV, SIGUSR2, SIGPIPE, SIGALRM,
	    SIGTERM, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGSYS};
#ifdef SIGSTKFLT
	s.push_back(SIGSTKFLT);
#endif
#ifdef SIGPOLL
	s.push_back(SIGPOLL);
#endif
#ifdef SIGPWR
	s.push_back(SIGPWR);
#endif
#ifdef SIGRTMIN
	for (int sig = SIGRTMIN; sig <= SIGRTMAX; sig++)
		s.push_back(sig);
#endif
	return s;
}

bool
same_file(int a, int b)
{
	struct stat sa {
	}, sb{};
	return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 &&
	    sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

void
exit_now(int status)
{
	_exit(status);
}

}  // namespace process

// The output's dealings with a POSIX system.
#include "output.h"
#include "output_system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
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

namespace output_system {

bool
replaceable(const std::string &path)
{
	struct stat st {};
	// lstat: a link is written through, not replaced by a file.
	if (lstat(path.c_str(), &st) != 0)
		return errno == ENOENT;
	return S_ISREG(st.st_mode);
}

long
process_id()
{
	return static_cast<long>(getpid());
}

std::string
create_new(const std::string &path)
{
	const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
	if (fd == -1)
		return std::strerror(errno);
	close(fd);
	return "";
}

std::string
replace(const std::string &from, const std::string &to)
{
	if (std::rename(from.c_str(), to.c_str()) != 0)
		return std::strerror(errno);
	return "";
}

void
remove_now(const char *path) noexcept
{
	unlink(path);
}

}  // namespace output_system

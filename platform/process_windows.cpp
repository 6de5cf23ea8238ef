// The process's dealings with Windows.
#include "process.h"

#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>

std::string
guard_standard_streams()
{
	for (int fd = 0; fd <= 2; fd++) {
		const intptr_t h = _get_osfhandle(fd);
		if (h != -1 && h != -2)
			continue;
		// The C runtime may hold the descriptor as taken all the same,
		// so NUL is put in its place rather than opened into it.
		const int nul = _open("NUL", _O_RDONLY);
		if (nul == -1 || (nul != fd && _dup2(nul, fd) != 0))
			return std::string("NUL: ") + std::strerror(errno);
		if (nul != fd)
			_close(nul);
	}
	return "";
}

namespace process {

std::vector<int>
fatal_signals()
{
	return {SIGINT, SIGTERM, SIGBREAK, SIGABRT};
}

void
exit_now(int status)
{
	_exit(status);
}

}  // namespace process

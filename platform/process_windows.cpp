// The process's dealings with Windows.
#include "process.h"

#include <windows.h>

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

// A console has no file identity: two handles on consoles are taken for
// the one window a program has.
bool
same_file(int a, int b)
{
	const auto handle = [](int fd) {
		return reinterpret_cast<HANDLE>(_get_osfhandle(fd));
	};
	HANDLE ha = handle(a), hb = handle(b);
	if (ha == INVALID_HANDLE_VALUE || hb == INVALID_HANDLE_VALUE)
		return false;
	DWORD mode = 0;
	if (GetConsoleMode(ha, &mode) != 0 && GetConsoleMode(hb, &mode) != 0)
		return true;
	BY_HANDLE_FILE_INFORMATION ia{}, ib{};
	return GetFileInformationByHandle(ha, &ia) != 0 &&
	    GetFileInformationByHandle(hb, &ib) != 0 &&
	    ia.dwVolumeSerialNumber == ib.dwVolumeSerialNumber &&
	    ia.nFileIndexHigh == ib.nFileIndexHigh &&
	    ia.nFileIndexLow == ib.nFileIndexLow;
}

void
exit_now(int status)
{
	_exit(status);
}

}  // namespace process

// The output's dealings with Windows.
#include "output.h"
#include "output_system.h"

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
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

namespace output_system {

// A regular file opens as a disk file; NUL, CON and devices do not.
bool
replaceable(const std::string &path)
{
	const DWORD attributes = GetFileAttributesA(path.c_str());
	if (attributes == INVALID_FILE_ATTRIBUTES)
		return GetLastError() == ERROR_FILE_NOT_FOUND ||
		    GetLastError() == ERROR_PATH_NOT_FOUND;
	if ((attributes &
		(FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0)
		return false;
	HANDLE h = CreateFileA(path.c_str(), 0,
	    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
	    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
	if (h == INVALID_HANDLE_VALUE)
		return false;
	const bool disk = GetFileType(h) == FILE_TYPE_DISK;
	CloseHandle(h);
	return disk;
}

long
process_id()
{
	return static_cast<long>(GetCurrentProcessId());
}

std::string
create_new(const std::string &path)
{
	const int fd = _open(
	    path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL, _S_IREAD | _S_IWRITE);
	if (fd == -1)
		return std::strerror(errno);
	_close(fd);
	return "";
}

// std::rename will not replace a file that is there.
std::string
replace(const std::string &from, const std::string &to)
{
	if (MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) ==
	    0)
		return "cannot replace it: error " +
		    std::to_string(GetLastError());
	return "";
}

void
remove_now(const char *path) noexcept
{
	DeleteFileA(path);
}

// _write does the text mode's CRLF, as the C runtime's own streams do.
int
write_all(int fd, const char *data, std::size_t size)
{
	while (size > 0) {
		const unsigned chunk =
		    size > 65536 ? 65536U : static_cast<unsigned>(size);
		const int n = _write(fd, data, chunk);
		if (n <= 0)
			return n < 0 ? errno : EIO;
		data += n;
		size -= static_cast<std::size_t>(n);
	}
	return 0;
}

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

}  // namespace output_system

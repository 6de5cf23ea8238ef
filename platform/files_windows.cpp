// Writing a file whole on Windows.
#include "files.h"

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <utility>

namespace files {
namespace {

std::string
reason(int error)
{
	return std::strerror(error);
}

// The system's errors in the C runtime's words, as its own calls give
// them, so that a reason reads the same whichever call failed.
std::string
system_reason(DWORD error)
{
	switch (error) {
	case ERROR_FILE_NOT_FOUND:
	case ERROR_PATH_NOT_FOUND:
	case ERROR_INVALID_NAME:
		return reason(ENOENT);
	case ERROR_FILENAME_EXCED_RANGE:
		return reason(ENAMETOOLONG);
	case ERROR_ACCESS_DENIED:
	case ERROR_SHARING_VIOLATION:
	case ERROR_LOCK_VIOLATION:
		return reason(EACCES);
	case ERROR_DISK_FULL:
	case ERROR_HANDLE_DISK_FULL:
		return reason(ENOSPC);
	case ERROR_FILE_EXISTS:
	case ERROR_ALREADY_EXISTS:
		return reason(EEXIST);
	default:
		return "system error " + std::to_string(error);
	}
}

// What a path names.
struct Target {
	bool in_place = false;
	bool exists = false;
};

// Whether `path` names a disk file or none, which is replaced, or
// something else (NUL, CON, a link), which is written in place; "" or why
// it cannot be written at all.
std::string
resolve(const std::string &path, Target &t)
{
	if (path.empty())
		return reason(ENOENT);
	const DWORD attributes = GetFileAttributesA(path.c_str());
	if (attributes == INVALID_FILE_ATTRIBUTES) {
		const DWORD error = GetLastError();
		if (error == ERROR_FILE_NOT_FOUND)
			return "";
		if (error == ERROR_PATH_NOT_FOUND ||
		    error == ERROR_FILENAME_EXCED_RANGE)
			return system_reason(error);
		// Something there that will not say what it is, as Wine's
		// Z:\dev\full: no disk file of ours, so it is written in
		// place, and the writer's own open says what is wrong.
		t.in_place = true;
		return "";
	}
	if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
		return reason(EISDIR);
	t.exists = true;
	if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
		t.in_place = true;
		return "";
	}
	HANDLE h = CreateFileA(path.c_str(), 0,
	    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
	    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
	// One that will not open so is no disk file of ours either.
	t.in_place =
	    h == INVALID_HANDLE_VALUE || GetFileType(h) != FILE_TYPE_DISK;
	if (h != INVALID_HANDLE_VALUE)
		CloseHandle(h);
	return "";
}

std::string
beside_name(const std::string &target)
{
	return target + "." +
	    std::to_string(static_cast<unsigned long>(GetCurrentProcessId())) +
	    ".partial";
}

int
open_beside(const std::string &writing)
{
	return _open(writing.c_str(),
	    _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
}

// Puts the file written on `fd` as `writing` in place of `target`, or
// removes it: "" or why not.
std::string
finish(int fd, const std::string &writing, const std::string &target)
{
	std::string why;
	// Written through before the move, so that a crash after it leaves
	// the new file whole.
	if (_commit(fd) != 0)
		why = reason(errno);
	if (_close(fd) != 0 && why.empty())
		why = reason(errno);
	// The old file's attributes, those a file may be given; a read-only
	// one cannot be replaced, and says so at the move.
	const DWORD old = GetFileAttributesA(target.c_str());
	const DWORD kept = old == INVALID_FILE_ATTRIBUTES ? 0
							  : old &
		(FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN |
		    FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED);
	if (why.empty() && kept != 0 &&
	    SetFileAttributesA(writing.c_str(), kept) == 0)
		why = system_reason(GetLastError());
	// std::rename will not replace a file that is there.
	if (why.empty() &&
	    MoveFileExA(writing.c_str(), target.c_str(),
		MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) == 0)
		why = system_reason(GetLastError());
	if (!why.empty())
		DeleteFileA(writing.c_str());
	return why;
}

// As fopen's "wb" opens it: NUL and CON take it so, and a link to a file
// is written through, the file's old content gone.
std::string
write_in_place(const std::string &path, const Pieces &next)
{
	const int fd = _open(path.c_str(),
	    _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, _S_IREAD | _S_IWRITE);
	if (fd == -1)
		return reason(errno);
	int error = write_all(fd, next);
	if (_close(fd) != 0 && error == 0)
		error = errno;
	return error == 0 ? "" : reason(error);
}

}  // namespace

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

// A pipe there is written as any other device: `wait` is for POSIX's.
std::string
write_whole(const std::string &path, const Pieces &next,
    std::chrono::milliseconds /*wait*/)
{
	Target t;
	if (std::string why = resolve(path, t); !why.empty())
		return why;
	if (t.in_place)
		return write_in_place(path, next);
	const std::string writing = beside_name(path);
	const int fd = open_beside(writing);
	if (fd == -1)
		return reason(errno);
	if (const int error = write_all(fd, next); error != 0) {
		_close(fd);
		DeleteFileA(writing.c_str());
		return reason(error);
	}
	return finish(fd, writing, path);
}

Pending::Pending(std::string path) : path_(std::move(path))
{
	Target t;
	why_ = resolve(path_, t);
	if (!why_.empty())
		return;
	in_place_ = t.in_place;
	replacing_ = t.exists;
	target_ = path_;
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
	const int fd = open_beside(writing_);
	if (fd == -1)
		return reason(errno);
	made_ = true;
	if (_close(fd) != 0) {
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
	const int fd = _open(writing_.c_str(), _O_WRONLY | _O_BINARY);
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
	DeleteFileA(writing_.c_str());
}

void
remove_now(const char *writing) noexcept
{
	DeleteFileA(writing);
}

}  // namespace files

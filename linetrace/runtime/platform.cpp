// The runtime's dealings with Linux.
#include "platform.h"

#include "files.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace linetrace {

void *
map_pages(std::size_t size)
{
	// Its ENOMEM, or EINVAL from an emulator, is the runtime's.
	const ErrnoKept kept;
	void *p = mmap(nullptr, size, PROT_READ | PROT_WRITE,
	    MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
	return p == MAP_FAILED ? nullptr : p;
}

void
unmap_pages(void *p, std::size_t size)
{
	const ErrnoKept kept;
	if (p != nullptr)
		munmap(p, size);
}

void
let_pages_go(void *p, std::size_t size)
{
	// Where the system has no lazy freeing (before Linux 4.5, or an
	// emulator's), the pages stay as they are.
	const ErrnoKept kept;
	madvise(p, size, MADV_FREE);
}

namespace {

// A hint to the core that this is a wait: a sibling thread gets its
// share, and the wait ends as soon as the lock's line comes back.
inline void
pause_a_moment()
{
#if defined(__x86_64__) || defined(__i386__)
	__builtin_ia32_pause();
#elif defined(__aarch64__)
	asm volatile("yield" ::: "memory");
#else
	asm volatile("" ::: "memory");
#endif
}

}  // namespace

// A holder that runs lets go within a few hundred cycles, so a short wait
// on the core comes first.  One the system has put off (more threads than
// cores) lets go only once it runs again: the waiter sleeps on the word
// till then, rather than yielding in turn with the other waiters, which
// keeps the holder from the core.
void
Lock::lock()
{
	constexpr int spins = 100;
	int seen = 0;
	if (state_.compare_exchange_strong(seen, held,
		std::memory_order_acquire, std::memory_order_relaxed))
		return;
	for (int i = 0; i < spins; i++) {
		pause_a_moment();
		seen = 0;
		if (state_.load(std::memory_order_relaxed) == 0 &&
		    state_.compare_exchange_weak(seen, held,
			std::memory_order_acquire, std::memory_order_relaxed))
			return;
	}
	// From here it is held as waited for, so that its unlock wakes one.
	// The wait's errors (EAGAIN, EINTR) are no matter, and must not
	// reach the program, whose hook may be between a failed call and its
	// look at errno.
	const ErrnoKept kept;
	while (state_.exchange(waited, std::memory_order_acquire) != 0)
		syscall(SYS_futex, &state_, FUTEX_WAIT_PRIVATE, waited, nullptr,
		    nullptr, 0);
}

void
Lock::wake_one()
{
	// Waking fails only for a bad address, which this is not: errno
	// stays the program's.
	syscall(SYS_futex, &state_, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

namespace {

// Which file a descriptor has open, to tell it again later.
struct FileId {
	bool open = false;
	dev_t device = 0;
	ino_t inode = 0;
	mode_t type = 0;
};

FileId
file_of(int fd)
{
	struct stat st {};
	if (fstat(fd, &st) != 0)
		return {};
	return {true, st.st_dev, st.st_ino, st.st_mode & S_IFMT};
}

bool
same_file(const FileId &a, const FileId &b)
{
	return a.open && b.open && a.device == b.device && a.inode == b.inode &&
	    a.type == b.type;
}

// Set once, before main, by keep_standard_streams.
bool kept = false;
int error_fd = -1;  // the runtime's copy of standard error, or -1
FileId output_at_start, error_at_start;

// A descriptor above those a program opens itself, as a shell keeps its
// own at 255; below a lower limit of open files.
int
high_descriptor()
{
	int least = 255;
	rlimit limit{};
	if (getrlimit(RLIMIT_NOFILE, &limit) == 0 &&
	    limit.rlim_cur != RLIM_INFINITY &&
	    limit.rlim_cur <= static_cast<rlim_t>(least))
		least = limit.rlim_cur > 4
		    ? static_cast<int>(limit.rlim_cur) - 1
		    : 3;
	return least;
}

}  // namespace

void
keep_standard_streams()
{
	output_at_start = file_of(1);
	error_at_start = file_of(2);
	if (error_at_start.open) {
		error_fd = fcntl(2, F_DUPFD_CLOEXEC, high_descriptor());
		if (error_fd == -1)
			error_fd = fcntl(2, F_DUPFD_CLOEXEC, 3);
	}
	kept = true;
}

void
say(const char *text)
{
	int fd = 2;
	if (kept) {
		// The copy, or descriptor 2 itself where no copy could be made
		// or the program closed it (a daemon closes every descriptor
		// above 2); either one only while it is still the file standard
		// error was at start, since a program that closed it may have
		// opened a file of its own in its place.
		if (error_fd != -1 &&
		    same_file(file_of(error_fd), error_at_start))
			fd = error_fd;
		else if (!same_file(file_of(2), error_at_start))
			return;
	}
	// Standard error lost has nowhere to be said.
	files::write_all(fd, text, std::strlen(text));
}

void
say(const std::string &text)
{
	say(text.c_str());
}

bool
report_replaces(const std::string &path)
{
	const ErrnoKept kept;
	struct stat st {};
	if (stat(path.c_str(), &st) != 0)
		return errno == ENOENT;
	if (!S_ISREG(st.st_mode))
		return false;
	const FileId named{true, st.st_dev, st.st_ino, S_IFREG};
	return !same_file(named, output_at_start) &&
	    !same_file(named, error_at_start) &&
	    !same_file(named, file_of(1)) && !same_file(named, file_of(2));
}

std::string
write_report_file(const std::string &path, const files::Pieces &next)
{
	struct stat st {};
	if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
		return files::write_whole(path, next);
	const FileId named{true, st.st_dev, st.st_ino, S_IFREG};
	if (!same_file(named, output_at_start) &&
	    !same_file(named, error_at_start) &&
	    !same_file(named, file_of(1)) && !same_file(named, file_of(2)))
		return files::write_whole(path, next);
	const int fd =
	    open(path.c_str(), O_WRONLY | O_APPEND | O_NOCTTY | O_CLOEXEC);
	if (fd == -1)
		return std::strerror(errno);
	if (!same_file(file_of(fd), named)) {
		// Replaced since it was looked at: no longer the program's.
		close(fd);
		return files::write_whole(path, next);
	}
	int error = files::write_all(fd, next);
	if (close(fd) != 0 && errno != EINTR && error == 0)
		error = errno;
	return error == 0 ? "" : std::strerror(error);
}

long
process_id()
{
	return static_cast<long>(getpid());
}

long
parent_process_id()
{
	return static_cast<long>(getppid());
}

namespace {

// In pages of the runtime's own, the arguments each ended by a null.
char *command_line = nullptr;
std::size_t command_line_size = 0;

}  // namespace

void
keep_command_line()
{
	const int fd = open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return;
	// Read into pages doubled as they fill: the arguments can take a
	// quarter of the stack's limit.
	std::size_t room = 0, used = 0;
	char *at = nullptr;
	for (;;) {
		if (used == room) {
			const std::size_t bigger = room == 0 ? 4096 : 2 * room;
			auto *p = static_cast<char *>(map_pages(bigger));
			if (p == nullptr)
				break;
			if (at != nullptr)
				std::memcpy(p, at, used);
			unmap_pages(at, room);
			at = p;
			room = bigger;
		}
		const ssize_t n = read(fd, at + used, room - used);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			break;
		used += static_cast<std::size_t>(n);
	}
	close(fd);
	command_line = at;
	command_line_size = used;
}

std::string
process_command_line(char separator)
{
	std::string s(
	    command_line != nullptr ? command_line : "", command_line_size);
	for (char &c : s)
		if (c == '\0')
			c = separator;
	if (!s.empty() && s.back() == separator)
		s.pop_back();
	return s;
}

// By the calendar's arithmetic, not gmtime_r: the C library's takes the
// time zone's lock, which a report made in a signal handler may find held
// by the very thread it stopped (in localtime, or tzset).
std::string
utc_now()
{
	const std::int64_t t = std::time(nullptr);
	const std::int64_t day = (t >= 0 ? t : t - 86399) / 86400;
	const std::int64_t second = t - day * 86400;
	// The civil date of a count of days since 1970-01-01, by eras of
	// 400 years from 0000-03-01.
	const std::int64_t z = day + 719468;
	const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
	const std::int64_t of_era = z - era * 146097;
	const std::int64_t year_of_era =
	    (of_era - of_era / 1460 + of_era / 36524 - of_era / 146096) / 365;
	const std::int64_t of_year =
	    of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
	const std::int64_t shifted_month = (5 * of_year + 2) / 153;
	const std::int64_t month_day =
	    of_year - (153 * shifted_month + 2) / 5 + 1;
	const std::int64_t month =
	    shifted_month < 10 ? shifted_month + 3 : shifted_month - 9;
	const std::int64_t year =
	    year_of_era + era * 400 + (month <= 2 ? 1 : 0);
	char s[112];
	std::snprintf(s, sizeof s, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lldZ",
	    static_cast<long long>(year), static_cast<long long>(month),
	    static_cast<long long>(month_day),
	    static_cast<long long>(second / 3600),
	    static_cast<long long>(second / 60 % 60),
	    static_cast<long long>(second % 60));
	return s;
}

void
stack_of_this_thread(std::uintptr_t &low, std::uintptr_t &high)
{
	low = high = 0;
	pthread_attr_t attr;
	if (pthread_getattr_np(pthread_self(), &attr) != 0)
		return;
	void *base = nullptr;
	std::size_t size = 0;
	if (pthread_attr_getstack(&attr, &base, &size) == 0) {
		low = reinterpret_cast<std::uintptr_t>(base);
		high = low + size;
	}
	pthread_attr_destroy(&attr);
}

namespace {

constexpr std::size_t own_stack_size = std::size_t{16} << 20;
constexpr std::size_t signal_stack_size = std::size_t{256} << 10;
constexpr std::size_t guard_size = std::size_t{64} << 10;

// Pages below `size` usable bytes that fault rather than let a stack run
// into what lies beneath; the usable part, or nullptr.
char *
guarded_stack(std::size_t size)
{
	auto *p = static_cast<char *>(map_pages(guard_size + size));
	if (p == nullptr)
		return nullptr;
	{
		const ErrnoKept kept;
		mprotect(p, guard_size, PROT_NONE);
	}
	return p + guard_size;
}

char *own_stack = nullptr;
std::atomic<bool> own_stack_taken{false};
// One call at a time runs there, the one that took the stack.
void (*own_call)(void *) = nullptr;
void *own_argument = nullptr;
ucontext_t own_context, caller_context;

// The signal stack the caller had, while the call runs on the runtime's.
stack_t caller_signal_stack;
bool signal_stack_moved = false;

void
own_stack_entry()
{
	// The runtime's stack is made the signal stack while the call runs
	// there, so that a handler the kernel starts meanwhile lands below
	// it: started at the top of the thread's own signal stack, it would
	// write over the frames of a handler that called this from there.
	stack_t here{};
	here.ss_sp = own_stack;
	here.ss_size = own_stack_size;
	{
		const ErrnoKept kept;
		signal_stack_moved =
		    sigaltstack(&here, &caller_signal_stack) == 0;
	}
	own_call(own_argument);
}

}  // namespace

void
make_own_stack()
{
	if (own_stack == nullptr)
		own_stack = guarded_stack(own_stack_size);
}

void
on_own_stack(void (*f)(void *), void *arg)
{
	if (own_stack == nullptr ||
	    own_stack_taken.exchange(true, std::memory_order_acquire)) {
		f(arg);
		return;
	}
	own_call = f;
	own_argument = arg;
	if (getcontext(&own_context) != 0) {
		own_stack_taken.store(false, std::memory_order_release);
		f(arg);
		return;
	}
	own_context.uc_stack.ss_sp = own_stack;
	own_context.uc_stack.ss_size = own_stack_size;
	own_context.uc_link = &caller_context;
	makecontext(&own_context, own_stack_entry, 0);
	if (swapcontext(&caller_context, &own_context) != 0)
		f(arg);
	// Back on the caller's stack, where its own may be set again.
	if (signal_stack_moved) {
		const ErrnoKept kept;
		caller_signal_stack.ss_flags &= SS_DISABLE;
		sigaltstack(&caller_signal_stack, nullptr);
		signal_stack_moved = false;
	}
	own_stack_taken.store(false, std::memory_order_release);
}

void
own_stack_forked()
{
	own_stack_taken.store(false, std::memory_order_relaxed);
	signal_stack_moved = false;
}

bool
give_signal_stack(void *&mapping)
{
	stack_t old{};
	if (sigaltstack(nullptr, &old) != 0 || (old.ss_flags & SS_DISABLE) == 0)
		return false;
	if (mapping == nullptr)
		mapping = guarded_stack(signal_stack_size);
	if (mapping == nullptr)
		return false;
	stack_t s{};
	s.ss_sp = mapping;
	s.ss_size = signal_stack_size;
	return sigaltstack(&s, nullptr) == 0;
}

void
take_signal_stack_back()
{
	stack_t s{};
	s.ss_flags = SS_DISABLE;
	sigaltstack(&s, nullptr);
}

}  // namespace linetrace

// The runtime's dealings with Linux.
#include "platform.h"

#include "files.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace linetrace {

void *
map_pages(std::size_t size)
{
	void *p = mmap(nullptr, size, PROT_READ | PROT_WRITE,
	    MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
	return p == MAP_FAILED ? nullptr : p;
}

void
unmap_pages(void *p, std::size_t size)
{
	if (p != nullptr)
		munmap(p, size);
}

void
SpinLock::lock()
{
	while (held_.exchange(true, std::memory_order_acquire))
		while (held_.load(std::memory_order_relaxed))
			sched_yield();
}

void
say(const char *text)
{
	// Standard error lost has nowhere to be said.
	files::write_all(2, text, std::strlen(text));
}

void
say(const std::string &text)
{
	say(text.c_str());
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

std::string
utc_now()
{
	const std::time_t t = std::time(nullptr);
	std::tm tm{};
	char s[32] = "";
	if (gmtime_r(&t, &tm) != nullptr)
		std::strftime(s, sizeof s, "%Y-%m-%dT%H:%M:%SZ", &tm);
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

}  // namespace linetrace

// The runtime's dealings with Linux.
#include "platform.h"

#include "files.h"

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

std::string
process_command_line(char separator)
{
	std::string s;
	FILE *f = std::fopen("/proc/self/cmdline", "re");
	if (f == nullptr)
		return s;
	for (int c = 0; (c = std::fgetc(f)) != EOF;)
		s += c == '\0' ? separator : static_cast<char>(c);
	std::fclose(f);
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

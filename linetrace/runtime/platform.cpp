// The runtime's dealings with Linux.
#include "platform.h"

#include "files.h"

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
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
	mprotect(p, guard_size, PROT_NONE);
	return p + guard_size;
}

char *own_stack = nullptr;
std::atomic<bool> own_stack_taken{false};
// One call at a time runs there, the one that took the stack.
void (*own_call)(void *) = nullptr;
void *own_argument = nullptr;
ucontext_t own_context, caller_context;

void
own_stack_entry()
{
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
	own_stack_taken.store(false, std::memory_order_release);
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

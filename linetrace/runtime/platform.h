// What the runtime needs of the system, in one place: memory of its own
// that is never the program's heap, a lock that a forked child can make
// anew, the process's name and times, and writing to standard error
// without the C library's buffers.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace linetrace {

// Zeroed pages from the system, or nullptr.  Pages never touched cost no
// memory, so a table may be reserved larger than it is used.
void *map_pages(std::size_t size);
void unmap_pages(void *p, std::size_t size);

// Held only for a few instructions, never across a call that could reach
// the program's code.  A forked child makes every lock anew (reset()), so
// that one held by a thread the child does not have cannot stop it.
class SpinLock {
      public:
	void lock();
	void
	unlock()
	{
		held_.store(false, std::memory_order_release);
	}
	void
	reset()
	{
		held_.store(false, std::memory_order_relaxed);
	}

      private:
	std::atomic<bool> held_{false};
};

// Writes the whole of `text` to standard error with write(2), which is
// safe in a signal handler and keeps nothing in a buffer.
void say(const std::string &text);
void say(const char *text);

long process_id();
long parent_process_id();
// The program's arguments, as /proc/self/cmdline had them at the start
// of the trace (keep_command_line): once the main thread has ended
// (pthread_exit from main), it reads as empty.
void keep_command_line();
std::string process_command_line(char separator);
// The time now, as "2026-12-20T17:45:27Z".
std::string utc_now();

// The calling thread's stack, [low, high), or 0 and 0.
void stack_of_this_thread(std::uintptr_t &low, std::uintptr_t &high);

}  // namespace linetrace

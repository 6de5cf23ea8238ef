// What the runtime needs of the system, in one place: memory of its own
// that is never the program's heap, a lock that a forked child can make
// anew, the process's name and times, and writing to standard error
// without the C library's buffers.
#pragma once

#include "files.h"

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>

namespace linetrace {

// The program's errno, put back as the scope ends: the runtime's own calls
// are made from the program's hooks, which may come between a failed call
// of the program's and its look at errno.
class ErrnoKept {
      public:
	ErrnoKept() : saved_(errno)
	{
	}
	~ErrnoKept()
	{
		errno = saved_;
	}
	ErrnoKept(const ErrnoKept &) = delete;
	ErrnoKept &operator=(const ErrnoKept &) = delete;

      private:
	int saved_;
};

// Zeroed pages from the system, or nullptr.  Pages never touched cost no
// memory, so a table may be reserved larger than it is used.
void *map_pages(std::size_t size);
void unmap_pages(void *p, std::size_t size);
// Pages kept mapped that the system may take back while they are not
// used, and otherwise leaves as they are; written again, they are the
// program's without a fault.  What they hold is lost either way.
void let_pages_go(void *p, std::size_t size);

// Held only for a few instructions, never across a call that could reach
// the program's code.  A waiter spins a moment, then sleeps on the word (a
// futex) until the holder lets go.  A forked child makes every lock anew
// (reset()), so that one held by a thread the child does not have cannot
// stop it.
class Lock {
      public:
	void lock();
	void
	unlock()
	{
		if (state_.exchange(0, std::memory_order_release) == waited)
			wake_one();
	}
	void
	reset()
	{
		state_.store(0, std::memory_order_relaxed);
	}

      private:
	static constexpr int held = 1, waited = 2;  // and 0, free
	void wake_one();
	std::atomic<int> state_{0};
};

// Keeps the program's standard error as it is at start, on a descriptor
// of the runtime's own (high, closed at exec), and which files its
// standard output and error are then.  A program may close descriptor 2
// and open a file of its own, which takes it: the runtime's lines still go
// where standard error went, never into the program's file.
void keep_standard_streams();

// Writes the whole of `text` to the standard error the program had at
// start (descriptor 2 until keep_standard_streams), with write(2), which
// is safe in a signal handler and keeps nothing in a buffer; nowhere if
// the program had none, or has since closed the runtime's descriptor.
void say(const std::string &text);
void say(const char *text);

// Whether a report written to `path` takes the place of what is there (a
// file of its own, or nothing yet), rather than being added to it (a pipe,
// a device, the program's own output).
bool report_replaces(const std::string &path);
// Writes the report file `path` (files.h).  Where it is the file the
// program's standard output or error is, or was at start
// (LINETRACE_OUT=X ./program > X), the report is added after what the
// program wrote there, as LINETRACE_OUT=/dev/stdout is, not put in its
// place: "" or why it could not be written.
std::string write_report_file(
    const std::string &path, const files::Pieces &next);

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

// Runs f(arg) on a stack of the runtime's own, as large as a main
// thread's, since the run may end on a thread of 16 KiB, or on a signal
// stack.  On the caller's stack where that one is in use (another thread
// ending the run at the same time) or could not be made.
void on_own_stack(void (*f)(void *), void *arg);
// Reserves that stack, before anything needs it.
void make_own_stack();
// In a forked child: the stack is free, whichever thread of the parent
// had it.
void own_stack_forked();

// Makes `mapping` (the caller's, made on first use) the calling thread's
// signal stack, where the thread has none of its own: a stack that has
// overflowed leaves no room for a handler.  Whether it did.
bool give_signal_stack(void *&mapping);
// The calling thread's signal stack given up, as the thread ends.
void take_signal_stack_back();

}  // namespace linetrace

// Threads and the life of the process: a thread's records, from its first
// access to its end; the start of the trace, fork, exec, the signals that
// end a run, and exit, where the report is made.
#pragma once

#include "reclaim.h"
#include "table.h"

#include <atomic>
#include <csignal>
#include <cstddef>
#include <cstdint>

// The C library's sigaction under the name it exports beside it: the
// runtime's own, where the program's calls of sigaction come to the
// runtime's (interposed_signals.cpp).
// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
extern "C" int __sigaction(
    int sig, const struct sigaction *act, struct sigaction *old);

namespace linetrace {

// A frame of the instrumented code, as its function's entry told it: the
// code in the function, the call in its caller, and the function's stack
// and frame pointers as it called the hook (0 where the processor's frame
// layout is not known here).
struct Frame {
	std::uintptr_t pc = 0, call = 0, sp = 0, fp = 0;
};
constexpr int max_frames = 64;
constexpr std::size_t thread_recent = 1024;

struct Thread {
	unsigned slot = 0;  // in the table of live threads; owner words say it
	std::uint32_t id = 0;  // its number in the report, never reused
	Chunk *records = nullptr;  // its ThreadLine records, newest chunk first
	Chunk *spare = nullptr;	 // memory for its site lists
	// Its records of shared lines, by line: open addressing.
	ThreadLine **table = nullptr;
	std::size_t table_size = 0, table_used = 0;
	std::uintptr_t stack_low = 0, stack_high = 0;
	int depth = 0;	// of the calls now running, those beyond max_frames too
	Frame frames[max_frames];
	Thread *next_free = nullptr;
	// Its era while it reads other threads' records (reclaim.h).
	Announcement reading{0};
	// Its signal stack, kept for the next thread given this Thread, and
	// whether the thread uses it (it had none of its own).
	void *signal_stack = nullptr;
	bool gave_signal_stack = false;
	// Behind the few recent records the hot path looks at, more: a
	// stencil comes back to a row's lines a few hundred lines later.
	ThreadLine *recent[thread_recent];
};

// The calling thread's Thread, registered on its first access; nullptr
// where it has ended, or is the runtime's own work, or no memory was left.
Thread *self();

// A record of the calling thread, or memory for its site lists; nullptr if
// the system has no more pages.
ThreadLine *new_record(Thread &t);
SiteList *new_site_list(Thread &t);

// The calling thread's record of shared line `line`, or nullptr.
ThreadLine *find_shared(const Thread &t, std::uintptr_t line);
bool remember_shared(Thread &t, ThreadLine *p);

// The live thread in `slot`, or nullptr; slots below slots_used() may be
// in use.
Thread *thread_in_slot(unsigned slot);
unsigned slots_used();
// Every access a live thread's records counted.
std::uint64_t accesses_of(const Thread &t);

// Counted, never traced: accesses made where the runtime could not keep
// them.
struct Dropped {
	std::atomic<std::uint64_t> no_memory{0};  // no pages for a record
	std::atomic<std::uint64_t> in_handler{
	    0};	 // a signal inside the runtime
	std::atomic<std::uint64_t> no_slot{0};	// more threads alive than slots
	// Made so near the end of the thread's stack that the runtime's own
	// calls could overflow it: the program's next frame is to, where the
	// crash handler can report.
	std::atomic<std::uint64_t> no_stack{0};
};
extern Dropped dropped;
// The accesses of threads that have ended.
extern std::atomic<std::uint64_t> ended_accesses;
extern std::atomic<std::uint32_t> threads_seen;

// The runtime's own work on this thread: its allocations are not the
// program's, and an access from a signal handler that comes meanwhile is
// dropped, never run into the runtime's half-made state.
struct Busy {
	Busy();
	~Busy();
	Busy(const Busy &) = delete;
	Busy &operator=(const Busy &) = delete;
	bool entered;  // false: the thread was busy already
};
bool in_runtime();

// An ending signal sent from outside (SIGTERM, SIGINT, SIGHUP, SIGQUIT)
// that came while its thread was in the runtime's own work or in the
// allocator, where a report could wait forever on their half-made state:
// held here (0: none), and acted on, the report then the signal's own
// end, once the thread has left both.
extern thread_local volatile std::sig_atomic_t held_signal
    __attribute__((tls_model("initial-exec")));
void end_by_held_signal();
// Where the thread leaves the runtime's work or the allocator.
inline void
left_work()
{
	// The handler's store is seen before the look.
	std::atomic_signal_fence(std::memory_order_seq_cst);
	if (held_signal != 0) [[unlikely]]
		end_by_held_signal();
}

// Starts the trace: before main, or at the first call of the runtime.
void start_trace();
// Starts the threads' registry alone, with no report, no handlers and
// nothing read of the process: for a test that drives the lines' protocol
// from threads of its own (protocol_test.cpp), linked without the hooks.
void start_threads_alone();
// Told by the instrumented code's constructors; whether any was.
void note_instrumented();
bool instrumented();
// The function-entry hooks' shadow stack.
void enter_function(const Frame &f);
void leave_function();
// The report of what was traced so far, for a program about to exec; and
// the trace going on where the exec failed.
void report_before_exec();
void exec_failed();
// Before exit with `status`, by the program's call (exit's wrapper).
void before_exit(int status);

// The program's sigaction: where the runtime catches `sig`, a signal
// that ends a run, in the place of the default action the program left,
// the program is told that default action; a handler of its own takes
// the runtime's place, and the default asked for again is caught again.
int program_sigaction(
    int sig, const struct sigaction *act, struct sigaction *old);

}  // namespace linetrace

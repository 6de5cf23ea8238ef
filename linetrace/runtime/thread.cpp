// Threads and the life of the process.
//
// A thread is registered at its first access and given a slot, which the
// owner words of its lines name; when it ends (its key's destructor), it
// lets go of every line it wrote, copies what the report needs of its
// records into lasting memory, gives its slot to the next thread, and its
// records' memory back for reuse once no other thread can be reading it
// (reclaim.h).  So a run of any number of threads needs as many slots as
// are alive at once.  Where many ended threads touched one shared line,
// the records of the later ones are added into those kept already, so
// that memory follows lines, not threads.
//
// The process: the trace starts before main; a forked child starts a
// trace of its own, and a child of vfork, which shares the parent's
// memory, neither reports nor changes it; SIGTERM, SIGINT, SIGHUP and the
// crashes, where the program leaves them to their default action, first
// write what was counted so far, said to be partial; exit and quick_exit
// write the report, on a stack of the runtime's own.
#include "thread.h"

#include "access.h"
#include "heap.h"
#include "modules.h"
#include "report.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace linetrace {

Dropped dropped;
thread_local volatile std::sig_atomic_t held_signal
    __attribute__((tls_model("initial-exec")));
std::atomic<std::uint64_t> ended_accesses{0};
std::atomic<std::uint32_t> threads_seen{0};

namespace {

constexpr std::size_t records_per_chunk =
    (chunk_bytes - sizeof(Chunk)) / sizeof(ThreadLine);
// Ended threads' records of one shared line kept apart; the records of
// any more are added into the likest of them.  Each is a few hundred
// bytes, kept to the end and written out in the report: at 64, waves of
// 48 threads over 2,800 lines took 110 MB and wrote a 62 MB report, and
// at 16, 75 MB and 26 MB.
constexpr unsigned most_ended = 16;

ThreadLine *
records_of(Chunk *c)
{
	return reinterpret_cast<ThreadLine *>(c + 1);
}

std::atomic<Thread *> slots[max_slots];
std::atomic<unsigned> slot_count{0};
Lock slot_lock;	 // the free slots and threads below
unsigned free_slots[max_slots];
unsigned free_count = 0;
Thread *free_threads = nullptr;

thread_local Thread *self_ __attribute__((tls_model("initial-exec")));
thread_local bool ended_ __attribute__((tls_model("initial-exec")));
thread_local bool busy_ __attribute__((tls_model("initial-exec")));

pthread_key_t end_key;

// One report at a time, whichever thread makes it: one begun meanwhile
// would find the run reported and end it halfway through the first.
std::atomic<bool> reporting{false};
// An ending signal held by a thread, or come to another thread while a
// report was made: acted on as exec's report ends, and by exit's where it
// was held before the exit, since the thread that holds it may not leave
// the runtime's work before the process does.
std::atomic<int> signal_meanwhile{0};
// When the first signal was noted, in nanoseconds of the monotonic clock;
// 0 if none has been.
std::atomic<std::int64_t> first_noted{0};
// The ending signals caught here, a bit each, while the program leaves
// them to the runtime; and the disposition each had, the default action,
// which the program is told it still has (interposed_signals.cpp).
std::atomic<unsigned> caught{0};
struct sigaction left_as[32];
// Whether exec's report is made and the exec not yet done; and whether
// this thread is making a report.
std::atomic<bool> exec_reported{false};
thread_local bool reporting_here __attribute__((tls_model("initial-exec")));
// Exit's report made: the program untraced would be ending now too, and a
// signal that comes ends it at once.
std::atomic<bool> exit_reported{false};
// Exit's report made, or found not to be made: a thread that came to the
// end of exit's handlers meanwhile may end the process (after_exit_report).
std::atomic<bool> exit_report_over{false};
thread_local bool busy_before_fork __attribute__((tls_model("initial-exec")));
std::atomic<bool> started{false}, instrumented_{false};
// The traced process: a child of vfork runs on its parent's memory with a
// process id of its own.
long traced_pid = 0;

bool
in_vfork_child()
{
	return process_id() != traced_pid;
}

template <typename F>
void
each_record(const Thread &t, F f)
{
	for (Chunk *c = t.records; c != nullptr; c = c->next)
		for (std::size_t i = 0; i < c->used; i++)
			f(records_of(c)[i]);
}

Thread *
register_thread()
{
	slot_lock.lock();
	unsigned slot = max_slots;
	if (free_count > 0)
		slot = free_slots[--free_count];
	else if (slot_count.load(std::memory_order_relaxed) < max_slots)
		slot = slot_count.fetch_add(1, std::memory_order_relaxed);
	Thread *t = free_threads;
	if (t != nullptr)
		free_threads = t->next_free;
	slot_lock.unlock();
	if (slot == max_slots) {
		dropped.no_slot.fetch_add(1, std::memory_order_relaxed);
		return nullptr;
	}
	if (t == nullptr) {
		void *p = map_pages(sizeof(Thread));
		if (p == nullptr) {
			slot_lock.lock();
			free_slots[free_count++] = slot;
			slot_lock.unlock();
			dropped.no_memory.fetch_add(
			    1, std::memory_order_relaxed);
			return nullptr;
		}
		t = new (p) Thread;
	}
	t->slot = slot;
	t->id = threads_seen.fetch_add(1, std::memory_order_relaxed);
	t->depth = 0;
	t->gave_signal_stack = give_signal_stack(t->signal_stack);
	std::fill(std::begin(t->recent), std::end(t->recent), &idle);
	stack_of_this_thread(t->stack_low, t->stack_high);
	stack_end_ = t->stack_low;
	slots[slot].store(t, std::memory_order_release);
	pthread_setspecific(end_key, t);
	return t;
}

// Whether another thread touched a line within two of this record's, one
// of the two writing: then the record is worth keeping for the report's
// predictions, of the 128-byte block the line is in and of the objects
// that would share a line had they started elsewhere (bytes less than 128
// apart can meet in one 128-byte line).  A thread that ended before the
// other began never wanted its lines at the same time, and keeps nothing.
bool
touched_near(const ThreadLine &mine, const Entry &entry)
{
	const std::uint32_t me = mine.thread;
	const bool wrote = mine.write_mask.load(std::memory_order_relaxed) != 0;
	const auto matters = [&](const ThreadLine &p) {
		if (p.thread == me)
			return false;
		const Mask w = p.write_mask.load(std::memory_order_relaxed);
		return w != 0 ||
		    (wrote && p.read_mask.load(std::memory_order_relaxed) != 0);
	};
	// The line beside in the block first: what the prediction of the
	// pair needs, and the likeliest.
	const int pair = (mine.line & line_size) != 0 ? -1 : 1;
	for (const int lines : {pair, -pair, -2, 2}) {
		const Entry *e = entry_beside(entry, mine.line, lines);
		const std::uintptr_t v =
		    e == nullptr ? 0 : e->load(std::memory_order_acquire);
		if (v == 0)
			continue;
		if ((v & tag_bits) != 0) {
			if (matters(*reinterpret_cast<const ThreadLine *>(
				v & ~tag_bits)))
				return true;
			continue;
		}
		const auto *s = reinterpret_cast<const Line *>(v);
		for (const ThreadLine *m =
			 s->members.load(std::memory_order_acquire);
		     m != nullptr; m = m->next_member)
			if (matters(*m))
				return true;
	}
	return false;
}

ThreadLine *
lasting_copy(const ThreadLine &p)
{
	auto *copy = make_lasting<ThreadLine>();
	if (copy == nullptr)
		return nullptr;
	copy->line = p.line;
	copy->shared.store(p.shared.load(std::memory_order_relaxed),
	    std::memory_order_relaxed);
	copy->thread = p.thread;
	copy->slot = max_slots;	 // nobody's: the thread has ended
	copy->placed = true;
	copy->read_mask.store(p.read_mask.load(std::memory_order_relaxed),
	    std::memory_order_relaxed);
	copy->write_mask.store(p.write_mask.load(std::memory_order_relaxed),
	    std::memory_order_relaxed);
	copy->reads = p.reads;
	copy->writes = p.writes;
	copy->taken = p.taken;
	copy->had = p.had;
	copy->wrote_in = p.wrote_in;
	// Which of its bytes it touched once the line was shared, for the
	// advice (report_lines.cpp).
	std::copy(
	    std::begin(p.touched_in), std::end(p.touched_in), copy->touched_in);
	std::copy(std::begin(p.sites), std::end(p.sites), copy->sites);
	if (p.more != nullptr) {
		copy->more = make_lasting<SiteList>();
		if (copy->more != nullptr)
			*copy->more = *p.more;
	}
	return copy;
}

// `count` more accesses from `pc` in the ended record `into`.
void
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
add_site(ThreadLine &into, std::uintptr_t pc, std::uint64_t count)
{
	for (Site &site : into.sites) {
		if (site.pc == pc || site.pc == 0) {
			site.pc = pc;
			site.count += count;
			return;
		}
	}
	if (into.more == nullptr) {
		into.more = make_lasting<SiteList>();
		if (into.more == nullptr)
			return;
	}
	for (Site &site : into.more->sites) {
		if (site.pc == pc || site.pc == 0) {
			site.pc = pc;
			site.count += count;
			return;
		}
	}
	into.more->others += count;
}

// An ended thread's record of the line added into the ended record
// `into`: its counts, bytes, changes of hands and sites.
void
fold(ThreadLine &into, const ThreadLine &p)
{
	const auto add_mask = [](std::atomic<Mask> &to,
				  const std::atomic<Mask> &from) {
		to.store(to.load(std::memory_order_relaxed) |
			from.load(std::memory_order_relaxed),
		    std::memory_order_relaxed);
	};
	add_mask(into.read_mask, p.read_mask);
	add_mask(into.write_mask, p.write_mask);
	into.reads += p.reads;
	into.writes += p.writes;
	into.taken.truly += p.taken.truly;
	into.taken.falsely += p.taken.falsely;
	into.had = std::max(into.had, p.had);
	into.wrote_in = std::max(into.wrote_in, p.wrote_in);
	for (const Site &site : p.sites)
		if (site.pc != 0)
			add_site(into, site.pc, site.count);
	if (p.more != nullptr) {
		for (const Site &site : p.more->sites)
			if (site.pc != 0)
				add_site(into, site.pc, site.count);
		if (into.more != nullptr)
			into.more->others += p.more->others;
	}
	into.folded += 1 + p.folded;
}

// The line is no longer this thread's: another thread's next access is
// no change of hands.
void
let_go(Line &s, const ThreadLine &p)
{
	const unsigned me = p.slot + 1;
	std::uint64_t owner = s.owner.load(std::memory_order_acquire);
	for (;;) {
		std::uint64_t next = owner;
		if (writer_of(owner) == me)
			next = (epoch_of(owner) + 1) << epoch_shift;
		else if (p.noted_epoch == epoch_of(owner) &&
		    notes_of(owner) > 0)
			next = owner - notes_one;
		if (next == owner)
			return;
		if (s.owner.compare_exchange_weak(owner, next,
			std::memory_order_acq_rel, std::memory_order_acquire)) {
			// A tenure of nobody's, in which nothing is written.
			if (epoch_of(next) != epoch_of(owner))
				log_tenure(s, epoch_of(next), 0, 0);
			return;
		}
	}
}

}  // namespace

// Once a line keeps most_ended records of ended threads, the records of
// later ones are added into a few more, one for each set of bytes met,
// found by the bytes: threads that come and go doing the same work touch
// the same bytes.
constexpr int fold_places = 16;
struct Folds {
	struct Place {
		ThreadLine *record = nullptr;
		Mask read = 0, written = 0;  // the bytes that found it
	} places[fold_places];
};

namespace {

// How many bits are set, in a few instructions wherever the processor
// has none for it (std::popcount is then a call).
int
bits_in(Mask m)
{
	m -= (m >> 1) & 0x5555555555555555ULL;
	m = (m & 0x3333333333333333ULL) + ((m >> 2) & 0x3333333333333333ULL);
	m = (m + (m >> 4)) & 0x0f0f0f0f0f0f0f0fULL;
	return static_cast<int>((m * 0x0101010101010101ULL) >> 56);
}

// Under the line's members_lock: the ended record of the line that `p` is
// to be added into, once the line keeps as many as it may; nullptr where
// `p` is to be kept as it is, in `place` (nullptr too once there are
// enough of them).  Only the table is read on the way: other threads
// ending at once add into the records.
ThreadLine *
fold_target(Line &s, const ThreadLine &p, ThreadLine **&place)
{
	place = nullptr;
	if (s.ended < most_ended)
		return nullptr;
	if (s.folds == nullptr && (s.folds = make_lasting<Folds>()) == nullptr)
		return nullptr;
	const Mask r = p.read_mask.load(std::memory_order_relaxed);
	const Mask w = p.write_mask.load(std::memory_order_relaxed);
	const std::uint64_t h = (r * 0x9E3779B97F4A7C15ULL) ^ w;
	Folds::Place *nearest = nullptr;
	int least = 129;
	for (int i = 0; i < fold_places; i++) {
		Folds::Place &at =
		    s.folds
			->places[(h + static_cast<unsigned>(i)) % fold_places];
		if (at.record == nullptr) {
			at.read = r;
			at.written = w;
			place = &at.record;
			return nullptr;
		}
		const int distance =
		    bits_in(at.read ^ r) + bits_in(at.written ^ w);
		if (distance == 0)
			return at.record;
		if (distance < least) {
			nearest = &at;
			least = distance;
		}
	}
	return nearest->record;
}

// Under the line's members_lock: `p` taken out of the line's members, and
// `copy` (if any) put where it was.
void
replace_member(Line &s, ThreadLine *p, ThreadLine *copy)
{
	ThreadLine *const before = p->prev_member,
			  *const after = p->next_member;
	ThreadLine *const in_place = copy != nullptr ? copy : after;
	if (copy != nullptr) {
		copy->prev_member = before;
		copy->next_member = after;
	}
	if (after != nullptr)
		after->prev_member = copy != nullptr ? copy : before;
	// A reader that comes to the copy finds it whole.
	std::atomic_thread_fence(std::memory_order_release);
	if (before != nullptr)
		before->next_member = in_place;
	else
		s.members.store(in_place, std::memory_order_release);
}

void
end_record(ThreadLine &p)
{
	if (!p.placed)
		return;
	Line *s = p.shared.load(std::memory_order_acquire);
	if (s == nullptr) {
		Entry *e = entry_of(p.line, false);
		std::uintptr_t v =
		    reinterpret_cast<std::uintptr_t>(&p) | solo_tag;
		std::uintptr_t left = 0;
		if (e != nullptr && touched_near(p, *e))
			if (ThreadLine *copy = lasting_copy(p))
				left = reinterpret_cast<std::uintptr_t>(copy) |
				    kept_tag;
		if (e == nullptr ||
		    e->compare_exchange_strong(
			v, left, std::memory_order_acq_rel))
			return;
		// Shared at this moment by another thread, which is about
		// to say so in the record.
		while (
		    (s = p.shared.load(std::memory_order_acquire)) == nullptr)
			sched_yield();
	}
	let_go(*s, p);
	uncount_record(p, *s);
	// Its memory goes to the next thread's records, which the next
	// thread in this slot must not take for its own.
	if (p.slot < line_slots)
		s->by_slot[p.slot].store(nullptr, std::memory_order_relaxed);
	s->members_lock.lock();
	ThreadLine *copy = nullptr, **place = nullptr;
	if (ThreadLine *into = fold_target(*s, p, place)) {
		fold(*into, p);
	} else if ((copy = lasting_copy(p)) != nullptr) {
		s->ended++;
		if (place != nullptr)
			*place = copy;
	} else {
		// Out of pages: its counts are lost, said in the report, and
		// the record leaves the members all the same, since its memory
		// is about to be reused.
		dropped.no_memory.fetch_add(
		    p.reads + p.writes, std::memory_order_relaxed);
	}
	replace_member(*s, &p, copy);
	s->members_lock.unlock();
}

extern "C" void
thread_ended(void *arg)
{
	auto *t = static_cast<Thread *>(arg);
	busy_ = true;
	forget_recent();
	ended_ = true;
	self_ = nullptr;
	std::uint64_t accesses = 0;
	{
		const Reading reading(t->reading);
		each_record(*t, [&](ThreadLine &p) {
			accesses += p.reads + p.writes;
			end_record(p);
		});
	}
	ended_accesses.fetch_add(accesses, std::memory_order_relaxed);
	for (std::size_t i = 0; i < t->table_size; i++)
		t->table[i] = nullptr;
	t->table_used = 0;
	// No line names a record of these chunks now.
	retire_chunks(t->records);
	retire_chunks(t->spare);
	t->records = t->spare = nullptr;
	if (t->gave_signal_stack)
		take_signal_stack_back();
	slots[t->slot].store(nullptr, std::memory_order_release);
	slot_lock.lock();
	free_slots[free_count++] = t->slot;
	t->next_free = free_threads;
	free_threads = t;
	slot_lock.unlock();
	// The program's own destructors that come after: their accesses
	// find no record (ended_), and a signal they meet reports.
	busy_ = false;
	left_work();
}

// The signals that end a run, where the program leaves them to their
// default action: the report first, then the signal's own end.
constexpr int ending_signals[] = {
    SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

extern "C" void signalled(int sig);

// Taken, with every signal blocked, around each change of the ending
// signals' dispositions and the bits that say them, so that a query in
// another thread finds the two agreeing; a signal's handler may call
// sigaction.
Lock dispositions_lock;

bool
is_ending_signal(int sig)
{
	return std::find(std::begin(ending_signals), std::end(ending_signals),
		   sig) != std::end(ending_signals);
}

// Catches `sig` where the program leaves it to its default action; under
// dispositions_lock.
void
catch_ending_signal(int sig)
{
	struct sigaction old {};
	if (__sigaction(sig, nullptr, &old) != 0 || old.sa_handler != SIG_DFL ||
	    (old.sa_flags & SA_SIGINFO) != 0)
		return;
	struct sigaction act {};
	act.sa_handler = signalled;
	sigemptyset(&act.sa_mask);
	act.sa_flags = SA_RESETHAND | SA_ONSTACK;
	left_as[sig] = old;
	if (__sigaction(sig, &act, nullptr) == 0)
		caught.fetch_or(1U << sig);
}

// Whether the runtime's handler of `sig` stands in the place of the
// default action the program left there.
bool
stands_for_default(int sig)
{
	if (sig <= 0 || sig >= 32 || (caught.load() & (1U << sig)) == 0)
		return false;
	struct sigaction now {};
	return __sigaction(sig, nullptr, &now) == 0 &&
	    now.sa_handler == signalled;
}

bool
asks_default(const struct sigaction *act)
{
	return act != nullptr && act->sa_handler == SIG_DFL &&
	    (act->sa_flags & SA_SIGINFO) == 0;
}

// program_sigaction's work, under dispositions_lock.
int
disposition_as_left(int sig, const struct sigaction *act, struct sigaction *old)
{
	if (!stands_for_default(sig)) {
		const int done = __sigaction(sig, act, old);
		if (done == 0 && asks_default(act) && is_ending_signal(sig))
			catch_ending_signal(sig);
		return done;
	}
	const struct sigaction left = left_as[sig];
	if (act != nullptr && !asks_default(act)) {
		if (__sigaction(sig, act, nullptr) != 0)
			return -1;
		caught.fetch_and(~(1U << sig));
	}
	if (old != nullptr)
		*old = left;
	return 0;
}

}  // namespace

int
program_sigaction(int sig, const struct sigaction *act, struct sigaction *old)
{
	// A child of vfork has dispositions of its own, and the parent's
	// memory: the parent's bits are the parent's.
	if (in_vfork_child())
		return __sigaction(sig, act, old);
	sigset_t all, was;
	sigfillset(&all);
	pthread_sigmask(SIG_BLOCK, &all, &was);
	dispositions_lock.lock();
	const int done = disposition_as_left(sig, act, old);
	const int error = errno;
	dispositions_lock.unlock();
	pthread_sigmask(SIG_SETMASK, &was, nullptr);
	errno = error;
	return done;
}

namespace {

// fork: the locks are taken around it so that the child finds none held
// by a thread it does not have; the child then starts a trace of its own.
void
before_fork()
{
	busy_before_fork = busy_;
	busy_ = true;
	slot_lock.lock();
	lock_heap();
}

void
after_fork_parent()
{
	unlock_heap();
	slot_lock.unlock();
	// A fork from a handler that stopped the runtime's work leaves that
	// work to its end.
	busy_ = busy_before_fork;
	left_work();
}

void
after_fork_child()
{
	traced_pid = process_id();
	// A signal held as fork began, and a report under way in another
	// thread, were the parent's.
	held_signal = 0;
	// A signal delivered to the parent left its handler to the default
	// action (SA_RESETHAND), as the fork may have found it, even before
	// the handler ran: the child's own signals are reported too.
	for (const int sig : ending_signals)
		if ((caught.load() & (1U << sig)) != 0)
			catch_ending_signal(sig);
	dispositions_lock.reset();
	reporting.store(false, std::memory_order_relaxed);
	signal_meanwhile.store(0, std::memory_order_relaxed);
	first_noted.store(0, std::memory_order_relaxed);
	exit_reported.store(false, std::memory_order_relaxed);
	exit_report_over.store(false, std::memory_order_relaxed);
	exec_reported.store(false, std::memory_order_relaxed);
	own_stack_forked();
	reset_heap_locks();
	slot_lock.reset();
	for (auto &s : slots)
		s.store(nullptr, std::memory_order_relaxed);
	slot_count.store(0, std::memory_order_relaxed);
	free_count = 0;
	free_threads = nullptr;	 // the parent's, left as they are
	reset_tables();
	reset_reclaim();
	report_reading.store(0, std::memory_order_relaxed);
	dropped.no_memory = 0;
	dropped.in_handler = 0;
	dropped.no_slot = 0;
	dropped.no_stack = 0;
	ended_accesses = 0;
	threads_seen = 0;
	self_ = nullptr;
	forget_recent();
	ended_ = false;
	start_child_report();
	busy_ = false;
	self();
}

// A report made on the runtime's own stack, reading every thread's
// records as it goes.
struct Ending {
	enum class How { exit, signal, exec } how;
	int signal = 0;
	bool written = true;
	bool noted = false;  // the signal's, noted as it was held
};

void
report_now(void *arg)
{
	auto &e = *static_cast<Ending *>(arg);
	const Reading reading(report_reading);
	switch (e.how) {
	case Ending::How::exit:
		e.written = report_at_exit();
		break;
	case Ending::How::signal:
		report_at_end(e.signal);
		break;
	case Ending::How::exec:
		report_at_exec();
		break;
	}
}

// The signal's own end, left to its default action.
void
end_by(int sig)
{
	struct sigaction act {};
	act.sa_handler = SIG_DFL;
	sigemptyset(&act.sa_mask);
	__sigaction(sig, &act, nullptr);
	sigset_t set;
	sigemptyset(&set);
	sigaddset(&set, sig);
	pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
	raise(sig);
}

// Notes an ending signal that came while a report was made, or was held:
// the first is acted on as the report ends.  Another that comes while a
// report is made ends the run at once, since the report may never end (a
// file whose reader has stopped), but only from half a second after the
// first: two sent together (TERM, then INT a millisecond on) are one
// request to end, and wait for the report alike.  The same signal again
// needs none of this: left to its default action, it ends the run.
void
note_signal(int sig)
{
	int none = 0;
	signal_meanwhile.compare_exchange_strong(none, sig);
	timespec t{};
	clock_gettime(CLOCK_MONOTONIC, &t);
	const std::int64_t now = t.tv_sec * 1000000000LL + t.tv_nsec;
	std::int64_t first = 0;
	if (first_noted.compare_exchange_strong(first, now))
		return;
	if (reporting.load() && now - first >= 500LL * 1000 * 1000)
		end_by(sig);
}

// The report, unless `e` is a signal's and another thread's report is
// under way: that report's end then acts on the signal.  Whether it was
// made here.
bool
report(Ending &e)
{
	// An exit from within this thread's report (libdw's, out of memory)
	// would wait for ever on the report it interrupts.
	if (reporting_here)
		return false;
	int cancel = 0;
	pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancel);
	while (reporting.exchange(true)) {
		if (e.how == Ending::How::signal) {
			if (!e.noted)
				note_signal(e.signal);
			pthread_setcancelstate(cancel, nullptr);
			// Ended as the signal was noted: its end may have
			// looked before it was.
			if (!reporting.load())
				end_by(e.signal);
			return false;
		}
		const timespec moment{0, 1000L * 1000};
		nanosleep(&moment, nullptr);
	}
	reporting_here = true;
	on_own_stack(report_now, &e);
	reporting_here = false;
	reporting.store(false);
	pthread_setcancelstate(cancel, nullptr);
	return true;
}

void
report_and_end_by(int sig, bool noted = false)
{
	const bool was_busy = busy_;
	busy_ = true;
	forget_recent();
	Ending e{Ending::How::signal, sig};
	e.noted = noted;
	// Come after exec's report, before the exec: the program would have
	// ended by it first, and the report, made again, is the signal's.
	if (exec_reported.exchange(false))
		report_again(true);
	if (report(e))
		end_by(sig);
	busy_ = was_busy;
}

// Sent from outside, so that the code it stopped can be left to run on to
// where a report can be made; a crash, which would only come again there,
// cannot.
bool
can_be_held(int sig)
{
	return sig == SIGTERM || sig == SIGINT || sig == SIGHUP ||
	    sig == SIGQUIT;
}

extern "C" void
signalled(int sig)
{
	if (in_vfork_child() || exit_reported.load()) {
		// The parent's report is the parent's to make; or exit's is
		// made, and the program would be ending by now untraced.
		end_by(sig);
	} else if (!busy_ && !in_allocator()) {
		report_and_end_by(sig);
	} else if (can_be_held(sig)) {
		// Left as the default action by SA_RESETHAND meanwhile: the
		// same signal again ends the run at once, as the program's
		// would.  Another, come to the thread that holds one, is
		// dropped: the one held ends the run.
		if (held_signal == 0)
			held_signal = sig;
		note_signal(sig);
	} else {
		// The runtime or the allocator was interrupted halfway: a
		// report now could wait forever on their state.
		say("linetrace: the run ended by a signal inside the "
		    "allocator or the tracer; no report\n");
		end_by(sig);
	}
}

void
catch_ending_signals()
{
	for (const int sig : ending_signals)
		catch_ending_signal(sig);
}

// Exit's report, whether written.  A signal held by a thread in the
// runtime's work before the exit would have ended the program first.  One
// that came during the report came after the program, untraced, had
// ended: its status stands.
bool
report_exit(bool flush)
{
	busy_ = true;
	const int held_before = signal_meanwhile.load();
	forget_recent();
	// The program's own output first, as exit would write it next: a
	// report to the same file (LINETRACE_OUT=/dev/stdout) comes after
	// it, and a report that cannot be written cannot lose it.
	if (flush)
		std::fflush(nullptr);
	Ending e{Ending::How::exit};
	report(e);
	if (held_before != 0)
		end_by(held_before);
	exit_reported.store(true);
	return e.written;
}

void
exited(int status, void * /*unused*/)
{
	if (in_vfork_child())
		return;
	const bool written = report_exit(true);
	exit_report_over.store(true);
	if (!written && status == 0)
		_exit(1);
}

// Run after exited, by a thread that ends the process at the same time as
// the one that took exited: main returning while a thread calls exit, which
// no wrapper sees.  The C library lets both run the handlers left, and the
// one that found none would end the process during the other's report.
void
after_exit_report(int /*unused*/, void * /*unused*/)
{
	if (in_vfork_child())
		return;
	const timespec moment{0, 1000L * 1000};
	while (!exit_report_over.load())
		nanosleep(&moment, nullptr);
}

}  // namespace

// The C library lets threads that call exit at once share exit's
// handlers: one takes linetrace's, the last, and reports, while another
// finds none left and ends the process first, with no report.  An exit
// that comes while another is under way makes the report, or waits for
// the one being made, before it goes on; the first, and an exit from
// within the first's handlers, go straight on.
void
before_exit(int status)
{
	static std::atomic<bool> under_way{false};
	static thread_local bool exiting_here
	    __attribute__((tls_model("initial-exec")));
	if (exiting_here || in_vfork_child())
		return;
	if (!under_way.exchange(true)) {
		exiting_here = true;
		return;
	}
	exited(status, nullptr);
}

namespace {

// quick_exit runs neither exit's handlers nor the streams' flush, and
// tells its handlers no status: a report that cannot be written is said
// on standard error, and the program's status stands.
void
quick_exited()
{
	if (in_vfork_child())
		return;
	report_exit(false);
}

}  // namespace

Busy::Busy() : entered(!busy_)
{
	busy_ = true;
}

Busy::~Busy()
{
	if (!entered)
		return;
	busy_ = false;
	left_work();
}

void
end_by_held_signal()
{
	// Still inside the other; or a child of vfork, which runs on its
	// parent's thread, whose signal it is.
	if (busy_ || in_allocator() || in_vfork_child())
		return;
	const int sig = held_signal;
	held_signal = 0;
	report_and_end_by(sig, true);
}

bool
in_runtime()
{
	return busy_;
}

Thread *
self()
{
	if (self_ == nullptr && !ended_ &&
	    started.load(std::memory_order_acquire)) {
		// The registration's own calls (a memset the compiler makes of
		// the new record's zeroing) are not the program's accesses.
		const Busy busy;
		self_ = register_thread();
	}
	return self_;
}

ThreadLine *
new_record(Thread &t)
{
	Chunk *c = t.records;
	if (c == nullptr || c->used == records_per_chunk) {
		Chunk *fresh = new_chunk();
		if (fresh == nullptr)
			return nullptr;
		fresh->next = c;
		t.records = c = fresh;
	}
	return new (&records_of(c)[c->used++]) ThreadLine;
}

SiteList *
new_site_list(Thread &t)
{
	Chunk *c = t.spare;
	const std::size_t size = sizeof(SiteList);
	if (c == nullptr || sizeof(Chunk) + c->used + size > chunk_bytes) {
		Chunk *fresh = new_chunk();
		if (fresh == nullptr)
			return nullptr;
		fresh->next = c;
		t.spare = c = fresh;
	}
	void *p = reinterpret_cast<char *>(c + 1) + c->used;
	c->used += size;
	return new (p) SiteList;
}

namespace {

std::size_t
slot_of(std::uintptr_t line, std::size_t size)
{
	return static_cast<std::size_t>(
		   (line / line_size) * 0x9E3779B97F4A7C15ULL >> 20) &
	    (size - 1);
}

}  // namespace

ThreadLine *
find_shared(const Thread &t, std::uintptr_t line)
{
	if (t.table_size == 0)
		return nullptr;
	for (std::size_t i = slot_of(line, t.table_size);;
	     i = (i + 1) & (t.table_size - 1)) {
		ThreadLine *p = t.table[i];
		if (p == nullptr || p->line == line)
			return p;
	}
}

bool
remember_shared(Thread &t, ThreadLine *p)
{
	if (2 * (t.table_used + 1) > t.table_size) {
		const std::size_t size =
		    t.table_size == 0 ? 64 : 2 * t.table_size;
		auto **table = static_cast<ThreadLine **>(
		    map_pages(size * sizeof(void *)));
		if (table == nullptr)
			return false;
		for (std::size_t i = 0; i < t.table_size; i++) {
			ThreadLine *q = t.table[i];
			if (q == nullptr)
				continue;
			std::size_t j = slot_of(q->line, size);
			while (table[j] != nullptr)
				j = (j + 1) & (size - 1);
			table[j] = q;
		}
		unmap_pages(t.table, t.table_size * sizeof(void *));
		t.table = table;
		t.table_size = size;
	}
	std::size_t i = slot_of(p->line, t.table_size);
	while (t.table[i] != nullptr)
		i = (i + 1) & (t.table_size - 1);
	t.table[i] = p;
	t.table_used++;
	return true;
}

Thread *
thread_in_slot(unsigned slot)
{
	return slot < max_slots ? slots[slot].load(std::memory_order_acquire)
				: nullptr;
}

unsigned
slots_used()
{
	return std::min(slot_count.load(std::memory_order_acquire), max_slots);
}

std::uint64_t
accesses_of(const Thread &t)
{
	std::uint64_t n = 0;
	each_record(t, [&](const ThreadLine &p) { n += p.reads + p.writes; });
	return n;
}

void
start_trace()
{
	if (started.exchange(true))
		return;
	const Busy busy;
	if (!settings_ok()) {
		// One line has said which setting is wrong; the program
		// runs as it would untraced.
		ended_ = true;
		return;
	}
	// What names the report's objects and its command, while the main
	// thread, whose /proc/self they are read from, is there.
	keep_command_line();
	start_modules();
	keep_standard_streams();
	traced_pid = process_id();
	make_own_stack();
	pthread_key_create(&end_key, thread_ended);
	pthread_atfork(before_fork, after_fork_parent, after_fork_child);
	start_report();
	catch_ending_signals();
	on_exit(after_exit_report, nullptr);
	on_exit(exited, nullptr);
	if (at_quick_exit(quick_exited) != 0)
		say("linetrace: no report will come of quick_exit: its "
		    "handlers are full\n");
}

void
start_threads_alone()
{
	if (started.exchange(true))
		return;
	traced_pid = process_id();
	pthread_key_create(&end_key, thread_ended);
}

void
note_instrumented()
{
	instrumented_.store(true, std::memory_order_relaxed);
}

bool
instrumented()
{
	return instrumented_.load(std::memory_order_relaxed);
}

void
enter_function(const Frame &f)
{
	Thread *t = self_;
	if (t == nullptr) {
		const Busy busy;
		if (!busy.entered || (t = self()) == nullptr)
			return;
	}
	const int d = t->depth++;
	if (d >= 0 && d < max_frames)
		t->frames[d] = f;
}

void
leave_function()
{
	Thread *t = self_;
	if (t != nullptr && t->depth > 0)
		t->depth--;
}

void
report_before_exec()
{
	// A child of vfork about to exec: the parent goes on, and reports.
	if (in_vfork_child())
		return;
	const Busy busy;
	if (!busy.entered)
		return;
	Ending e{Ending::How::exec};
	report(e);
	exec_reported.store(true);
	// A signal that came during the report would have ended the program
	// before its exec; one held till the thread leaves the runtime's work
	// ends it as it does.  Another thread's report may be under way: the
	// run ends by the signal all the same.
	if (const int sig = signal_meanwhile.load()) {
		report_and_end_by(sig, true);
		end_by(sig);
	}
}

void
exec_failed()
{
	if (in_vfork_child())
		return;
	say("linetrace: the exec failed: the trace goes on, and is reported "
	    "again at the end\n");
	exec_reported.store(false);
	report_again(false);
}

}  // namespace linetrace

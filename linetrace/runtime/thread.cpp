// Threads and the life of the process.
//
// A thread is registered at its first access and given a slot, which the
// owner words of its lines name; when it ends (its key's destructor), it
// lets go of every line it wrote, copies what the report needs of its
// records into lasting memory, and gives its slot and its memory to the
// next thread.  So a run of any number of threads needs as many slots as
// are alive at once.
//
// The process: the trace starts before main; a forked child starts a
// trace of its own; SIGTERM, SIGINT, SIGHUP and the crashes, where the
// program leaves them to their default action, first write what was
// counted so far, said to be partial; exit writes the report.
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

struct Chunk {
	Chunk *next = nullptr;
	std::size_t used = 0;  // records, or bytes of a spare chunk
};

Dropped dropped;
std::atomic<std::uint64_t> ended_accesses{0};
std::atomic<std::uint32_t> threads_seen{0};

namespace {

constexpr std::size_t chunk_bytes = std::size_t{1} << 18;
constexpr std::size_t records_per_chunk =
    (chunk_bytes - sizeof(Chunk)) / sizeof(Private);
// A chunk kept for the next thread; a thread that touched more gives the
// rest back to the system.
constexpr int kept_chunks = 2;

Private *
records_of(Chunk *c)
{
	return reinterpret_cast<Private *>(c + 1);
}

std::atomic<Thread *> slots[max_slots];
std::atomic<unsigned> slot_count{0};
SpinLock slot_lock;  // the free slots and threads below
unsigned free_slots[max_slots];
unsigned free_count = 0;
Thread *free_threads = nullptr;

thread_local Thread *self_ __attribute__((tls_model("initial-exec")));
thread_local bool ended_ __attribute__((tls_model("initial-exec")));
thread_local bool busy_ __attribute__((tls_model("initial-exec")));

pthread_key_t end_key;
std::atomic<bool> started{false}, instrumented_{false};

Chunk *
new_chunk()
{
	void *p = map_pages(chunk_bytes);
	return p == nullptr ? nullptr : new (p) Chunk;
}

// Gives a chunk list back but for `keep` of its chunks, emptied.
Chunk *
trim(Chunk *c, int keep)
{
	Chunk *kept = nullptr;
	while (c != nullptr) {
		Chunk *next = c->next;
		if (keep-- > 0) {
			c->used = 0;
			c->next = kept;
			kept = c;
		} else {
			unmap_pages(c, chunk_bytes);
		}
		c = next;
	}
	return kept;
}

// Chunks of the list past the one in use are empty ones kept for reuse.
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
	std::fill(std::begin(t->recent), std::end(t->recent), &idle);
	stack_of_this_thread(t->stack_low, t->stack_high);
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
touched_near(const Private &mine)
{
	const std::uint32_t me = mine.thread;
	const bool wrote = mine.write_mask.load(std::memory_order_relaxed) != 0;
	const auto matters = [&](const Private &p) {
		if (p.thread == me)
			return false;
		const Mask w = p.write_mask.load(std::memory_order_relaxed);
		return w != 0 ||
		    (wrote && p.read_mask.load(std::memory_order_relaxed) != 0);
	};
	// The line beside in the block first: what the prediction of the
	// pair needs, and the likeliest.
	const std::uintptr_t pair = mine.line ^ line_size;
	for (const std::uintptr_t line : {pair, 2 * mine.line - pair,
		 mine.line - 2 * line_size, mine.line + 2 * line_size}) {
		const Entry *e = entry_of(line, false);
		const std::uintptr_t v =
		    e == nullptr ? 0 : e->load(std::memory_order_acquire);
		if (v == 0)
			continue;
		if ((v & tag_bits) != 0) {
			if (matters(*reinterpret_cast<const Private *>(
				v & ~tag_bits)))
				return true;
			continue;
		}
		const auto *s = reinterpret_cast<const Line *>(v);
		for (const Private *m =
			 s->members.load(std::memory_order_acquire);
		     m != nullptr; m = m->next_member)
			if (matters(*m))
				return true;
	}
	return false;
}

Private *
lasting_copy(const Private &p)
{
	auto *copy = static_cast<Private *>(lasting(sizeof(Private)));
	if (copy == nullptr)
		return nullptr;
	new (copy) Private;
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
	std::copy(std::begin(p.taken), std::end(p.taken), copy->taken);
	copy->first_taken = p.first_taken;
	copy->last_taken = p.last_taken;
	std::copy(std::begin(p.sites), std::end(p.sites), copy->sites);
	if (p.more != nullptr) {
		copy->more = static_cast<SiteList *>(lasting(sizeof(SiteList)));
		if (copy->more != nullptr)
			*copy->more = *p.more;
	}
	copy->next_member = p.next_member;
	return copy;
}

// The line is no longer this thread's: another thread's next access is
// no change of hands.
void
let_go(Line &s, const Private &p)
{
	const unsigned me = p.slot + 1;
	std::uint64_t owner = s.owner.load(std::memory_order_acquire);
	for (;;) {
		std::uint64_t next = owner;
		if (writer_of(owner) == me)
			next = static_cast<std::uint64_t>(epoch_of(owner) + 1)
			    << epoch_shift;
		else if (p.noted_epoch == epoch_of(owner) &&
		    notes_of(owner) > 0)
			next = owner - notes_one;
		if (next == owner ||
		    s.owner.compare_exchange_weak(owner, next,
			std::memory_order_acq_rel, std::memory_order_acquire))
			return;
	}
}

// Puts `copy` in the line's members where `p` was.
void
replace_member(Line &s, Private *p, Private *copy)
{
	s.members_lock.lock();
	Private *head = p;
	if (!s.members.compare_exchange_strong(
		head, copy, std::memory_order_acq_rel)) {
		for (Private *m = head; m != nullptr; m = m->next_member) {
			if (m->next_member == p) {
				copy->next_member = p->next_member;
				m->next_member = copy;
				break;
			}
		}
	} else {
		copy->next_member = p->next_member;
	}
	s.members_lock.unlock();
}

void
end_record(Private &p)
{
	if (!p.placed)
		return;
	Line *s = p.shared.load(std::memory_order_acquire);
	if (s == nullptr) {
		Entry *e = entry_of(p.line, false);
		std::uintptr_t v =
		    reinterpret_cast<std::uintptr_t>(&p) | solo_tag;
		std::uintptr_t left = 0;
		if (touched_near(p))
			if (Private *copy = lasting_copy(p))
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
	// Its memory goes to the next thread's records, which the next
	// thread in this slot must not take for its own.
	if (p.slot < line_slots)
		s->by_slot[p.slot].store(nullptr, std::memory_order_relaxed);
	if (Private *copy = lasting_copy(p))
		replace_member(*s, &p, copy);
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
	each_record(*t, [&](Private &p) {
		accesses += p.reads + p.writes;
		end_record(p);
	});
	ended_accesses.fetch_add(accesses, std::memory_order_relaxed);
	for (std::size_t i = 0; i < t->table_size; i++)
		t->table[i] = nullptr;
	t->table_used = 0;
	t->records = trim(t->records, kept_chunks);
	t->spare = trim(t->spare, 1);
	slots[t->slot].store(nullptr, std::memory_order_release);
	slot_lock.lock();
	free_slots[free_count++] = t->slot;
	t->next_free = free_threads;
	free_threads = t;
	slot_lock.unlock();
}

// fork: the locks are taken around it so that the child finds none held
// by a thread it does not have; the child then starts a trace of its own.
void
before_fork()
{
	busy_ = true;
	slot_lock.lock();
	lock_heap();
}

void
after_fork_parent()
{
	unlock_heap();
	slot_lock.unlock();
	busy_ = false;
}

void
after_fork_child()
{
	reset_heap_locks();
	slot_lock.reset();
	for (auto &s : slots)
		s.store(nullptr, std::memory_order_relaxed);
	slot_count.store(0, std::memory_order_relaxed);
	free_count = 0;
	free_threads = nullptr;	 // the parent's, left as they are
	reset_tables();
	dropped.no_memory = 0;
	dropped.in_handler = 0;
	dropped.no_slot = 0;
	ended_accesses = 0;
	threads_seen = 0;
	self_ = nullptr;
	forget_recent();
	ended_ = false;
	start_child_report();
	busy_ = false;
	self();
}

// The signals that end a run, where the program leaves them to their
// default action: the report first, then the signal's own end.
constexpr int ending_signals[] = {
    SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

extern "C" void
signalled(int sig)
{
	if (busy_ || in_allocator()) {
		// The runtime or the allocator was interrupted halfway: a
		// report now could wait forever on their state.
		say("linetrace: the run ended by a signal inside the "
		    "allocator or the tracer; no report\n");
	} else {
		busy_ = true;
		forget_recent();
		report_at_end(sig);
	}
	std::signal(sig, SIG_DFL);
	sigset_t set;
	sigemptyset(&set);
	sigaddset(&set, sig);
	pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
	raise(sig);
}

void
catch_ending_signals()
{
	for (const int sig : ending_signals) {
		struct sigaction old {};
		if (sigaction(sig, nullptr, &old) != 0 ||
		    old.sa_handler != SIG_DFL ||
		    (old.sa_flags & SA_SIGINFO) != 0)
			continue;
		struct sigaction act {};
		act.sa_handler = signalled;
		sigemptyset(&act.sa_mask);
		act.sa_flags = SA_RESETHAND | SA_ONSTACK;
		sigaction(sig, &act, nullptr);
	}
}

void
exited(int status, void * /*unused*/)
{
	busy_ = true;
	forget_recent();
	// The program's own output first, as exit would write it next: a
	// report to the same file (LINETRACE_OUT=/dev/stdout) comes after
	// it, and a report that cannot be written cannot lose it.
	std::fflush(nullptr);
	if (!report_at_exit() && status == 0)
		_exit(1);
}

}  // namespace

Busy::Busy() : entered(!busy_)
{
	busy_ = true;
}

Busy::~Busy()
{
	if (entered)
		busy_ = false;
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

Private *
new_record(Thread &t)
{
	Chunk *c = t.records;
	if (c == nullptr || c->used == records_per_chunk) {
		// An emptied chunk kept from an earlier thread comes next.
		Chunk *next = c != nullptr ? c->next : nullptr;
		if (next != nullptr && next->used == 0 && c != nullptr) {
			// Move it to the front.
			c->next = next->next;
			next->next = c;
			t.records = next;
			c = next;
		} else {
			Chunk *fresh = new_chunk();
			if (fresh == nullptr)
				return nullptr;
			fresh->next = c;
			t.records = c = fresh;
		}
	}
	return new (&records_of(c)[c->used++]) Private;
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

Private *
find_shared(const Thread &t, std::uintptr_t line)
{
	if (t.table_size == 0)
		return nullptr;
	for (std::size_t i = slot_of(line, t.table_size);;
	     i = (i + 1) & (t.table_size - 1)) {
		Private *p = t.table[i];
		if (p == nullptr || p->line == line)
			return p;
	}
}

bool
remember_shared(Thread &t, Private *p)
{
	if (2 * (t.table_used + 1) > t.table_size) {
		const std::size_t size =
		    t.table_size == 0 ? 64 : 2 * t.table_size;
		auto **table =
		    static_cast<Private **>(map_pages(size * sizeof(void *)));
		if (table == nullptr)
			return false;
		for (std::size_t i = 0; i < t.table_size; i++) {
			Private *q = t.table[i];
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
	each_record(t, [&](const Private &p) { n += p.reads + p.writes; });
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
	pthread_key_create(&end_key, thread_ended);
	pthread_atfork(before_fork, after_fork_parent, after_fork_child);
	start_report();
	catch_ending_signals();
	on_exit(exited, nullptr);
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
	const Busy busy;
	if (busy.entered)
		report_at_exec();
}

}  // namespace linetrace

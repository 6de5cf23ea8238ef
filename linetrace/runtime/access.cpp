// The ownership of a line.  A line changes hands when a thread writes it
// after another thread's access, or reads it after another thread's write
// that it has not yet seen; an access after the last owner ended (the
// driver reading a result after the join) is no change, since nothing else
// holds the line by then.  All of it is one word, the line's owner word,
// changed by compare-and-swap: no lock, so that a signal handler or a
// forked child can never find one held.
#include "access.h"

#include "heap.h"

#include <algorithm>
#include <utility>

namespace linetrace {

// Its line, 0, is no line a program can touch.
Private idle;
thread_local constinit Private *last_
    __attribute__((tls_model("initial-exec"))) = &idle;

namespace {

template <std::size_t... I>
constexpr std::array<Private *, recent_lines>
all_idle(std::index_sequence<I...> /*unused*/)
{
	return {((void)I, &idle)...};
}

}  // namespace

thread_local constinit std::array<Private *, recent_lines> recent_
    __attribute__((tls_model("initial-exec"))) =
	all_idle(std::make_index_sequence<recent_lines>());

void
forget_recent()
{
	last_ = &idle;
	recent_.fill(&idle);
}

namespace {

// A change of hands of `bytes`, made in tenure `epoch`.
void
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
note_taken(Private &p, Mask bytes, std::uint32_t epoch)
{
	if (p.first_taken == 0)
		p.first_taken = epoch;
	p.last_taken = epoch;
	for (Taken &t : p.taken) {
		if (t.bytes == bytes || t.count == 0) {
			t.bytes = bytes;
			t.count++;
			return;
		}
	}
	Taken &last = p.taken[taken_kinds - 1];
	last.bytes |= bytes;
	last.count++;
}

// What the line held when it was first shared, for the report: the heap
// blocks of its bytes, and the frame of a stack it lies in.
void
name_holders(Line &s)
{
	heap_blocks_in(s.line, s.held, held_blocks);
	for (unsigned slot = 0, n = slots_used(); slot < n; slot++) {
		const Thread *t = thread_in_slot(slot);
		if (t == nullptr)
			continue;
		if (s.line + line_size <= t->stack_low ||
		    s.line >= t->stack_high)
			continue;
		// The outermost frame whose stack pointer is at or below the
		// line: its locals lie between it and its caller's, and every
		// frame called since lies below it.  The innermost would be
		// the frame of whatever that thread runs now (a library's call
		// in main, OpenMP's outlined function), not the variable's.
		const int depth = std::min(t->depth, max_frames);
		for (int i = 0; i < depth; i++) {
			const Frame &f = t->frames[i];
			if (f.sp <= s.line + line_size - 1) {
				s.frame_pc = f.pc;
				s.frame_low = f.sp;
				s.frame_fp = f.fp;
				s.frame_high =
				    i > 0 ? t->frames[i - 1].sp : t->stack_high;
				break;
			}
		}
		break;
	}
}

// The line's shared record, made by the second thread to touch it, from
// what the first thread's record says: if it wrote the line, it holds it.
Line *
share(Private &first, std::uintptr_t line, bool alive)
{
	Line *s = make_lasting<Line>();
	if (s == nullptr)
		return nullptr;
	s->line = line;
	const Mask written = first.write_mask.load(std::memory_order_relaxed);
	s->owner.store((std::uint64_t{1} << epoch_shift) |
		(written != 0 && alive ? first.slot + 1 : 0),
	    std::memory_order_relaxed);
	name_holders(*s);
	first.next_member = nullptr;
	s->members.store(&first, std::memory_order_relaxed);
	return s;
}

void
join(Line &s, Private &p)
{
	Private *head = s.members.load(std::memory_order_relaxed);
	do
		p.next_member = head;
	while (!s.members.compare_exchange_weak(
	    head, &p, std::memory_order_release, std::memory_order_relaxed));
}

Private *
fresh_record(Thread &t, std::uintptr_t line)
{
	Private *p = new_record(t);
	if (p == nullptr)
		return nullptr;
	p->line = line;
	p->thread = t.id;
	p->slot = t.slot;
	return p;
}

}  // namespace

namespace {

// An access that cannot be kept, for want of memory.
Private *
drop()
{
	dropped.no_memory.fetch_add(1, std::memory_order_relaxed);
	return nullptr;
}

// The thread's record of shared line `s`: the one it made while it was
// alone on the line, which the line's sharer put among the members, or a
// new one that joins them.
Private *
member_of(Line &s, Thread &t, Private *&mine)
{
	// Only the thread in the slot reads or writes its place, and it
	// empties it before it lets the slot go (thread.cpp).
	std::atomic<Private *> *at =
	    t.slot < line_slots ? &s.by_slot[t.slot] : nullptr;
	if (at != nullptr)
		if (Private *p = at->load(std::memory_order_relaxed))
			return p;
	if (Private *p = find_shared(t, s.line)) {
		if (at != nullptr)
			at->store(p, std::memory_order_relaxed);
		return p;
	}
	Private *p = nullptr;
	for (Private *m = s.members.load(std::memory_order_acquire);
	     m != nullptr && p == nullptr; m = m->next_member)
		if (m->slot == t.slot && m->thread == t.id)
			p = m;
	if (p == nullptr) {
		p = mine != nullptr ? mine : fresh_record(t, s.line);
		mine = nullptr;
		if (p == nullptr)
			return drop();
		p->shared.store(&s, std::memory_order_relaxed);
		p->placed = true;
		join(s, *p);
	}
	if (!remember_shared(t, p))
		return drop();
	if (at != nullptr)
		at->store(p, std::memory_order_relaxed);
	return p;
}

void
take_for_read(Private &p, Line &s, Mask bytes)
{
	const unsigned me = p.slot + 1;
	std::uint64_t owner = s.owner.load(std::memory_order_acquire);
	for (;;) {
		const std::uint32_t epoch = epoch_of(owner);
		const unsigned writer = writer_of(owner);
		// Nothing written by another since: nothing to fetch.
		if (writer == me || writer == 0 || p.noted_epoch == epoch) {
			p.seen = owner;
			p.read_ok = ~Mask{0};
			p.write_ok = writer == me ? ~Mask{0} : 0;
			return;
		}
		// Told in the owner word, so that the writer's next write
		// finds the line read by another.
		const std::uint64_t noted = owner + notes_one;
		if (!s.owner.compare_exchange_weak(owner, noted,
			std::memory_order_acq_rel, std::memory_order_acquire))
			continue;
		p.noted_epoch = epoch;
		note_taken(p, bytes, epoch);
		p.seen = noted;
		p.read_ok = ~Mask{0};
		p.write_ok = 0;
		return;
	}
}

void
take_for_write(Private &p, Line &s, Mask bytes)
{
	const unsigned me = p.slot + 1;
	std::uint64_t owner = s.owner.load(std::memory_order_acquire);
	for (;;) {
		const std::uint32_t epoch = epoch_of(owner);
		const unsigned writer = writer_of(owner);
		const std::uint64_t notes = notes_of(owner);
		if (writer == me && notes == 0) {
			p.seen = owner;
			p.read_ok = p.write_ok = ~Mask{0};
			return;
		}
		// Readers other than this thread hold copies, or another
		// thread wrote: either way the line leaves them.
		const std::uint64_t others =
		    notes - (writer != me && p.noted_epoch == epoch ? 1 : 0);
		const bool changes =
		    (writer != 0 && writer != me) || others > 0;
		const std::uint64_t next =
		    (static_cast<std::uint64_t>(epoch + 1) << epoch_shift) | me;
		if (!s.owner.compare_exchange_weak(owner, next,
			std::memory_order_acq_rel, std::memory_order_acquire))
			continue;
		if (changes)
			note_taken(p, bytes, epoch + 1);
		p.seen = next;
		p.read_ok = p.write_ok = ~Mask{0};
		return;
	}
}

// The entry `v`, a record of another thread, live or ended (kept for the
// report's predictions, and no owner now), made the line's shared record:
// the new entry, 0 for want of memory, or `lost` if another thread changed
// the entry first.
std::uintptr_t
shared_entry(Entry &e, std::uintptr_t v, bool &lost)
{
	auto *first = reinterpret_cast<Private *>(v & ~tag_bits);
	Line *s = share(*first, first->line, (v & tag_bits) == solo_tag);
	if (s == nullptr)
		return 0;
	if (!e.compare_exchange_strong(v, reinterpret_cast<std::uintptr_t>(s),
		std::memory_order_acq_rel)) {
		lost = true;  // the line's record is left unused
		return 0;
	}
	add_line(s);
	first->shared.store(s, std::memory_order_release);
	return reinterpret_cast<std::uintptr_t>(s);
}

// The record of `line` for thread t, found through its entry `e`.
Private *
record_of(Entry *e, Thread *t, std::uintptr_t line)
{
	Private *mine = nullptr;  // made, and not yet placed
	for (;;) {
		std::uintptr_t v = e->load(std::memory_order_acquire);
		if (v == 0) {
			if (mine == nullptr &&
			    (mine = fresh_record(*t, line)) == nullptr)
				return drop();
			if (!e->compare_exchange_strong(v,
				reinterpret_cast<std::uintptr_t>(mine) |
				    solo_tag,
				std::memory_order_acq_rel))
				continue;
			mine->placed = true;
			return mine;
		}
		if ((v & tag_bits) != 0) {
			auto *first =
			    reinterpret_cast<Private *>(v & ~tag_bits);
			if ((v & tag_bits) == solo_tag &&
			    first->slot == t->slot && first->thread == t->id)
				return first;
			bool lost = false;
			v = shared_entry(*e, v, lost);
			if (lost)
				continue;
			if (v == 0)
				return drop();
		}
		return member_of(*reinterpret_cast<Line *>(v), *t, mine);
	}
}

}  // namespace

__attribute__((noinline, cold)) Private *
find_line(std::uintptr_t line)
{
	const Busy busy;
	if (!busy.entered) {
		dropped.in_handler.fetch_add(1, std::memory_order_relaxed);
		return nullptr;
	}
	Thread *t = self();
	if (t == nullptr)
		return nullptr;
	const std::uintptr_t n = line / line_size;
	Private *&again = t->recent[(n ^ (n >> 10)) & (thread_recent - 1)];
	Private *p = again;
	if (p->line != line) {
		Entry *e = entry_of(line, true);
		if (e == nullptr)
			return drop();
		p = record_of(e, t, line);
		if (p == nullptr)
			return nullptr;
		again = p;
	}
	recent_[recent_place(line)] = p;
	return p;
}

__attribute__((noinline, cold)) void
take(Private &p, Line &s, Mask bytes, bool write)
{
	if (write)
		take_for_write(p, s, bytes);
	else
		take_for_read(p, s, bytes);
}

__attribute__((noinline)) void
access_lines(
    std::uintptr_t addr, std::uintptr_t end, bool write, std::uintptr_t pc)
{
	while (addr < end) {
		const std::uintptr_t line = addr & ~(line_size - 1);
		const std::uintptr_t stop =
		    end - line < line_size ? end : line + line_size;
		access_line(line, static_cast<unsigned>(addr - line),
		    static_cast<unsigned>(stop - addr), write, pc);
		addr = stop;
	}
}

// A site the inline places do not hold.  One found among the others
// that has been counted more than the least counted inline one changes
// places with it, so that a loop whose first access to the line came from
// elsewhere (setting it to 0 first) soon has its load and its store inline.
__attribute__((noinline)) void
count_site(Private &p, std::uintptr_t pc)
{
	for (Site &site : p.sites) {
		if (site.pc == 0) {
			site = {pc, 1};
			return;
		}
	}
	if (p.more == nullptr) {
		const Busy busy;
		Thread *t = busy.entered ? self() : nullptr;
		if (t != nullptr)
			p.more = new_site_list(*t);
		if (p.more == nullptr)
			return;
	}
	for (Site &site : p.more->sites) {
		if (site.pc == pc) {
			site.count++;
			Site &least = *std::min_element(std::begin(p.sites),
			    std::end(p.sites),
			    [](const Site &x, const Site &y) {
				    return x.count < y.count;
			    });
			if (site.count > least.count)
				std::swap(site, least);
			return;
		}
		if (site.pc == 0) {
			site = {pc, 1};
			return;
		}
	}
	p.more->others++;
}

}  // namespace linetrace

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

namespace linetrace {

// Its line, 0, is no line a program can touch.
Private idle;
thread_local Private *last_ __attribute__((tls_model("initial-exec"))) = &idle;

namespace {

void
note_taken(Private &p, Mask bytes)
{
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
		// The innermost frame whose stack pointer is at or below the
		// line: its locals lie between it and its caller's.
		const int depth = std::min(t->depth, max_frames);
		for (int i = depth; i-- > 0;) {
			const Frame &f = t->frames[i];
			if (f.sp <= s.line + line_size - 1) {
				s.frame_pc = f.pc;
				s.frame_low = f.sp;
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
	Entry *e = entry_of(line, true);
	if (e == nullptr) {
		dropped.no_memory.fetch_add(1, std::memory_order_relaxed);
		return nullptr;
	}
	Private *mine = nullptr;  // made and not yet placed
	for (;;) {
		std::uintptr_t v = e->load(std::memory_order_acquire);
		if (v == 0) {
			if (mine == nullptr)
				mine = fresh_record(*t, line);
			if (mine == nullptr) {
				dropped.no_memory.fetch_add(
				    1, std::memory_order_relaxed);
				return nullptr;
			}
			if (e->compare_exchange_strong(v,
				reinterpret_cast<std::uintptr_t>(mine) |
				    solo_tag,
				std::memory_order_acq_rel)) {
				last_ = mine;
				return mine;
			}
			continue;
		}
		if ((v & tag_bits) != 0) {
			// A record of another thread, live or ended (kept
			// for the report's predictions, and no owner now).
			auto *first =
			    reinterpret_cast<Private *>(v & ~tag_bits);
			const bool alive = (v & tag_bits) == solo_tag;
			if (alive && first->slot == t->slot &&
			    first->thread == t->id) {
				last_ = first;
				return first;
			}
			Line *s = share(*first, line, alive);
			if (s == nullptr) {
				dropped.no_memory.fetch_add(
				    1, std::memory_order_relaxed);
				return nullptr;
			}
			if (!e->compare_exchange_strong(v,
				reinterpret_cast<std::uintptr_t>(s),
				std::memory_order_acq_rel))
				continue;  // the line's record is left unused
			add_line(s);
			first->shared.store(s, std::memory_order_release);
			v = reinterpret_cast<std::uintptr_t>(s);
		}
		auto *s = reinterpret_cast<Line *>(v);
		Private *p = find_shared(*t, line);
		if (p == nullptr) {
			// This thread's record may be the one it made alone,
			// which the line's sharer put in the line's members.
			for (Private *m =
				 s->members.load(std::memory_order_acquire);
			     m != nullptr; m = m->next_member)
				if (m->slot == t->slot && m->thread == t->id) {
					p = m;
					break;
				}
			if (p == nullptr) {
				p = mine != nullptr ? mine
						    : fresh_record(*t, line);
				mine = nullptr;
				if (p == nullptr) {
					dropped.no_memory.fetch_add(
					    1, std::memory_order_relaxed);
					return nullptr;
				}
				p->shared.store(s, std::memory_order_relaxed);
				join(*s, *p);
			}
			if (!remember_shared(*t, p)) {
				dropped.no_memory.fetch_add(
				    1, std::memory_order_relaxed);
				return nullptr;
			}
		}
		last_ = p;
		return p;
	}
}

__attribute__((noinline, cold)) void
take(Private &p, Line &s, Mask bytes, bool write)
{
	const unsigned me = p.slot + 1;
	std::uint64_t owner = s.owner.load(std::memory_order_acquire);
	for (;;) {
		const std::uint32_t epoch = epoch_of(owner);
		const unsigned writer = writer_of(owner);
		if (!write) {
			// Nothing written by another since: nothing to fetch.
			if (writer == me || writer == 0 ||
			    p.noted_epoch == epoch) {
				p.seen = owner;
				p.read_ok = ~Mask{0};
				p.write_ok = writer == me ? ~Mask{0} : 0;
				return;
			}
			// Told in the owner word, so that the writer's next
			// write finds the line read by another.
			const std::uint64_t noted = owner + notes_one;
			if (!s.owner.compare_exchange_weak(owner, noted,
				std::memory_order_acq_rel,
				std::memory_order_acquire))
				continue;
			p.noted_epoch = epoch;
			note_taken(p, bytes);
			p.seen = noted;
			p.read_ok = ~Mask{0};
			p.write_ok = 0;
			return;
		}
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
			note_taken(p, bytes);
		p.seen = next;
		p.read_ok = p.write_ok = ~Mask{0};
		return;
	}
}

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

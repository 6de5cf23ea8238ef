// The ownership of a line.  A line changes hands when a thread writes it
// after another thread's access, or reads it after another thread's write
// that it has not yet seen; an access after the last owner ended (the
// driver reading a result after the join) is no change, since nothing else
// holds the line by then.  All of it is one word, the line's owner word,
// changed by compare-and-swap: no lock, so that a signal handler or a
// forked child can never find one held.
#include "access.h"

#include "heap.h"
#include "modules.h"

#include <algorithm>
#include <utility>

namespace linetrace {

// Its line, 0, is no line a program can touch.
ThreadLine idle;
thread_local constinit ThreadLine *last_
    __attribute__((tls_model("initial-exec"))) = &idle;
thread_local constinit std::uintptr_t stack_end_
    __attribute__((tls_model("initial-exec"))) = 0;

namespace {

template <std::size_t... I>
constexpr std::array<ThreadLine *, recent_lines>
all_idle(std::index_sequence<I...> /*unused*/)
{
	return {((void)I, &idle)...};
}

}  // namespace

thread_local constinit std::array<ThreadLine *, recent_lines> recent_
    __attribute__((tls_model("initial-exec"))) =
	all_idle(std::make_index_sequence<recent_lines>());

void
forget_recent()
{
	last_ = &idle;
	recent_.fill(&idle);
}

namespace {

// A log entry as it was read: its tenure word and bytes, and whether it
// was whole, not being written anew as it was read.
struct EntryRead {
	std::uint64_t word = 0;
	Mask wrote = 0, read = 0;
	bool whole = false;
};
EntryRead
read_entry(const Written &w)
{
	EntryRead r;
	r.word = w.tenure.load(std::memory_order_acquire);
	r.wrote = w.bytes.load(std::memory_order_relaxed);
	r.read = w.read.load(std::memory_order_relaxed);
	std::atomic_thread_fence(std::memory_order_acquire);
	r.whole = r.word != entry_claimed &&
	    w.tenure.load(std::memory_order_relaxed) == r.word;
	return r;
}

// What the line's log says of the tenures first to last: whether another
// thread than p's wrote (or, `with_reads`, read) any of `bytes` in them;
// or, where it does not reach back so far and the tenures it holds show
// nothing, or a tenure's writer is telling it at this moment, or the
// reads of p's own tenure may be p's alone, nothing.
enum class Logged { touched, untouched, unknown };
Logged
logged(const Line &s, const ThreadLine &p, std::uint64_t first,
    std::uint64_t last, Mask bytes, bool with_reads)
{
	const unsigned me = p.slot + 1;
	// Where the log does not reach back to `first`, the tenures it holds
	// can still show the bytes touched, never untouched.
	const bool whole = first > last || last - first < tenures_kept;
	bool known = whole;
	for (std::uint64_t e = whole ? first : last - (tenures_kept - 1);
	     e <= last; e++) {
		const EntryRead r = read_entry(s.written[e % tenures_kept]);
		if (!r.whole || r.word >> writer_width != e)
			return Logged::unknown;
		const bool own = (r.word & writer_bits) == me;
		// Its own tenure, the line's now: what it read in it, it told
		// as read too, among the others' reads.
		const Mask read_itself =
		    with_reads && own && e == last ? p.own_reads : 0;
		const Mask others = (own ? 0 : r.wrote) |
		    (with_reads ? r.read & ~read_itself : 0);
		if ((others & bytes) != 0)
			return Logged::touched;
		if ((r.read & read_itself & bytes) != 0)
			known = false;
	}
	return known ? Logged::untouched : Logged::unknown;
}

// The line's writers, made if need be; nullptr if the system has no
// pages, or for a signal handler's change of hands made while its thread
// was in the runtime's own work, and then what the log drops is lost to
// the judgements, which find nobody wrote it.
Writers *
writers_of(Line &s)
{
	Writers *ws = s.writers.load(std::memory_order_acquire);
	if (ws != nullptr)
		return ws;
	// Made under the lasting memory's lock, reached here from a change
	// of hands, which the hot path makes outside the runtime's own work:
	// marked as that work, so that a signal handler's access meanwhile
	// is dropped rather than waiting on its own thread for the lock.  A
	// handler's own change of hands, come while the thread it stopped
	// was in that work, makes none.
	const Busy busy;
	if (!busy.entered)
		return nullptr;
	Writers *made = make_lasting<Writers>();
	if (made == nullptr)
		return nullptr;
	if (s.writers.compare_exchange_strong(
		ws, made, std::memory_order_acq_rel))
		return made;
	return ws;  // another's; `made` is left unused
}

// Who wrote each byte of a line last (see Writers): the slot + 1 from the
// newer of the log's tenures that wrote it, or else from the line's
// writers; read once for all the bytes of one judgement.
class LastWriters {
      public:
	explicit LastWriters(const Line &s)
	{
		for (unsigned i = 0; i < tenures_kept; i++) {
			const EntryRead r = read_entry(s.written[i]);
			known_ = known_ && r.whole;
			logged_[i] = {r.word >> writer_width, r.wrote,
			    writer_of(r.word) != 0 ? writer_of(r.word)
						   : ended_writer};
		}
		if (logged_[1].tenure > logged_[0].tenure)
			std::swap(logged_[0], logged_[1]);
		writers_ = s.writers.load(std::memory_order_acquire);
	}

	// Whether the log's entries were whole as they were read: if not,
	// one was being written anew, and nothing here can be told.
	bool
	known() const
	{
		return known_;
	}

	// Whether anybody but `me` (a slot + 1; 0 for nobody) wrote any of
	// `bytes` last.  The log's tenures answer for the bytes they wrote,
	// all at once, the newer first; only bytes neither wrote are looked
	// up in the writers, a line other threads keep writing.
	bool
	others_than(unsigned me, Mask bytes) const
	{
		for (const Logged &l : logged_) {
			if ((bytes & l.bytes) != 0 && l.who != me)
				return true;
			bytes &= ~l.bytes;
		}
		if (writers_ == nullptr)
			return false;
		for (Mask m = bytes; m != 0; m &= m - 1) {
			const unsigned w =
			    writers_->slot[__builtin_ctzll(m)].load(
				std::memory_order_relaxed);
			if (w != 0 && w != me)
				return true;
		}
		return false;
	}

	// Of `bytes`, those nobody is known to have written.
	Mask
	unwritten(Mask bytes) const
	{
		for (const Logged &l : logged_)
			bytes &= ~l.bytes;
		if (writers_ == nullptr)
			return bytes;
		Mask none = 0;
		for (Mask m = bytes; m != 0; m &= m - 1)
			if (writers_->slot[__builtin_ctzll(m)].load(
				std::memory_order_relaxed) == 0)
				none |= m & -m;
		return none;
	}

      private:
	struct Logged {
		std::uint64_t tenure = 0;
		Mask bytes = 0;
		unsigned who = 0;
	};
	Logged logged_[tenures_kept];  // the newer first
	const Writers *writers_ = nullptr;
	bool known_ = true;
};

// Whether a thread other than p's, and not one that ended before p's
// began, wrote any of `bytes` last.
bool
others_wrote_last(const Line &s, const ThreadLine &p, Mask bytes)
{
	const LastWriters last(s);
	return !last.known() || last.others_than(p.slot + 1, bytes);
}

// The bytes of p's that its line's counts hold: as its masks hold them
// once it counts its own, and until then, for the line's founder, what
// the sharer counted for it.
struct Counted {
	Mask read = 0, touched = 0;
};
Counted
counted(const ThreadLine &p, const Line &s)
{
	if (p.counted) {
		const Mask read = p.read_mask.load(std::memory_order_relaxed);
		return {
		    read, read | p.write_mask.load(std::memory_order_relaxed)};
	}
	if (s.founder_record == &p)
		return {s.founder_read, s.founder_touched};
	return {};
}

// The count of each byte that `shift` picks.
unsigned
count_at(const Line &s, int b, unsigned shift)
{
	return s.touches[b].load(std::memory_order_relaxed) >> shift &
	    count_bits;
}

// Whether a live thread other than p's is among the counts that `shift`
// picks of any of `bytes`; p's bytes among them are `mine`.
bool
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
others_alive_in(const Line &s, unsigned shift, Mask bytes, Mask mine)
{
	for (Mask m = bytes; m != 0; m &= m - 1) {
		const int b = __builtin_ctzll(m);
		if (count_at(s, b, shift) > ((mine >> b & 1) != 0 ? 1U : 0U))
			return true;
	}
	return false;
}

// Whether anybody ever wrote any of `bytes`: from the last writers, or
// while a log entry is being written anew, from what the line's threads
// wrote.
bool
written_ever(const Line &s, Mask bytes)
{
	const LastWriters last(s);
	if (last.known())
		return last.unwritten(bytes) != bytes;
	Thread *t = self();
	if (t == nullptr)
		return true;
	const Reading reading(t->reading);
	for (const ThreadLine *m = s.members.load(std::memory_order_acquire);
	     m != nullptr; m = m->next_member)
		if ((m->write_mask.load(std::memory_order_relaxed) & bytes) !=
		    0)
			return true;
	return false;
}

constexpr std::uint32_t nobody = ~std::uint32_t{0};

// The thread that took the line to write in tenure `last` where the log
// does not hold that tenure yet (it took it a moment ago, and is logging
// it or about to), or nobody.  What it writes is then told by nothing but
// its record, which the last writers do not know of: it writes what it
// wrote before, as far as can be told.
std::uint32_t
unlogged_writer(const Line &s, std::uint64_t last)
{
	const EntryRead newest = read_entry(s.written[last % tenures_kept]);
	if (newest.whole && newest.word >> writer_width >= last)
		return nobody;
	const std::uint64_t owner = s.owner.load(std::memory_order_acquire);
	if (epoch_of(owner) != last || writer_of(owner) == 0)
		return nobody;
	const Thread *w = thread_in_slot(writer_of(owner) - 1);
	return w != nullptr ? w->id : nobody;
}

// Whether another thread than p's wrote (or, `with_reads`, read) any of
// `bytes` in the tenures first to last: from the line's log, or where it
// cannot tell, from who wrote each byte last, or failing that, from what
// the other threads touched and the last tenure they wrote or had the
// line in.
bool
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
others_touched(const Line &s, const ThreadLine &p, std::uint64_t first,
    std::uint64_t last, Mask bytes, bool with_reads)
{
	const Logged said = logged(s, p, first, last, bytes, with_reads);
	if (said != Logged::unknown)
		return said == Logged::touched;
	const std::uint32_t writing = unlogged_writer(s, last);
	// Reads by threads that have ended are fetched by nobody's write
	// over them.  The counts first: where another live thread read the
	// bytes, only the members can tell when.
	if (writing == nobody &&
	    (!with_reads ||
		!others_alive_in(
		    s, readers_shift, bytes, counted(p, s).read)) &&
	    !others_wrote_last(s, p, bytes))
		return false;
	Thread *t = self();
	if (t == nullptr)
		return true;
	const Reading reading(t->reading);
	for (const ThreadLine *m = s.members.load(std::memory_order_acquire);
	     m != nullptr; m = m->next_member) {
		if (m->thread == p.thread)
			continue;
		const Mask wrote =
		    m->write_mask.load(std::memory_order_relaxed);
		// What a record wrote before the line was shared it wrote in
		// the first tenure; the writer of a tenure not yet logged, in
		// that one.
		const std::uint64_t in = m->thread == writing ? last
		    : m->wrote_in != 0			      ? m->wrote_in
		    : wrote != 0			      ? 1
							      : 0;
		if (in >= first && (wrote & bytes) != 0)
			return true;
		if (with_reads && std::max(m->had, in) >= first &&
		    (m->read_mask.load(std::memory_order_relaxed) & bytes) != 0)
			return true;
	}
	return false;
}

// Whether another thread than p's ever wrote any of `bytes`, or, judging
// a write (`with_reads`), whether another thread alive now touched any:
// the judgement of bytes the thread had never touched.  What a thread
// that has ended wrote is fetched by a thread that reads it, not by one
// that writes over it.  From the line's last writers and counts, not its
// members.
bool
others_ever(const Line &s, const ThreadLine &p, Mask bytes, bool with_reads)
{
	if (bytes == 0)
		return false;
	// Bytes p never touched it never wrote: whoever wrote them last is
	// another thread.
	return with_reads
	    ? others_alive_in(s, touchers_shift, bytes, counted(p, s).touched)
	    : written_ever(s, bytes);
}

// Whether a change of hands in tenure `to`, of bytes of which `fresh` the
// thread never touched before, is true: for the bytes it had, by what
// others did since `from`; for the fresh ones, by what they ever did.
bool
judged_truly(const Line &s, const ThreadLine &p, std::uint64_t from,
    std::uint64_t to, Mask bytes, Mask fresh, bool with_reads)
{
	return others_touched(s, p, from, to, bytes & ~fresh, with_reads) ||
	    others_ever(s, p, fresh, with_reads);
}

// The earliest of the tenures in which the thread last touched the parts
// of `bytes`, up to `now`; 0 where it never touched one.
std::uint64_t
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
last_touched(const ThreadLine &p, Mask bytes, std::uint64_t now)
{
	std::uint64_t since = now;
	for (unsigned part = 0; part < line_size / part_size; part++) {
		if ((bytes >> (part_size * part) & part_bits) == 0)
			continue;
		if (p.touched_in[part] == 0)
			return 0;
		since = std::min(since, widened(p.touched_in[part], now));
	}
	return since;
}

void
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
note_touched(ThreadLine &p, Mask bytes, std::uint64_t tenure)
{
	const std::uint16_t kept = narrowed(tenure);
	for (unsigned part = 0; part < line_size / part_size; part++)
		if ((bytes >> (part_size * part) & part_bits) != 0)
			p.touched_in[part] = kept;
}

// A change of hands made in tenure `in`, judged from the tenures since
// `from`.
void
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
note_taken(ThreadLine &p, bool truly, std::uint64_t in, std::uint64_t from)
{
	(truly ? p.taken.truly : p.taken.falsely)++;
	p.took_truly = truly;
	p.took_in = in;
	p.took_from = from;
}

// Bytes touched later in the tenure of the thread's last change of hands,
// judged false, that show it true: judged from the tenure that change was
// judged from, or from the one after the thread last touched these bytes
// where that is later, since what it read or wrote of them itself is in
// the log too, and is no other thread's.
void
judge_again(const Line &s, ThreadLine &p, std::uint64_t to, Mask bytes,
    Mask fresh, bool with_reads)
{
	if (p.took_truly || p.took_in == 0)
		return;
	const std::uint64_t from = std::max(
	    p.took_from, last_touched(p, bytes & ~fresh, p.took_in) + 1);
	if (!judged_truly(s, p, from, to, bytes, fresh, with_reads))
		return;
	p.taken.falsely--;
	p.taken.truly++;
	p.took_truly = true;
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
share(ThreadLine &first, std::uintptr_t line, bool alive)
{
	Line *s = make_lasting<Line>();
	if (s == nullptr)
		return nullptr;
	s->line = line;
	s->loads = load_generation();
	const Mask written = first.write_mask.load(std::memory_order_relaxed);
	const unsigned writer = written != 0 && alive ? first.slot + 1 : 0;
	s->owner.store((std::uint64_t{1} << epoch_shift) | writer,
	    std::memory_order_relaxed);
	// The first tenure is what the first thread wrote while alone: an
	// ended thread's too, which is then nobody's.
	log_tenure(*s, 1, writer, written);
	name_holders(*s);
	// The first record's links are left as they are, null: another
	// thread may have shared the line first, and joined it since.
	s->members.store(&first, std::memory_order_relaxed);
	if (alive) {
		s->founder = first.thread;
		s->founder_record = &first;
	} else {
		s->ended = 1;
	}
	return s;
}

void
join(Line &s, ThreadLine &p)
{
	s.members_lock.lock();
	ThreadLine *head = s.members.load(std::memory_order_relaxed);
	p.next_member = head;
	p.prev_member = nullptr;
	if (head != nullptr)
		head->prev_member = &p;
	s.members.store(&p, std::memory_order_release);
	s.members_lock.unlock();
}

ThreadLine *
fresh_record(Thread &t, std::uintptr_t line)
{
	ThreadLine *p = new_record(t);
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
ThreadLine *
drop()
{
	dropped.no_memory.fetch_add(1, std::memory_order_relaxed);
	return nullptr;
}

// The thread's record of shared line `s`: the one it made while it was
// alone on the line, which the line's sharer put among the members, or a
// new one that joins them.
ThreadLine *
member_of(Line &s, Thread &t, ThreadLine *&mine)
{
	// Only the thread in the slot reads or writes its place, and it
	// empties it before it lets the slot go (thread.cpp).
	std::atomic<ThreadLine *> *at =
	    t.slot < line_slots ? &s.by_slot[t.slot] : nullptr;
	if (at != nullptr)
		if (ThreadLine *p = at->load(std::memory_order_relaxed))
			return p;
	if (ThreadLine *p = find_shared(t, s.line)) {
		if (at != nullptr)
			at->store(p, std::memory_order_relaxed);
		return p;
	}
	// The record it made while alone on the line, which the sharer
	// placed; any other of its records it remembered when it joined.
	ThreadLine *p = s.founder == t.id ? s.founder_record : nullptr;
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

// A read in its own tenure (`owner` the owner word), or nobody's: nothing
// to fetch.  Its own writes go on without telling only while no other
// thread has read in it.  In its own tenure, bytes it did not write are
// told in the log as read, once each: a thread that writes them next
// takes what this one read meanwhile (a ring's producer reading the tail
// the consumer then moves).
// NOLINTBEGIN(bugprone-easily-swappable-parameters)
void
read_untaken(
    ThreadLine &p, Line &s, Mask bytes, Mask fresh, std::uint64_t owner)
// NOLINTEND(bugprone-easily-swappable-parameters)
{
	const unsigned me = p.slot + 1;
	const bool own = writer_of(owner) == me;
	const std::uint64_t epoch = epoch_of(owner);
	const Mask unread = own ? bytes & ~p.read_ok : 0;
	if (unread != 0) {
		log_more(s, tenure_word(epoch, me), &Written::read, unread);
		// Bytes it fetched with the line it took to write, judged
		// with those it first wrote.
		if (p.took_in == epoch)
			judge_again(
			    s, p, epoch - 1, unread, fresh & unread, false);
	}
	p.own_reads |= unread;
	note_touched(p, bytes, epoch);
	p.seen = owner;
	p.had = epoch;
	p.read_ok = own ? p.read_ok | bytes : ~Mask{0};
	p.write_ok = own && notes_of(owner) == 0 ? p.write_ok : 0;
}

void
take_for_read(ThreadLine &p, Line &s, Mask bytes, Mask fresh)
{
	const unsigned me = p.slot + 1;
	std::uint64_t owner = s.owner.load(std::memory_order_acquire);
	for (;;) {
		const std::uint64_t epoch = epoch_of(owner);
		const unsigned writer = writer_of(owner);
		if (writer == me || writer == 0) {
			read_untaken(p, s, bytes, fresh, owner);
			return;
		}
		if (p.noted_epoch == epoch) {
			// More bytes read in a tenure it took the line in: told
			// to the writer, and judged with those it first read.
			log_more(s, tenure_word(epoch, writer), &Written::read,
			    bytes);
			if (p.took_in == epoch)
				judge_again(s, p, epoch, bytes, fresh, false);
			note_touched(p, bytes, epoch);
			p.seen = owner;
			p.read_ok |= bytes;
			p.write_ok = 0;
			return;
		}
		const std::uint64_t from =
		    last_touched(p, bytes & ~fresh, epoch) + 1;
		const bool truly =
		    judged_truly(s, p, from, epoch, bytes, fresh, false);
		// Told in the owner word, so that the writer's next write
		// finds the line read by another; past the count's largest,
		// the writer finds it read all the same.
		const std::uint64_t noted =
		    notes_of(owner) == notes_max ? owner : owner + notes_one;
		if (noted != owner &&
		    !s.owner.compare_exchange_weak(owner, noted,
			std::memory_order_acq_rel, std::memory_order_acquire))
			continue;
		log_more(s, tenure_word(epoch, writer), &Written::read, bytes);
		p.noted_epoch = epoch;
		note_taken(p, truly, epoch, from);
		note_touched(p, bytes, epoch);
		p.seen = noted;
		p.had = epoch;
		p.read_ok = bytes;
		p.write_ok = 0;
		return;
	}
}

void
take_for_write(ThreadLine &p, Line &s, Mask bytes, Mask fresh)
{
	const unsigned me = p.slot + 1;
	std::uint64_t owner = s.owner.load(std::memory_order_acquire);
	for (;;) {
		const std::uint64_t epoch = epoch_of(owner);
		const unsigned writer = writer_of(owner);
		const std::uint64_t notes = notes_of(owner);
		if (writer == me && notes == 0) {
			// More bytes in its own tenure, told in the log.
			log_more(
			    s, tenure_word(epoch, me), &Written::bytes, bytes);
			if (p.took_in == epoch)
				judge_again(
				    s, p, epoch - 1, bytes, fresh, true);
			note_touched(p, bytes, epoch);
			p.seen = owner;
			p.had = p.wrote_in = epoch;
			p.read_ok |= bytes;
			p.write_ok |= bytes;
			return;
		}
		// Readers other than this thread hold copies, or another
		// thread wrote: either way the line leaves them.
		const bool upgrade = writer != me && p.noted_epoch == epoch;
		const std::uint64_t others = notes - (upgrade ? 1 : 0);
		const bool changes =
		    (writer != 0 && writer != me) || others > 0;
		// Taking the line it read in this tenure, the change is as its
		// read was; else what others wrote since it had the line, or
		// read in this tenure, is what the change is for.
		const std::uint64_t from = upgrade
		    ? p.took_from
		    : std::min(
			  last_touched(p, bytes & ~fresh, epoch) + 1, epoch);
		const bool truly = changes &&
		    (upgrade ? p.took_truly || others_ever(s, p, fresh, true)
			     : judged_truly(
				   s, p, from, epoch, bytes, fresh, true));
		const std::uint64_t next = ((epoch + 1) << epoch_shift) | me;
		if (!s.owner.compare_exchange_weak(owner, next,
			std::memory_order_acq_rel, std::memory_order_acquire))
			continue;
		log_tenure(s, epoch + 1, me, bytes);
		if (changes)
			note_taken(p, truly, epoch + 1, from);
		note_touched(p, bytes, epoch + 1);
		p.seen = next;
		p.had = p.wrote_in = epoch + 1;
		// What it writes it reads back untold; any other byte's first
		// read in the tenure is told (take_for_read).
		p.read_ok = bytes;
		p.write_ok = bytes;
		p.own_reads = 0;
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
	auto *first = reinterpret_cast<ThreadLine *>(v & ~tag_bits);
	Line *s = share(*first, first->line, (v & tag_bits) == solo_tag);
	if (s == nullptr)
		return 0;
	if (!e.compare_exchange_strong(v, reinterpret_cast<std::uintptr_t>(s),
		std::memory_order_acq_rel)) {
		lost = true;  // the line's record is left unused
		return 0;
	}
	add_line(s);
	// Before the line is published in first's record, after which only
	// first's thread counts its touches.
	if ((v & tag_bits) == solo_tag) {
		s->founder_read =
		    first->read_mask.load(std::memory_order_relaxed);
		s->founder_touched = s->founder_read |
		    first->write_mask.load(std::memory_order_relaxed);
		count_touches(*s, s->founder_read, s->founder_touched);
	}
	first->shared.store(s, std::memory_order_release);
	return reinterpret_cast<std::uintptr_t>(s);
}

// The record of `line` for thread t, found through its entry `e`.
ThreadLine *
record_of(Entry *e, Thread *t, std::uintptr_t line)
{
	ThreadLine *mine = nullptr;  // made, and not yet placed
	for (;;) {
		std::uintptr_t v = e->load(std::memory_order_acquire);
		if (v == 0) {
			if (mine == nullptr &&
			    (mine = fresh_record(*t, line)) == nullptr)
				return drop();
			// Sequentially consistent, as the neighbours' entries
			// are read after it.
			if (!e->compare_exchange_strong(v,
				reinterpret_cast<std::uintptr_t>(mine) |
				    solo_tag,
				std::memory_order_seq_cst))
				continue;
			mine->placed = true;
			note_if_near_others(*e, line, t->id);
			return mine;
		}
		if ((v & tag_bits) != 0) {
			auto *first =
			    reinterpret_cast<ThreadLine *>(v & ~tag_bits);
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

// The bytes a record wrote before its thread first found the line shared
// that nobody is noted as writing: its own.
void
note_unseen_writes(const ThreadLine &p, Line &s)
{
	const LastWriters last(s);
	if (!last.known())
		return;
	const Mask unseen =
	    last.unwritten(p.write_mask.load(std::memory_order_relaxed));
	if (unseen == 0)
		return;
	Writers *ws = writers_of(s);
	if (ws == nullptr)
		return;
	for (Mask m = unseen; m != 0; m &= m - 1) {
		std::uint16_t nobody = 0;
		ws->slot[__builtin_ctzll(m)].compare_exchange_strong(nobody,
		    static_cast<std::uint16_t>(p.slot + 1),
		    std::memory_order_relaxed);
	}
}

}  // namespace

__attribute__((noinline, cold)) ThreadLine *
find_line(std::uintptr_t line)
{
	// Before any call of its own: one that overflowed the stack would
	// end the run inside the runtime, where no report can be made.  Only
	// on the thread's own stack: a signal's, a coroutine's or the
	// report's lies elsewhere.
	const auto sp =
	    reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
	// Set as the thread registers (thread.cpp), where cppcheck does not
	// look.
	// cppcheck-suppress knownConditionTrueFalse
	if (stack_end_ != 0 && sp - stack_end_ < stack_margin) [[unlikely]] {
		dropped.no_stack.fetch_add(1, std::memory_order_relaxed);
		return nullptr;
	}
	const Busy busy;
	if (!busy.entered) {
		dropped.in_handler.fetch_add(1, std::memory_order_relaxed);
		return nullptr;
	}
	Thread *t = self();
	if (t == nullptr)
		return nullptr;
	const std::uintptr_t n = line / line_size;
	ThreadLine *&again = t->recent[(n ^ (n >> 10)) & (thread_recent - 1)];
	ThreadLine *p = again;
	if (p->line != line) {
		Entry *e = entry_of(line, true);
		if (e == nullptr)
			return drop();
		// Other threads' records are read on the way: their memory
		// stays theirs until this is done.
		const Reading reading(t->reading);
		p = record_of(e, t, line);
		if (p == nullptr)
			return nullptr;
		again = p;
	}
	recent_[recent_place(line)] = p;
	return p;
}

__attribute__((noinline, cold)) void
take(ThreadLine &p, Line &s, Mask bytes, Mask fresh, bool write)
{
	// The sharer took the first thread's bytes as it found them, and
	// that thread may have touched more before it saw the line shared.
	if (p.seen == ~std::uint64_t{0}) [[unlikely]]
		note_unseen_writes(p, s);
	if (!p.counted) [[unlikely]]
		count_record(p, s);
	if (write)
		take_for_write(p, s, bytes, fresh);
	else
		take_for_read(p, s, bytes, fresh);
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

namespace {

// The count that `shift` picks of `counts`, one more or (`step` < 0) one
// less, short of the largest, which stays, and of 0.
std::uint8_t
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
counted_again(std::uint8_t counts, unsigned shift, int step)
{
	const unsigned n = counts >> shift & count_bits;
	if (n == count_bits || (step < 0 && n == 0))
		return counts;
	const unsigned next = step < 0 ? n - 1 : n + 1;
	return static_cast<std::uint8_t>(
	    (counts & ~(count_bits << shift)) | next << shift);
}

// Adds `step` to the readers' counts of `read` and the touchers' of
// `touched`.
void
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
add_to_counts(Line &s, Mask read, Mask touched, int step)
{
	for (Mask m = read | touched; m != 0; m &= m - 1) {
		const int b = __builtin_ctzll(m);
		std::atomic<std::uint8_t> &n = s.touches[b];
		std::uint8_t was = n.load(std::memory_order_relaxed);
		for (;;) {
			std::uint8_t next = was;
			if ((read >> b & 1) != 0)
				next = counted_again(next, readers_shift, step);
			if ((touched >> b & 1) != 0)
				next =
				    counted_again(next, touchers_shift, step);
			if (next == was ||
			    n.compare_exchange_weak(
				was, next, std::memory_order_relaxed))
				break;
		}
	}
}

// The thread in slot `who` - 1 (0: one that had ended) made the last
// writer of `bytes` among the line's writers, where it is not already.
void
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
fold_writes(Line &s, unsigned who, Mask bytes)
{
	if (bytes == 0)
		return;
	Writers *ws = writers_of(s);
	if (ws == nullptr)
		return;
	const auto slot =
	    static_cast<std::uint16_t>(who != 0 ? who : ended_writer);
	for (Mask m = bytes; m != 0; m &= m - 1) {
		std::atomic<std::uint16_t> &w = ws->slot[__builtin_ctzll(m)];
		if (w.load(std::memory_order_relaxed) != slot)
			w.store(slot, std::memory_order_relaxed);
	}
}

}  // namespace

__attribute__((noinline, cold)) void
count_touches(Line &s, Mask read, Mask touched)
{
	add_to_counts(s, read, touched, 1);
}

void
count_record(ThreadLine &p, Line &s)
{
	const Counted had = counted(p, s);
	const Mask read = p.read_mask.load(std::memory_order_relaxed);
	const Mask touched =
	    read | p.write_mask.load(std::memory_order_relaxed);
	add_to_counts(s, read & ~had.read, touched & ~had.touched, 1);
	p.counted = true;
}

void
uncount_record(const ThreadLine &p, Line &s)
{
	const Counted had = counted(p, s);
	add_to_counts(s, had.read, had.touched, -1);
}

void
log_tenure(Line &s, std::uint64_t epoch, unsigned me, Mask bytes)
{
	Written &w = s.written[epoch % tenures_kept];
	std::uint64_t was = w.tenure.load(std::memory_order_acquire);
	do {
		// Another thread writes the entry, or has written a later
		// tenure's in it, having taken the line since: this tenure's
		// bytes go straight among the writers.
		if (was == entry_claimed || was >> writer_width >= epoch) {
			fold_writes(s, me, bytes);
			return;
		}
	} while (!w.tenure.compare_exchange_weak(was, entry_claimed,
	    std::memory_order_seq_cst, std::memory_order_acquire));
	// Sequentially consistent, as log_more's test after adding is.
	const Mask old_bytes = w.bytes.load(std::memory_order_seq_cst);
	// Bytes this tenure or the one before write again have their last
	// writer in the log still.
	const EntryRead before =
	    read_entry(s.written[(epoch + 1) % tenures_kept]);
	const Mask again =
	    before.whole && before.word >> writer_width == epoch - 1
	    ? before.wrote
	    : 0;
	fold_writes(s, writer_of(was), old_bytes & ~bytes & ~again);
	w.bytes.store(bytes, std::memory_order_relaxed);
	w.read.store(0, std::memory_order_relaxed);
	w.tenure.store(tenure_word(epoch, me), std::memory_order_release);
}

void
log_more(
    Line &s, std::uint64_t word, std::atomic<Mask> Written::*part, Mask bytes)
{
	Written &w = s.written[(word >> writer_width) % tenures_kept];
	if (w.tenure.load(std::memory_order_seq_cst) == word) {
		(w.*part).fetch_or(bytes, std::memory_order_seq_cst);
		// Either this finds the entry still the tenure's, or the thread
		// that writes it anew finds these bytes as it folds them.
		if (w.tenure.load(std::memory_order_seq_cst) == word)
			return;
	}
	if (part == &Written::bytes)
		fold_writes(s, writer_of(word), bytes);
}

// A site the inline places do not hold.  One found among the others
// that has been counted more than the least counted inline one changes
// places with it, so that a loop whose first access to the line came from
// elsewhere (setting it to 0 first) soon has its load and its store inline.
__attribute__((noinline)) void
count_site(ThreadLine &p, std::uintptr_t pc)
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

// What linetrace keeps of a run, and where.
//
// Every line any thread touches has an entry in the directory, a sparse
// table by address that grows with the program.  While one thread alone
// touches a line, the entry names that thread's record of it and nothing
// is shared.  The second thread to touch it makes the line's shared
// record, `Line`, whose owner word says who wrote it last; each thread
// still counts its own reads, writes, bytes and code sites in a record of
// its own (`ThreadLine`), so that a line changing hands is the only time the
// tracer writes memory another thread reads.
//
// Nothing here has a fixed size: records come from chunks of pages, a
// thread's chunks are given back when it ends and used again once no
// other thread can be reading them (reclaim.h), and what a line needs for
// the report is copied out first.  Where the system has no more pages,
// the access is counted as dropped and the report says so.
#pragma once

#include "platform.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

namespace linetrace {

constexpr std::uintptr_t line_size = 64;
using Mask = std::uint64_t;  // bit b: byte b of a line

inline Mask
bytes_of(unsigned offset, unsigned size)
{
	return size >= 64 ? ~Mask{0} : ((Mask{1} << size) - 1) << offset;
}

struct Line;
struct Thread;

struct Site {
	std::uintptr_t pc = 0;
	std::uint64_t count = 0;
};

// The changes of hands a thread made, each judged as it was made: true
// where the bytes the thread touched as it took the line were written by
// another thread since the thread last had it, or (taking it to write)
// read by another meanwhile: padding cannot save those.  False otherwise.
struct ChangesOfHands {
	std::uint64_t truly = 0, falsely = 0;
	std::uint64_t
	count() const
	{
		return truly + falsely;
	}
};
constexpr unsigned part_size = 4;
constexpr Mask part_bits = (Mask{1} << part_size) - 1;	// one part's bytes
constexpr int inline_sites = 4;
constexpr int more_sites = 15;

struct SiteList {
	Site sites[more_sites];
	std::uint64_t others = 0;  // accesses from sites beyond these
};

// One line as one thread sees it.
struct ThreadLine {
	std::uintptr_t line = 0;
	// Set by the thread that makes the line's shared record.
	std::atomic<Line *> shared{nullptr};
	std::uint32_t thread = 0;  // the thread's number in the report
	unsigned slot = 0;  // the thread's slot while it lives
	std::uint64_t noted_epoch = 0;	// the tenure this thread read in
	// In the directory or a line's members: a record made for a line
	// another thread placed first is nobody's.
	bool placed = false;
	// The owner word as this thread last left it, and the bytes it may
	// then read and write without telling anyone.
	std::uint64_t seen = ~std::uint64_t{0};
	Mask read_ok = 0, write_ok = 0;
	// Of its own tenure, the bytes it read without having written them
	// there first: told in the log as read, among other threads' reads.
	Mask own_reads = 0;
	// Read by the thread that makes the shared record.
	std::atomic<Mask> read_mask{0}, write_mask{0};
	std::uint64_t reads = 0, writes = 0;
	ChangesOfHands taken;
	// The last tenure (owner word's epoch) in which it had the line, and
	// the last in which it wrote it: what others wrote since is what a
	// change of hands of its own fetches.
	std::uint64_t had = 0, wrote_in = 0;
	// Its last change of hands: made in tenure took_in, judged from the
	// tenures since took_from, and whether truly.  Bytes it touches later
	// in that tenure may show a false one true.
	std::uint64_t took_in = 0, took_from = 0;
	bool took_truly = false;
	// Whether its bytes are counted among its line's readers and
	// touchers as its masks hold them: from its first change of hands
	// on, each byte as it first touches it.
	bool counted = false;
	// For each 4 bytes of the line (an int, a float, half a pointer),
	// the tenure in which the thread last touched them as it took or had
	// the line, modulo 65,535 and plus 1 (0: never; access.cpp): what
	// others wrote of them since is what it fetches.
	std::uint16_t touched_in[line_size / part_size] = {};
	// Of an ended thread's record, how many more ended threads' records
	// of the line were added into it (see thread.cpp).
	std::uint32_t folded = 0;
	// A loop's loads and its store: a stencil reads a line at three
	// places or four.
	Site sites[inline_sites];
	SiteList *more = nullptr;
	// The line's, in Line::members: readers follow next_member alone;
	// both change under the line's members_lock.
	ThreadLine *next_member = nullptr;
	ThreadLine *prev_member = nullptr;
};

// The owner word of a shared line: the tenure, how many threads other
// than the writer read the line in it, and the writer's slot + 1 (0: no
// writer, or one that has ended).  The tenure is 44 bits: at the fastest
// rate one line was seen to change hands traced (8 million a second, the
// counting program), it wraps after 25 days; the readers' count stops at
// its largest, which only a tenure read by 255 threads reaches.
constexpr int writer_width = 12, notes_width = 8, epoch_width = 44;
constexpr int notes_shift = writer_width,
	      epoch_shift = notes_shift + notes_width;
constexpr std::uint64_t writer_bits = (std::uint64_t{1} << writer_width) - 1;
constexpr std::uint64_t notes_one = std::uint64_t{1} << notes_shift;
constexpr std::uint64_t notes_max = (std::uint64_t{1} << notes_width) - 1;
constexpr std::uint64_t notes_bits = notes_max << notes_shift;
// The writer's field holds slot + 1, and its largest value is no slot.
constexpr unsigned max_slots = writer_bits - 1;
static_assert(epoch_shift + epoch_width == 64, "the owner word is 64 bits");
static_assert((writer_bits & notes_bits) == 0, "fields overlap");
static_assert(
    ((notes_bits | writer_bits) >> epoch_shift) == 0, "fields overlap");
static_assert(max_slots + 1 <= writer_bits, "a slot + 1 fits its field");

inline std::uint64_t
epoch_of(std::uint64_t owner)
{
	return owner >> epoch_shift;
}

inline unsigned
writer_of(std::uint64_t owner)
{
	return static_cast<unsigned>(owner & writer_bits);
}

inline std::uint64_t
notes_of(std::uint64_t owner)
{
	return (owner & notes_bits) >> notes_shift;
}

// The log's word of tenure `epoch` written by the thread in slot me - 1.
inline std::uint64_t
tenure_word(std::uint64_t epoch, unsigned me)
{
	return (epoch << writer_width) | me;
}

// Heap blocks that held the line's bytes when it was first shared: a block
// freed before the report is still named.
struct HeldBlock {
	std::uintptr_t start = 0, size = 0;
	const struct CallStack *site = nullptr;	 // where it was allocated
};
constexpr int held_blocks = 4;
constexpr unsigned line_slots = 4;

// The bytes written in one tenure, and by whom: the tenure and the
// writer's slot + 1 in one word, as the owner word has them.
struct Written {
	std::atomic<std::uint64_t> tenure{0};
	std::atomic<Mask> bytes{0};
	std::atomic<Mask> read{0};  // by threads other than the writer
};
// The last two tenures' bytes: two threads taking a line in turns judge
// each change of hands from the one tenure between, three from the two.
constexpr unsigned tenures_kept = 2;

struct alignas(64) Line {
	// In the line's first 64 bytes, which a change of hands has just
	// fetched: the owner word and what was written in the last tenures.
	std::atomic<std::uint64_t> owner{0};
	Written written[tenures_kept];
	std::uintptr_t line = 0;
	std::atomic<ThreadLine *> members{nullptr};
	Lock members_lock;  // taken to change the members
	Line *next = nullptr;  // every shared line, for the report
	HeldBlock held[held_blocks];
	// A thread's stack that holds the line: the frame of that thread's
	// code around the first shared byte, when it was first shared.
	std::uintptr_t frame_pc = 0, frame_low = 0, frame_high = 0,
		       frame_fp = 0;
	// The load map's generation when it was first shared (modules.h):
	// its addresses are named by the modules mapped then.
	std::uint64_t loads = 0;
	// The records of the threads in the first few slots, found here
	// without the thread's table of shared lines: a loop over an array
	// shared with another thread comes to a line it shares at every
	// eighth step.  Each place is its slot's thread's alone.
	std::atomic<ThreadLine *> by_slot[line_slots] = {};
	// The record the line's sharer found first, placed among the
	// members for its thread, which finds it here rather than by walking
	// them: that thread's number, and the record, read by it alone.
	std::uint32_t founder = ~std::uint32_t{0};
	ThreadLine *founder_record = nullptr;
	// Under members_lock: how many records of ended threads are among
	// the members, and once they are many, those that later ones are
	// added into (thread.cpp).
	unsigned ended = 0;
	struct Folds *folds = nullptr;
	// Who wrote each byte last, of the tenures the log no longer holds;
	// made when the log first drops a tenure whose bytes neither tenure
	// it still holds writes again.
	std::atomic<struct Writers *> writers{nullptr};
	// For each byte, how many threads alive now read it (the high four
	// bits) and how many read or wrote it (the low four), each counted
	// once; at its largest a count stays there, to say many.  A change
	// of hands of bytes no other live thread read is judged without the
	// members.
	std::atomic<std::uint8_t> touches[line_size] = {};
	// The founder's bytes the sharer counted for it, as it found them,
	// until the founder counts its own.
	Mask founder_read = 0, founder_touched = 0;
};
constexpr unsigned readers_shift = 4, touchers_shift = 0, count_bits = 15;

// For each byte, the slot + 1 of the thread that wrote it last, or
// ended_writer for a thread that had ended before the line was shared;
// 0: nobody.  A slot is given again only once its thread has ended, so
// a thread that finds its own slot here knows that no thread wrote the
// byte since it last did, or since it began.  Its two lines are its own:
// the line's changes of hands write it.
struct alignas(64) Writers {
	std::atomic<std::uint16_t> slot[line_size] = {};
};
constexpr std::uint16_t ended_writer = max_slots + 1;
static_assert(ended_writer <= UINT16_MAX, "a slot + 1 fits its place");

static_assert(
    sizeof(std::atomic<std::uint64_t>) + tenures_kept * sizeof(Written) <= 64,
    "the owner word and the log share one cache line");

// A log entry's tenure word while a thread writes the entry anew.
constexpr std::uint64_t entry_claimed = ~std::uint64_t{0};

// Adds `bytes` to those of the tenure of `word` that `part` (its written
// or read bytes) holds; written bytes go among the line's writers where
// the log no longer holds that tenure.
void log_more(
    Line &s, std::uint64_t word, std::atomic<Mask> Written::*part, Mask bytes);

// The bytes written in tenure `epoch`, which the thread in slot me - 1
// (0: nobody, or the first thread, ended) begins, in the place of the
// tenure before the last, whose bytes go among the line's writers where
// neither this tenure nor the last writes them again.  A reader that finds the
// word changed as it reads the bytes takes the tenure for unknown.
void log_tenure(Line &s, std::uint64_t epoch, unsigned me, Mask bytes);

// The directory: line address to its entry.  An entry is a Line, or a
// thread's ThreadLine record tagged `solo` while that thread alone touched
// the line, or `kept` for one of an ended thread kept for the report's
// predictions; 0 for a line nobody touched (or nobody alive touches).
// It is a radix tree of four levels over the line's number, each node
// made when first needed, so that it costs what the program touches.
constexpr std::uintptr_t solo_tag = 1, kept_tag = 2, tag_bits = 3;
static_assert(alignof(ThreadLine) > tag_bits, "a record's tags fit below it");
using Entry = std::atomic<std::uintptr_t>;

namespace directory {
constexpr int leaf_bits = 15, third_bits = 15, second_bits = 14, top_bits = 14;
constexpr std::size_t leaf_entries = std::size_t{1} << leaf_bits;
struct Leaf {
	Entry entries[leaf_entries];
};
struct Third {
	std::atomic<Leaf *> leaves[std::size_t{1} << third_bits];
};
struct Second {
	std::atomic<Third *> thirds[std::size_t{1} << second_bits];
};
extern std::atomic<Second *> top[std::size_t{1} << top_bits];

// The node under `slot`, made if `make` and missing; nullptr if missing,
// or if the system has no pages.
template <typename T>
T *
child(std::atomic<T *> &slot, bool make)
{
	T *n = slot.load(std::memory_order_acquire);
	if (n != nullptr || !make)
		return n;
	auto *fresh = static_cast<T *>(map_pages(sizeof(T)));
	if (fresh == nullptr)
		return nullptr;
	if (slot.compare_exchange_strong(n, fresh, std::memory_order_acq_rel))
		return fresh;
	unmap_pages(fresh, sizeof(T));
	return n;
}
}  // namespace directory

// The entry of `line`, made if `make`; nullptr if there is none.
inline Entry *
entry_of(std::uintptr_t line, bool make)
{
	using namespace directory;
	const std::uint64_t key = line / line_size;
	constexpr int below_top = leaf_bits + third_bits + second_bits;
	Second *s = child(
	    top[(key >> below_top) & ((std::uint64_t{1} << top_bits) - 1)],
	    make);
	if (s == nullptr)
		return nullptr;
	Third *t = child(s->thirds[(key >> (leaf_bits + third_bits)) &
			     ((std::uint64_t{1} << second_bits) - 1)],
	    make);
	if (t == nullptr)
		return nullptr;
	Leaf *l = child(t->leaves[(key >> leaf_bits) &
			    ((std::uint64_t{1} << third_bits) - 1)],
	    make);
	if (l == nullptr)
		return nullptr;
	return &l->entries[key & (leaf_entries - 1)];
}

// The entry of the line `lines` lines on from `line`, whose entry is `e`,
// without making it: found beside `e` where it is in the same leaf.
inline const Entry *
entry_beside(const Entry &e, std::uintptr_t line, int lines)
{
	using namespace directory;
	const auto step = static_cast<std::uintptr_t>(lines);  // modulo 2^64
	const std::size_t at = (line / line_size + step) & (leaf_entries - 1);
	const std::size_t here = (line / line_size) & (leaf_entries - 1);
	if (lines < 0 ? at < here : at > here)
		return &e + lines;
	return entry_of(line + step * line_size, false);
}

// Memory for records nobody frees until exit: the shared lines and what
// ended threads leave for the report.  Aligned as asked, up to a line: a
// shared line's record keeps its first line to itself, while an ended
// thread's copy of its record, of which a line may keep tens, packs with
// the next.
void *lasting(std::size_t size, std::size_t align);
template <typename T>
T *
make_lasting()
{
	static_assert(
	    alignof(T) <= line_size, "lasting memory aligns to a line");
	void *p = lasting(sizeof(T), alignof(T));
	return p == nullptr ? nullptr : new (p) T;
}

// Every shared line made so far, newest first.
Line *all_lines();
void add_line(Line *l);

// Made anew in a forked child, which traces only what it does itself.
void reset_tables();

// The lines whose first record was made within two lines of another
// thread's, each noted by the thread that came second (a line may be
// noted more than once): with the shared lines, all the report's
// questions of neighbours start from them, not from every entry.  Pages
// of the runtime's own, a block at a time, filled by an atomic count.
namespace near {
constexpr std::size_t block_lines = (std::size_t{1} << 16) - 2;
struct Block {
	Block *next = nullptr;
	std::atomic<std::size_t> used{0};  // places taken, perhaps past the end
	std::atomic<std::uintptr_t> lines[block_lines];
};
extern std::atomic<Block *> newest;
}  // namespace near

// Notes `line` if another thread than `thread` has a record of a line
// within two of it; `e` is its entry.  After its own record was placed,
// by a sequentially consistent exchange, so that of two threads placing
// records beside each other at once, at least one sees the other's.
void note_if_near_others(
    const Entry &e, std::uintptr_t line, std::uint32_t thread);

// Calls f(line, entry value), by address, for every line with an entry
// within two lines of a shared line or of a noted one (themselves
// included): every line that shares a line, or a 128-byte block, with
// another thread's, or could under another layout.  A line with an entry
// not among them is touched by one thread alone, and so is every line
// with an entry within two of it.
template <typename F>
void
each_entry_near_others(F f)
{
	std::vector<std::uintptr_t> lines;
	for (const Line *l = all_lines(); l != nullptr; l = l->next)
		lines.push_back(l->line);
	for (const near::Block *b =
		 near::newest.load(std::memory_order_acquire);
	     b != nullptr; b = b->next) {
		const std::size_t n = std::min(
		    b->used.load(std::memory_order_acquire), near::block_lines);
		for (std::size_t i = 0; i < n; i++)
			// 0: its place taken, the line not yet written.
			if (const std::uintptr_t line =
				b->lines[i].load(std::memory_order_relaxed))
				lines.push_back(line);
	}
	std::sort(lines.begin(), lines.end());
	// Each once, with the two lines on either side, by address.
	std::uintptr_t next = 0;  // the first line not yet looked at
	for (const std::uintptr_t at : lines) {
		const std::uintptr_t from =
		    std::max(at < 2 * line_size ? 0 : at - 2 * line_size, next);
		for (std::uintptr_t line = from; line <= at + 2 * line_size;
		     line += line_size) {
			const Entry *e = entry_of(line, false);
			const std::uintptr_t v = e == nullptr
			    ? 0
			    : e->load(std::memory_order_acquire);
			if (v != 0)
				f(line, v);
		}
		next = std::max(next, at + 3 * line_size);
	}
}

}  // namespace linetrace

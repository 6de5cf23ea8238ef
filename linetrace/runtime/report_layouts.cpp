// Other layouts: where each object the threads touched could have started
// instead, as its alignment allows, and whether two threads' bytes would
// then be in one line, or in one line of 128 bytes (report_collect.h).
// Made from the records the run left, line by line, gathered by object:
// nothing of it is counted while the program runs.
#include "report_collect.h"

#include "heap.h"

#include <algorithm>
#include <cstddef>
#include <map>
#include <set>
#include <utility>
#include <vector>

namespace linetrace {
namespace {

// An entry's records at a glance: whether its line could share with one
// near it under another layout.
struct EntrySummary {
	std::uintptr_t line = 0, entry = 0;
	std::uint32_t thread = 0;  // the first record's
	bool several = false;  // threads
	bool writes = false;
	bool wanted = false;
};

EntrySummary
summarize_entry(std::uintptr_t line, std::uintptr_t entry)
{
	EntrySummary g{line, entry};
	bool first = true;
	each_record(entry, [&](const ThreadLine &p) {
		if (first)
			g.thread = p.thread;
		g.several = g.several || p.thread != g.thread;
		first = false;
		g.writes = g.writes ||
		    p.write_mask.load(std::memory_order_relaxed) != 0;
	});
	g.wanted = g.several && g.writes;
	return g;
}

// The lines touched by two threads, one writing, and those with another
// thread's within two lines of them: bytes less than 128 apart, which
// another start of their object could put in one line.  The rest are not
// named at all: a program may have touched millions of lines, each by one
// thread.
std::vector<std::pair<std::uintptr_t, std::uintptr_t>>
lines_near_others()
{
	std::vector<std::pair<std::uintptr_t, std::uintptr_t>> out;
	EntrySummary
	    behind[2];	// the entries of the two lines before, oldest first
	int held = 0;
	const auto pass = [&]() {
		if (behind[0].wanted)
			out.emplace_back(behind[0].line, behind[0].entry);
		behind[0] = behind[1];
		held--;
	};
	each_entry_near_others([&](std::uintptr_t line, std::uintptr_t entry) {
		EntrySummary g = summarize_entry(line, entry);
		while (held > 0 && line - behind[0].line > 2 * line_size)
			pass();
		for (int i = 0; i < held; i++)
			if ((g.several || behind[i].several ||
				g.thread != behind[i].thread) &&
			    (g.writes || behind[i].writes))
				g.wanted = behind[i].wanted = true;
		if (held == 2)
			pass();
		behind[held++] = g;
	});
	while (held > 0)
		pass();
	return out;
}

// A thread's bytes of one line of an object, and its accesses to the
// line: those to the object's bytes where it touched no other object of
// the line (`alone`).
struct LineBytes {
	std::uint32_t thread = 0;
	std::intptr_t at = 0;  // the line's first byte, from the object's start
	Mask read = 0, written = 0;  // the object's bytes of the line
	std::uint64_t reads = 0, writes = 0;  // the thread's, of the line
	bool alone = false;
};

using ThreadPair = std::pair<std::uint32_t, std::uint32_t>;  // the lower first

// An object with what each thread touched of it near another's.
struct LayoutCandidate {
	Holder holder;
	std::vector<LineBytes> pieces;	// by `at`
	// Threads that touched one of its lines, one of them writing, that
	// changed hands once at most: at least one of each two never took it
	// from another, and they wanted it at different times (the driver set
	// it up before the worker came, one ended before the other began).
	// Such two share nothing wherever the object lies.
	std::set<ThreadPair> turns;
	const Line *line = nullptr;  // a shared line of it, to name it by
};

// Whether a line of the object changed hands more than once, its bytes
// touched: lines[] has it, with the advice to part it.
bool
changed_hands(const Holder &h)
{
	for (std::uintptr_t line = h.start & ~(line_size - 1); line < h.end;
	     line += line_size) {
		const Entry *e = entry_of(line, false);
		const std::uintptr_t v =
		    e == nullptr ? 0 : e->load(std::memory_order_acquire);
		if (v == 0 || (v & tag_bits) != 0)
			continue;
		const std::uintptr_t from = std::max(h.start, line),
				     to = std::min(h.end, line + line_size);
		const Mask mine = bytes_of(static_cast<unsigned>(from - line),
		    static_cast<unsigned>(to - from));
		std::uint64_t took = 0;
		bool touched = false;
		each_record(v, [&](const ThreadLine &p) {
			took += taken_count(p);
			touched = touched ||
			    ((p.read_mask.load(std::memory_order_relaxed) |
				 p.write_mask.load(std::memory_order_relaxed)) &
				mine) != 0;
		});
		if (took > 1 && touched)
			return true;
	}
	return false;
}

// A thread's bytes of an object in a line.
struct ObjectTouch {
	std::uintptr_t start;  // the object's
	std::uint32_t thread;
	bool wrote;
};

// The pieces of each object a record of `line` has (`s`, its shared record
// if any), added to the objects; each said in `touches`.
void
add_pieces(std::map<std::uintptr_t, LayoutCandidate> &by_start,
    std::vector<ObjectTouch> &touches, const ThreadLine &p, const Line *s,
    Namer &namer)
{
	const std::uintptr_t line = p.line;
	const Mask read = p.read_mask.load(std::memory_order_relaxed),
		   written = p.write_mask.load(std::memory_order_relaxed);
	const Mask bytes = read | written;
	// The objects of the line the record touched, and its bytes of each.
	std::vector<std::pair<Holder, Mask>> touched;
	for (unsigned b = 0; b < line_size;) {
		if ((bytes >> b & 1) == 0) {
			b++;
			continue;
		}
		// Named only if predicted: most are not.
		const Holder h = namer.holder(line + b, s, false);
		const auto stop = static_cast<unsigned>(
		    std::min<std::uintptr_t>(h.end - line, line_size));
		const Mask mine = bytes & bytes_of(b, stop - b);
		b = stop;
		if (!touched.empty() && touched.back().first.start == h.start)
			touched.back().second |= mine;
		else
			touched.emplace_back(h, mine);
	}
	for (const auto &[h, mine] : touched) {
		if (h.what != Holder::What::heap &&
		    h.what != Holder::What::symbol)
			continue;
		touches.push_back({h.start, p.thread, (written & mine) != 0});
		LayoutCandidate &o = by_start[h.start];
		if (o.pieces.empty()) {
			o.holder = h;
			o.line = s;
		}
		o.pieces.push_back({p.thread,
		    static_cast<std::intptr_t>(line - h.start), read & mine,
		    written & mine, p.reads, p.writes, touched.size() == 1});
	}
}

// The objects two threads touched, one writing, near each other's bytes,
// and none of whose lines changed hands more than once.
std::vector<LayoutCandidate>
layout_candidates(Namer &namer)
{
	std::map<std::uintptr_t, LayoutCandidate> by_start;
	for (const auto &[line, entry] : lines_near_others()) {
		const Line *s = (entry & tag_bits) == 0
		    ? reinterpret_cast<const Line *>(entry)
		    : nullptr;
		// A line that changed hands more than once is in lines[]; its
		// objects are not predicted (see changed_hands).
		std::uint64_t took = 0;
		each_record(entry,
		    [&](const ThreadLine &p) { took += taken_count(p); });
		if (took > 1)
			continue;
		std::vector<ObjectTouch> touches;
		each_record(entry, [&](const ThreadLine &p) {
			add_pieces(by_start, touches, p, s, namer);
		});
		if (s == nullptr)
			continue;
		for (const ObjectTouch &a : touches)
			for (const ObjectTouch &b : touches)
				if (a.start == b.start && a.thread < b.thread &&
				    (a.wrote || b.wrote))
					by_start[a.start].turns.insert(
					    {a.thread, b.thread});
	}
	std::vector<LayoutCandidate> out;
	for (auto &entry : by_start) {
		LayoutCandidate &o = entry.second;
		const std::uint32_t one = o.pieces[0].thread;
		const auto other = [one](const LineBytes &p) {
			return p.thread != one;
		};
		const auto writes = [](const LineBytes &p) {
			return p.written != 0;
		};
		if (std::none_of(o.pieces.begin(), o.pieces.end(), other) ||
		    std::none_of(o.pieces.begin(), o.pieces.end(), writes) ||
		    changed_hands(o.holder))
			continue;
		std::stable_sort(o.pieces.begin(), o.pieces.end(),
		    [](const LineBytes &a, const LineBytes &b) {
			    return a.at < b.at;
		    });
		out.push_back(std::move(o));
	}
	return out;
}

// A thread's use of a line under another layout.
struct LineUse {
	std::uint32_t thread;
	bool wrote;
};

// Whether two threads that did not take turns use the line, one writing;
// those that do are added to `sharers`.
bool
shared_by(const std::vector<LineUse> &uses, const std::set<ThreadPair> &turns,
    std::set<std::uint32_t> &sharers)
{
	bool met = false;
	for (const LineUse &a : uses)
		for (const LineUse &b : uses)
			if (a.thread < b.thread && (a.wrote || b.wrote) &&
			    !turns.contains({a.thread, b.thread})) {
				met = true;
				sharers.insert(a.thread);
				sharers.insert(b.thread);
			}
	return met;
}

// A start of an object in a line of some size.
struct ObjectStart {
	std::uintptr_t offset;
	std::uintptr_t line;  // the size of a line
};

// Whether, had the object started at `at`, two threads would have touched
// one line, one of them writing; the threads that would are added to
// `sharers`.
bool
shares_at(
    const LayoutCandidate &o, ObjectStart at, std::set<std::uint32_t> &sharers)
{
	// The lines that may have pieces still to come, by line from 0: a
	// piece lies in two at most and the pieces come by `at`, so there are
	// a few at a time, though an object may have hundreds of thousands.
	// Their uses' room is used again as each is done.
	std::vector<std::pair<std::uintptr_t, std::vector<LineUse>>> open;
	std::vector<std::vector<LineUse>> spare;
	const auto uses_of =
	    [&](std::uintptr_t line) -> std::vector<LineUse> & {
		auto at = open.begin();
		while (at != open.end() && at->first < line)
			++at;
		if (at != open.end() && at->first == line)
			return at->second;
		std::vector<LineUse> uses;
		if (!spare.empty()) {
			uses = std::move(spare.back());
			spare.pop_back();
			uses.clear();
		}
		return open.emplace(at, line, std::move(uses))->second;
	};
	bool met = false;
	const auto add = [&](std::uintptr_t line, const LineBytes &p,
			     Mask some) {
		if (some == 0)
			return;
		std::vector<LineUse> &uses = uses_of(line);
		const bool wrote = (p.written & some) != 0;
		const auto mine = std::find_if(uses.begin(), uses.end(),
		    [&](const LineUse &u) { return u.thread == p.thread; });
		if (mine == uses.end())
			uses.push_back({p.thread, wrote});
		else
			mine->wrote = mine->wrote || wrote;
	};
	for (const LineBytes &p : o.pieces) {
		const Mask all = p.read | p.written;
		const std::intptr_t base =
		    static_cast<std::intptr_t>(at.offset) + p.at;
		// The object's bytes lie at 0 and on: so does the first.
		const std::uintptr_t line =
		    static_cast<std::uintptr_t>(base + __builtin_ctzll(all)) /
		    at.line;
		// Lines before the one this piece's line starts in have had
		// every piece they will get: the pieces come by `at`.
		const std::uintptr_t done =
		    base < 0 ? 0 : static_cast<std::uintptr_t>(base) / at.line;
		while (!open.empty() && open.front().first < done) {
			met =
			    shared_by(open.front().second, o.turns, sharers) ||
			    met;
			spare.push_back(std::move(open.front().second));
			open.erase(open.begin());
		}
		// The piece's bytes from `split` on fall in the next line.
		const std::intptr_t split =
		    static_cast<std::intptr_t>((line + 1) * at.line) - base;
		const Mask low = split >= static_cast<std::intptr_t>(line_size)
		    ? all
		    : all & bytes_of(0, static_cast<unsigned>(split));
		add(line, p, low);
		add(line + 1, p, all & ~low);
	}
	for (const auto &[line, uses] : open)
		met = shared_by(uses, o.turns, sharers) || met;
	return met;
}

// The alignment the object was given, and where that comes from: a heap
// block's, as its allocation asked (or the allocator's own, 16 bytes); a
// static's is not in the symbol table, and is taken as the largest power
// of two of at most 16 that divides its size, what the ABIs give an array
// of 16 bytes or more (an alignas is not seen).  Never more than its
// address has.
void
align_of(LayoutPrediction &l)
{
	const std::uintptr_t start = l.holder.start;
	// glibc's malloc aligns to twice a size_t, 16 bytes on every 64-bit
	// target, IBM Z's too, whose max_align_t is 8.
	constexpr std::uintptr_t usual = 2 * sizeof(std::size_t);
	if (l.holder.what == Holder::What::heap) {
		static const char *const calls[] = {"freed", "malloc", "calloc",
		    "realloc", "operator new", "operator new(align_val_t)",
		    "posix_memalign", "aligned_alloc", "memalign", "valloc"};
		const Alignment a = heap_alignment(start);
		l.from = calls[static_cast<int>(a.by)];
		l.asked = a.bytes >= usual;
		l.align = std::max<std::uintptr_t>(a.bytes, usual);
	} else {
		l.from = "static";
		l.align = std::min(l.size & (~l.size + 1), usual);
	}
	if (start != 0)
		l.align = std::min(l.align, start & (~start + 1));
}

// Each thread's bytes of the object, as ranges.
void
add_parts(LayoutPrediction &l, const LayoutCandidate &o)
{
	std::map<std::uint32_t, LayoutPrediction::ThreadBytes> by;
	const auto ranges = [](auto &into, const LineBytes &p, Mask m) {
		const std::intptr_t at = p.at;
		for (unsigned b = 0; b < line_size; b++) {
			if ((m >> b & 1) == 0)
				continue;
			unsigned e = b;
			while (e + 1 < line_size && (m >> (e + 1) & 1) != 0)
				e++;
			if (!into.empty() && into.back().second + 1 == at + b)
				into.back().second = at + e;
			else
				into.emplace_back(at + b, at + e);
			b = e;
		}
	};
	for (const LineBytes &p : o.pieces) {
		LayoutPrediction::ThreadBytes &part = by[p.thread];
		part.thread = p.thread;
		ranges(part.read, p, p.read);
		ranges(part.written, p, p.written);
		part.counted = part.counted && p.alone;
		part.line_reads += p.reads;
		part.line_writes += p.writes;
	}
	for (auto &[thread, part] : by)
		if (part.counted) {
			part.reads = part.line_reads;
			part.writes = part.line_writes;
		}
	for (auto &[thread, part] : by)
		l.parts.push_back(std::move(part));
}

}  // namespace

std::vector<LayoutPrediction>
layout_predictions(Namer &namer)
{
	std::vector<LayoutPrediction> out;
	for (const LayoutCandidate &o : layout_candidates(namer)) {
		LayoutPrediction l;
		l.holder = o.holder;
		l.holder.symbol = namer.holder(o.holder.start, o.line).symbol;
		l.size = o.holder.end - o.holder.start;
		align_of(l);
		l.offset = l.holder.start % line_size;
		l.offset_128 = l.holder.start % (2 * line_size);
		// Where it starts now, two threads in one of its lines took
		// turns at it: it changed hands once at most.
		for (std::uintptr_t at = 0; at < line_size; at += l.align)
			if (shares_at(o, {at, line_size}, l.threads))
				l.sharing.push_back(at);
		for (std::uintptr_t at = 0; at < 2 * line_size; at += l.align)
			if (shares_at(o, {at, 2 * line_size}, l.threads))
				l.sharing_128.push_back(at);
		if (l.sharing.empty() && l.sharing_128.empty())
			continue;
		add_parts(l, o);
		out.push_back(std::move(l));
	}
	std::stable_sort(out.begin(), out.end(),
	    [](const LayoutPrediction &a, const LayoutPrediction &b) {
		    return !a.sharing.empty() && b.sharing.empty();
	    });
	return out;
}

}  // namespace linetrace

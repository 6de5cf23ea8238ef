// The report: each line that changed hands between threads, falsely or
// truly shared, ranked by changes of hands, with the objects in it, each
// thread's bytes and the code that touched it; and the pairs of lines an
// adjacent-line prefetcher would move together.
//
// Each change of hands was judged as it was made (access.cpp): true where
// the thread taking the line touched a byte another thread had written
// since it last had the line, which padding cannot save; false where it
// touched only bytes nobody else wrote meanwhile, which padding would
// save.  A line is falsely shared where at least half of its changes of
// hands were false, truly shared otherwise, and both counts are said.
#include "report.h"

#include "cost.h"
#include "files.h"
#include "heap.h"
#include "platform.h"
#include "symbols.h"
#include "table.h"
#include "thread.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstddef>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <unistd.h>
#include <unordered_map>
#include <utility>
#include <vector>

namespace linetrace {
namespace {

// Made on first use: the trace starts before the C++ objects of the
// runtime's own files are constructed.
struct Run {
	std::string started_at;
	std::chrono::steady_clock::time_point started;
	std::string out_path;  // "" for none
	std::string cost_path;	// LINETRACE_COST, "" for none
};
// Never destroyed: in the shared runtime, exit runs the library's
// destructors before the exit handler that reports.
Run &
run()
{
	static Run &r = *new Run;
	return r;
}
bool child = false;

// What a write to a shared line costs here, from LINETRACE_COST, and how
// long this traced run has taken, while a report is made; null for none.
struct Estimate {
	WriteCost cost;
	double run_seconds = 0;
};

// A line's writes at the cost, and their share of this traced run.
struct LineCost {
	double median, low, high, share;
};
LineCost
cost_of(const Estimate &e, std::uint64_t writes)
{
	const double w = static_cast<double>(writes);
	return {w * e.cost.median, w * e.cost.low, w * e.cost.high,
	    e.run_seconds > 0 ? w * e.cost.median / e.run_seconds : 0.0};
}
const Estimate *estimate = nullptr;

std::atomic<bool> reported{false};

struct Object {
	std::string symbol;
	std::uintptr_t offset = 0, size = 0;
	std::uint32_t thread = 0;
	std::uint64_t reads = 0, writes = 0;
	unsigned first = 0, last = 0;  // bytes of the line
	bool named = false;  // by a symbol, a heap block or a frame
	bool took = false;  // its thread took the line from another
	const char *assumed = nullptr;	// what its name rests on (Holder)
};

// Its place is the symbols' own, kept till the report is written: a
// function's name can run to thousands of characters, and is not copied
// for each line it stands at.
struct SiteOut {
	const Code *code = nullptr;
	std::uint64_t count = 0;
};

// Bytes to put between the part of one thread, which begins at `after`,
// and the next thread's, which begins at `before` (each `symbol+offset`).
struct PaddingGap {
	std::string after_symbol, before_symbol;
	std::uintptr_t after_offset = 0, before_offset = 0, bytes = 0;
};

struct LineOut {
	std::uintptr_t line = 0;
	std::string kind;
	std::set<std::uint32_t> threads;
	// Ended threads whose records were added into another's: counted
	// in its object, not listed.
	std::uint64_t more_threads = 0;
	std::uint64_t transfers = 0, false_transfers = 0;
	std::vector<Object> objects;
	std::vector<SiteOut> sites;
	std::string padding;  // what would separate the threads
	std::uintptr_t padding_bytes = 0;  // the first gap's
	// Each gap the advice puts between two threads' parts, in order, and
	// the alignment that would give each part a line of its own instead
	// (0: no advice of parts).
	std::vector<PaddingGap> gaps;
	std::uintptr_t part_alignment = 0;
};

// The writes of a line's threads: in a plain run each met the other
// thread's, as in the benchmark's round, where the threads count at once.
std::uint64_t
writes_of(const LineOut &l)
{
	std::uint64_t w = 0;
	for (const Object &o : l.objects)
		w += o.writes;
	return w;
}

// "80 ms", "1.2 s": three figures at most, in the unit that reads.
std::string
duration_text(double s)
{
	char text[32];
	if (s < 1)
		std::snprintf(text, sizeof text, "%.3g ms", s * 1000);
	else
		std::snprintf(text, sizeof text, "%.3g s", s);
	return text;
}

std::string
hex(std::uintptr_t v)
{
	char s[32];
	std::snprintf(s, sizeof s, "0x%" PRIxPTR, v);
	return s;
}

std::string
quoted(const std::string &s)
{
	const bool plain = std::none_of(s.begin(), s.end(), [](char c) {
		return c == '"' || c == '\\' ||
		    static_cast<unsigned char>(c) < 0x20;
	});
	if (plain)
		return "\"" + s + "\"";
	std::string q = "\"";
	for (const char c : s) {
		if (c == '"' || c == '\\') {
			q += '\\';
			q += c;
		} else if (static_cast<unsigned char>(c) < 0x20) {
			char e[8];
			std::snprintf(e, sizeof e, "\\u%04x", c);
			q += e;
		} else {
			q += c;
		}
	}
	return q + "\"";
}

std::string
base_name(const std::string &file)
{
	return file.substr(file.rfind('/') + 1);
}

// What a byte of the program's memory belongs to.
struct Holder {
	std::string symbol;
	std::uintptr_t start = 0, end = 0;  // of the object
	bool named = false;
	// Heap blocks and static storage are the objects whose layouts are
	// predicted.
	enum class What { heap, symbol, stack, unknown } what = What::unknown;
	// What the name rests on, where it is more than the debug
	// information says: nullptr for nothing.
	const char *assumed = nullptr;
};

// The assumptions names rest on, said in the report's JSON.
constexpr const char *helper_assumed =
    "a function of the program's that returns a pointer returns the block "
    "it allocated";
constexpr const char *frame_assumed =
    "the frame is the one its thread's function entries held when the "
    "line was first shared";

// Where a heap block was asked for, as the report says it, and whether
// through an allocation helper.
struct BlockPlace {
	std::string where;
	bool through_helper = false;
};

class Namer {
      public:
	Namer() = default;

	// The object of the byte at `a`; without its name, where `named` is
	// false, for what needs only its bounds.  Named as what was loaded
	// when `s` was first shared.
	Holder
	holder(std::uintptr_t a, const Line *s, bool named = true)
	{
		const std::uint64_t loads =
		    s != nullptr ? s->loads : any_generation;
		if (s != nullptr)
			for (const Held &h : s->held)
				if (h.size != 0 && a - h.start < h.size)
					return block(h, named, loads);
		// The live block that holds it, or the next in its line.
		Held live{};
		const std::uintptr_t line_end = (a | (line_size - 1)) + 1;
		const bool found =
		    heap_blocks_between(a, line_end, &live, 1) == 1;
		if (found && live.start <= a)
			return block(live, named, loads);
		if (s != nullptr && s->frame_pc != 0 && a >= s->frame_low &&
		    a < s->frame_high) {
			if (!named)
				return {"", s->frame_low, s->frame_high, true,
				    Holder::What::stack};
			// At the frame's pc itself, where the function went on
			// after the hook: clang's location of a variable may
			// begin there, not in the call before it.
			const Named v = symbols_.stack_variable(
			    s->frame_pc, s->frame_low, s->frame_fp, a, loads);
			if (!v.name.empty())
				return {v.name, v.start, v.start + v.size, true,
				    Holder::What::stack, frame_assumed};
			const Code &c = symbols_.code(s->frame_pc - 1, loads);
			return {"stack of " +
				(c.function.empty() ? std::string("a function")
						    : c.function),
			    s->frame_low, s->frame_high, true,
			    Holder::What::stack};
		}
		for (unsigned i = 0, n = slots_used(); i < n; i++) {
			const Thread *t = thread_in_slot(i);
			if (t != nullptr && a >= t->stack_low &&
			    a < t->stack_high)
				return {
				    "stack of thread " + std::to_string(t->id),
				    t->stack_low, t->stack_high, false,
				    Holder::What::stack};
		}
		const Named &n = symbols_.object(a, loads);
		if (!n.name.empty())
			return {n.name, n.start,
			    n.start + std::max<std::uintptr_t>(n.size, 1), true,
			    Holder::What::symbol};
		// Up to the next block: memory freed before the report, say.
		return {"unknown memory at " + hex(a), a,
		    found ? live.start : line_end, false};
	}

	// Where the code at a site is: in the program's own code, out
	// through what a system header inlined there (an atomic's
	// fetch_add), where it can be told; as loaded in generation `loads`.
	const Code *
	place(std::uintptr_t pc, std::uint64_t loads)
	{
		if (pc == 0)
			return nullptr;
		const Code *own = symbols_.own_code(pc - 1, loads);
		return own != nullptr ? own : &symbols_.code(pc - 1, loads);
	}

      private:
	Holder
	block(const Held &h, bool named, std::uint64_t loads)
	{
		if (!named)
			return {"", h.start,
			    h.start + std::max<std::uintptr_t>(h.size, 1), true,
			    Holder::What::heap};
		auto known = sites_.find({h.site, loads});
		if (known == sites_.end())
			known = sites_
				    .emplace(std::pair(h.site, loads),
					allocated(h.site, loads))
				    .first;
		const BlockPlace &asked = known->second;
		return {"heap block of " + std::to_string(h.size) +
			" bytes allocated " + asked.where,
		    h.start, h.start + std::max<std::uintptr_t>(h.size, 1),
		    true, Holder::What::heap,
		    asked.through_helper ? helper_assumed : nullptr};
	}

	// Where a block was asked for: the call in the program that wanted
	// it, out through the program's allocation helpers, and the helper's
	// call as well where one was.  The places of the stack kept, innermost
	// first, the calls inlined at each included; the first of the
	// program's own is where the allocator was called (past the system's
	// headers: std::vector's, operator new's).  Then a function of the
	// program's that returns a pointer is taken for a helper, which
	// returns what it allocated (Phoenix's MALLOC, xmalloc, a node's
	// make function), and the block is named at its caller, as long as
	// that is the program's own code too: the rule the debug information
	// can tell, where what is returned cannot be seen.
	BlockPlace
	allocated(const CallStack *site, std::uint64_t loads)
	{
		if (site == nullptr)
			return {"unknown code"};
		// Each call's places read only as far as they are looked at:
		// the calls further out (main's in the C library's start) are
		// mostly not, and reading their module's debug information
		// would be most of a small program's report.
		std::vector<Place> places;
		int read = 0;  // of the stack's calls
		const auto has = [&](std::size_t i) {
			while (i >= places.size() && read < site->depth) {
				std::vector<Place> more = symbols_.places(
				    site->pcs[read++] - 1, loads);
				places.insert(places.end(),
				    std::make_move_iterator(more.begin()),
				    std::make_move_iterator(more.end()));
			}
			return i < places.size();
		};
		std::size_t first = 0;
		while (has(first) && !places[first].own)
			first++;
		if (first < places.size()) {
			std::size_t wanted = first;
			while (places[wanted].returns_pointer &&
			    has(wanted + 1) && places[wanted + 1].own)
				++wanted;
			const auto at = [](const Place &p) {
				return base_name(p.code.file) + ":" +
				    std::to_string(p.code.line);
			};
			if (wanted == first)
				return {"at " + at(places[wanted])};
			return {"at " + at(places[wanted]) + " (through " +
				at(places[first]) + ")",
			    true};
		}
		if (site->within != 0 &&
		    !symbols_.code(site->within - 1, loads).function.empty())
			// Asked for inside a library of the system's, called
			// from this function of the program's.
			return {"in " +
			    symbols_.code(site->within - 1, loads).function};
		const Code &c = symbols_.code(site->pcs[0] - 1, loads);
		return {
		    "at " + base_name(c.file) + ":" + std::to_string(c.line)};
	}

	Symbols symbols_;
	std::map<std::pair<const CallStack *, std::uint64_t>, BlockPlace>
	    sites_;
};

std::uint64_t
taken_count(const Private &p)
{
	return p.taken.count();
}

// The part of a thread's `count` accesses that fell on `some` of the bytes
// it touched, `all`: the whole where it touched one object of the line,
// else shared out by bytes, since a thread's record counts the line.
std::uint64_t
share_of(std::uint64_t count, Mask some, Mask all)
{
	if (some == 0)
		return 0;
	if (some == all)
		return count;
	return count * static_cast<std::uint64_t>(__builtin_popcountll(some)) /
	    static_cast<std::uint64_t>(__builtin_popcountll(all));
}

// Each thread's bytes of the line, an entry for each object it touched,
// from its first byte to its last.
void
add_objects(LineOut &out, const Private &p, const Line *s, Namer &namer)
{
	const Mask read = p.read_mask.load(std::memory_order_relaxed),
		   written = p.write_mask.load(std::memory_order_relaxed);
	const Mask bytes = read | written;
	out.threads.insert(p.thread);
	out.more_threads += p.folded;
	for (unsigned b = 0; b < line_size;) {
		if ((bytes >> b & 1) == 0) {
			b++;
			continue;
		}
		unsigned end = b;
		while (end + 1 < line_size && (bytes >> (end + 1) & 1) != 0)
			end++;
		// The run, split where one object ends and another begins.
		while (b <= end) {
			const Holder h = namer.holder(out.line + b, s);
			const std::uintptr_t stop =
			    std::min<std::uintptr_t>(h.end - out.line, end + 1);
			Object o;
			o.symbol = h.symbol;
			o.offset = out.line + b - h.start;
			o.size = stop - b;
			o.thread = p.thread;
			const Mask mine =
			    bytes_of(b, static_cast<unsigned>(stop - b));
			o.reads = share_of(p.reads, read & mine, read);
			o.writes = share_of(p.writes, written & mine, written);
			o.first = b;
			o.last = static_cast<unsigned>(stop - 1);
			o.named = h.named;
			o.assumed = h.assumed;
			b = static_cast<unsigned>(stop);
			// A gap of bytes it did not touch in one object of
			// its own does not make the object two.
			if (Object *last = out.objects.empty()
				? nullptr
				: &out.objects.back();
			    last != nullptr && last->thread == o.thread &&
			    last->symbol == o.symbol &&
			    last->offset + (o.first - last->first) ==
				o.offset) {
				last->size = o.last - last->first + 1;
				last->last = o.last;
				last->reads += o.reads;
				last->writes += o.writes;
				continue;
			}
			out.objects.push_back(o);
		}
	}
}

void
add_sites(std::map<std::uintptr_t, std::uint64_t> &sites, const Private &p)
{
	for (const Site &s : p.sites)
		if (s.pc != 0)
			sites[s.pc] += s.count;
	if (p.more != nullptr)
		for (const Site &s : p.more->sites)
			if (s.pc != 0)
				sites[s.pc] += s.count;
}

// `loads`: the load map's generation its code is named in.
void
finish(LineOut &out, const std::map<std::uintptr_t, std::uint64_t> &sites,
    Namer &namer, std::uint64_t loads)
{
	std::sort(out.objects.begin(), out.objects.end(),
	    [](const Object &a, const Object &b) {
		    return a.first != b.first ? a.first < b.first
					      : a.thread < b.thread;
	    });
	// Sites by source line: a load and a store of one statement are one.
	std::map<std::tuple<std::string_view, int, std::string_view>, SiteOut>
	    by;
	for (const auto &[pc, count] : sites) {
		const Code *c = namer.place(pc, loads);
		SiteOut &site = by[{c->file, c->line, c->function}];
		site.code = c;
		site.count += count;
	}
	for (const auto &[where, site] : by)
		out.sites.push_back(site);
	std::stable_sort(out.sites.begin(), out.sites.end(),
	    [](const SiteOut &a, const SiteOut &b) {
		    return a.count > b.count;
	    });
}

// A thread's part of a line: its first object, and its last byte.
struct Part {
	const Object *first = nullptr;
	unsigned last = 0;
};

// The parts of the threads whose changes of hands padding would save, in
// order of their bytes; none where one is not named or two interleave.
std::vector<Part>
parts_to_advise(const LineOut &out, const std::vector<const Private *> &took)
{
	std::vector<Part> parts;
	for (const Private *p : took) {
		if (p->taken.falsely == 0)
			continue;
		Part part;
		for (const Object &o : out.objects) {
			if (o.thread != p->thread)
				continue;
			if (!o.named)
				return {};
			if (part.first == nullptr ||
			    o.first < part.first->first)
				part.first = &o;
			part.last = std::max(part.last, o.last);
		}
		if (part.first != nullptr)
			parts.push_back(part);
	}
	std::sort(parts.begin(), parts.end(), [](const Part &a, const Part &b) {
		return a.first->first < b.first->first;
	});
	for (std::size_t i = 1; i < parts.size(); i++)
		if (parts[i].first->first <= parts[i - 1].last)
			return {};
	return parts;
}

std::string
part_name(const std::string &symbol, std::uintptr_t offset)
{
	return symbol + "+" + std::to_string(offset);
}

// "60 bytes between count+0 and count+4"; of more gaps, "56 bytes after
// each of slots+0, slots+8 and slots+16", or each gap with its bytes.
std::string
gaps_text(const std::vector<PaddingGap> &gaps)
{
	const PaddingGap &first = gaps.front();
	if (gaps.size() == 1)
		return std::to_string(first.bytes) + " bytes between " +
		    part_name(first.after_symbol, first.after_offset) +
		    " and " +
		    part_name(first.before_symbol, first.before_offset);
	const bool alike = std::all_of(gaps.begin(), gaps.end(),
	    [&](const PaddingGap &g) { return g.bytes == first.bytes; });
	std::string text = alike
	    ? std::to_string(first.bytes) + " bytes after each of "
	    : std::string();
	for (std::size_t i = 0; i < gaps.size(); i++) {
		const PaddingGap &g = gaps[i];
		text += i == 0 ? "" : i + 1 == gaps.size() ? " and " : ", ";
		if (!alike)
			text += std::to_string(g.bytes) +
			    (i == 0 ? " bytes after " : " after ");
		text += part_name(g.after_symbol, g.after_offset);
	}
	return text +
	    ", each thread's part then a line on from the one before where "
	    "the object starts as now";
}

// Padding that gives each thread that took the line a line of its own:
// however many there are, not only the two that took it most, or the
// others would still share.  The threads are those with false changes of
// hands (one that only set the line up, or read what the others wrote,
// is no matter); each one's part runs from the first byte it touched to
// its last.  Parts that interleave cannot be parted by padding.  Between
// each part and the next goes what puts the next a line on from it: the
// parts lie in one line now, so with the object where it starts now each
// then has a line to itself.  Where the object may start elsewhere once
// padded, each part aligned to the line parts them wherever it starts.
// Advice is given only between objects a user can find in the source.
void
advise(LineOut &out, const std::vector<const Private *> &took)
{
	if (out.kind != "false" || took.size() < 2)
		return;
	const std::vector<Part> parts = parts_to_advise(out, took);
	if (parts.size() < 2)
		return;
	for (std::size_t i = 1; i < parts.size(); i++) {
		const Object &a = *parts[i - 1].first, &b = *parts[i].first;
		out.gaps.push_back({a.symbol, b.symbol, a.offset, b.offset,
		    line_size - (b.first - a.first)});
	}
	out.padding_bytes = out.gaps.front().bytes;
	out.part_alignment = line_size;
	out.padding = gaps_text(out.gaps) + ", or " +
	    (parts.size() == 2 ? std::string("each thread's part")
			       : "each of the " + std::to_string(parts.size()) +
			" threads' parts") +
	    " aligned to 64 bytes (128 where lines are fetched in pairs)";
}

LineOut
describe(const Line &s, Namer &namer)
{
	LineOut out;
	out.line = s.line;
	std::vector<const Private *> members, took;
	for (const Private *m = s.members.load(std::memory_order_acquire);
	     m != nullptr; m = m->next_member) {
		members.push_back(m);
		if (taken_count(*m) > 0)
			took.push_back(m);
	}
	for (const Private *m : took) {
		out.transfers += m->taken.count();
		out.false_transfers += m->taken.falsely;
	}
	// As most of its changes of hands were: a driver's few reads of
	// the workers' slots are a few true changes among their false ones.
	out.kind = 2 * out.false_transfers >= out.transfers ? "false" : "true";
	std::map<std::uintptr_t, std::uint64_t> sites;
	for (const Private *m : members) {
		add_objects(out, *m, &s, namer);
		add_sites(sites, *m);
	}
	finish(out, sites, namer, s.loads);
	advise(out, took);
	return out;
}

// The records of a line as the directory has them, of every thread.
std::vector<const Private *>
records_of(std::uintptr_t entry)
{
	std::vector<const Private *> r;
	if ((entry & tag_bits) != 0) {
		r.push_back(
		    reinterpret_cast<const Private *>(entry & ~tag_bits));
		return r;
	}
	const auto *s = reinterpret_cast<const Line *>(entry);
	for (const Private *m = s->members.load(std::memory_order_acquire);
	     m != nullptr; m = m->next_member)
		r.push_back(m);
	return r;
}

std::set<std::uint32_t>
writers(const std::vector<const Private *> &records)
{
	std::set<std::uint32_t> w;
	for (const Private *p : records)
		if (p->write_mask.load(std::memory_order_relaxed) != 0)
			w.insert(p->thread);
	return w;
}

// Two lines of one 128-byte block, written by different threads, none
// writing both.
std::vector<LineOut>
predictions(Namer &namer)
{
	std::vector<LineOut> out;
	std::uintptr_t pending = 0, pending_entry = 0;
	each_entry_near_others([&](std::uintptr_t line, std::uintptr_t entry) {
		if (line % (2 * line_size) == 0) {
			pending = line;
			pending_entry = entry;
			return;
		}
		if (pending_entry == 0 || pending + line_size != line)
			return;
		const std::uintptr_t first_entry = pending_entry;
		pending_entry = 0;
		const auto first = records_of(first_entry),
			   second = records_of(entry);
		// A line that changed hands is reported as such already.
		std::uint64_t took = 0;
		for (const Private *p : first)
			took += taken_count(*p);
		for (const Private *p : second)
			took += taken_count(*p);
		if (took > 0)
			return;
		const auto a = writers(first), b = writers(second);
		std::vector<std::uint32_t> both;
		std::set_intersection(a.begin(), a.end(), b.begin(), b.end(),
		    std::back_inserter(both));
		if (a.empty() || b.empty() || !both.empty())
			return;
		LineOut l;
		l.line = pending;
		l.kind = "adjacent";
		std::map<std::uintptr_t, std::uint64_t> sites;
		const auto *shared_first = (first_entry & tag_bits) == 0
		    ? reinterpret_cast<const Line *>(first_entry)
		    : nullptr;
		for (const Private *p : first) {
			add_objects(l, *p, shared_first, namer);
			add_sites(sites, *p);
		}
		LineOut next;
		next.line = line;
		const auto *shared_second = (entry & tag_bits) == 0
		    ? reinterpret_cast<const Line *>(entry)
		    : nullptr;
		for (const Private *p : second) {
			add_objects(next, *p, shared_second, namer);
			add_sites(sites, *p);
		}
		for (Object &o : next.objects) {
			o.first += line_size;
			o.last += line_size;
			l.objects.push_back(o);
		}
		l.threads.insert(next.threads.begin(), next.threads.end());
		finish(l, sites, namer, any_generation);
		l.padding = "the two lines are fetched as a pair by an "
			    "adjacent-line prefetcher: 128 bytes apart "
			    "would part them";
		l.padding_bytes = line_size;
		out.push_back(l);
	});
	return out;
}

// The functions the sites name, each said once in the file: a template's
// name runs to thousands of characters, and the same few stand at the
// sites of thousands of lines.
class Functions {
      public:
	std::size_t
	of(const std::string &name)
	{
		const auto [seen, first] = known_.try_emplace(&name);
		if (!first)
			return seen->second;
		const auto [at, fresh] =
		    index_.try_emplace(name, names_.size());
		if (fresh)
			names_.push_back(name);
		seen->second = at->second;
		return at->second;
	}

	const std::vector<std::string_view> &
	names() const
	{
		return names_;
	}

      private:
	std::unordered_map<std::string_view, std::size_t> index_;
	// By the symbols' own string, so that a name is hashed once for each
	// code address, not for each site it stands at.
	std::unordered_map<const std::string *, std::size_t> known_;
	std::vector<std::string_view> names_;
};

// `[1, 2, 3]`, added to `json`.
void
add_numbers(std::string &json, const std::set<std::uint32_t> &numbers)
{
	json += "[";
	const char *comma = "";
	for (const std::uint32_t n : numbers) {
		json += comma + std::to_string(n);
		comma = ", ";
	}
	json += "]";
}

// The line as JSON, added to `json`: appended in place, since a report of
// many lines is tens of megabytes.
void
add_json(std::string &json, const LineOut &l, Functions &functions)
{
	const auto field = [&](const char *key, std::uint64_t n) {
		json += key;
		json += std::to_string(n);
	};
	json += "{\"kind\": " + quoted(l.kind) +
	    ", \"line\": " + quoted(hex(l.line)) + ", \"threads\": ";
	add_numbers(json, l.threads);
	field(", \"more_threads\": ", l.more_threads);
	field(", \"transfers\": ", l.transfers);
	field(", \"false_transfers\": ", l.false_transfers);
	json += ", \"objects\": [";
	const char *comma = "";
	for (const Object &o : l.objects) {
		json += comma;
		json += "{\"symbol\": " + quoted(o.symbol);
		field(", \"offset\": ", o.offset);
		field(", \"size\": ", o.size);
		field(", \"thread\": ", o.thread);
		field(", \"reads\": ", o.reads);
		field(", \"writes\": ", o.writes);
		field(", \"bytes\": [", o.first);
		field(", ", o.last);
		json += "], \"assumed\": " +
		    (o.assumed != nullptr ? quoted(o.assumed) : "null") + "}";
		comma = ", ";
	}
	json += "], \"sites\": [";
	comma = "";
	for (const SiteOut &site : l.sites) {
		json += comma;
		json += "{\"file\": " + quoted(site.code->file);
		field(", \"line\": ",
		    static_cast<std::uint64_t>(site.code->line));
		field(", \"function\": ", functions.of(site.code->function));
		field(", \"count\": ", site.count);
		json += "}";
		comma = ", ";
	}
	field("], \"padding\": ", l.padding_bytes);
	json += ", \"padding_advice\": " + quoted(l.padding);
	json += ", \"padding_gaps\": [";
	comma = "";
	for (const PaddingGap &g : l.gaps) {
		json += comma;
		json += "{\"after\": {\"symbol\": " + quoted(g.after_symbol);
		field(", \"offset\": ", g.after_offset);
		json +=
		    "}, \"before\": {\"symbol\": " + quoted(g.before_symbol);
		field(", \"offset\": ", g.before_offset);
		field("}, \"bytes\": ", g.bytes);
		json += "}";
		comma = ", ";
	}
	field("], \"part_alignment\": ", l.part_alignment);
	if (estimate != nullptr && l.kind != "adjacent") {
		const LineCost e = cost_of(*estimate, writes_of(l));
		char numbers[160];
		std::snprintf(numbers, sizeof numbers,
		    ", \"cost_seconds\": {\"estimate\": %.6g, \"low\": %.6g, "
		    "\"high\": %.6g, \"share_of_run\": %.4g}",
		    e.median, e.low, e.high, e.share);
		json += numbers;
	}
	json += "}";
}

// "count+0 (thread 1, bytes 0-3, 10000000 reads, 10000000 writes)"; the
// same bytes of one object touched by many threads are said once.
std::string
said(const LineOut &l)
{
	struct Group {
		const Object *first;
		std::size_t threads = 0;
		std::uint64_t reads = 0, writes = 0;
	};
	std::vector<Group> groups;
	std::map<std::tuple<std::string, std::uintptr_t, unsigned, unsigned>,
	    std::size_t>
	    at;
	for (const Object &o : l.objects) {
		auto [it, fresh] = at.try_emplace(
		    {o.symbol, o.offset, o.first, o.last}, groups.size());
		if (fresh)
			groups.push_back({&o});
		Group &g = groups[it->second];
		g.threads++;
		g.reads += o.reads;
		g.writes += o.writes;
	}
	std::string s;
	for (const Group &g : groups) {
		const Object &o = *g.first;
		s += (s.empty() ? "" : ", ") + o.symbol + "+" +
		    std::to_string(o.offset) + " (" +
		    (g.threads == 1 ? "thread " + std::to_string(o.thread)
				    : std::to_string(g.threads) + " threads") +
		    ", bytes " + std::to_string(o.first) + "-" +
		    std::to_string(o.last) + ", " + std::to_string(g.reads) +
		    " reads, " + std::to_string(g.writes) + " writes)";
	}
	if (!l.sites.empty()) {
		const Code &top = *l.sites.front().code;
		s += "; mostly";
		if (!top.file.empty())
			s += " at " + base_name(top.file) + ":" +
			    std::to_string(top.line);
		if (!top.function.empty())
			s += " in " + top.function;
	}
	return s;
}

// Other layouts: where each object the threads touched could have started
// instead, as its alignment allows, and whether two threads' bytes would
// then be in one line, or in one line of 128 bytes.  Made from the records
// the run left, line by line, gathered by object: nothing of it is counted
// while the program runs.

// The records of the entry of a line, of every thread.
template <typename F>
void
each_record(std::uintptr_t entry, F f)
{
	if ((entry & tag_bits) != 0) {
		f(*reinterpret_cast<const Private *>(entry & ~tag_bits));
		return;
	}
	const auto *s = reinterpret_cast<const Line *>(entry);
	for (const Private *m = s->members.load(std::memory_order_acquire);
	     m != nullptr; m = m->next_member)
		f(*m);
}

// An entry's records at a glance: whether its line could share with one
// near it under another layout.
struct Glance {
	std::uintptr_t line = 0, entry = 0;
	std::uint32_t thread = 0;  // the first record's
	bool several = false;  // threads
	bool writes = false;
	bool wanted = false;
};

Glance
glance(std::uintptr_t line, std::uintptr_t entry)
{
	Glance g{line, entry};
	bool first = true;
	each_record(entry, [&](const Private &p) {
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
	Glance behind[2];  // the entries of the two lines before, oldest first
	int held = 0;
	const auto pass = [&]() {
		if (behind[0].wanted)
			out.emplace_back(behind[0].line, behind[0].entry);
		behind[0] = behind[1];
		held--;
	};
	each_entry_near_others([&](std::uintptr_t line, std::uintptr_t entry) {
		Glance g = glance(line, entry);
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

// A thread's bytes of one line of an object.
struct Piece {
	std::uint32_t thread = 0;
	std::intptr_t at = 0;  // the line's first byte, from the object's start
	Mask read = 0, written = 0;  // the object's bytes of the line
	std::uint64_t reads = 0, writes = 0;  // its accesses to those bytes
};

using Pair = std::pair<std::uint32_t, std::uint32_t>;  // the lower first

// An object with what each thread touched of it near another's.
struct Placed {
	Holder holder;
	std::vector<Piece> pieces;  // by `at`
	// Threads that touched one of its lines, one of them writing, that
	// changed hands once at most: at least one of each two never took it
	// from another, and they wanted it at different times (the driver set
	// it up before the worker came, one ended before the other began).
	// Such two share nothing wherever the object lies.
	std::set<Pair> turns;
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
		each_record(v, [&](const Private &p) {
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
struct Here {
	std::uintptr_t start;  // the object's
	std::uint32_t thread;
	bool wrote;
};

// The pieces of each object a record of `line` has (`s`, its shared record
// if any), added to the objects; each said in `here`.
void
add_pieces(std::map<std::uintptr_t, Placed> &by_start, std::vector<Here> &here,
    const Private &p, const Line *s, Namer &namer)
{
	const std::uintptr_t line = p.line;
	const Mask read = p.read_mask.load(std::memory_order_relaxed),
		   written = p.write_mask.load(std::memory_order_relaxed);
	const Mask bytes = read | written;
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
		if (h.what != Holder::What::heap &&
		    h.what != Holder::What::symbol)
			continue;
		here.push_back({h.start, p.thread, (written & mine) != 0});
		Placed &o = by_start[h.start];
		if (o.pieces.empty()) {
			o.holder = h;
			o.line = s;
		}
		o.pieces.push_back({p.thread,
		    static_cast<std::intptr_t>(line - h.start), read & mine,
		    written & mine, share_of(p.reads, read & mine, read),
		    share_of(p.writes, written & mine, written)});
	}
}

// The objects two threads touched, one writing, near each other's bytes,
// and none of whose lines changed hands more than once.
std::vector<Placed>
gather(Namer &namer)
{
	std::map<std::uintptr_t, Placed> by_start;
	for (const auto &[line, entry] : lines_near_others()) {
		const Line *s = (entry & tag_bits) == 0
		    ? reinterpret_cast<const Line *>(entry)
		    : nullptr;
		// A line that changed hands more than once is in lines[]; its
		// objects are not predicted (see changed_hands).
		std::uint64_t took = 0;
		each_record(
		    entry, [&](const Private &p) { took += taken_count(p); });
		if (took > 1)
			continue;
		std::vector<Here> here;
		each_record(entry, [&](const Private &p) {
			add_pieces(by_start, here, p, s, namer);
		});
		if (s == nullptr)
			continue;
		for (const Here &a : here)
			for (const Here &b : here)
				if (a.start == b.start && a.thread < b.thread &&
				    (a.wrote || b.wrote))
					by_start[a.start].turns.insert(
					    {a.thread, b.thread});
	}
	std::vector<Placed> out;
	for (auto &entry : by_start) {
		Placed &o = entry.second;
		const std::uint32_t one = o.pieces[0].thread;
		const auto other = [one](const Piece &p) {
			return p.thread != one;
		};
		const auto writes = [](const Piece &p) {
			return p.written != 0;
		};
		if (std::none_of(o.pieces.begin(), o.pieces.end(), other) ||
		    std::none_of(o.pieces.begin(), o.pieces.end(), writes) ||
		    changed_hands(o.holder))
			continue;
		std::stable_sort(o.pieces.begin(), o.pieces.end(),
		    [](const Piece &a, const Piece &b) { return a.at < b.at; });
		out.push_back(std::move(o));
	}
	return out;
}

// A thread's use of a line under another layout.
struct Use {
	std::uint32_t thread;
	bool wrote;
};

// Whether two threads that did not take turns use the line, one writing;
// those that do are added to `who`.
bool
shared_by(const std::vector<Use> &uses, const std::set<Pair> &turns,
    std::set<std::uint32_t> &who)
{
	bool met = false;
	for (const Use &a : uses)
		for (const Use &b : uses)
			if (a.thread < b.thread && (a.wrote || b.wrote) &&
			    !turns.contains({a.thread, b.thread})) {
				met = true;
				who.insert(a.thread);
				who.insert(b.thread);
			}
	return met;
}

// A start of an object in a line of some size.
struct Start {
	std::uintptr_t offset;
	std::uintptr_t line;  // the size of a line
};

// Whether, had the object started at `at`, two threads would have touched
// one line, one of them writing; the threads that would are added to
// `who`.
bool
meets(const Placed &o, Start at, std::set<std::uint32_t> &who)
{
	std::map<std::uintptr_t, std::vector<Use>> open;  // by line, from 0
	bool met = false;
	const auto add = [&](std::uintptr_t line, const Piece &p, Mask some) {
		if (some == 0)
			return;
		std::vector<Use> &uses = open[line];
		const bool wrote = (p.written & some) != 0;
		const auto mine = std::find_if(uses.begin(), uses.end(),
		    [&](const Use &u) { return u.thread == p.thread; });
		if (mine == uses.end())
			uses.push_back({p.thread, wrote});
		else
			mine->wrote = mine->wrote || wrote;
	};
	for (const Piece &p : o.pieces) {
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
		while (!open.empty() && open.begin()->first < done) {
			met = shared_by(open.begin()->second, o.turns, who) ||
			    met;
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
		met = shared_by(uses, o.turns, who) || met;
	return met;
}

// A prediction of the object's sharing at the starts its alignment allows.
struct LayoutOut {
	Holder holder;
	std::uintptr_t size = 0, align = 0;
	std::string from;  // the call that gave the alignment, or "static"
	bool asked = false;  // the alignment was the call's argument
	std::uintptr_t offset = 0, offset_128 = 0;  // where it starts now
	std::vector<std::uintptr_t> sharing, sharing_128;
	std::set<std::uint32_t> threads;
	struct Part {
		std::uint32_t thread = 0;
		std::vector<std::pair<std::intptr_t, std::intptr_t>> read,
		    written;  // the object's bytes, first and last
		std::uint64_t reads = 0, writes = 0;
	};
	std::vector<Part> parts;
};

// The alignment the object was given, and where that comes from: a heap
// block's, as its allocation asked (or the allocator's own, 16 bytes); a
// static's is not in the symbol table, and is taken as the largest power
// of two of at most 16 that divides its size, what the ABIs give an array
// of 16 bytes or more (an alignas is not seen).  Never more than its
// address has.
void
align_of(LayoutOut &l)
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
add_parts(LayoutOut &l, const Placed &o)
{
	std::map<std::uint32_t, LayoutOut::Part> by;
	const auto ranges = [](auto &into, const Piece &p, Mask m) {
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
	for (const Piece &p : o.pieces) {
		LayoutOut::Part &part = by[p.thread];
		part.thread = p.thread;
		ranges(part.read, p, p.read);
		ranges(part.written, p, p.written);
		part.reads += p.reads;
		part.writes += p.writes;
	}
	for (auto &[thread, part] : by)
		l.parts.push_back(std::move(part));
}

// The objects that no line of shares now, and that at another start, or
// in lines of 128 bytes, would: those apart only by luck first.
std::vector<LayoutOut>
layouts(Namer &namer)
{
	std::vector<LayoutOut> out;
	for (const Placed &o : gather(namer)) {
		LayoutOut l;
		l.holder = o.holder;
		l.holder.symbol = namer.holder(o.holder.start, o.line).symbol;
		l.size = o.holder.end - o.holder.start;
		align_of(l);
		l.offset = l.holder.start % line_size;
		l.offset_128 = l.holder.start % (2 * line_size);
		// Where it starts now, two threads in one of its lines took
		// turns at it: it changed hands once at most.
		for (std::uintptr_t at = 0; at < line_size; at += l.align)
			if (meets(o, {at, line_size}, l.threads))
				l.sharing.push_back(at);
		for (std::uintptr_t at = 0; at < 2 * line_size; at += l.align)
			if (meets(o, {at, 2 * line_size}, l.threads))
				l.sharing_128.push_back(at);
		if (l.sharing.empty() && l.sharing_128.empty())
			continue;
		add_parts(l, o);
		out.push_back(std::move(l));
	}
	std::stable_sort(
	    out.begin(), out.end(), [](const LayoutOut &a, const LayoutOut &b) {
		    return !a.sharing.empty() && b.sharing.empty();
	    });
	return out;
}

// "16, 32 or 48"
std::string
listed(const std::vector<std::uintptr_t> &v)
{
	std::string s;
	for (std::size_t i = 0; i < v.size(); i++)
		s += (i == 0			 ? ""
			     : i + 1 == v.size() ? " or "
						 : ", ") +
		    std::to_string(v[i]);
	return s;
}

// What the console says of one prediction.
std::string
said(const LayoutOut &l)
{
	std::string aligned = "aligned to " + std::to_string(l.align) + ", ";
	if (l.from == "static")
		aligned += "as linetrace takes a static of " +
		    std::to_string(l.size) +
		    " bytes to be (it cannot see an alignas)";
	else if (l.from == "freed")
		aligned += "the allocator's: the block was freed before the "
			   "report";
	else if (l.asked)
		aligned += "as asked of " + l.from;
	else
		aligned += "what " + l.from + " gives";
	if (l.sharing.empty())
		return l.holder.symbol +
		    " is apart at every start in a line its alignment allows, "
		    "but in 128-byte lines two threads' bytes would share one "
		    "at " +
		    listed(l.sharing_128) + " bytes into it (it starts at " +
		    std::to_string(l.offset_128) + "); " + aligned;
	const std::size_t starts_128 =
	    l.align >= 2 * line_size ? 1 : 2 * line_size / l.align;
	std::string s = l.holder.symbol + " apart only by luck: at " +
	    listed(l.sharing) + " bytes into its line (it starts at " +
	    std::to_string(l.offset) + ") two threads' bytes would share one";
	if (!l.sharing_128.empty())
		s += ", as they would in 128-byte lines at " +
		    std::to_string(l.sharing_128.size()) + " of the " +
		    std::to_string(starts_128) + " starts it could have";
	return s + "; " + aligned;
}

void
add_json(std::string &json, const LayoutOut &l)
{
	const auto numbers = [&](const std::vector<std::uintptr_t> &v) {
		json += "[";
		for (std::size_t i = 0; i < v.size(); i++)
			json += (i == 0 ? "" : ", ") + std::to_string(v[i]);
		json += "]";
	};
	const auto ranges = [&](const auto &v) {
		json += "[";
		for (std::size_t i = 0; i < v.size(); i++)
			json += (i == 0 ? "[" : ", [") +
			    std::to_string(v[i].first) + ", " +
			    std::to_string(v[i].second) + "]";
		json += "]";
	};
	json +=
	    "{\"kind\": \"layout\", \"symbol\": " + quoted(l.holder.symbol) +
	    ", \"address\": " + quoted(hex(l.holder.start)) +
	    ", \"size\": " + std::to_string(l.size) +
	    ", \"alignment\": " + std::to_string(l.align) +
	    ", \"alignment_from\": " + quoted(l.from) +
	    ", \"alignment_asked\": " + (l.asked ? "true" : "false") +
	    ", \"offset\": " + std::to_string(l.offset) +
	    ", \"sharing_offsets\": ";
	numbers(l.sharing);
	json += ", \"offset_128\": " + std::to_string(l.offset_128) +
	    ", \"sharing_offsets_128\": ";
	numbers(l.sharing_128);
	json += ", \"shares_at_128\": ";
	json += l.sharing_128.empty() ? "false" : "true";
	json += ", \"threads\": ";
	add_numbers(json, l.threads);
	json += ", \"parts\": [";
	for (std::size_t i = 0; i < l.parts.size(); i++) {
		const LayoutOut::Part &p = l.parts[i];
		json += (i == 0 ? "" : ", ");
		json +=
		    "{\"thread\": " + std::to_string(p.thread) + ", \"read\": ";
		ranges(p.read);
		json += ", \"written\": ";
		ranges(p.written);
		json += ", \"reads\": " + std::to_string(p.reads) +
		    ", \"writes\": " + std::to_string(p.writes) + "}";
	}
	json += "]}";
}

std::string
seconds_since(std::chrono::steady_clock::time_point t)
{
	char s[32];
	std::snprintf(s, sizeof s, "%.3f",
	    std::chrono::duration<double>(std::chrono::steady_clock::now() - t)
		.count());
	return s;
}

std::string
signal_name(int sig)
{
	const char *abbrev = sigabbrev_np(sig);
	return abbrev != nullptr ? std::string("SIG") + abbrev
				 : "signal " + std::to_string(sig);
}

std::string
command_json()
{
	std::string s = "[";
	const std::string args = process_command_line('\0');
	std::size_t at = 0;
	bool first = true;
	while (at <= args.size() && !args.empty()) {
		const std::size_t end = args.find('\0', at);
		const std::string arg = args.substr(at, end - at);
		s += (first ? "" : ", ") + quoted(arg);
		first = false;
		if (end == std::string::npos)
			break;
		at = end + 1;
	}
	return s + "]";
}

// Lines that changed hands once, by the object of the first byte their
// taker touched: input the driver wrote and a worker read, mostly, which a
// program may have hundreds of thousands of lines of, and which cost once.
struct Handed {
	std::string symbol;
	std::uint64_t lines = 0;
	std::set<std::uint32_t> threads;
};

std::vector<Handed>
handed_once(const std::vector<const Line *> &once, Namer &namer)
{
	std::map<std::string, Handed> by;
	for (const Line *s : once) {
		const Private *taker = nullptr;
		for (const Private *m =
			 s->members.load(std::memory_order_acquire);
		     m != nullptr; m = m->next_member)
			if (taken_count(*m) > 0)
				taker = m;
		if (taker == nullptr)
			continue;
		const Mask bytes =
		    taker->read_mask.load(std::memory_order_relaxed) |
		    taker->write_mask.load(std::memory_order_relaxed);
		const unsigned first = bytes == 0
		    ? 0
		    : static_cast<unsigned>(__builtin_ctzll(bytes));
		std::string symbol = namer.holder(s->line + first, s).symbol;
		Handed &h = by[symbol];
		if (h.lines++ == 0)
			h.symbol = std::move(symbol);
		for (const Private *m =
			 s->members.load(std::memory_order_acquire);
		     m != nullptr; m = m->next_member)
			h.threads.insert(m->thread);
	}
	std::vector<Handed> out;
	out.reserve(by.size());
	for (auto &entry : by)
		out.push_back(std::move(entry.second));
	std::stable_sort(out.begin(), out.end(),
	    [](const Handed &a, const Handed &b) { return a.lines > b.lines; });
	return out;
}

void
add_json(std::string &json, const Handed &h)
{
	json += "{\"symbol\": " + quoted(h.symbol) +
	    ", \"lines\": " + std::to_string(h.lines) + ", \"threads\": ";
	add_numbers(json, h.threads);
	json += "}";
}

// The report, made once whatever ends the run.  `ending` says how it
// ended if not by exit: "" or a signal's name, or "exec".
// NOLINTBEGIN(readability-function-cognitive-complexity)
bool
make_report(const std::string &ending)
{
	if (reported.exchange(true))
		return true;
	const auto began = std::chrono::steady_clock::now();
	std::uint64_t accesses = ended_accesses.load(std::memory_order_relaxed);
	for (unsigned i = 0, n = slots_used(); i < n; i++)
		if (const Thread *t = thread_in_slot(i))
			accesses += accesses_of(*t);
	if (accesses == 0 && !instrumented()) {
		if (!child && ending.empty())
			say("linetrace: nothing was traced: no code of this "
			    "program was compiled with linetrace-c++ or "
			    "linetrace-cc (-fsanitize=thread)\n");
		return true;
	}
	Namer namer;
	// Each line that changed hands, by how often: described one at a
	// time as it is written, since a program may have hundreds of
	// thousands, and their descriptions at once would take more memory
	// than the trace did.
	std::vector<std::pair<std::uint64_t, const Line *>> lines;
	std::vector<const Line *> once;
	for (const Line *s = all_lines(); s != nullptr; s = s->next) {
		std::uint64_t changes = 0;
		for (const Private *m =
			 s->members.load(std::memory_order_acquire);
		     m != nullptr; m = m->next_member)
			changes += taken_count(*m);
		if (changes == 1)
			once.push_back(s);
		else if (changes > 1)
			lines.emplace_back(changes, s);
	}
	std::stable_sort(lines.begin(), lines.end(),
	    [](const auto &a, const auto &b) { return a.first > b.first; });
	// A forked child about to exec, which shared nothing, is one of a
	// program's many commands run: nothing to say.
	if (child && ending == "exec" && lines.empty() && once.empty())
		return true;
	const std::vector<Handed> handed = handed_once(once, namer);
	const std::vector<LineOut> predicted = predictions(namer);
	const std::vector<LayoutOut> layout = layouts(namer);
	const std::uint64_t no_memory = dropped.no_memory.load(),
			    in_handler = dropped.in_handler.load(),
			    no_slot = dropped.no_slot.load(),
			    no_stack = dropped.no_stack.load();

	// The estimate is given only with a results file that has what it
	// needs; without, the report is the same and says why.
	Estimate here;
	std::string cost_why;
	if (!run().cost_path.empty()) {
		if (read_write_cost(run().cost_path, here.cost, cost_why)) {
			here.run_seconds = std::chrono::duration<double>(
			    std::chrono::steady_clock::now() - run().started)
					       .count();
			estimate = &here;
		}
	}
	struct Forget {
		~Forget()
		{
			estimate = nullptr;
		}
	} forget;

	std::string text;
	const std::string who = "linetrace: " +
	    (child ? "child process " : std::string("process ")) +
	    std::to_string(process_id()) + " (" + process_command_line(' ') +
	    "): ";
	text += who + std::to_string(accesses) + " accesses by " +
	    std::to_string(threads_seen.load()) +
	    (threads_seen.load() == 1 ? " thread; " : " threads; ") +
	    std::to_string(lines.size() + once.size()) +
	    (lines.size() + once.size() == 1 ? " line" : " lines") +
	    " changed hands between threads\n";
	if (!cost_why.empty())
		text += "linetrace: LINETRACE_COST=" + run().cost_path + ": " +
		    cost_why + "; no estimate of the time the lines took\n";
	if (ending == "exec")
		text += "linetrace: reported before exec, which ends the "
			"process image without its exit\n";
	else if (!ending.empty())
		text += "linetrace: partial: " + ending +
		    " ended the run; this is what was counted until then\n";
	// A line that changed hands a few times only is in the file but not
	// worth a line here.
	constexpr std::uint64_t few = 16;
	std::vector<LineOut> top;  // the lines said here, the first three
	for (std::size_t i = 0; i < lines.size() && i < 3; i++)
		if (lines[i].first > few)
			top.push_back(describe(*lines[i].second, namer));
	const std::size_t shown = top.size();
	const std::size_t quiet = lines.size() - shown;
	for (const LineOut &l : top) {
		text += "linetrace: " + l.kind + " sharing, " +
		    std::to_string(l.transfers) + " changes of hands (" +
		    std::to_string(l.false_transfers) +
		    (l.kind == "true" && l.false_transfers > 0
			    ? " false, which padding would save"
			    : " false") +
		    "): " + said(l) + "\n";
		if (!l.padding.empty())
			text += "linetrace: to part them: " + l.padding + "\n";
		if (estimate != nullptr) {
			const LineCost e = cost_of(*estimate, writes_of(l));
			text += "linetrace: cost here: about " +
			    duration_text(e.median) + " (" +
			    duration_text(e.low) + " to " +
			    duration_text(e.high) + " over " +
			    std::to_string(estimate->cost.repetitions) +
			    " repetitions of " + estimate->cost.source +
			    ") for its " + std::to_string(writes_of(l)) +
			    " writes, " +
			    std::to_string(
				static_cast<int>(std::lround(100 * e.share))) +
			    "% of this traced run's " +
			    duration_text(estimate->run_seconds) + "\n";
		}
	}
	if (quiet > 0)
		text += "linetrace: " + std::to_string(quiet) +
		    (shown > 0 ? " more" : "") + " line" +
		    (quiet == 1 ? "" : "s") + " changed hands" +
		    (shown == 3 ? ""
				: " " + std::to_string(few) +
				" times or fewer each") +
		    (run().out_path.empty()
			    ? "; LINETRACE_OUT=FILE lists them\n"
			    : "; all are in LINETRACE_OUT\n");
	if (!once.empty()) {
		text += "linetrace: " + std::to_string(once.size()) +
		    (once.size() == 1 ? " line" : " lines") +
		    " changed hands once each, a thread taking what "
		    "another wrote (input handed to workers, say), and "
		    "cost nothing more: ";
		for (std::size_t i = 0; i < handed.size() && i < 3; i++)
			text += (i > 0 ? ", " : "") + handed[i].symbol + " (" +
			    std::to_string(handed[i].lines) +
			    (handed[i].lines == 1 ? " line)" : " lines)");
		text += handed.size() > 3 ? ", and more\n" : "\n";
	}
	for (std::size_t i = 0; i < predicted.size() && i < 3; i++)
		text += "linetrace: predicted: lines " +
		    hex(predicted[i].line) + " and " +
		    hex(predicted[i].line + line_size) +
		    ", one 128-byte block, written by different threads: " +
		    said(predicted[i]) + "\n";
	if (predicted.size() > 3)
		text += "linetrace: " + std::to_string(predicted.size() - 3) +
		    " more pairs of lines predicted" +
		    (run().out_path.empty()
			    ? "; LINETRACE_OUT=FILE lists them\n"
			    : "; all are in LINETRACE_OUT\n");
	for (std::size_t i = 0; i < layout.size() && i < 3; i++)
		text += "linetrace: predicted: " + said(layout[i]) + "\n";
	if (layout.size() > 3)
		text += "linetrace: " + std::to_string(layout.size() - 3) +
		    (layout.size() == 4 ? " more object" : " more objects") +
		    " predicted to share at another start" +
		    (run().out_path.empty()
			    ? "; LINETRACE_OUT=FILE lists them\n"
			    : "; all are in LINETRACE_OUT\n");
	if (no_memory + in_handler + no_slot + no_stack > 0)
		text += "linetrace: not counted: " + std::to_string(no_memory) +
		    " accesses for want of memory, " +
		    std::to_string(in_handler) +
		    " made by signal handlers while the tracer was busy, " +
		    std::to_string(no_slot) + " of threads beyond " +
		    std::to_string(max_slots) + " alive at once, " +
		    std::to_string(no_stack) +
		    " made at the end of a thread's stack; the lines "
		    "reported are counted whole\n";
	say(text);

	if (run().out_path.empty())
		return true;
	// The file is made a megabyte at a time as it is written, each line
	// described in turn: a program may have hundreds of thousands, whose
	// descriptions at once would take more memory than the trace did.  The
	// process comes last, to say how long all of it took to make.
	Functions functions;
	std::string piece;
	enum class Part {
		head,
		lines,
		predicted,
		handed,
		functions,
		process,
		done
	};
	Part part = Part::head;
	std::size_t at = 0;  // in the part
	const auto next_item = [&](std::size_t count, const char *after) {
		if (at == count) {
			piece += after;
			part = static_cast<Part>(static_cast<int>(part) + 1);
			at = 0;
			return false;
		}
		piece += at++ > 0 ? ",\n  " : "\n  ";
		return true;
	};
	const auto next = [&]() -> std::string_view {
		piece.clear();
		constexpr std::size_t enough = std::size_t{1} << 20;
		while (piece.size() < enough && part != Part::done) {
			switch (part) {
			case Part::head:
				piece += "{\"partial\": ";
				piece += ending.empty() || ending == "exec"
				    ? "false"
				    : "true";
				piece += ", \"signal\": " +
				    (ending.empty() || ending == "exec"
					    ? std::string("null")
					    : quoted(ending)) +
				    ", \"end\": " +
				    quoted(ending.empty() ? "exit" : ending) +
				    ", \"accesses\": " +
				    std::to_string(accesses) +
				    ", \"threads\": " +
				    std::to_string(threads_seen.load()) +
				    ", \"dropped\": {\"no_memory\": " +
				    std::to_string(no_memory) +
				    ", \"in_handlers\": " +
				    std::to_string(in_handler) +
				    ", \"no_slot\": " +
				    std::to_string(no_slot) +
				    ", \"no_stack\": " +
				    std::to_string(no_stack) +
				    "},\n \"lines\": [";
				part = Part::lines;
				break;
			case Part::lines:
				if (next_item(lines.size(),
					"],\n \"predicted\": [")) {
					const std::size_t i = at - 1;
					add_json(piece,
					    i < top.size()
						? top[i]
						: describe(
						      *lines[i].second, namer),
					    functions);
				}
				break;
			case Part::predicted:
				if (!next_item(predicted.size() + layout.size(),
					"],\n \"handed_once\": ["))
					break;
				if (at <= predicted.size())
					add_json(piece, predicted[at - 1],
					    functions);
				else
					add_json(piece,
					    layout[at - 1 - predicted.size()]);
				break;
			case Part::handed:
				if (next_item(
					handed.size(), "],\n \"functions\": ["))
					add_json(piece, handed[at - 1]);
				break;
			case Part::functions:
				if (next_item(functions.names().size(),
					"],\n \"process\": "))
					piece += quoted(std::string(
					    functions.names()[at - 1]));
				break;
			case Part::process:
				piece += "{\"pid\": " +
				    std::to_string(process_id()) +
				    ", \"parent\": " +
				    std::to_string(parent_process_id()) +
				    ", \"command\": " + command_json() +
				    ", \"started\": " +
				    quoted(run().started_at) +
				    ", \"ended\": " + quoted(utc_now()) +
				    ", \"report_seconds\": " +
				    seconds_since(began) + "}}\n";
				part = Part::done;
				break;
			case Part::done:
				break;
			}
		}
		return piece;
	};
	const std::string error = write_report_file(run().out_path, next);
	if (error.empty())
		return true;
	say("linetrace: " + run().out_path + ": " + error + "\n");
	return false;
}
// NOLINTEND(readability-function-cognitive-complexity)

}  // namespace

bool
settings_ok()
{
	// The variables the wrappers read are not the runtime's.
	static const char *const known[] = {"LINETRACE_OUT=", "LINETRACE_COST=",
	    "LINETRACE_CXX=", "LINETRACE_CC="};
	for (char **e = environ; e != nullptr && *e != nullptr; e++) {
		if (std::strncmp(*e, "LINETRACE_", 10) != 0)
			continue;
		bool found = false;
		for (const char *k : known)
			found =
			    found || std::strncmp(*e, k, std::strlen(k)) == 0;
		const std::string name(*e, std::strcspn(*e, "="));
		if (!found) {
			say("linetrace: " + name +
			    " is not a setting of linetrace (LINETRACE_OUT "
			    "is); running untraced\n");
			return false;
		}
	}
	const char *out = std::getenv("LINETRACE_OUT");
	if (out != nullptr && out[0] == '\0') {
		say("linetrace: LINETRACE_OUT is empty: name a file, or unset "
		    "it; running untraced\n");
		return false;
	}
	const char *cost = std::getenv("LINETRACE_COST");
	if (cost != nullptr && cost[0] == '\0') {
		say("linetrace: LINETRACE_COST is empty: name a results file "
		    "of bench_counting, or unset it; running untraced\n");
		return false;
	}
	return true;
}

void
start_report()
{
	run().started_at = utc_now();
	run().started = std::chrono::steady_clock::now();
	const char *out = std::getenv("LINETRACE_OUT");
	run().out_path = out != nullptr ? out : "";
	const char *cost = std::getenv("LINETRACE_COST");
	run().cost_path = cost != nullptr ? cost : "";
}

void
start_child_report()
{
	run().started_at = utc_now();
	run().started = std::chrono::steady_clock::now();
	child = true;
	reported = false;
	// The parent's file is the parent's: the child's goes beside it.
	const char *out = std::getenv("LINETRACE_OUT");
	if (out != nullptr && out[0] != '\0')
		run().out_path =
		    std::string(out) + "." + std::to_string(process_id());
}

bool
report_at_exit()
{
	return make_report("");
}

void
report_at_end(int signal)
{
	make_report(signal_name(signal));
}

void
report_at_exec()
{
	make_report("exec");
}

void
report_after_failed_exec()
{
	reported = false;
}

}  // namespace linetrace

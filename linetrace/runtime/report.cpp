// The report: each line that changed hands between threads, falsely or
// truly shared, ranked by changes of hands, with the objects in it, each
// thread's bytes and the code that touched it; and the pairs of lines an
// adjacent-line prefetcher would move together.
//
// A line is truly shared where a byte written by one of the threads that
// took it from each other is touched by another of them; its other
// changes of hands, whose bytes no other such thread touched, are those
// padding would save.  A line none of whose bytes are so is falsely
// shared: padding would save every change.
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
};

// Its place is the symbols' own, kept till the report is written: a
// function's name can run to thousands of characters, and is not copied
// for each line it stands at.
struct SiteOut {
	const Code *code = nullptr;
	std::uint64_t count = 0;
};

struct LineOut {
	std::uintptr_t line = 0;
	std::string kind;
	std::set<std::uint32_t> threads;
	std::uint64_t transfers = 0, false_transfers = 0;
	std::vector<Object> objects;
	std::vector<SiteOut> sites;
	std::string padding;  // what would separate the threads
	std::uintptr_t padding_bytes = 0;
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
};

class Namer {
      public:
	Namer() : blocks_(heap_blocks())
	{
	}

	Holder
	holder(std::uintptr_t a, const Line *s)
	{
		if (s != nullptr)
			for (const Held &h : s->held)
				if (h.size != 0 && a - h.start < h.size)
					return block(h);
		auto at = std::upper_bound(blocks_.begin(), blocks_.end(), a,
		    [](std::uintptr_t v, const Held &h) {
			    return v < h.start;
		    });
		if (at != blocks_.begin() &&
		    a - (at - 1)->start <
			std::max<std::uintptr_t>((at - 1)->size, 1))
			return block(*(at - 1));
		if (s != nullptr && s->frame_pc != 0 && a >= s->frame_low &&
		    a < s->frame_high) {
			const Named v = symbols_.stack_variable(
			    s->frame_pc - 1, s->frame_low, s->frame_fp, a);
			if (!v.name.empty())
				return {
				    v.name, v.start, v.start + v.size, true};
			const Code &c = symbols_.code(s->frame_pc - 1);
			return {"stack of " +
				(c.function.empty() ? std::string("a function")
						    : c.function),
			    s->frame_low, s->frame_high, true};
		}
		for (unsigned i = 0, n = slots_used(); i < n; i++) {
			const Thread *t = thread_in_slot(i);
			if (t != nullptr && a >= t->stack_low &&
			    a < t->stack_high)
				return {
				    "stack of thread " + std::to_string(t->id),
				    t->stack_low, t->stack_high, false};
		}
		const Named &n = symbols_.object(a);
		if (!n.name.empty())
			return {n.name, n.start,
			    n.start + std::max<std::uintptr_t>(n.size, 1),
			    true};
		// Up to the next block: memory freed before the report, say.
		std::uintptr_t end = (a | (line_size - 1)) + 1;
		if (at != blocks_.end())
			end = std::min(end, at->start);
		return {"unknown memory at " + hex(a), a, end, false};
	}

	// Where the code at a site is: in the program's own code, out
	// through what a system header inlined there (an atomic's
	// fetch_add), where it can be told.
	const Code *
	place(std::uintptr_t pc)
	{
		if (pc == 0)
			return nullptr;
		const Code *own = symbols_.own_code(pc - 1);
		return own != nullptr ? own : &symbols_.code(pc - 1);
	}

      private:
	Holder
	block(const Held &h)
	{
		auto [it, fresh] = sites_.try_emplace(h.site);
		if (fresh) {
			// The first frame of the program's own code, out
			// through the calls inlined and the calls made.
			const Code *own = nullptr;
			if (h.site != nullptr)
				for (int i = 0;
				     i < h.site->depth && own == nullptr; i++)
					own = symbols_.own_code(
					    h.site->pcs[i] - 1);
			std::string where = "unknown code";
			if (own != nullptr && !own->file.empty())
				where = "at " + base_name(own->file) + ":" +
				    std::to_string(own->line);
			else if (h.site != nullptr && h.site->within != 0 &&
			    !symbols_.code(h.site->within - 1).function.empty())
				// Asked for inside a library of the system's,
				// called from this function of the program's.
				where = "in " +
				    symbols_.code(h.site->within - 1).function;
			else if (h.site != nullptr)
				where = "at " +
				    base_name(symbols_.code(h.site->pcs[0] - 1)
						  .file) +
				    ":" +
				    std::to_string(
					symbols_.code(h.site->pcs[0] - 1).line);
			it->second = where;
		}
		return {"heap block of " + std::to_string(h.size) +
			" bytes allocated " + it->second,
		    h.start, h.start + std::max<std::uintptr_t>(h.size, 1),
		    true};
	}

	Symbols symbols_;
	std::vector<Held> blocks_;
	std::map<const CallStack *, std::string> sites_;
};

std::uint64_t
taken_count(const Private &p)
{
	std::uint64_t n = 0;
	for (const Taken &t : p.taken)
		n += t.count;
	return n;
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

void
finish(LineOut &out, const std::map<std::uintptr_t, std::uint64_t> &sites,
    Namer &namer)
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
		const Code *c = namer.place(pc);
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

// The bytes a thread that took the line from another wrote, and another
// of them touched while both were taking it: padding cannot part those
// threads.  Threads that took it at different times (one ended before the
// other began) share nothing, whatever bytes they had.
Mask
truly_shared(const std::vector<const Private *> &took)
{
	Mask shared = 0;
	for (const Private *w : took)
		for (const Private *o : took)
			if (o->thread != w->thread &&
			    w->first_taken <= o->last_taken &&
			    o->first_taken <= w->last_taken)
				shared |= w->write_mask.load(
					      std::memory_order_relaxed) &
				    (o->read_mask.load(
					 std::memory_order_relaxed) |
					o->write_mask.load(
					    std::memory_order_relaxed));
	return shared;
}

// Where one thread's bytes end and another's begin, the bytes that would
// put the other in a line of its own: between the two threads that took
// the line from each other most (one that only set it up, or read it after
// they ended, is no matter), and only between two objects a user can find
// in the source.
void
advise(LineOut &out, const std::vector<const Private *> &took)
{
	if (out.kind != "false" || took.size() < 2)
		return;
	std::vector<const Private *> most = took;
	std::stable_sort(
	    most.begin(), most.end(), [](const Private *a, const Private *b) {
		    return taken_count(*a) > taken_count(*b);
	    });
	const auto first_of = [&](std::uint32_t thread) {
		return std::find_if(out.objects.begin(), out.objects.end(),
		    [&](const Object &o) { return o.thread == thread; });
	};
	auto a = first_of(most[0]->thread), b = first_of(most[1]->thread);
	if (a == out.objects.end() || b == out.objects.end())
		return;
	if (b->first < a->first)
		std::swap(a, b);
	if (!a->named || !b->named || b->first == a->first)
		return;
	out.padding_bytes = line_size - (b->first - a->first);
	out.padding = std::to_string(out.padding_bytes) + " bytes between " +
	    a->symbol + "+" + std::to_string(a->offset) + " and " + b->symbol +
	    "+" + std::to_string(b->offset) +
	    ", or each thread's part aligned to 64 bytes (128 where lines are "
	    "fetched in pairs)";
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
	const Mask shared_bytes = truly_shared(took);
	for (const Private *m : took)
		for (const Taken &t : m->taken) {
			out.transfers += t.count;
			if ((t.bytes & shared_bytes) == 0)
				out.false_transfers += t.count;
		}
	out.kind = shared_bytes != 0 ? "true" : "false";
	std::map<std::uintptr_t, std::uint64_t> sites;
	for (const Private *m : members) {
		add_objects(out, *m, &s, namer);
		add_sites(sites, *m);
	}
	finish(out, sites, namer);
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
	each_entry([&](std::uintptr_t line, std::uintptr_t entry) {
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
		finish(l, sites, namer);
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
		json += "]}";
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
	if (estimate != nullptr && l.kind != "adjacent") {
		const double w = static_cast<double>(writes_of(l));
		char numbers[160];
		std::snprintf(numbers, sizeof numbers,
		    ", \"cost_seconds\": {\"estimate\": %.6g, \"low\": %.6g, "
		    "\"high\": %.6g, \"share_of_run\": %.4g}",
		    w * estimate->cost.median, w * estimate->cost.low,
		    w * estimate->cost.high,
		    estimate->run_seconds > 0
			? w * estimate->cost.median / estimate->run_seconds
			: 0.0);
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
	const std::uint64_t no_memory = dropped.no_memory.load(),
			    in_handler = dropped.in_handler.load(),
			    no_slot = dropped.no_slot.load();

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
			const double w = static_cast<double>(writes_of(l));
			const WriteCost &c = estimate->cost;
			text += "linetrace: cost here: about " +
			    duration_text(w * c.median) + " (" +
			    duration_text(w * c.low) + " to " +
			    duration_text(w * c.high) + " over " +
			    std::to_string(c.repetitions) + " repetitions of " +
			    c.source + ") for its " +
			    std::to_string(writes_of(l)) + " writes, " +
			    std::to_string(static_cast<int>(
				std::lround(100 * w * c.median /
				    std::max(estimate->run_seconds, 1e-9)))) +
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
	if (no_memory + in_handler + no_slot > 0)
		text += "linetrace: not counted: " + std::to_string(no_memory) +
		    " accesses for want of memory, " +
		    std::to_string(in_handler) +
		    " made by signal handlers while the tracer was busy, " +
		    std::to_string(no_slot) +
		    " of threads beyond 65534 alive at once; the lines "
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
				if (next_item(predicted.size(),
					"],\n \"handed_once\": ["))
					add_json(piece, predicted[at - 1],
					    functions);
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
	const std::string error = files::write_whole(run().out_path, next);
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

}  // namespace linetrace

// What a report says, as plain data: the lines that changed hands, the
// objects in them and the code at them, the pairs of lines and the layouts
// predicted, and the lines handed on once.  Collected from the tables
// (report_collect.h), named (report_namer.h), then printed, as JSON
// (report_json.h) and on the console (report_console.h), each printer
// reading only these.
#pragma once

#include "cost.h"
#include "symbols.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace linetrace {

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

// One object of a line as one thread touched it.  A thread's record
// counts its accesses to the line, not to each object in it (the hot path
// keeps no counter an object): where the thread touched this object alone
// of the line, the line's counts are the object's own (`counted`); where
// it touched others too, the object says only whether the thread read its
// bytes and wrote them, and the thread's counts are over the line
// (ReportedLine::counts).
struct ReportedObject {
	std::string symbol;
	std::uintptr_t offset = 0, size = 0;
	std::uint32_t thread = 0;
	bool counted = false;
	std::uint64_t reads = 0, writes = 0;  // 0 where not counted
	bool read = false, written = false;  // some of its bytes
	unsigned first = 0, last = 0;  // bytes of the line
	bool named = false;  // by a symbol, a heap block or a frame
	const char *assumed = nullptr;	// what its name rests on (Holder)
};

// A thread's accesses to a line (to a pair of lines, predicted), as its
// record counted them.
struct ThreadCounts {
	std::uint32_t thread = 0;
	std::uint64_t reads = 0, writes = 0;
};

// The accesses of a line's code at one source line.  Its place is the
// symbols' own, kept till the report is written: a function's name can
// run to thousands of characters, and is not copied for each line it
// stands at.
struct ReportedSite {
	const Code *code = nullptr;
	std::uint64_t count = 0;
};

// Bytes to put between the part of one thread, which begins at `after`,
// and the next thread's, which begins at `before` (each `symbol+offset`).
struct PaddingGap {
	std::string after_symbol, before_symbol;
	std::uintptr_t after_offset = 0, before_offset = 0, bytes = 0;
};

// A line that changed hands, or a pair of lines predicted to share as an
// adjacent-line prefetcher fetches them (kind "adjacent").
struct ReportedLine {
	std::uintptr_t line = 0;
	std::string kind;
	std::set<std::uint32_t> threads;
	// Ended threads whose records were added into another's: counted
	// in its counts and objects, not listed.
	std::uint64_t more_threads = 0;
	std::uint64_t transfers = 0, false_transfers = 0;
	std::vector<ThreadCounts> counts;  // by thread
	std::vector<ReportedObject> objects;
	std::vector<ReportedSite> sites;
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
inline std::uint64_t
writes_of(const ReportedLine &l)
{
	std::uint64_t w = 0;
	for (const ThreadCounts &c : l.counts)
		w += c.writes;
	return w;
}

// Lines that changed hands once, by the object of the first byte their
// taker touched: input the driver wrote and a worker read, mostly, which a
// program may have hundreds of thousands of lines of, and which cost once.
struct HandedOnce {
	std::string symbol;
	std::uint64_t lines = 0;
	std::set<std::uint32_t> threads;
};

// A prediction of an object's sharing at the starts its alignment allows.
struct LayoutPrediction {
	Holder holder;
	std::uintptr_t size = 0, align = 0;
	std::string from;  // the call that gave the alignment, or "static"
	bool asked = false;  // the alignment was the call's argument
	std::uintptr_t offset = 0, offset_128 = 0;  // where it starts now
	std::vector<std::uintptr_t> sharing, sharing_128;
	std::set<std::uint32_t> threads;
	// A thread's bytes of the object.  Its accesses are the object's own
	// (`counted`) where in each line the thread touched no other object;
	// else only its accesses to those lines, over all their objects, are
	// known.
	struct ThreadBytes {
		std::uint32_t thread = 0;
		std::vector<std::pair<std::intptr_t, std::intptr_t>> read,
		    written;  // the object's bytes, first and last
		bool counted = true;
		std::uint64_t reads = 0, writes = 0;  // 0 where not counted
		std::uint64_t line_reads = 0, line_writes = 0;
	};
	std::vector<ThreadBytes> parts;
};

// What a write to a shared line costs here, from LINETRACE_COST, and how
// long this traced run has taken, while a report is made.
struct Estimate {
	WriteCost cost;
	double run_seconds = 0;
};

// A line's writes at the cost, and their share of this traced run.
struct LineCost {
	double median, low, high, share;
};

inline LineCost
cost_of(const Estimate &e, std::uint64_t writes)
{
	const double w = static_cast<double>(writes);
	return {w * e.cost.median, w * e.cost.low, w * e.cost.high,
	    e.run_seconds > 0 ? w * e.cost.median / e.run_seconds : 0.0};
}

// The accesses not counted, by why.
struct NotCounted {
	std::uint64_t no_memory = 0, in_handler = 0, no_slot = 0, no_stack = 0;
};

// A line that changed hands this often or less is in the file but not
// worth a line on the console.
constexpr std::uint64_t shown_often = 16;

// The whole of a report but its lines of more than one change of hands,
// which are described one at a time as they are printed: a program may
// have hundreds of thousands, and their descriptions at once would take
// more memory than the trace did.
struct ReportSummary {
	// How the run ended if not by exit: "" or a signal's name, or "exec".
	std::string ending;
	bool child = false;  // a forked child's report
	std::uint64_t accesses = 0, threads = 0;
	NotCounted not_counted;
	// Lines that changed hands more than once, and once.
	std::size_t lines = 0, lines_once = 0;
	// The first lines of those, at most three, that changed hands often
	// enough to be said on the console.
	std::vector<ReportedLine> shown;
	std::vector<HandedOnce> handed;
	std::vector<ReportedLine> predicted;
	std::vector<LayoutPrediction> layouts;
	// nullptr without LINETRACE_COST, or where its file cannot give one
	// (`cost_why` says why).
	const Estimate *estimate = nullptr;
	std::string cost_path, cost_why;
	std::string out_path;  // "" for none
	// The process: its command line, its arguments one from the next
	// by a '\0', when the trace started, and when the report began.
	long pid = 0, parent = 0;
	std::string command_line, arguments, started_at;
	std::chrono::steady_clock::time_point began;
};

}  // namespace linetrace

// Collecting a report's data (report_data.h) from the tables the trace
// left: each thread's record of each line it touched (table.h), and the
// shared records of the lines that more than one thread touched.
// Nothing here is counted while the program runs: all of it is read from
// the records at the report.
#pragma once

#include "report_data.h"
#include "report_namer.h"
#include "table.h"

#include <atomic>
#include <cstdint>
#include <utility>
#include <vector>

namespace linetrace {

// How many times a thread took a line from another.
inline std::uint64_t
taken_count(const ThreadLine &p)
{
	return p.taken.count();
}

// The records of the entry of a line, of every thread.
template <typename F>
void
each_record(std::uintptr_t entry, F f)
{
	if ((entry & tag_bits) != 0) {
		f(*reinterpret_cast<const ThreadLine *>(entry & ~tag_bits));
		return;
	}
	const auto *s = reinterpret_cast<const Line *>(entry);
	for (const ThreadLine *m = s->members.load(std::memory_order_acquire);
	     m != nullptr; m = m->next_member)
		f(*m);
}

// The shared lines, those that changed hands more than once by how often,
// most first, and those that changed hands once.
struct SharedLines {
	std::vector<std::pair<std::uint64_t, const Line *>> ranked;
	std::vector<const Line *> once;
};
SharedLines find_shared_lines();

// A line that changed hands: its kind, objects, sites and advice.
ReportedLine describe_line(const Line &s, Namer &namer);

// The lines that changed hands once, by the object their taker touched
// first, most lines first.
std::vector<HandedOnce> handed_once(
    const std::vector<const Line *> &once, Namer &namer);

// Two lines of one 128-byte block, written by different threads, none
// writing both.
std::vector<ReportedLine> adjacent_predictions(Namer &namer);

// The objects that no line of shares now, and that at another start, or
// in lines of 128 bytes, would: those apart only by luck first
// (report_layouts.cpp).
std::vector<LayoutPrediction> layout_predictions(Namer &namer);

}  // namespace linetrace

// The report on standard error (report_console.h).
#include "report_console.h"

#include "report_text.h"
#include "table.h"
#include "thread.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <tuple>
#include <vector>

namespace linetrace {
namespace {

// "80 ms", "1.2 s": three figures at most, in the unit that reads.
std::string
duration_text(double s)
{
	// Three significant digits and an exponent bound the text, so 32 bytes hold it for whatever
	// double comes in.
	char text[32];
	// 0.08 goes through the first branch as 80 and gives "80 ms"; 1.234 goes through the second
	// and gives "1.23 s".
	if (s < 1)
		std::snprintf(text, sizeof text, "%.3g ms", s * 1000);
	else
		std::snprintf(text, sizeof text, "%.3g s", s);
	return text;
}

// "read", "written", or "read and written".
std::string
touched_text(bool read, bool written)
{
	if (read && written)
		return "read and written";
	// With neither flag set the answer is "read" as well, so a caller should have at least one of
	// them true.
	return written ? "written" : "read";
}

// "a", "a and b", "a, b and c".
std::string
and_list(const std::vector<std::string> &items)
{
	std::string s;
	// The test for the first item comes before the one for the last, so that a list of one is the
	// item alone, without " and " before it. An empty list gives "".
	for (std::size_t i = 0; i < items.size(); i++)
		s += (i == 0			     ? ""
			     : i + 1 == items.size() ? " and "
						     : ", ") +
		    items[i];
	return s;
}

// The counts of the threads that touched more than one object of the
// line, which are of all of them together: "; thread 0's 20001 reads and
// 20012 writes were of input+0 and slots+0, counted together".
std::string
counted_together_text(const ReportedLine &l)
{
	// One limit for two things: how many threads are spelled out, and how many object names one
	// thread may list before they become "its N objects here".
	constexpr std::size_t said_most = 3;
	std::string s;
	// Counts the threads whose accesses could not be split by object, those past the limit too,
	// since the number left out is worked out from it after the loop.
	std::size_t threads = 0;
	for (const ThreadCounts &c : l.counts) {
		std::vector<std::string> names;
		bool together = false;
		for (const ReportedObject &o : l.objects)
			if (o.thread == c.thread) {
				names.push_back(
				    o.symbol + "+" + std::to_string(o.offset));
				// One object without counts of its own is enough: the thread's reads and writes
				// are then known for the line alone.
				together = together || !o.counted;
			}
		// The increment stands behind the ||, so a thread with separate counts is passed over
		// without being numbered. With five threads counted together, the first three see 0, 1 and
		// 2 and are written, the last two see 3 and 4 and are skipped, and the 5 left in `threads`
		// gives "2 more threads" below.
		if (!together || threads++ >= said_most)
			continue;
		s += "; thread " + std::to_string(c.thread) + "'s " +
		    std::to_string(c.reads) + " reads and " +
		    std::to_string(c.writes) + " writes were of " +
		    (names.size() <= said_most
			    ? and_list(names)
			    : "its " + std::to_string(names.size()) +
				" objects here") +
		    ", counted together";
	}
	if (threads > said_most)
		s += "; so were those of " +
		    std::to_string(threads - said_most) + " more threads";
	return s;
}

// "count+0 (thread 1, bytes 0-3, 10000000 reads, 10000000 writes)"; the
// same bytes of one object touched by many threads are said once.  An
// object whose thread touched others of the line too has no counts of its
// own: it is said with what the thread did to its bytes ("input+0 (thread
// 0, bytes 0-47, written)"), and the thread's counts of the line after all
// the objects.
std::string
line_text(const ReportedLine &l)
{
	// Objects to be said as one. `first` points into the line's own objects, which must stay
	// unchanged while the groups are in use; it supplies the symbol, offset and bytes that all of
	// the group have in common.
	struct SameBytes {
		const ReportedObject *first;
		std::size_t threads = 0;
		std::uint64_t reads = 0, writes = 0;
		bool read = false, written = false;
	};
	std::vector<SameBytes> groups;
	// From what makes two objects the same to their group's index. An index stays right when
	// `groups` grows and moves, where a pointer would not. `counted` is in the key so that an
	// object without counts, whose reads and writes are 0, is not summed with one that has them.
	std::map<
	    std::tuple<std::string, std::uintptr_t, unsigned, unsigned, bool>,
	    std::size_t>
	    at;
	for (const ReportedObject &o : l.objects) {
		// The size is taken before anything is appended, so a new key gets the index its group is
		// about to have; a known key keeps its old one. The groups thus stay in the order their
		// first objects came in.
		auto [it, fresh] = at.try_emplace(
		    {o.symbol, o.offset, o.first, o.last, o.counted},
		    groups.size());
		if (fresh)
			groups.push_back({&o});
		// Taken after the append, which may move the groups, and good only until the next one.
		SameBytes &g = groups[it->second];
		g.threads++;
		g.reads += o.reads;
		g.writes += o.writes;
		g.read = g.read || o.read;
		g.written = g.written || o.written;
	}
	std::string s;
	for (const SameBytes &g : groups) {
		const ReportedObject &o = *g.first;
		s += (s.empty() ? "" : ", ") + o.symbol + "+" +
		    std::to_string(o.offset) + " (" +
		    (g.threads == 1 ? "thread " + std::to_string(o.thread)
				    : std::to_string(g.threads) + " threads") +
		    ", bytes " + std::to_string(o.first) + "-" +
		    std::to_string(o.last) + ", " +
		    (o.counted ? std::to_string(g.reads) + " reads, " +
				std::to_string(g.writes) + " writes"
			       : touched_text(g.read, g.written)) +
		    ")";
	}
	s += counted_together_text(l);
	// Only the first site is said, and nothing here sorts them: "mostly" rests on the busiest
	// coming first. Its `code` is followed without a test and must not be null.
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
layout_text(const LayoutPrediction &l)
{
	// Where the alignment comes from, added at the end of either sentence below. "static" and
	// "freed" are told apart first, since they are not names of calls and would read wrongly after
	// "as asked of" or "what".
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
	// No start shares in lines of the usual size, so the prediction is about 128-byte lines alone,
	// and `sharing_128` is expected to hold something.
	if (l.sharing.empty())
		return l.holder.symbol +
		    " is apart at every start in a line its alignment allows, "
		    "but in 128-byte lines two threads' bytes would share one "
		    "at " +
		    listed(l.sharing_128) + " bytes into it (it starts at " +
		    std::to_string(l.offset_128) + "); " + aligned;
	// The distinct starts in a 128-byte line: 8 at an alignment of 16, 4 at 32. From 128 up there
	// is one, which the division would make 0 at 256. The alignment must not be 0.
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

// Where more than the console says is listed.
std::string
listed_where(const ReportSummary &r)
{
	// Both texts end the line, so this has to be the last thing a caller adds to it.
	return r.out_path.empty() ? "; LINETRACE_OUT=FILE lists them\n"
				  : "; all are in LINETRACE_OUT\n";
}

// The process, what it did, and how the run ended.
std::string
head_text(const ReportSummary &r)
{
	const std::string who = "linetrace: " +
	    (r.child ? "child process " : std::string("process ")) +
	    std::to_string(r.pid) + " (" + r.command_line + "): ";
	// `lines` leaves out those that changed hands once, so the two are added for the total.
	const std::size_t changed = r.lines + r.lines_once;
	std::string text = who + std::to_string(r.accesses) + " accesses by " +
	    std::to_string(r.threads) +
	    (r.threads == 1 ? " thread; " : " threads; ") +
	    std::to_string(changed) + (changed == 1 ? " line" : " lines") +
	    " changed hands between threads\n";
	if (!r.cost_why.empty())
		text += "linetrace: LINETRACE_COST=" + r.cost_path + ": " +
		    r.cost_why + "; no estimate of the time the lines took\n";
	// A report before exec is not called partial; any other ending that is not empty is.
	if (r.ending == "exec")
		text += "linetrace: reported before exec, which ends the "
			"process image without its exit\n";
	else if (!r.ending.empty())
		text += "linetrace: partial: " + r.ending +
		    " ended the run; this is what was counted until then\n";
	return text;
}

// A line shown: its kind, changes of hands, objects, advice and cost.
std::string
shown_line_text(const ReportedLine &l, const Estimate *estimate)
{
	std::string text = "linetrace: " + l.kind + " sharing, " +
	    std::to_string(l.transfers) + " changes of hands (" +
	    std::to_string(l.false_transfers) +
	    (l.kind == "true" && l.false_transfers > 0
		    ? " false, which padding would save"
		    : " false") +
	    "): " + line_text(l) + "\n";
	if (!l.padding.empty())
		text += "linetrace: to part them: " + l.padding + "\n";
	if (estimate != nullptr) {
		// Only writes are charged, not reads. At a median of 100 ns, 20000000 writes come to 2 s,
		// which in a run of 8 s is a share of 0.25, printed as 25%.
		const LineCost e = cost_of(*estimate, writes_of(l));
		text += "linetrace: cost here: about " +
		    duration_text(e.median) + " (" + duration_text(e.low) +
		    " to " + duration_text(e.high) + " over " +
		    std::to_string(estimate->cost.repetitions) +
		    " repetitions of " + estimate->cost.source + ") for its " +
		    std::to_string(writes_of(l)) + " writes, " +
		    std::to_string(
			static_cast<int>(std::lround(100 * e.share))) +
		    "% of this traced run's " +
		    duration_text(estimate->run_seconds) + "\n";
	}
	return text;
}

// The lines not shown, and those that changed hands once.
std::string
unshown_text(const ReportSummary &r)
{
	std::string text;
	const std::size_t shown = r.shown.size();
	// Unsigned, so it relies on the shown lines being among those `lines` counts; more of them
	// would wrap round to a huge number.
	const std::size_t unshown = r.lines - shown;
	if (unshown > 0) {
		text += "linetrace: " + std::to_string(unshown);
		text += shown > 0 ? " more line" : " line";
		// The plural "s" is joined to the "line" just added: "1 more line changed hands", "4 more
		// lines changed hands".
		text += unshown == 1 ? " changed hands" : "s changed hands";
		// With fewer than three shown, the rest were left out for changing hands too seldom, and
		// the bound holds for each. With three shown the list may simply have been full, and a
		// busier line may be among the rest, so no bound is claimed.
		if (shown != 3) {
			text += ' ';
			text += std::to_string(shown_often);
			text += " times or fewer each";
		}
		text += listed_where(r);
	}
	if (r.lines_once > 0) {
		text += "linetrace: " + std::to_string(r.lines_once) +
		    (r.lines_once == 1 ? " line" : " lines") +
		    " changed hands once each, a thread taking what "
		    "another wrote (input handed to workers, say), and "
		    "cost nothing more: ";
		for (std::size_t i = 0; i < r.handed.size() && i < 3; i++)
			text += (i > 0 ? ", " : "") + r.handed[i].symbol +
			    " (" + std::to_string(r.handed[i].lines) +
			    (r.handed[i].lines == 1 ? " line)" : " lines)");
		text += r.handed.size() > 3 ? ", and more\n" : "\n";
	}
	return text;
}

// The first three pairs of lines and layouts predicted.
std::string
predictions_text(const ReportSummary &r)
{
	std::string text;
	const std::vector<ReportedLine> &predicted = r.predicted;
	// Pairs and layouts have a limit of three each, so up to six predictions are spelled out, each
	// kind with its own count of the rest.
	for (std::size_t i = 0; i < predicted.size() && i < 3; i++)
		text += "linetrace: predicted: lines " +
		    hex(predicted[i].line) + " and " +
		    hex(predicted[i].line + line_size) +
		    ", one 128-byte block, written by different threads: " +
		    line_text(predicted[i]) + "\n";
	if (predicted.size() > 3)
		text += "linetrace: " + std::to_string(predicted.size() - 3) +
		    " more pairs of lines predicted" + listed_where(r);
	const std::vector<LayoutPrediction> &layouts = r.layouts;
	for (std::size_t i = 0; i < layouts.size() && i < 3; i++)
		text +=
		    "linetrace: predicted: " + layout_text(layouts[i]) + "\n";
	if (layouts.size() > 3)
		text += "linetrace: " + std::to_string(layouts.size() - 3) +
		    (layouts.size() == 4 ? " more object" : " more objects") +
		    " predicted to share at another start" + listed_where(r);
	return text;
}

// What the counts above leave out, by reason, or "" when all four are 0, so that a run that missed
// nothing says nothing of it.
std::string
not_counted_text(const NotCounted &n)
{
	if (n.no_memory + n.in_handler + n.no_slot + n.no_stack == 0)
		return "";
	return "linetrace: not counted: " + std::to_string(n.no_memory) +
	    " accesses for want of memory, " + std::to_string(n.in_handler) +
	    " made by signal handlers while the tracer was busy, " +
	    std::to_string(n.no_slot) + " of threads beyond " +
	    std::to_string(max_slots) + " alive at once, " +
	    std::to_string(n.no_stack) +
	    " made at the end of a thread's stack; the lines "
	    "reported are counted whole\n";
}

}  // namespace

// Joins the sections in reading order. Each ends its own lines and is empty when it has nothing to
// say, so no blank lines appear between them. The estimate and the sites' code are read through
// pointers and must live until this returns; the text returned holds none of them.
std::string
console_report(const ReportSummary &r)
{
	std::string text = head_text(r);
	for (const ReportedLine &l : r.shown)
		text += shown_line_text(l, r.estimate);
	text += unshown_text(r);
	text += predictions_text(r);
	return text + not_counted_text(r.not_counted);
}

}  // namespace linetrace

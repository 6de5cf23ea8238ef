// The report: each line that changed hands between threads, falsely or
// truly shared, ranked by changes of hands, with the objects in it, each
// thread's bytes and the code that touched it; and the pairs of lines an
// adjacent-line prefetcher would move together.  Made once, at exit,
// before an exec or when a signal ends the run, in steps: the lines found
// in the tables and described (report_collect.h), named as they are
// (report_namer.h), into plain data (report_data.h), which the console
// (report_console.h) and the JSON file (report_json.h) are printed from.
#include "report.h"

#include "cost.h"
#include "platform.h"
#include "report_collect.h"
#include "report_console.h"
#include "report_data.h"
#include "report_json.h"
#include "report_namer.h"
#include "thread.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <unistd.h>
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
	// LINETRACE_OUT from where the run started, for a forked child's.
	std::string out_given;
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

std::atomic<bool> reported{false};
// Whether the report's lines were said on standard error; and whether the
// report made again, of the same lines, says only that it is.
bool console_said = false, said_again_only = false;

std::string
signal_name(int sig)
{
	const char *abbrev = sigabbrev_np(sig);
	return abbrev != nullptr ? std::string("SIG") + abbrev
				 : "signal " + std::to_string(sig);
}

// Every access traced, by threads ended and alive.
std::uint64_t
accesses_traced()
{
	std::uint64_t accesses = ended_accesses.load(std::memory_order_relaxed);
	for (unsigned i = 0, n = slots_used(); i < n; i++)
		if (const Thread *t = thread_in_slot(i))
			accesses += accesses_of(*t);
	return accesses;
}

// The cost of a write here, read from LINETRACE_COST into `estimate`:
// whether it could be, and if not, `why`.
bool
read_estimate(Estimate &estimate, std::string &why)
{
	if (run().cost_path.empty() ||
	    !read_write_cost(run().cost_path, estimate.cost, why))
		return false;
	estimate.run_seconds = std::chrono::duration<double>(
	    std::chrono::steady_clock::now() - run().started)
				   .count();
	return true;
}

// What the run did and how it ended, the lines said on the console
// described, and every prediction: all of the report but the lines
// described as the file is written.
ReportSummary
summary(const std::string &ending, std::uint64_t accesses,
    const SharedLines &shared, Namer &namer)
{
	ReportSummary r;
	r.ending = ending;
	r.child = child;
	r.accesses = accesses;
	r.threads = threads_seen.load();
	r.lines = shared.ranked.size();
	r.lines_once = shared.once.size();
	r.handed = handed_once(shared.once, namer);
	r.predicted = adjacent_predictions(namer);
	r.layouts = layout_predictions(namer);
	r.not_counted = {dropped.no_memory.load(), dropped.in_handler.load(),
	    dropped.no_slot.load(), dropped.no_stack.load()};
	for (std::size_t i = 0; i < shared.ranked.size() && i < 3; i++)
		if (shared.ranked[i].first > shown_often)
			r.shown.push_back(
			    describe_line(*shared.ranked[i].second, namer));
	r.cost_path = run().cost_path;
	r.out_path = run().out_path;
	r.pid = process_id();
	r.parent = parent_process_id();
	r.command_line = process_command_line(' ');
	r.arguments = process_command_line('\0');
	r.started_at = run().started_at;
	return r;
}

// The report of a run that ended as `ending` says: "" (exit), a signal's
// name, or "exec".
bool
report_run(const std::string &ending)
{
	const auto began = std::chrono::steady_clock::now();
	const std::uint64_t accesses = accesses_traced();
	if (accesses == 0 && !instrumented()) {
		if (!child && ending.empty())
			say("linetrace: nothing was traced: no code of this "
			    "program was compiled with linetrace-c++ or "
			    "linetrace-cc (-fsanitize=thread)\n");
		return true;
	}
	if (said_again_only && !report_replaces(run().out_path)) {
		// A second report there would follow the first, or find the
		// pipe's reader gone.
		say("linetrace: " + ending +
		    " came before the exec, and ended the run; the report, "
		    "added to " +
		    run().out_path + ", says exec\n");
		said_again_only = false;
		return true;
	}
	Namer namer;
	const SharedLines shared = find_shared_lines();
	// A forked child about to exec, which shared nothing, is one of a
	// program's many commands run: nothing to say.
	if (child && ending == "exec" && shared.ranked.empty() &&
	    shared.once.empty())
		return true;
	// The estimate is given only with a results file that has what it
	// needs; without, the report is the same and says why.
	Estimate estimate;
	std::string cost_why;
	const bool estimated = read_estimate(estimate, cost_why);
	ReportSummary r = summary(ending, accesses, shared, namer);
	r.began = began;
	r.cost_why = cost_why;
	if (estimated)
		r.estimate = &estimate;
	if (said_again_only)
		say("linetrace: " + ending +
		    " came before the exec, and ended the run: the report is "
		    "written again, as " +
		    ending + "'s\n");
	else
		say(console_report(r));
	console_said = true;
	said_again_only = false;

	if (r.out_path.empty())
		return true;
	const std::string error = write_json_report(r, [&](std::size_t i) {
		return describe_line(*shared.ranked[i].second, namer);
	});
	if (error.empty())
		return true;
	say("linetrace: " + r.out_path + ": " + error + "\n");
	return false;
}

// The report, made once whatever ends the run.  Where the address space is
// full, the program's and the runtime's heaps alike, it is not made: one
// line says so, and it counts as not written.
bool
make_report(const std::string &ending)
{
	if (reported.exchange(true))
		return true;
	try {
		return report_run(ending);
	} catch (const std::bad_alloc &) {
		say("linetrace: no memory is left for the report: it is not "
		    "written\n");
		return false;
	}
}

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

// `path` from the folder the run starts in: a relative name is the one
// the user gave there, and a program that changes its folder (a daemon
// to /) would otherwise have its report written, over a file of its own
// or of the system's, where it is at the end.  As given where the folder
// cannot be named.
std::string
from_start(const char *path)
{
	if (path == nullptr)
		return "";
	char folder[4096];
	if (path[0] == '\0' || path[0] == '/' ||
	    getcwd(folder, sizeof folder) == nullptr)
		return path;
	std::string whole =
	    std::string(folder) + (folder[1] != '\0' ? "/" : "") + path;
	// A name the system would refuse as too long, where the relative one
	// is not.
	return whole.size() < sizeof folder ? whole : path;
}

void
start_report()
{
	run().started_at = utc_now();
	run().started = std::chrono::steady_clock::now();
	run().out_given = from_start(std::getenv("LINETRACE_OUT"));
	run().out_path = run().out_given;
	run().cost_path = from_start(std::getenv("LINETRACE_COST"));
}

void
start_child_report()
{
	run().started_at = utc_now();
	run().started = std::chrono::steady_clock::now();
	child = true;
	reported = false;
	console_said = false;
	// The parent's file is the parent's: the child's goes beside it.
	if (!run().out_given.empty())
		run().out_path =
		    run().out_given + "." + std::to_string(process_id());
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
report_again(bool signalled)
{
	said_again_only = signalled && console_said;
	reported = false;
}

}  // namespace linetrace

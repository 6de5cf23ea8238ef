// How much false sharing costs the counting program: workers count at
// once in slots D bytes apart, from the program's 4 up to far enough that
// nothing is shared, each case timed beside its far-apart reference (see
// cases.h), and each judged against the run's own control (verdict.h).
// Google Benchmark's flags and variables work as in any of its programs;
// the findings come with every format (see reporter.h).  --cpus=A,B,...
// pins the workers to the CPUs named instead of those chosen.  A failure
// is one line on standard error and exit status 1, before anything runs
// where it can be known then, else after whatever was measured has been
// reported; a results file is replaced only by a complete, successful run.

#include "affinity.h"
#include "analysis.h"
#include "counting.h"
#include "cpu_list.h"
#include "library_flags.h"
#include "output.h"
#include "pairmap.h"
#include "placement.h"
#include "register.h"
#include "reporter.h"
#include "results_file.h"
#include "topology.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

namespace {

const char *cpus_flag = "--cpus=";
const char *pair_map_flag = "--pair_map";

// The library calls this for --help, and also when it refuses a flag's
// value, which read_library_flags has refused first.
void
help()
{
	errno = 0;
	benchmark::PrintDefaultHelp();
	flush_c_stdout();
	std::fprintf(stdout,
	    "          [--cpus=A,B,...]   pin worker i to the i-th CPU "
	    "named\n"
	    "          [--pair_map]       measure each pair of the CPUs "
	    "usable, or of --cpus, only\n");
	flush_c_stdout();
}

// On a line of its own, whatever the library left unfinished.
int
fail(const std::string &what)
{
	std::fprintf(
	    stderr, "%sbench_counting: %s\n", line_start(), what.c_str());
	return 1;
}

// Why the CPUs named cannot serve, or nothing.
std::string
check_cpus(const std::string &arg, const std::vector<int> &cpus)
{
	std::vector<int> usable = usable_cpus();
	std::sort(usable.begin(), usable.end());
	for (int c : cpus)
		if (!usable.empty() &&
		    !std::binary_search(usable.begin(), usable.end(), c))
			return arg + ": CPU " + std::to_string(c) +
			    " is not one this process may run on (" +
			    describe_cpus(usable) + ")";
	return "";
}

// What the system reports of where `cpus` sit: "one L3 for 0-14 and one
// package".
std::string
reported_groups(const Topology &t, const std::vector<int> &cpus)
{
	const auto among = [&](const std::vector<CpuSet> &sets) {
		std::vector<std::vector<int>> groups;
		for (const CpuSet &set : sets) {
			std::vector<int> g;
			for (int c : cpus)
				if (set.contains(c))
					g.push_back(c);
			if (!g.empty())
				groups.push_back(g);
		}
		std::sort(groups.begin(), groups.end());
		return groups;
	};
	const auto say = [](const std::vector<std::vector<int>> &g,
			     const std::string &what) {
		if (g.empty())
			return "no " + what;
		return (g.size() == 1 ? "one " + what + " for "
				      : std::to_string(g.size()) + " " + what +
				   "s, for ") +
		    describe_group_list(g);
	};
	return say(among(t.l3), "L3") + " and " +
	    say(among(t.packages), "package");
}

// The reporter the library makes for a results file in `format`, which it
// has checked is console, json or csv.
std::unique_ptr<benchmark::BenchmarkReporter>
file_reporter(const std::string &format)
{
	if (format == "json")
		return std::make_unique<benchmark::JSONReporter>();
	if (format == "console")
		return std::make_unique<benchmark::ConsoleReporter>(
		    benchmark::ConsoleReporter::OO_None);
		// Deprecated, but still what that format gives.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
	return std::make_unique<benchmark::CSVReporter>();
#pragma GCC diagnostic pop
}

}  // namespace

// The driver reads top to bottom, each step's failure one early return;
// split up, its order would be harder to follow, not easier.
// NOLINTBEGIN(readability-function-cognitive-complexity)
int
main(int argc, char **argv)
{
	// Before anything is opened, so that no file lands on a standard
	// descriptor that was closed.
	if (const std::string why = guard_standard_streams(); !why.empty())
		return fail(why);
	watch_standard_streams("bench_counting");

	// --cpus is ours, wherever it is: take it out before the library
	// sees the flags.
	std::vector<int> cpus;
	std::string cpus_arg;
	int kept = 1;
	bool pair_map = false;
	for (int i = 1; i < argc; i++) {
		if (std::strcmp(argv[i], pair_map_flag) == 0) {
			if (pair_map)
				return fail("--pair_map given twice");
			pair_map = true;
			continue;
		}
		if (std::strncmp(argv[i], cpus_flag, std::strlen(cpus_flag)) !=
		    0) {
			argv[kept++] = argv[i];
			continue;
		}
		if (!cpus_arg.empty())
			return fail("--cpus given twice: " + cpus_arg +
			    " and " + argv[i]);
		std::string why;
		const auto named =
		    parse_cpus(argv[i] + std::strlen(cpus_flag), why);
		if (!named)
			return fail(std::string(argv[i]) + ": " + why);
		cpus = *named;
		cpus_arg = argv[i];
	}
	argc = kept;
	argv[argc] = nullptr;

	// The library checks its flags, and ends the program on a bad one;
	// what it would ignore or misread is caught here first, and what
	// the program acts on is decided here (library_flags.h).
	LibraryFlags flags;
	std::vector<std::string> handed_on;
	if (const std::string why =
		read_library_flags(argc, argv, flags, handed_on);
	    !why.empty())
		return fail(why);
	std::vector<char *> library_argv;
	library_argv.reserve(handed_on.size() + 1);
	for (std::string &arg : handed_on)
		library_argv.push_back(arg.data());
	library_argv.push_back(nullptr);
	int library_argc = static_cast<int>(handed_on.size());
	benchmark::Initialize(&library_argc, library_argv.data(), help);
	// The library would name the program by its path, and each argument
	// on a line.
	if (library_argc > 1)
		return fail(std::string(library_argv[1]) +
		    ": not a flag of the benchmark's, nor of Google "
		    "Benchmark's (--help lists them)");
	if (const std::string why = check_values(); !why.empty())
		return fail(why);
	if (!cpus_arg.empty())
		if (const std::string why = check_cpus(cpus_arg, cpus);
		    !why.empty())
			return fail(why);

	// Listing the cases writes no results: the file is left alone.
	std::unique_ptr<ResultsFile> results;
	if (!flags.out.empty() && !flags.list_tests) {
		std::string why;
		results = std::make_unique<ResultsFile>(flags.out, why);
		if (!why.empty())
			return fail(why);
	}

	// --cpus chooses the CPUs of every case but those by kind of pair;
	// a pair map takes every CPU usable unless it names them.
	const Topology topology = read_topology();
	if (cpus.empty())
		cpus = pair_map ? topology.usable
				: choose_cpus(topology, max_workers);
	Placement placement;
	placement.measurable = cpus.size() >= 2;
	if (!placement.measurable)
		cpus.clear();
	benchmark::AddCustomContext("worker_cpus",
	    cpus.empty() ? "not pinned: fewer than two CPUs"
			 : describe_cpus(cpus));
	std::map<Kind, std::pair<int, int>> pairs;
	if (placement.measurable && pair_map)
		placement.reported_groups = reported_groups(topology, cpus);
	else if (placement.measurable) {
		placement.two_workers = describe_cpus({cpus[0], cpus[1]});
		const auto kind = classify(topology, cpus[0], cpus[1]);
		placement.two_workers_kind = kind ? kind_name(*kind) : "";
		benchmark::AddCustomContext(
		    "worker_pair_kind", kind ? kind_name(*kind) : "unknown");
		pairs = pairs_by_kind(topology);
		for (const auto &[k, p] : pairs) {
			const std::string cpus_of_pair =
			    std::to_string(p.first) + "," +
			    std::to_string(p.second);
			placement.pairs[kind_name(k)] = cpus_of_pair;
			benchmark::AddCustomContext(
			    "pair_" + kind_name(k), cpus_of_pair);
		}
		if (pairs.empty())
			benchmark::AddCustomContext("pair_kinds",
			    "unknown: the system reports too little of its "
			    "topology");
	}
	// Every kind there is, nearest first, for a reader of the file.
	std::string kinds;
	for (const KindOfPair &k : kinds_of_pair)
		kinds += (kinds.empty() ? "" : ",") + std::string(k.name);
	benchmark::AddCustomContext("kinds_of_pair", kinds);
	// The steps of each worker that a round's time is given for, for a
	// reader that turns it into a step's (linetrace's LINETRACE_COST).
	benchmark::AddCustomContext("worker_steps", std::to_string(nsteps));
	if (const std::string model = cpu_model(); !model.empty())
		benchmark::AddCustomContext("cpu_model", model);
	if (const std::string system = system_name(); !system.empty())
		benchmark::AddCustomContext("system", system);
	Analysis analysis(
	    pair_map ? register_pair_map(cpus) : register_cases(cpus, pairs),
	    placement);

	if (const std::string why = check_filter(flags); !why.empty())
		return fail(why);

	// The display the library would make, from the flags handed on; only
	// the console shows the table as it goes.  The display's reporter
	// feeds the analysis, since there is always one.
	benchmark::BenchmarkReporter *shown =
	    benchmark::CreateDefaultDisplayReporter();
	const bool console =
	    dynamic_cast<benchmark::ConsoleReporter *>(shown) != nullptr;
	FindingsReporter display(
	    shown, console, analysis, true, flags.display_aggregates_only);
	// Where the library would write the results file, as it would open
	// it.
	std::ofstream file_stream;
	const auto file_inner =
	    results ? file_reporter(flags.out_format) : nullptr;
	std::unique_ptr<FindingsReporter> file;
	if (results) {
		errno = 0;
		file_stream.open(results->writing());
		if (!file_stream.is_open())
			return fail(results->path() + ": " +
			    (errno != 0 ? std::strerror(errno)
					: "cannot be opened"));
		file = std::make_unique<FindingsReporter>(file_inner.get(),
		    false, analysis, false, flags.file_aggregates_only);
		file->SetOutputStream(&file_stream);
		file->SetErrorStream(&file_stream);
	}
	BothReporter both(&display, file.get());

	const size_t cases =
	    benchmark::RunSpecifiedBenchmarks(&both, flags.filter);
	const bool listing = flags.list_tests;
	benchmark::Shutdown();

	// The library has said why it ran no case; lost output is said at
	// exit (output.h).
	if (cases == 0 || listing)
		return cases == 0 ? 1 : 0;
	if (file && !file->written())
		return fail(results->path() + ": " + file->write_error());
	if (analysis.failed() > 0)
		return fail(std::to_string(analysis.failed()) +
		    " runs failed; the first: " + analysis.first_failure());
	if (analysis.measured() == 0)
		return fail("no case was measured");
	if (!standard_output_error().empty() || standard_error_lost())
		return 1;
	// Closed before it is put in place, as the library's own file would
	// have been by then.
	errno = 0;
	if (results && (file_stream.close(), file_stream.fail()))
		return fail(results->path() + ": " +
		    (errno != 0 ? std::strerror(errno) : "write error"));
	std::string why;
	if (results && !results->commit(why))
		return fail(why);
	return 0;
}
// NOLINTEND(readability-function-cognitive-complexity)

// How much false sharing costs the counting program: workers count at
// once in slots D bytes apart, from the program's 4 up to far enough that
// nothing is shared, each case timed beside its far-apart reference (see
// cases.h).  Google Benchmark's flags and variables work as in any of its
// programs; the findings come with every format (see findings.h).
// --cpus=A,B,... pins the workers to the CPUs named instead of those
// chosen.  A failure is one line on standard error and exit status 1,
// after whatever was measured has been reported.

#include "cases.h"
#include "cpus.h"
#include "findings.h"
#include "output.h"

#include <algorithm>
#include <map>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

// The library resolves --benchmark_out and --benchmark_out_format, or the
// variables BENCHMARK_OUT and BENCHMARK_OUT_FORMAT, into these flags of
// its own, which it exports but leaves out of its header.  Read after
// Initialize, they are what the library decided, with its own truth values
// and defaults, where parsing the command line again might not be.
namespace benchmark {
extern std::string FLAGS_benchmark_out;
extern std::string FLAGS_benchmark_out_format;
extern std::string FLAGS_benchmark_format;
extern std::string FLAGS_benchmark_time_unit;
extern std::string FLAGS_benchmark_color;
}  // namespace benchmark

namespace {

const char *cpus_flag = "--cpus=";

// The value of a flag of the library's that it refuses, as "--flag=value",
// or nothing.
std::string
refused_flag()
{
	const auto format = [](const std::string &f) {
		return f == "console" || f == "json" || f == "csv";
	};
	const std::string &unit = benchmark::FLAGS_benchmark_time_unit;
	if (!format(benchmark::FLAGS_benchmark_format))
		return "--benchmark_format=" +
		    benchmark::FLAGS_benchmark_format +
		    ": want console, json or csv";
	if (!format(benchmark::FLAGS_benchmark_out_format))
		return "--benchmark_out_format=" +
		    benchmark::FLAGS_benchmark_out_format +
		    ": want console, json or csv";
	if (!unit.empty() && unit != "s" && unit != "ms" && unit != "us" &&
	    unit != "ns")
		return "--benchmark_time_unit=" + unit +
		    ": want s, ms, us or ns";
	if (benchmark::FLAGS_benchmark_color.empty())
		return "--benchmark_color=: want auto, or true or false";
	return "";
}

// The library calls this for --help, and also when it refuses a flag's
// value, after which it exits 0 either way; a refused value must fail.
void
help()
{
	if (const std::string why = refused_flag(); !why.empty()) {
		std::fprintf(stderr, "bench_counting: %s\n", why.c_str());
		std::exit(1);
	}
	benchmark::PrintDefaultHelp();
	std::fprintf(stdout,
	    "          [--cpus=A,B,...]   pin worker i to the i-th CPU "
	    "named\n");
}

int
fail(const std::string &what)
{
	std::fprintf(stderr, "bench_counting: %s\n", what.c_str());
	return 1;
}

// "0-3, 8, 10-11".
std::string
ranges(const std::vector<int> &cpus)
{
	std::ostringstream s;
	for (size_t i = 0; i < cpus.size();) {
		size_t j = i;
		while (j + 1 < cpus.size() && cpus[j + 1] == cpus[j] + 1)
			j++;
		s << (i > 0 ? ", " : "") << cpus[i];
		if (j > i)
			s << '-' << cpus[j];
		i = j + 1;
	}
	return s.str();
}

// Why the CPUs named cannot serve, or nothing.
std::string
check_cpus(const std::string &arg, const std::vector<int> &cpus)
{
	const std::vector<int> usable = usable_cpus();
	for (int c : cpus)
		if (!usable.empty() &&
		    !std::binary_search(usable.begin(), usable.end(), c))
			return arg + ": CPU " + std::to_string(c) +
			    " is not one this process may run on (" +
			    ranges(usable) + ")";
	if (std::set<int>(cpus.begin(), cpus.end()).size() < 2)
		return arg + ": want two distinct CPUs or more, for workers " +
		    "that count at the same time";
	return "";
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

int
main(int argc, char **argv)
{
	// Before anything is opened, so that no file lands on a standard
	// descriptor that was closed.
	if (const std::string why = guard_standard_streams(); !why.empty())
		return fail(why);

	// --cpus is ours, wherever it is: take it out before the library
	// sees the flags.
	std::vector<int> cpus;
	std::string cpus_arg;
	int kept = 1;
	for (int i = 1; i < argc; i++) {
		if (std::strncmp(argv[i], cpus_flag, std::strlen(cpus_flag)) !=
		    0) {
			argv[kept++] = argv[i];
			continue;
		}
		const auto named = parse_cpus(argv[i] + std::strlen(cpus_flag));
		if (!named)
			return fail(std::string(argv[i]) +
			    ": want --cpus=A,B,... with CPU numbers");
		cpus = *named;
		cpus_arg = argv[i];
	}
	argc = kept;
	argv[argc] = nullptr;

	// The library checks its flags, and ends the program on a bad one.
	benchmark::Initialize(&argc, argv, help);
	if (benchmark::ReportUnrecognizedArguments(argc, argv))
		return 1;
	if (!cpus_arg.empty())
		if (const std::string why = check_cpus(cpus_arg, cpus);
		    !why.empty())
			return fail(why);

	std::unique_ptr<ResultsFile> results;
	if (!benchmark::FLAGS_benchmark_out.empty()) {
		std::string why;
		results = std::make_unique<ResultsFile>(
		    benchmark::FLAGS_benchmark_out, why);
		if (!why.empty())
			return fail(why);
		benchmark::FLAGS_benchmark_out = results->writing();
	}

	// --cpus chooses the CPUs of every case but those by kind of pair.
	const Topology topology = read_topology();
	if (cpus.empty())
		cpus = choose_cpus(topology, max_workers);
	Placement placement;
	placement.measurable = cpus.size() >= 2;
	if (!placement.measurable)
		cpus.clear();
	benchmark::AddCustomContext("worker_cpus",
	    cpus.empty() ? "not pinned: fewer than two CPUs"
			 : describe_cpus(cpus));
	std::map<Kind, std::pair<int, int>> pairs;
	if (placement.measurable) {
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
	if (const std::string model = cpu_model(); !model.empty())
		benchmark::AddCustomContext("cpu_model", model);
	if (const std::string system = system_name(); !system.empty())
		benchmark::AddCustomContext("system", system);
	register_cases(cpus, pairs);

	// The display the library would make, from its own flags; only the
	// console shows the table as it goes.
	benchmark::BenchmarkReporter *shown =
	    benchmark::CreateDefaultDisplayReporter();
	const bool console =
	    dynamic_cast<benchmark::ConsoleReporter *>(shown) != nullptr;
	Findings display(shown, console, placement);
	const auto file_inner = results
	    ? file_reporter(benchmark::FLAGS_benchmark_out_format)
	    : nullptr;
	const auto file = results
	    ? std::make_unique<Findings>(file_inner.get(), false, placement)
	    : nullptr;

	const size_t cases =
	    benchmark::RunSpecifiedBenchmarks(&display, file.get());
	benchmark::Shutdown();

	// The library has said why it ran no case.
	if (cases == 0)
		return 1;
	// The file first: what it holds is kept even if the display was lost.
	if (file && !file->written())
		return fail(results->path() + ": " + file->write_error());
	std::string why;
	if (results && !results->commit(why))
		return fail(why);
	if (!display.written())
		return fail("standard output: " + display.write_error());
	if (display.failed() > 0)
		return fail(std::to_string(display.failed()) +
		    " runs failed; the first: " + display.first_failure());
	if (display.reported() && display.measured() == 0)
		return fail("no case was measured");
	return 0;
}

// How much false sharing costs the counting program: workers count at
// once in slots D bytes apart, from the program's 4 up to far enough that
// nothing is shared, each case timed beside its far-apart reference (see
// cases.h).  Google Benchmark's flags work as in any of its programs; the
// findings come with every format (see findings.h).  --cpus=A,B,... pins
// the workers to the CPUs named instead of those chosen.

#include "cases.h"
#include "cpus.h"
#include "findings.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

namespace {

const char *cpus_flag = "--cpus=";

void
help()
{
	benchmark::PrintDefaultHelp();
	std::fprintf(stdout,
	    "          [--cpus=A,B,...]   pin worker i to the i-th CPU "
	    "named\n");
}

// The flags of Google Benchmark that decide which reporters it would make,
// read before the library takes its flags out of argv.
struct Flags {
	std::string format = "console", out, out_format = "json";
	std::string color = "auto", tabular = "false";
};

Flags
read_flags(int argc, char **argv)
{
	Flags f;
	const std::pair<const char *, std::string *> names[] = {
	    {"benchmark_format", &f.format}, {"benchmark_out", &f.out},
	    {"benchmark_out_format", &f.out_format},
	    {"benchmark_color", &f.color},
	    {"benchmark_counters_tabular", &f.tabular}};
	for (int i = 1; i < argc; i++)
		for (const auto &[name, value] : names) {
			const std::string prefix = std::string("--") + name;
			const std::string arg = argv[i];
			if (arg.starts_with(prefix + "="))
				*value = arg.substr(prefix.size() + 1);
			else if (arg == prefix)
				*value = "true";
		}
	return f;
}

bool
truth(const std::string &v)
{
	return v == "true" || v == "yes" || v == "1";
}

// The reporter the library would make for `format`, which it has checked
// is console, json or csv, inside the one that
// adds the findings.  Only the console shows colour, and only on a
// terminal unless asked.
std::unique_ptr<Findings>
reporter(const std::string &format, const Flags &f, bool display)
{
	std::unique_ptr<benchmark::BenchmarkReporter> inner;
	if (format == "console") {
		int options = benchmark::ConsoleReporter::OO_None;
		if (display &&
		    (truth(f.color) ||
			(f.color == "auto" && isatty(STDOUT_FILENO))))
			options |= benchmark::ConsoleReporter::OO_Color;
		if (truth(f.tabular))
			options |= benchmark::ConsoleReporter::OO_Tabular;
		inner = std::make_unique<benchmark::ConsoleReporter>(
		    static_cast<benchmark::ConsoleReporter::OutputOptions>(
			options));
	} else if (format == "json") {
		inner = std::make_unique<benchmark::JSONReporter>();
	} else {
		// csv, the one format left once the library has checked the
		// flag.  Deprecated, but still what that flag gives.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
		inner = std::make_unique<benchmark::CSVReporter>();
#pragma GCC diagnostic pop
	}
	return std::make_unique<Findings>(
	    std::move(inner), format == "console");
}

}  // namespace

int
main(int argc, char **argv)
{
	// --cpus is ours, wherever it is: take it out before the library
	// sees the flags.
	std::vector<int> cpus;
	int kept = 1;
	for (int i = 1; i < argc; i++) {
		if (std::strncmp(argv[i], cpus_flag, std::strlen(cpus_flag)) !=
		    0) {
			argv[kept++] = argv[i];
			continue;
		}
		const auto named = parse_cpus(argv[i] + std::strlen(cpus_flag));
		if (!named) {
			std::fprintf(stderr,
			    "bench_counting: %s: want --cpus=A,B,... with CPU "
			    "numbers\n",
			    argv[i]);
			return 1;
		}
		cpus = *named;
	}
	argc = kept;
	argv[argc] = nullptr;

	const Flags flags = read_flags(argc, argv);
	// The library checks the flags, and ends the program on a bad one.
	benchmark::Initialize(&argc, argv, help);
	if (benchmark::ReportUnrecognizedArguments(argc, argv))
		return 1;
	const auto display = reporter(flags.format, flags, true);
	const auto file = flags.out.empty()
	    ? nullptr
	    : reporter(flags.out_format, flags, false);

	if (cpus.empty())
		cpus = pick_cpus(max_workers);
	if (cpus.size() < 2)
		cpus.clear();
	benchmark::AddCustomContext("worker_cpus",
	    cpus.empty() ? "not pinned: fewer than two CPUs"
			 : describe_cpus(cpus));
	if (const std::string model = cpu_model(); !model.empty())
		benchmark::AddCustomContext("cpu_model", model);
	register_cases(cpus);
	benchmark::RunSpecifiedBenchmarks(display.get(), file.get());
	benchmark::Shutdown();
	return 0;
}

// The benchmark's output as tools read it: Google Benchmark's formats,
// flags and variables work as in any of its programs, the findings come
// with each, every case is in every format, and a failure is one line on
// standard error and exit status 1 with nothing measured lost.  Only the
// shape is checked, on short runs; what the figures say is the
// benchmark's business, not a test's.

#include "cpus.h"
#include "subprocess.h"

#ifndef _WIN32
#include <chrono>
#include <csignal>
#include <cstring>
#include <thread>
#endif

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

using subprocess::describe;

const std::string bench = BENCH_COUNTING;
// The nearest and the farthest distance, once each: enough for a verdict.
const std::string quick = "--benchmark_filter=BM_TwoWorkers/(4|256)/";
const std::string once = "--benchmark_min_time=0.001";

subprocess::Result
bench_run(
    const std::vector<std::string> &args, const subprocess::Options &opt = {})
{
	std::vector<std::string> argv = {bench};
	argv.insert(argv.end(), args.begin(), args.end());
	return subprocess::run(argv, opt);
}

std::string
read(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	std::ostringstream s;
	s << in.rdbuf();
	return s.str();
}

// Windows writes standard error in text mode, so its lines end in CRLF.
#ifdef _WIN32
const std::string eol = "\r\n";
#else
const std::string eol = "\n";
#endif

std::string
last_line(const std::string &text)
{
	const size_t end = text.find_last_not_of(eol);
	if (end == std::string::npos)
		return "";
	const size_t start = text.rfind('\n', end);
	return text.substr(
	    start == std::string::npos ? 0 : start + 1, end - start);
}

// The cases as the library lists them, each as a report names it.
std::vector<std::string>
all_cases()
{
	const subprocess::Result r = bench_run({"--benchmark_list_tests=true"});
	EXPECT_EQ(r.status, 0) << describe(r);
	std::vector<std::string> names;
	std::istringstream in(r.out);
	for (std::string line; std::getline(in, line);)
		names.push_back(line.substr(0, line.find('\r')));
	return names;
}

// A scratch directory of the test's own, gone with it.
class Scratch {
      public:
	Scratch() : dir_(subprocess::scratch_path("dir"))
	{
		std::filesystem::create_directory(dir_);
	}
	Scratch(const Scratch &) = delete;
	Scratch &operator=(const Scratch &) = delete;
	~Scratch()
	{
		std::filesystem::remove_all(dir_);
	}
	std::string
	path(const std::string &name) const
	{
		return dir_ + "/" + name;
	}
	// Everything in it, by name.
	std::vector<std::string>
	names() const
	{
		std::vector<std::string> n;
		for (const auto &e : std::filesystem::directory_iterator(dir_))
			n.push_back(e.path().filename().string());
		return n;
	}

      private:
	std::string dir_;
};

struct Format {
	const char *name;
	std::vector<std::string> flags;
	std::map<std::string, std::string> env;
	bool file;  // check the results file rather than stdout
	std::vector<std::string> holds;	 // texts the output must hold
	std::vector<std::string> lacks;	 // and texts it must not
};

void
PrintTo(const Format &f, std::ostream *os)
{
	*os << f.name;
}

class Formats : public testing::TestWithParam<Format> {};

// Every case, once each, so that a format that cannot take one of them
// fails here.
TEST_P(Formats, CarryEveryCaseAndTheFindings)
{
	const Format &f = GetParam();
	const Scratch scratch;
	const std::string path = scratch.path("results");
	std::vector<std::string> args = f.flags;
	args.push_back(once);
	if (f.file)
		args.push_back("--benchmark_out=" + path);
	subprocess::Options opt;
	opt.extra_env = f.env;
	const subprocess::Result r = bench_run(args, opt);
	ASSERT_EQ(r.status, 0) << describe(r);
	const std::string out = f.file ? read(path) : r.out;
	for (const std::string &text : f.holds)
		EXPECT_NE(out.find(text), std::string::npos) << text << "\n"
							     << out;
	for (const std::string &text : f.lacks)
		EXPECT_EQ(out.find(text), std::string::npos) << text << "\n"
							     << out;
	for (const std::string &name : all_cases())
		EXPECT_NE(out.find(name), std::string::npos) << name << "\n"
							     << out;
}

const std::vector<std::string> json = {"\"context\": {",
    "\"interference_distance\": \"", "\"interference_rule\": \"",
    "\"finding_BM_TwoWorkers/4\": \"repetitions=1 ", "\"worker_cpus\": \"",
    "\"penalty\": ", "\"padded_cost\": ", "\"together\": "};
const std::vector<std::string> csv = {
    "name,iterations,real_time", "\"padded_cost\",\"penalty\""};
const std::vector<std::string> summary = {
    "penalty=", "4 bytes apart: ", "256 bytes apart: ", "2 workers: "};

INSTANTIATE_TEST_SUITE_P(Bench, Formats,
    testing::Values(Format{"Console", {}, {}, false, summary, {}},
	Format{"Json", {"--benchmark_format=json"}, {}, false, json, {}},
	Format{"Csv", {"--benchmark_format=csv"}, {}, false, csv, {}},
	Format{"JsonFile", {}, {}, true, json, {}},
	Format{"CsvFile", {"--benchmark_out_format=csv"}, {}, true, csv, {}},
	// The library's own variables and truth values.
	Format{"FormatFromTheEnvironment", {}, {{"BENCHMARK_FORMAT", "json"}},
	    false, json, {}},
	Format{"TabularOn", {"--benchmark_counters_tabular=on"}, {}, false,
	    {"padded_cost", "penalty"}, {"UserCounters"}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Bench, Help)
{
	const subprocess::Result r = bench_run({"--help"});
	EXPECT_NE(r.out.find("--benchmark_filter"), std::string::npos)
	    << describe(r);
	EXPECT_NE(r.out.find("--cpus="), std::string::npos) << describe(r);
}

// --cpus is the benchmark's own, and may come anywhere among the library's.
TEST(Bench, CpusAmongTheLibrarysFlags)
{
	const std::vector<int> cpus = choose_cpus(read_topology(), 2);
	if (cpus.size() < 2)
		GTEST_SKIP() << "this process may run on one CPU only";
	const subprocess::Result r = bench_run({"--benchmark_format=json",
	    "--cpus=" + std::to_string(cpus[0]) + "," + std::to_string(cpus[1]),
	    "--benchmark_repetitions=2", quick, once});
	ASSERT_EQ(r.status, 0) << describe(r);
	for (const std::string &text :
	    {"\"worker_cpus\": \"" + describe_cpus(cpus) + "\"",
		std::string("\"aggregate_name\": \"median\"")})
		EXPECT_NE(r.out.find(text), std::string::npos) << text << "\n"
							       << describe(r);
}

// A pair map is a case per pair of the CPUs named, in the file as on the
// console, with the groups found and what the system reports.
TEST(Bench, PairMapMeasuresEveryPair)
{
	std::vector<int> cpus = usable_cpus();
	cpus.resize(std::min<size_t>(cpus.size(), 3));
	if (cpus.size() < 2)
		GTEST_SKIP() << "this process may run on one CPU only";
	std::string list;
	for (int c : cpus) {
		if (!list.empty())
			list += ',';
		list += std::to_string(c);
	}
	const Scratch scratch;
	const std::string path = scratch.path("map.json");
	const subprocess::Result r = bench_run(
	    {"--pair_map", "--cpus=" + list, once, "--benchmark_out=" + path});
	ASSERT_EQ(r.status, 0) << describe(r);
	const std::string file = read(path);
	for (size_t i = 0; i < cpus.size(); i++)
		for (size_t j = i + 1; j < cpus.size(); j++) {
			const std::string name = "BM_PairMap/" +
			    std::to_string(cpus[i]) + "/" +
			    std::to_string(cpus[j]);
			EXPECT_NE(file.find("\"" + name + "/manual_time\""),
			    std::string::npos)
			    << name << "\n"
			    << file;
		}
	EXPECT_EQ(file.find("\"name\": \"BM_TwoWorkers"), std::string::npos);
	for (const char *key : {"\"pair_map_groups\": \"",
		 "\"pair_map_within\": \"", "\"pair_map_reported\": \""})
		EXPECT_NE(file.find(key), std::string::npos) << key << "\n"
							     << file;
	for (const char *text : {"Pair map: ", "Cheapest pair: CPUs ",
		 "Measured: ", "the system reports "})
		EXPECT_NE(r.out.find(text), std::string::npos) << text << "\n"
							       << r.out;
}

// The file gets the data and the console the summary, in one run.
TEST(Bench, FileOutputBesideTheConsole)
{
	const Scratch scratch;
	const std::string path = scratch.path("r.json");
	const subprocess::Result r =
	    bench_run({quick, once, "--benchmark_out=" + path});
	ASSERT_EQ(r.status, 0) << describe(r);
	EXPECT_NE(r.out.find("4 bytes apart: "), std::string::npos)
	    << describe(r);
	EXPECT_NE(read(path).find("\"interference_distance\": \""),
	    std::string::npos);
	EXPECT_EQ(scratch.names(), std::vector<std::string>{"r.json"});
}

// The CPUs this process may use, for flags that must name real ones: the
// tests pass under any affinity of two CPUs or more.
std::string
usable(size_t i)
{
	const std::vector<int> u = usable_cpus();
	return std::to_string(u.empty() ? 0 : u[std::min(i, u.size() - 1)]);
}

struct Failure {
	const char *name;
	std::vector<std::string> args;
	std::map<std::string, std::string> env;
	std::string says;  // the last line of stderr
};

void
PrintTo(const Failure &f, std::ostream *os)
{
	*os << f.name;
}

class Failures : public testing::TestWithParam<Failure> {};

// Each is one line and status 1, and the results file the run was to
// replace stays as it was, with nothing left beside it.
TEST_P(Failures, AreOneLineAndExitStatus1)
{
	const Failure &f = GetParam();
	const Scratch scratch;
	const std::string path = scratch.path("r.json");
	std::ofstream(path, std::ios::binary) << "old results\n";
	std::vector<std::string> args = f.args;
	args.push_back("--benchmark_out=" + path);
	subprocess::Options opt;
	opt.extra_env = f.env;
	const subprocess::Result r = bench_run(args, opt);
	EXPECT_EQ(r.status, 1) << describe(r);
	EXPECT_EQ(last_line(r.err), f.says) << describe(r);
	EXPECT_EQ(read(path), "old results\n");
	EXPECT_EQ(scratch.names(), std::vector<std::string>{"r.json"});
}

const std::string want_list = ": want --cpus=A,B,... with CPU numbers";
const std::string want_two =
    ": want two CPUs or more, for workers that count at the same time";
const std::string a = usable(0), b = usable(1);
const std::string big = "99999999999999999999";

INSTANTIATE_TEST_SUITE_P(Bench, Failures,
    testing::Values(Failure{"EmptyCpus", {"--cpus="}, {},
			"bench_counting: --cpus=" + want_list},
	Failure{"CpusNotNumbers", {"--cpus=a,b"}, {},
	    "bench_counting: --cpus=a,b" + want_list},
	Failure{"CpusTrailingComma", {"--cpus=1,"}, {},
	    "bench_counting: --cpus=1," + want_list},
	Failure{"CpusEmptyItem", {"--cpus=" + a + ",," + b}, {},
	    "bench_counting: --cpus=" + a + ",," + b + want_list},
	Failure{"NegativeCpu", {"--cpus=-1,0"}, {},
	    "bench_counting: --cpus=-1,0" + want_list},
	Failure{"SpaceAfterComma", {"--cpus=0, 1"}, {},
	    "bench_counting: --cpus=0, 1" + want_list},
	Failure{"SpaceBeforeComma", {"--cpus=0 ,1"}, {},
	    "bench_counting: --cpus=0 ,1" + want_list},
	Failure{"OneCpuTwice", {"--cpus=" + a + "," + a}, {},
	    "bench_counting: --cpus=" + a + "," + a + ": CPU " + a +
		" is named twice"},
	// Two workers on one CPU take turns: nothing would be measured.
	Failure{"CpuTwiceAmongOthers", {"--cpus=" + b + "," + a + "," + a}, {},
	    "bench_counting: --cpus=" + b + "," + a + "," + a + ": CPU " + a +
		" is named twice"},
	Failure{"OneCpu", {"--cpus=" + a}, {},
	    "bench_counting: --cpus=" + a + want_two},
	Failure{"CpusGivenTwice",
	    {"--cpus=" + a + "," + b, "--cpus=" + b + "," + a}, {},
	    "bench_counting: --cpus given twice: --cpus=" + a + "," + b +
		" and --cpus=" + b + "," + a},
	Failure{"CpuTooLarge", {"--cpus=" + a + "," + big}, {},
	    "bench_counting: --cpus=" + a + "," + big + ": " + big +
		" is too large for a CPU number (below " +
		std::to_string(cpu_limit()) + " here)"},
	Failure{"PairMapTwice", {"--pair_map", "--pair_map"}, {},
	    "bench_counting: --pair_map given twice"},
	Failure{"UnknownFormat", {"--benchmark_format=xml"}, {},
	    "bench_counting: --benchmark_format=xml: want console, json or "
	    "csv"},
	Failure{"UnknownFileFormat", {"--benchmark_out_format=xml"}, {},
	    "bench_counting: --benchmark_out_format=xml: want console, json "
	    "or csv"},
	Failure{"UnknownTimeUnit", {"--benchmark_time_unit=m"}, {},
	    "bench_counting: --benchmark_time_unit=m: want s, ms, us or ns"},
	// A variable is named as the variable, not as a flag never typed.
	Failure{"FormatFromTheEnvironment", {}, {{"BENCHMARK_FORMAT", "xml"}},
	    "bench_counting: BENCHMARK_FORMAT=xml: want console, json or csv"},
	Failure{"MinTimeFromTheEnvironment", {},
	    {{"BENCHMARK_MIN_TIME", "abc"}},
	    "bench_counting: BENCHMARK_MIN_TIME=abc: want a number (the "
	    "library would ignore it)"},
	Failure{"RepetitionsFromTheEnvironment", {},
	    {{"BENCHMARK_REPETITIONS", "abc"}},
	    "bench_counting: BENCHMARK_REPETITIONS=abc: want an integer (the "
	    "library would ignore it)"},
	Failure{"NoRepetitionsFromTheEnvironment", {},
	    {{"BENCHMARK_REPETITIONS", "0"}},
	    "bench_counting: BENCHMARK_REPETITIONS=0: want 1 or more"},
	Failure{"NoCaseMatches", {"--benchmark_filter=NoSuchCase"}, {},
	    "Failed to match any benchmarks against regex: NoSuchCase"},
	Failure{"NoRepetitionsAtAll", {"--benchmark_repetitions=0"}, {},
	    "bench_counting: --benchmark_repetitions=0: want 1 or more"},
	// The library's own check would abort on this one.
	Failure{"NegativeRepetitions", {"--benchmark_repetitions=-1"}, {},
	    "bench_counting: --benchmark_repetitions=-1: want 1 or more"},
	// A time that is not finite never ends a case.
	Failure{"MinTimeNotANumber", {"--benchmark_min_time=nan"}, {},
	    "bench_counting: --benchmark_min_time=nan: want a finite number "
	    "of seconds above 0"},
	Failure{"MinTimeInfinite", {"--benchmark_min_time=inf"}, {},
	    "bench_counting: --benchmark_min_time=inf: want a finite number "
	    "of seconds above 0"},
	Failure{"MinTimeZero", {"--benchmark_min_time=0"}, {},
	    "bench_counting: --benchmark_min_time=0: want a finite number of "
	    "seconds above 0"},
	// The library keeps a key's first value: the measured one would be
	// dropped for the user's.
	Failure{"ContextKeyOfTheBenchmarks",
	    {"--benchmark_context=interference_distance=999,cpu_model=Z80"}, {},
	    "bench_counting: "
	    "--benchmark_context=interference_distance=999,cpu_model=Z80: "
	    "cpu_model is a key the benchmark writes itself"},
	Failure{"ContextKeyFromTheEnvironment", {},
	    {{"BENCHMARK_CONTEXT", "finding_BM_TwoWorkers/4=shares"}},
	    "bench_counting: BENCHMARK_CONTEXT=finding_BM_TwoWorkers/4=shares: "
	    "finding_BM_TwoWorkers/4 is a key the benchmark writes itself"}),
    [](const auto &info) { return std::string(info.param.name); });

struct Lost {
	const char *name;
	std::vector<std::string> args;
	bool out_full = false, out_closed = false;
	bool err_full = false, err_closed = false;
	std::string says;  // the last line of stderr, where it is captured
};

void
PrintTo(const Lost &l, std::ostream *os)
{
	*os << l.name;
}

class LostOutput : public testing::TestWithParam<Lost> {};

// Output that cannot be written, in any mode, is a failure, not a quiet
// loss, and says why where standard error can say it.
TEST_P(LostOutput, IsAFailureWithItsReason)
{
	const Lost &l = GetParam();
	const auto full = subprocess::full_device();
	if (!full)
		GTEST_SKIP() << "no device here that fails every write";
	subprocess::Options opt;
	if (l.out_full)
		opt.stdout_path = *full;
	opt.stdout_closed = l.out_closed;
	if (l.err_full)
		opt.stderr_path = *full;
	opt.stderr_closed = l.err_closed;
	const auto device = [&](std::string text) {
		if (const size_t at = text.find("FULL");
		    at != std::string::npos)
			text.replace(at, 4, *full);
		return text;
	};
	std::vector<std::string> args;
	for (const std::string &arg : l.args)
		args.push_back(device(arg));
	// A run that lost output is no success: it replaces no results.
	const Scratch scratch;
	const std::string path = scratch.path("r.json");
	std::ofstream(path, std::ios::binary) << "old results\n";
	if (l.name != std::string("ResultsFile"))
		args.push_back("--benchmark_out=" + path);
	const subprocess::Result r = bench_run(args, opt);
	EXPECT_EQ(r.status, 1) << describe(r);
	EXPECT_EQ(read(path), "old results\n");
	EXPECT_EQ(scratch.names(), std::vector<std::string>{"r.json"});
	if (!l.err_full && !l.err_closed) {
		EXPECT_EQ(last_line(r.err), device(l.says)) << describe(r);
	}
}

const std::string no_space = "No space left on device";

INSTANTIATE_TEST_SUITE_P(Bench, LostOutput,
    testing::Values(Lost{"Console", {quick, once}, true, false, false, false,
			"bench_counting: standard output: " + no_space},
	Lost{"Json", {quick, once, "--benchmark_format=json"}, true, false,
	    false, false, "bench_counting: standard output: " + no_space},
	Lost{"ListTests", {"--benchmark_list_tests=true"}, true, false, false,
	    false, "bench_counting: standard output: " + no_space},
	Lost{"Help", {"--help"}, true, false, false, false,
	    "bench_counting: standard output: " + no_space},
	Lost{"ResultsFile", {quick, once, "--benchmark_out=FULL"}, false, false,
	    false, false, "bench_counting: FULL: " + no_space},
	// The console's context goes to standard error.
	Lost{"StandardError", {quick, once}, false, false, true, false, ""},
	Lost{"StandardErrorClosed", {quick, once}, false, false, false, true,
	    ""}),
    [](const auto &info) { return std::string(info.param.name); });

// A closed standard output is written as /dev/null opened for reading,
// which refuses every write.
TEST(Bench, ClosedStandardOutputIsAFailure)
{
	subprocess::Options closed;
	closed.stdout_closed = true;
	const subprocess::Result r = bench_run({quick, once}, closed);
	EXPECT_EQ(r.status, 1) << describe(r);
	EXPECT_TRUE(
	    last_line(r.err).starts_with("bench_counting: standard output: "))
	    << describe(r);
	EXPECT_NE(
	    last_line(r.err), "bench_counting: standard output: write error")
	    << describe(r);
}

// A results file that cannot be made is said before anything is measured.
TEST(Bench, ResultsInAMissingFolder)
{
	const Scratch scratch;
	const std::string path = scratch.path("missing/r.json");
	const subprocess::Result r =
	    bench_run({quick, once, "--benchmark_out=" + path});
	EXPECT_EQ(r.status, 1) << describe(r);
	EXPECT_EQ(r.err,
	    "bench_counting: " + path + ": No such file or directory" + eol)
	    << describe(r);
	EXPECT_EQ(r.out, "");
}

// A CPU outside those this process may use is refused before anything
// runs, naming it.
TEST(Bench, CpuThisProcessMayNotUse)
{
	const std::vector<int> mine = usable_cpus();
	ASSERT_FALSE(mine.empty());
	const std::string arg = "--cpus=" + std::to_string(mine.front()) + "," +
	    std::to_string(mine.back() + 1);
	const subprocess::Result r = bench_run({arg});
	EXPECT_EQ(r.status, 1) << describe(r);
	EXPECT_TRUE(r.err.starts_with("bench_counting: " + arg + ": CPU " +
	    std::to_string(mine.back() + 1) +
	    " is not one this process may run on ("))
	    << describe(r);
}

// A results file is replaced only by a complete and successful run: one
// that fails, even after measuring, leaves the old one, and nothing
// beside it; listing the cases writes none.
TEST(Bench, ResultsFileReplacedOnlyBySuccess)
{
	const Scratch scratch;
	const std::string path = scratch.path("r.json");
	std::ofstream(path, std::ios::binary) << "old results\n";
	subprocess::Options closed;
	closed.stdout_closed = true;
	const subprocess::Result lost =
	    bench_run({quick, once, "--benchmark_out=" + path}, closed);
	EXPECT_EQ(lost.status, 1) << describe(lost);
	const subprocess::Result listed = bench_run(
	    {"--benchmark_list_tests=true", "--benchmark_out=" + path});
	EXPECT_EQ(listed.status, 0) << describe(listed);
	EXPECT_EQ(read(path), "old results\n");
	EXPECT_EQ(scratch.names(), std::vector<std::string>{"r.json"});

	const subprocess::Result ok =
	    bench_run({quick, once, "--benchmark_out=" + path});
	EXPECT_EQ(ok.status, 0) << describe(ok);
	EXPECT_NE(read(path).find("\"interference_distance\": \""),
	    std::string::npos);
	EXPECT_EQ(scratch.names(), std::vector<std::string>{"r.json"});
}

// Restricts this process, and so the programs it starts, to one CPU.
class OneCpu {
      public:
	OneCpu() : saved_(usable_cpus())
	{
		ok_ = !saved_.empty() && allow_cpus({saved_.front()}).empty();
	}
	OneCpu(const OneCpu &) = delete;
	OneCpu &operator=(const OneCpu &) = delete;
	~OneCpu()
	{
		if (!saved_.empty())
			allow_cpus(saved_);
	}
	bool
	ok() const
	{
		return ok_;
	}

      private:
	std::vector<int> saved_;
	bool ok_ = false;
};

// Two workers on one CPU take turns: there is no verdict to give.
TEST(Bench, SaysItCannotMeasureOnOneCpu)
{
	const Scratch scratch;
	const std::string path = scratch.path("r.json");
	subprocess::Result r;
	{
		const OneCpu one;
		ASSERT_TRUE(one.ok());
		r = bench_run({quick, once, "--benchmark_out=" + path});
	}
	ASSERT_EQ(r.status, 0) << describe(r);
	EXPECT_NE(r.out.find("No verdict: this process may run on one CPU "
			     "only"),
	    std::string::npos)
	    << describe(r);
	EXPECT_EQ(r.out.find("Shared up to"), std::string::npos) << describe(r);
	EXPECT_NE(read(path).find("\"interference_distance\": \"unknown\""),
	    std::string::npos);
}

// The analysis takes every repetition, whatever the flags let the
// display and the file show: the findings count both repetitions, while
// the outputs hold the aggregates only.
TEST(Bench, AggregatesOnlyStillJudgeEveryRepetition)
{
	const Scratch scratch;
	const std::string path = scratch.path("r.json");
	for (const char *flag : {"--benchmark_display_aggregates_only=true",
		 "--benchmark_report_aggregates_only=true"}) {
		const subprocess::Result r =
		    bench_run({quick, once, "--benchmark_repetitions=2", flag,
			"--benchmark_format=json", "--benchmark_out=" + path});
		ASSERT_EQ(r.status, 0) << describe(r);
		const std::string file = read(path);
		for (const std::string &out : {r.out, file})
			EXPECT_NE(out.find("\"finding_BM_TwoWorkers/4\": "
					   "\"repetitions=2 "),
			    std::string::npos)
			    << flag << "\n"
			    << out;
		EXPECT_EQ(r.out.find("\"run_type\": \"iteration\""),
		    std::string::npos)
		    << flag << "\n"
		    << r.out;
		const bool file_too =
		    std::string(flag).find("report") != std::string::npos;
		EXPECT_EQ(file.find("\"run_type\": \"iteration\"") ==
			std::string::npos,
		    file_too)
		    << flag << "\n"
		    << file;
	}
}

#ifndef _WIN32
// Every signal that would end a run leaves the old results and nothing
// beside them; a signal ignored when the run starts stays ignored.
class Signals : public testing::TestWithParam<int> {};

// Waits until the run has made its file beside the results.
bool
writing(const Scratch &scratch)
{
	for (int i = 0; i < 2000; i++) {
		for (const std::string &name : scratch.names())
			if (name.ends_with(".partial"))
				return true;
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	}
	return false;
}

TEST_P(Signals, LeaveTheOldResults)
{
	const int sig = GetParam();
	const Scratch scratch;
	const std::string path = scratch.path("r.json");
	std::ofstream(path, std::ios::binary) << "old results\n";
	subprocess::Child child = subprocess::spawn({bench, quick,
	    "--benchmark_min_time=30", "--benchmark_out=" + path});
	ASSERT_TRUE(writing(scratch));
	ASSERT_TRUE(subprocess::send_signal(child, sig));
	const subprocess::Result r = subprocess::wait(child);
	EXPECT_EQ(r.signal, sig) << describe(r);
	EXPECT_EQ(read(path), "old results\n");
	EXPECT_EQ(scratch.names(), std::vector<std::string>{"r.json"});
}

INSTANTIATE_TEST_SUITE_P(Bench, Signals,
    testing::Values(
	SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGPIPE, SIGALRM),
    [](const auto &info) { return std::string(sigabbrev_np(info.param)); });

TEST(Bench, SignalIgnoredAtTheStartStaysIgnored)
{
	const Scratch scratch;
	const std::string path = scratch.path("r.json");
	std::ofstream(path, std::ios::binary) << "old results\n";
	// As nohup starts it: the child inherits the signal ignored.
	const auto before = std::signal(SIGHUP, SIG_IGN);
	subprocess::Child child = subprocess::spawn({bench, quick,
	    "--benchmark_min_time=0.3", "--benchmark_out=" + path});
	std::signal(SIGHUP, before);
	ASSERT_TRUE(writing(scratch));
	ASSERT_TRUE(subprocess::send_signal(child, SIGHUP));
	const subprocess::Result r = subprocess::wait(child);
	EXPECT_EQ(r.status, 0) << describe(r);
	EXPECT_NE(read(path).find("\"interference_distance\": \""),
	    std::string::npos);
	EXPECT_EQ(scratch.names(), std::vector<std::string>{"r.json"});
}
#endif

}  // namespace

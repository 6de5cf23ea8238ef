// The benchmark's output as tools read it: Google Benchmark's formats,
// flags and variables work as in any of its programs, the findings come
// with each, every case is in every format, and a failure is one line on
// standard error and exit status 1 with nothing measured lost.  Only the
// shape is checked, on short runs; what the figures say is the
// benchmark's business, not a test's.

#include "cpus.h"
#include "subprocess.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sched.h>
#endif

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
    "\"worker_cpus\": \"", "\"penalty\": ", "\"padded_cost\": "};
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
	const std::vector<int> cpus = pick_cpus(2);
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

struct Failure {
	const char *name;
	std::vector<std::string> args;
	std::string says;  // the last line of stderr
};

void
PrintTo(const Failure &f, std::ostream *os)
{
	*os << f.name;
}

class Failures : public testing::TestWithParam<Failure> {};

TEST_P(Failures, AreOneLineAndExitStatus1)
{
	const Failure &f = GetParam();
	const subprocess::Result r = bench_run(f.args);
	EXPECT_EQ(r.status, 1) << describe(r);
	EXPECT_EQ(last_line(r.err), f.says) << describe(r);
}

const std::string want_list = ": want --cpus=A,B,... with CPU numbers";
const std::string want_two =
    ": want two distinct CPUs or more, for workers that count at the same "
    "time";

INSTANTIATE_TEST_SUITE_P(Bench, Failures,
    testing::Values(Failure{"EmptyCpus", {"--cpus="},
			"bench_counting: --cpus=" + want_list},
	Failure{"CpusNotNumbers", {"--cpus=a,b"},
	    "bench_counting: --cpus=a,b" + want_list},
	Failure{"CpusTrailingComma", {"--cpus=1,"},
	    "bench_counting: --cpus=1," + want_list},
	Failure{"NegativeCpu", {"--cpus=-1,0"},
	    "bench_counting: --cpus=-1,0" + want_list},
	Failure{"SpaceAfterComma", {"--cpus=0, 1"},
	    "bench_counting: --cpus=0, 1" + want_list},
	Failure{"SpaceBeforeComma", {"--cpus=0 ,1"},
	    "bench_counting: --cpus=0 ,1" + want_list},
	Failure{"OneCpuTwice", {"--cpus=0,0"},
	    "bench_counting: --cpus=0,0" + want_two},
	Failure{"OneCpu", {"--cpus=0"}, "bench_counting: --cpus=0" + want_two},
	Failure{"UnknownFormat", {"--benchmark_format=xml"},
	    "bench_counting: --benchmark_format=xml: want console, json or "
	    "csv"},
	Failure{"UnknownFileFormat", {"--benchmark_out_format=xml"},
	    "bench_counting: --benchmark_out_format=xml: want console, json "
	    "or csv"},
	Failure{"UnknownTimeUnit", {"--benchmark_time_unit=m"},
	    "bench_counting: --benchmark_time_unit=m: want s, ms, us or ns"},
	Failure{"NoCaseMatches", {"--benchmark_filter=NoSuchCase"},
	    "Failed to match any benchmarks against regex: NoSuchCase"},
	Failure{"NoRepetitionsAtAll", {"--benchmark_repetitions=0"},
	    "bench_counting: no case was measured"}),
    [](const auto &info) { return std::string(info.param.name); });

// Output that cannot be written, on the display or in the results file,
// is a failure, not a quiet loss.
TEST(Bench, LostOutputIsAFailure)
{
	const auto full = subprocess::full_device();
	if (!full)
		GTEST_SKIP() << "no device here that fails every write";
	subprocess::Options opt;
	opt.stdout_path = *full;
	const subprocess::Result shown = bench_run({quick, once}, opt);
	EXPECT_EQ(shown.status, 1) << describe(shown);
	EXPECT_EQ(last_line(shown.err),
	    "bench_counting: standard output: write error")
	    << describe(shown);

	const subprocess::Result filed =
	    bench_run({quick, once, "--benchmark_out=" + *full});
	EXPECT_EQ(filed.status, 1) << describe(filed);
	EXPECT_EQ(last_line(filed.err),
	    "bench_counting: " + *full + ": No space left on device")
	    << describe(filed);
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
	const std::vector<int> usable = usable_cpus();
	ASSERT_FALSE(usable.empty());
	const std::string arg = "--cpus=" + std::to_string(usable.front()) +
	    "," + std::to_string(usable.back() + 1);
	const subprocess::Result r = bench_run({arg});
	EXPECT_EQ(r.status, 1) << describe(r);
	EXPECT_TRUE(r.err.starts_with("bench_counting: " + arg + ": CPU " +
	    std::to_string(usable.back() + 1) +
	    " is not one this process may run on ("))
	    << describe(r);
}

// A results file is replaced only by a complete one: a run that fails
// leaves the old one, and nothing beside it.
TEST(Bench, ResultsFileReplacedOnlyWhenComplete)
{
	const Scratch scratch;
	const std::string path = scratch.path("r.json");
	std::ofstream(path, std::ios::binary) << "old results\n";
	const subprocess::Result failed = bench_run(
	    {"--benchmark_filter=NoSuchCase", "--benchmark_out=" + path});
	EXPECT_EQ(failed.status, 1) << describe(failed);
	EXPECT_EQ(read(path), "old results\n");
	EXPECT_EQ(scratch.names(), std::vector<std::string>{"r.json"});

	// The display lost, the results still complete: they are kept.
	subprocess::Options closed;
	closed.stdout_closed = true;
	const subprocess::Result lost =
	    bench_run({quick, once, "--benchmark_out=" + path}, closed);
	EXPECT_EQ(lost.status, 1) << describe(lost);
	EXPECT_EQ(
	    last_line(lost.err), "bench_counting: standard output: write error")
	    << describe(lost);
	EXPECT_TRUE(read(path).starts_with("{")) << read(path);
	EXPECT_NE(read(path).find("\"interference_distance\": \""),
	    std::string::npos);
	EXPECT_EQ(scratch.names(), std::vector<std::string>{"r.json"});
}

// Restricts this process, and so the programs it starts, to one CPU.
class OneCpu {
      public:
	OneCpu()
	{
#ifdef _WIN32
		DWORD_PTR system = 0;
		GetProcessAffinityMask(GetCurrentProcess(), &saved_, &system);
		ok_ = SetProcessAffinityMask(GetCurrentProcess(),
			  DWORD_PTR{1} << usable_cpus().front()) != 0;
#else
		sched_getaffinity(0, sizeof saved_, &saved_);
		cpu_set_t one;
		CPU_ZERO(&one);
		CPU_SET(usable_cpus().front(), &one);
		ok_ = sched_setaffinity(0, sizeof one, &one) == 0;
#endif
	}
	OneCpu(const OneCpu &) = delete;
	OneCpu &operator=(const OneCpu &) = delete;
	~OneCpu()
	{
#ifdef _WIN32
		SetProcessAffinityMask(GetCurrentProcess(), saved_);
#else
		sched_setaffinity(0, sizeof saved_, &saved_);
#endif
	}
	bool
	ok() const
	{
		return ok_;
	}

      private:
#ifdef _WIN32
	DWORD_PTR saved_ = 0;
#else
	cpu_set_t saved_{};
#endif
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
	EXPECT_NE(r.out.find("False sharing cannot be measured here"),
	    std::string::npos)
	    << describe(r);
	EXPECT_EQ(r.out.find("The penalty is gone"), std::string::npos)
	    << describe(r);
	EXPECT_NE(read(path).find("\"interference_distance\": \"unknown\""),
	    std::string::npos);
}

}  // namespace

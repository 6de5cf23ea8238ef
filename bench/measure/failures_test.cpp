// The benchmark's failures as tools see them: each bad input is one line
// on standard error and exit status 1 with the previous results file
// intact and nothing beside it, lost output in each mode with its reason,
// and every signal that ends a run leaving the old results.

#include "bench_run.h"
#include "affinity.h"
#include "library_flags.h"
#include "subprocess.h"

#ifndef _WIN32
#include <csignal>
#include <thread>
#endif

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

namespace {

using namespace bench_test;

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
	std::string says;  // all of stderr, one line; DIR is the scratch folder
};

void
PrintTo(const Failure &f, std::ostream *os)
{
	*os << f.name;
}

class Failures : public testing::TestWithParam<Failure> {};

// Each is one line, on a line of its own, and status 1, before anything
// runs; and the results file the run was to
// replace stays as it was, with nothing left beside it.  A row that names
// a results file of its own names it in the scratch folder, DIR.
TEST_P(Failures, AreOneLineAndExitStatus1)
{
	const Failure &f = GetParam();
	if (std::string_view(f.name).starts_with("PerfCounters") &&
	    perf_counters_readable())
		GTEST_SKIP() << "this Google Benchmark reads performance "
				"counters";
	const Scratch scratch;
	const std::string path = scratch.path("r.json");
	std::ofstream(path, std::ios::binary) << "old results\n";
	const auto in_scratch = [&](std::string text) {
		if (const size_t at = text.find("DIR"); at != std::string::npos)
			text.replace(at, 3, scratch.dir());
		return text;
	};
	std::vector<std::string> args;
	bool out = false;
	for (const std::string &arg : f.args) {
		args.push_back(in_scratch(arg));
		out = out || arg.starts_with("--benchmark_out=");
	}
	if (!out)
		args.push_back("--benchmark_out=" + path);
	subprocess::Options opt;
	opt.extra_env = f.env;
	const subprocess::Result r = bench_run(args, opt);
	EXPECT_EQ(r.status, 1) << describe(r);
	// The library reads its variables as it is loaded, before the
	// program starts, and warns of one it cannot read in a line of its
	// own; the program's line follows, never on the end of another.
	const std::string line = in_scratch(f.says) + eol;
	if (!f.env.empty() && r.err.size() > line.size() &&
	    r.err.ends_with(line))
		EXPECT_EQ(r.err[r.err.size() - line.size() - 1], '\n')
		    << describe(r);
	else
		EXPECT_EQ(r.err, line) << describe(r);
	EXPECT_EQ(r.out, "") << describe(r);
	EXPECT_EQ(read(path), "old results\n");
	EXPECT_EQ(scratch.names(), std::vector<std::string>{"r.json"});
}

const std::string want_list = ": want --cpus=A,B,... with CPU numbers";
const std::string want_two =
    ": want two CPUs or more, for workers that count at the same time";
const std::string a = usable(0), b = usable(1);
const std::string big = "99999999999999999999";
const std::string limit = std::to_string(cpu_limit());
// As the C library says them.
const std::string is_a_folder = std::strerror(EISDIR);
const std::string name_too_long = std::strerror(ENAMETOOLONG);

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
	// The limit itself is the first number too large.
	Failure{"CpuAtTheLimit", {"--cpus=" + a + "," + limit}, {},
	    "bench_counting: --cpus=" + a + "," + limit + ": " + limit +
		" is too large for a CPU number (below " + limit + " here)"},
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
	    "bench_counting: BENCHMARK_REPETITIONS=0: want 1 to 10000"},
	Failure{"RepetitionsBeyondAnIntFromTheEnvironment", {},
	    {{"BENCHMARK_REPETITIONS", "99999999999"}},
	    "bench_counting: BENCHMARK_REPETITIONS=99999999999: want a 32-bit "
	    "integer (the library would ignore it)"},
	// The library would warn in a line, then refuse the flag in another.
	Failure{"RepetitionsBeyondAnInt",
	    {"--benchmark_repetitions=99999999999"}, {},
	    "bench_counting: --benchmark_repetitions=99999999999: want a "
	    "32-bit integer"},
	Failure{"MinTimeNotANumber", {"--benchmark_min_time=abc"}, {},
	    "bench_counting: --benchmark_min_time=abc: want a number"},
	Failure{"VerbosityNotANumber", {"--v=x"}, {},
	    "bench_counting: --v=x: want an integer"},
	// No run of so many could end, nor its results fit in memory.
	Failure{"TooManyRepetitions",
	    {"--benchmark_filter=BM_OneWorker", "--benchmark_min_time=0.001",
		"--benchmark_repetitions=10001"},
	    {},
	    "bench_counting: --benchmark_repetitions=10001: want 1 to 10000"},
	Failure{"TooManyRepetitionsFromTheEnvironment",
	    {"--benchmark_filter=BM_OneWorker", "--benchmark_min_time=0.001"},
	    {{"BENCHMARK_REPETITIONS", "2000000000"}},
	    "bench_counting: BENCHMARK_REPETITIONS=2000000000: want 1 to "
	    "10000"},
	Failure{"NegativeWarmUp", {"--benchmark_min_warmup_time=-1"}, {},
	    "bench_counting: --benchmark_min_warmup_time=-1: want a finite "
	    "number of seconds, 0 or more"},
	Failure{"WarmUpInfiniteFromTheEnvironment", {},
	    {{"BENCHMARK_MIN_WARMUP_TIME", "inf"}},
	    "bench_counting: BENCHMARK_MIN_WARMUP_TIME=inf: want a finite "
	    "number of seconds, 0 or more"},
	// The library would abort in the first case, after a line it does not
	// end.
	Failure{"PerfCounters",
	    {"--benchmark_filter=BM_OneWorker", "--benchmark_perf_counters=X"},
	    {},
	    "bench_counting: --benchmark_perf_counters=X: performance counters "
	    "are not supported here (Google Benchmark was built without "
	    "libpfm)"},
	Failure{"PerfCountersFromTheEnvironment",
	    {"--benchmark_filter=BM_OneWorker"},
	    {{"BENCHMARK_PERF_COUNTERS", "CYCLES"}},
	    "bench_counting: BENCHMARK_PERF_COUNTERS=CYCLES: performance "
	    "counters are not supported here (Google Benchmark was built "
	    "without libpfm)"},
	// The library would name the program by its path.
	Failure{"UnknownFlag", {"--benchmark_nope=1"}, {},
	    "bench_counting: --benchmark_nope=1: not a flag of the "
	    "benchmark's, "
	    "nor of Google Benchmark's (--help lists them)"},
	Failure{"ResultsFileIsAFolder", {"--benchmark_out=DIR"}, {},
	    "bench_counting: DIR: " + is_a_folder},
	Failure{"ResultsFileNameTooLong",
	    {"--benchmark_out=DIR/" + std::string(300, 'r')}, {},
	    "bench_counting: DIR/" + std::string(300, 'r') + ": " +
		name_too_long},
	// The library would say it in a line of its own.
	Failure{"NoCaseMatches", {"--benchmark_filter=NoSuchCase"}, {},
	    "bench_counting: --benchmark_filter=NoSuchCase: no case matches "
	    "(--benchmark_list_tests=true lists them)"},

	Failure{"NoRepetitionsAtAll", {"--benchmark_repetitions=0"}, {},
	    "bench_counting: --benchmark_repetitions=0: want 1 to 10000"},
	// The library's own check would abort on this one.
	Failure{"NegativeRepetitions", {"--benchmark_repetitions=-1"}, {},
	    "bench_counting: --benchmark_repetitions=-1: want 1 to 10000"},
	// A time that is not finite never ends a case.
	Failure{"MinTimeNaN", {"--benchmark_min_time=nan"}, {},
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

// The library's reason is its regular expressions', whichever it was
// built with.
TEST(Bench, FilterThatIsNoRegularExpression)
{
	const Scratch scratch;
	const std::string path = scratch.path("r.json");
	std::ofstream(path, std::ios::binary) << "old results\n";
	const subprocess::Result r =
	    bench_run({"--benchmark_filter=(", "--benchmark_out=" + path});
	EXPECT_EQ(r.status, 1) << describe(r);
	const std::string says =
	    "bench_counting: --benchmark_filter=(: not a regular expression: ";
	EXPECT_TRUE(r.err.starts_with(says) && r.err.size() > says.size() &&
	    r.err.find('\n') == r.err.size() - 1)
	    << describe(r);
	EXPECT_EQ(r.out, "") << describe(r);
	EXPECT_EQ(read(path), "old results\n");
	EXPECT_EQ(scratch.names(), std::vector<std::string>{"r.json"});
}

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
	if (std::none_of(args.begin(), args.end(), [](const std::string &a) {
		    return a.starts_with("--benchmark_out=");
	    }))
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
	// More than a stream's buffer: the write that fails comes while the
	// file is written, not at its end, and the reason must be kept.
	Lost{"LargeResultsFile",
	    {quick, once, "--benchmark_repetitions=12", "--benchmark_out=FULL"},
	    false, false, false, false, "bench_counting: FULL: " + no_space},
	// The console's context goes to standard error.
	Lost{"StandardError", {quick, once}, false, false, true, false, ""},
	Lost{"StandardErrorClosed", {quick, once}, false, false, false, true,
	    ""}),
    [](const auto &info) { return std::string(info.param.name); });

// A child still running at its deadline is killed, and the test that
// waited for it fails, naming the command.  Thirty seconds a case cannot
// end within one.
TEST(Bench, ChildPastItsDeadlineIsKilled)
{
	subprocess::Options opt;
	opt.deadline = std::chrono::seconds(1);
	subprocess::Result r;
	EXPECT_NONFATAL_FAILURE(
	    r = bench_run({quick, "--benchmark_min_time=30"}, opt),
	    "--benchmark_min_time=30: still running after 1 s, so killed at "
	    "its deadline");
	EXPECT_TRUE(r.overran) << describe(r);
	EXPECT_NE(r.status, 0) << describe(r);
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

// SIGKILL cannot be caught: the old results are still whole, since the
// run writes beside them, but the file it was writing stays there.  Sent
// once the run has begun to measure, so that the library has opened the
// file it writes, and the cases count.
TEST(Bench, KillLeavesTheOldResultsAndThePartialFile)
{
	const Scratch scratch;
	const std::string path = scratch.path("r.json");
	std::ofstream(path, std::ios::binary) << "old results\n";
	subprocess::Options opt;
	opt.stderr_path = subprocess::scratch_path("err");
	subprocess::Child child =
	    subprocess::spawn({bench, quick, "--benchmark_min_time=30",
				  "--benchmark_out=" + path},
		opt);
	bool measuring = false;
	for (int i = 0; i < 2000 && !measuring; i++) {
		measuring = read(*opt.stderr_path).find("worker_cpus: ") !=
		    std::string::npos;
		if (!measuring)
			std::this_thread::sleep_for(
			    std::chrono::milliseconds(5));
	}
	ASSERT_TRUE(subprocess::send_signal(child, SIGKILL));
	const subprocess::Result r = subprocess::wait(child);
	subprocess::remove_file(*opt.stderr_path);
	EXPECT_TRUE(measuring) << "the run printed no context";
	EXPECT_EQ(r.signal, SIGKILL) << describe(r);
	EXPECT_EQ(read(path), "old results\n");
	std::vector<std::string> names = scratch.names();
	std::sort(names.begin(), names.end());
	ASSERT_EQ(names.size(), 2U);
	EXPECT_EQ(names[0], "r.json");
	EXPECT_TRUE(
	    names[1].starts_with("r.json.") && names[1].ends_with(".partial"))
	    << names[1];
}

INSTANTIATE_TEST_SUITE_P(Bench, Signals,
    testing::Values(
	SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGPIPE, SIGALRM),
    [](const auto &info) { return std::string(sigabbrev_np(info.param)); });

// Through a link, the file written is beside the link's target, and an
// interrupted run leaves the target and the link as they were.
TEST(Bench, SignalLeavesALinksTargetAlone)
{
	const Scratch scratch;
	std::filesystem::create_directory(scratch.path("sub"));
	const std::string target = scratch.path("sub/r.json");
	std::ofstream(target, std::ios::binary) << "old results\n";
	const std::string link = scratch.path("r.json");
	std::filesystem::create_symlink("sub/r.json", link);
	subprocess::Child child = subprocess::spawn({bench, quick,
	    "--benchmark_min_time=30", "--benchmark_out=" + link});
	const auto beside_target = [&] {
		std::vector<std::string> n;
		for (const auto &e :
		    std::filesystem::directory_iterator(scratch.path("sub")))
			n.push_back(e.path().filename().string());
		std::sort(n.begin(), n.end());
		return n;
	};
	bool started = false;
	for (int i = 0; i < 2000 && !started; i++) {
		for (const std::string &name : beside_target())
			started = started || name.ends_with(".partial");
		if (!started)
			std::this_thread::sleep_for(
			    std::chrono::milliseconds(5));
	}
	// Ended either way, rather than left to run its thirty seconds a case.
	ASSERT_TRUE(subprocess::send_signal(child, SIGTERM));
	const subprocess::Result r = subprocess::wait(child);
	EXPECT_TRUE(started) << "no file was made beside sub/r.json";
	EXPECT_EQ(r.signal, SIGTERM) << describe(r);
	EXPECT_EQ(read(target), "old results\n");
	EXPECT_EQ(beside_target(), std::vector<std::string>{"r.json"});
	EXPECT_TRUE(std::filesystem::is_symlink(link));
	EXPECT_EQ(scratch.names().size(), 2U);
}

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

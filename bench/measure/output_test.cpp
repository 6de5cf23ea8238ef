// The benchmark's output as tools read it: Google Benchmark's formats,
// flags and variables work as in any of its programs, the findings come
// with each, every case is in every format, the results file is replaced
// only by a run that succeeded (failures_test.cpp has the failures).  Only
// the shape is checked, on short runs; what the figures say is the
// benchmark's business, not a test's.

#include "bench_run.h"
#include "affinity.h"
#include "cpu_list.h"
#include "output.h"
#include "placement.h"
#include "subprocess.h"

#ifdef _WIN32
#include <io.h>
#else
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <thread>
#endif

#include <algorithm>
#include <cstdio>
#include <cstdlib>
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

using namespace bench_test;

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
    "\"penalty\": ", "\"padded_cost\": ", "\"together\": ", "\"steps\": "};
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

// A truth flag of the library's given alone is true, as the library reads it.
TEST(Bench, TruthFlagAlone)
{
	const subprocess::Result r = bench_run({"--benchmark_list_tests"});
	EXPECT_EQ(r.status, 0) << describe(r);
	const subprocess::Result with_value =
	    bench_run({"--benchmark_list_tests=true"});
	EXPECT_EQ(r.out, with_value.out) << describe(r);
	EXPECT_NE(r.out.find("BM_OneWorker"), std::string::npos) << describe(r);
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

#ifndef _WIN32
// A link as the results file is followed: its target is replaced by a run
// that succeeds and left alone by one that fails, and the link stays.
TEST(Bench, ResultsFileThroughALinkReplacesItsTarget)
{
	const Scratch scratch;
	std::filesystem::create_directory(scratch.path("sub"));
	const std::string target = scratch.path("sub/r.json");
	std::ofstream(target, std::ios::binary) << "old results\n";
	const std::string link = scratch.path("r.json");
	std::filesystem::create_symlink("sub/r.json", link);
	const auto beside_target = [&] {
		std::vector<std::string> n;
		for (const auto &e :
		    std::filesystem::directory_iterator(scratch.path("sub")))
			n.push_back(e.path().filename().string());
		return n;
	};
	subprocess::Options closed;
	closed.stdout_closed = true;
	const subprocess::Result lost =
	    bench_run({quick, once, "--benchmark_out=" + link}, closed);
	EXPECT_EQ(lost.status, 1) << describe(lost);
	EXPECT_EQ(read(target), "old results\n");
	EXPECT_EQ(beside_target(), std::vector<std::string>{"r.json"});

	const subprocess::Result ok =
	    bench_run({quick, once, "--benchmark_out=" + link});
	EXPECT_EQ(ok.status, 0) << describe(ok);
	EXPECT_NE(read(target).find("\"interference_distance\": \""),
	    std::string::npos);
	EXPECT_TRUE(std::filesystem::is_symlink(link));
	EXPECT_EQ(std::filesystem::read_symlink(link), "sub/r.json");
	EXPECT_EQ(beside_target(), std::vector<std::string>{"r.json"});
}

// The results that replace a file keep its mode, and its owner where the
// run may give it, as root may.
TEST(Bench, ResultsFileKeepsItsModeAndOwner)
{
	const Scratch scratch;
	const std::string path = scratch.path("r.json");
	std::ofstream(path, std::ios::binary) << "old results\n";
	ASSERT_EQ(chmod(path.c_str(), 0640), 0);
	const bool root = geteuid() == 0;
	if (root) {
		ASSERT_EQ(chown(path.c_str(), 1234, 5678), 0);
	}
	const subprocess::Result r =
	    bench_run({quick, once, "--benchmark_out=" + path});
	EXPECT_EQ(r.status, 0) << describe(r);
	struct stat st {};
	ASSERT_EQ(stat(path.c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 07777, 0640U);
	if (root) {
		EXPECT_EQ(st.st_uid, 1234U);
		EXPECT_EQ(st.st_gid, 5678U);
	}
	EXPECT_NE(read(path).find("\"interference_distance\": \""),
	    std::string::npos);
	EXPECT_EQ(scratch.names(), std::vector<std::string>{"r.json"});
}
#endif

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

struct Unended {
	const char *name;
	std::string err, out;  // what the library wrote on each stream
	bool one_file;	// standard output and standard error one file
	std::string says;  // all of standard error then
};

void
PrintTo(const Unended &u, std::ostream *os)
{
	*os << u.name;
}

class LineOfItsOwn : public testing::TestWithParam<Unended> {};

// Sends standard output where standard error goes, after what the test
// framework has written to it.
void
one_file()
{
	std::fflush(stdout);
#ifdef _WIN32
	_dup2(2, 1);
#else
	dup2(2, 1);
#endif
}

// A line of the program's starts a line of its own wherever the library
// left standard error, and standard output where the two are one file (a
// terminal, 2>&1), and adds no empty line where it was left at the start
// of one.  In a child of the test's own, whose streams it may take.
TEST_P(LineOfItsOwn, WhateverTheLibraryLeft)
{
	const Unended &u = GetParam();
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	EXPECT_EXIT(
	    {
		    if (u.one_file)
			    one_file();
		    watch_standard_streams("bench_counting");
		    std::clog << u.err;
		    std::cout << u.out;
		    std::fprintf(
			stderr, "%sbench_counting: failed\n", line_start());
		    std::exit(1);
	    },
	    testing::ExitedWithCode(1), testing::Eq(u.says));
}

// The framework reads a child's standard error as text: its lines end in
// "\n" on every system.
const std::string ours = "bench_counting: failed\n";

INSTANTIATE_TEST_SUITE_P(Bench, LineOfItsOwn,
    testing::Values(Unended{"Nothing", "", "", false, ours},
	// The library's way when it cannot read counters.
	Unended{"UnendedError", "Performance counters not supported.", "",
	    false, "Performance counters not supported.\n" + ours},
	Unended{"EndedError", "a line\n", "", false, "a line\n" + ours},
	Unended{"UnendedOutputElsewhere", "", "a table", false, ours},
	Unended{
	    "UnendedOutputOnOneFile", "", "a table", true, "a table\n" + ours},
	// The console ends a row with a colour's end after its newline.
	Unended{"ColourAfterTheLastRow", "", "a row\n\033[m", true,
	    "a row\n\033[m" + ours}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace

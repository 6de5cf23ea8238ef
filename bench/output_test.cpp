// The benchmark's output as tools read it: Google Benchmark's formats and
// flags work as in any of its programs, and the findings come with each.
// Only the shape is checked, on a short run; what the figures say is the
// benchmark's business, not a test's.

#include "cpus.h"
#include "subprocess.h"

#include <optional>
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

// Two CPUs the benchmark itself would choose, as --cpus names them and as
// the context then lists them; nothing where this process may use one CPU.
std::optional<std::pair<std::string, std::string>>
two_cpus()
{
	const std::vector<int> cpus = pick_cpus(2);
	if (cpus.size() < 2)
		return std::nullopt;
	return std::pair{
	    "--cpus=" + std::to_string(cpus[0]) + "," + std::to_string(cpus[1]),
	    describe_cpus(cpus)};
}

subprocess::Result
run(const std::vector<std::string> &args)
{
	std::vector<std::string> argv = {bench};
	argv.insert(argv.end(), args.begin(), args.end());
	return subprocess::run(argv);
}

struct Format {
	const char *name;
	std::vector<std::string> flags;
	std::vector<std::string> holds;	 // texts stdout must hold
};

void
PrintTo(const Format &f, std::ostream *os)
{
	*os << f.name;
}

class Formats : public testing::TestWithParam<Format> {};

TEST_P(Formats, CarryTheFindings)
{
	std::vector<std::string> args = GetParam().flags;
	args.push_back(quick);
	args.push_back(once);
	const subprocess::Result r = run(args);
	ASSERT_EQ(r.status, 0) << describe(r);
	for (const std::string &text : GetParam().holds)
		EXPECT_NE(r.out.find(text), std::string::npos) << text << "\n"
							       << describe(r);
}

INSTANTIATE_TEST_SUITE_P(Bench, Formats,
    testing::Values(Format{"Console", {},
			{"BM_TwoWorkers/4/manual_time", "penalty=",
			    "4 bytes apart: ", "256 bytes apart: "}},
	Format{"Json", {"--benchmark_format=json"},
	    {"\"context\": {", "\"interference_distance\": \"",
		"\"interference_rule\": \"", "\"worker_cpus\": \"",
		"\"name\": \"BM_TwoWorkers/4/manual_time\"", "\"penalty\": "}},
	Format{"Csv", {"--benchmark_format=csv"},
	    {"name,iterations,real_time", "\"penalty\"",
		"\"BM_TwoWorkers/4/manual_time\","}},
	Format{"Help", {"--help"}, {"--benchmark_filter", "--cpus="}}),
    [](const auto &info) { return std::string(info.param.name); });

// --cpus is the benchmark's own, and may come anywhere among the library's.
TEST(Bench, CpusAmongTheLibrarysFlags)
{
	const auto cpus = two_cpus();
	if (!cpus)
		GTEST_SKIP() << "this process may run on one CPU only";
	const subprocess::Result r = run({"--benchmark_format=json",
	    cpus->first, "--benchmark_repetitions=2", quick, once});
	ASSERT_EQ(r.status, 0) << describe(r);
	for (const std::string &text :
	    {"\"worker_cpus\": \"" + cpus->second + "\"",
		std::string("\"aggregate_name\": \"median\""),
		std::string("\"interference_distance\": \"")})
		EXPECT_NE(r.out.find(text), std::string::npos) << text << "\n"
							       << describe(r);
}

// The file gets the data and the console the summary, in one run.
TEST(Bench, FileOutputBesideTheConsole)
{
	const std::string path = subprocess::scratch_path("json");
	const subprocess::Result r = run({quick, once,
	    "--benchmark_out=" + path, "--benchmark_out_format=json"});
	ASSERT_EQ(r.status, 0) << describe(r);
	EXPECT_NE(r.out.find("4 bytes apart: "), std::string::npos)
	    << describe(r);
	const subprocess::Result file = subprocess::run({"/bin/cat", path});
	subprocess::remove_file(path);
	EXPECT_NE(
	    file.out.find("\"interference_distance\": \""), std::string::npos)
	    << file.out;
	EXPECT_NE(file.out.find("\"penalty\": "), std::string::npos)
	    << file.out;
}

TEST(Bench, BadCpusAreOneLineAndAFailure)
{
	for (const char *bad :
	    {"--cpus=", "--cpus=a,b", "--cpus=1,", "--cpus=-1"}) {
		const subprocess::Result r = run({bad});
		EXPECT_EQ(r.status, 1) << bad << describe(r);
		EXPECT_EQ(r.err,
		    std::string("bench_counting: ") + bad +
			": want --cpus=A,B,... with CPU numbers\n")
		    << describe(r);
	}
}

}  // namespace

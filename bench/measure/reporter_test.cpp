// The reporter between the library and the analysis: every repetition
// reaches the analysis, whatever the display shows, and the display holds
// back a case's repetitions only where the library follows them with
// aggregates, which it makes of two good repetitions or more.

#include "reporter.h"

#include <algorithm>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <gtest/gtest.h>

namespace {

using LibraryRun = benchmark::BenchmarkReporter::Run;

// Keeps the runs it is given, as the display would show them.
class Shown : public benchmark::BenchmarkReporter {
      public:
	bool
	ReportContext(const Context & /*context*/) override
	{
		return true;
	}
	void
	ReportRuns(const std::vector<Run> &runs) override
	{
		for (const LibraryRun &r : runs)
			names.push_back(r.run_name.function_name +
			    (r.run_type == LibraryRun::RT_Aggregate
				    ? "_" + r.aggregate_name
				    : ""));
	}
	const std::vector<std::string> &
	shown() const
	{
		return names;
	}

      private:
	std::vector<std::string> names;
};

// A run the library gave up, as the version built with says it.
template <class Run = LibraryRun>
void
give_up(Run &r, const std::string &why)
{
	if constexpr (requires { r.skipped; }) {
		using Skipped = decltype(r.skipped);
		r.skipped = Skipped::SkippedWithError;
		r.skip_message = why;
	} else {
		r.error_occurred = true;
		r.error_message = why;
	}
}

LibraryRun
repetition(double penalty, bool failed = false)
{
	LibraryRun r;
	r.run_name.function_name = "BM_TwoWorkers/4";
	r.counters["penalty"] = benchmark::Counter(penalty);
	if (failed)
		give_up(r, "cannot pin a worker to CPU 3");
	return r;
}

LibraryRun
aggregate(const char *name)
{
	LibraryRun r;
	r.run_name.function_name = "BM_TwoWorkers/4";
	r.run_type = LibraryRun::RT_Aggregate;
	r.aggregate_name = name;
	return r;
}

struct Batch {
	const char *name;
	std::vector<LibraryRun> runs;  // as the library gives one case's
	bool aggregates_only;
	std::vector<std::string> shown;
	int measured, failed;
};

void
PrintTo(const Batch &b, std::ostream *os)
{
	*os << b.name;
}

class Hold : public testing::TestWithParam<Batch> {};

TEST_P(Hold, ShowsWhatTheFlagsAskAndFeedsEveryRepetition)
{
	const Batch &b = GetParam();
	Analysis analysis({{"BM_TwoWorkers/4", Family::two_workers, 4, 2, "",
			      "BM_TwoWorkers/256", false}},
	    Placement{});
	Shown shown;
	FindingsReporter reporter(
	    &shown, true, analysis, true, b.aggregates_only);
	// The library reports a case's repetitions in one call, then its
	// aggregates, if it makes any, in another.
	std::vector<LibraryRun> runs = b.runs;
	const auto aggregates = std::stable_partition(
	    runs.begin(), runs.end(), [](const LibraryRun &r) {
		    return r.run_type == LibraryRun::RT_Iteration;
	    });
	reporter.ReportRuns({runs.begin(), aggregates});
	if (aggregates != runs.end())
		reporter.ReportRuns({aggregates, runs.end()});
	EXPECT_EQ(shown.shown(), b.shown);
	EXPECT_EQ(analysis.measured(), b.measured);
	EXPECT_EQ(analysis.failed(), b.failed);
}

INSTANTIATE_TEST_SUITE_P(Reporter, Hold,
    testing::Values(Batch{"AggregatesFollow",
			{repetition(3), repetition(4), aggregate("median")},
			true, {"BM_TwoWorkers/4_median"}, 2, 0},
	Batch{"EveryRunWithoutTheFlag",
	    {repetition(3), repetition(4), aggregate("median")}, false,
	    {"BM_TwoWorkers/4", "BM_TwoWorkers/4", "BM_TwoWorkers/4_median"}, 2,
	    0},
	// One good repetition has no aggregates to stand for it.
	Batch{"OneGoodRepetitionIsShown", {repetition(3), repetition(0, true)},
	    true, {"BM_TwoWorkers/4", "BM_TwoWorkers/4"}, 1, 1},
	Batch{"OneRepetitionIsShown", {repetition(3)}, true,
	    {"BM_TwoWorkers/4"}, 1, 0}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace

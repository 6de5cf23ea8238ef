// The benchmark measures what the program does only if its counting loop
// moves the same data: one read and one write of the slot per step, as the
// program's loop does.  Counted under valgrind, not timed.

#include "traffic.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

constexpr long long steps = 10000000;

// Loads or stores per step, with the start-up and exit of the process taken
// out by measuring once with no steps.
struct PerStep {
	double loads, stores;
};

PerStep
per_step(const std::vector<std::string> &argv, long long steps,
    const traffic::Totals *none = nullptr)
{
	const traffic::Totals t = traffic::measure(COUNT_VALGRIND, argv);
	EXPECT_EQ(t.run.status, 0) << t.run.err << t.log;
	const auto less = [&](unsigned long long traffic::Totals::*field) {
		return static_cast<double>(
			   t.*field - (none != nullptr ? none->*field : 0)) /
		    static_cast<double>(steps);
	};
	return {less(&traffic::Totals::loads), less(&traffic::Totals::stores)};
}

TEST(BenchmarkLoop, MovesTheProgramsDataPerStep)
{
	const traffic::Totals none =
	    traffic::measure(COUNT_VALGRIND, {BENCH_TRAFFIC, "0"});
	ASSERT_EQ(none.run.status, 0) << none.run.err << none.log;
	const PerStep bench =
	    per_step({BENCH_TRAFFIC, std::to_string(steps)}, steps, &none);
	EXPECT_NEAR(bench.loads, 1.0, 0.001);
	EXPECT_NEAR(bench.stores, 1.0, 0.001);

	// Two workers of the program: twice the steps, plus its start-up and
	// exit, which add about 2% of loads.  A second access per step would
	// add 100%.
	const PerStep program = per_step({PROGRAM}, 2 * steps);
	EXPECT_NEAR(program.loads, 1.0, 0.05);
	EXPECT_NEAR(program.stores, 1.0, 0.05);
}

}  // namespace

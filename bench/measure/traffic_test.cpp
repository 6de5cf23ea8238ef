// The benchmark measures what the program does only if the loop it times
// moves the same data: one read and one write of the slot per step, as the
// program's loop does.  Counted under valgrind, not timed.

#include "traffic.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

constexpr long long steps = 10000000;  // of one worker in one round

struct PerStep {
	double loads, stores;
};

traffic::Totals
measure(const std::vector<std::string> &argv)
{
	traffic::Totals t = traffic::measure(COUNT_VALGRIND, argv);
	EXPECT_EQ(t.run.status, 0) << t.run.err << t.log;
	return t;
}

// Accesses per step of `t`, less those of `base`, over `steps` steps.
PerStep
per_step(const traffic::Totals &t, const traffic::Totals &base, long long steps)
{
	const auto less = [&](unsigned long long traffic::Totals::*field) {
		return static_cast<double>(t.*field - base.*field) /
		    static_cast<double>(steps);
	};
	return {less(&traffic::Totals::loads), less(&traffic::Totals::stores)};
}

TEST(BenchmarkLoop, MovesTheProgramsDataPerStep)
{
	// Three rounds of the benchmark's timed code against one: what is
	// left is two rounds, their counting and the start of their worker
	// threads, which adds about 0.03% of the accesses.  A folded loop
	// would make next to none per step, a second access per step two.
	const traffic::Totals one = measure({BENCH_TRAFFIC, "1"});
	const traffic::Totals three = measure({BENCH_TRAFFIC, "3"});
	const PerStep bench = per_step(three, one, 2 * steps);
	EXPECT_NEAR(bench.loads, 1.0, 0.01);
	EXPECT_NEAR(bench.stores, 1.0, 0.01);

	// Two workers of the program: twice the steps, plus its start-up and
	// exit, which add about 2% of loads.
	const PerStep program =
	    per_step(measure({PROGRAM}), traffic::Totals{}, 2 * steps);
	EXPECT_NEAR(program.loads, 1.0, 0.05);
	EXPECT_NEAR(program.stores, 1.0, 0.05);
	RecordProperty("bench_loads_per_step", std::to_string(bench.loads));
	RecordProperty("bench_stores_per_step", std::to_string(bench.stores));
}

}  // namespace

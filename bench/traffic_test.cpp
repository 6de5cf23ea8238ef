// The benchmark measures what the program does only if its counting loop
// moves the same data: one read and one write of the slot per step, as the
// program's loop does.  Counted under cachegrind, not timed.

#include "cachegrind.h"

#include <string>

#include <gtest/gtest.h>

namespace {

constexpr long long steps = 10000000;

// Data accesses per step, with the start-up and exit of the process taken
// out by measuring once with no steps.
double
per_step(const std::string &event)
{
	auto none = cachegrind::measure(COUNT_VALGRIND, {BENCH_TRAFFIC, "0"});
	auto some = cachegrind::measure(
	    COUNT_VALGRIND, {BENCH_TRAFFIC, std::to_string(steps)});
	EXPECT_EQ(none.run.status, 0) << none.run.err;
	EXPECT_EQ(some.run.status, 0) << some.run.err;
	return static_cast<double>(some.events[event] - none.events[event]) /
	    steps;
}

TEST(BenchmarkLoop, MovesTheProgramsDataPerStep)
{
	// Two workers of the program: twice the steps, plus its start-up.
	auto program = cachegrind::measure(COUNT_VALGRIND, {PROGRAM});
	ASSERT_EQ(program.run.status, 0) << program.run.err;
	for (const char *event : {"Dr", "Dw"}) {
		const double program_per_step =
		    static_cast<double>(program.events[event]) / (2 * steps);
		EXPECT_NEAR(per_step(event), 1.0, 0.001) << event;
		EXPECT_NEAR(program_per_step, 1.0, 0.01) << event;
	}
}

}  // namespace

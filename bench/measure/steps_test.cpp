// How many steps a case's rounds count, from what a step costs on each
// side: ten million where nothing is shared, fewer only where a round
// would be long, each count the largest of the halvings of ten million
// that keeps a round within its bound.

#include "register.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// A side's cost of one step, in seconds.
double
cost(double ns_a_step)
{
	return ns_a_step * 1e-9;
}

struct StepsCase {
	const char *name;
	double measured_ns, reference_ns;  // the cost of a step on each side
	int measured, reference;  // the counts the rule gives
};

void
PrintTo(const StepsCase &c, std::ostream *os)
{
	*os << c.name;
}

class StepsFromTheProbe : public testing::TestWithParam<StepsCase> {};

TEST_P(StepsFromTheProbe, FollowTheRule)
{
	const StepsCase &c = GetParam();
	const Steps s = choose_steps(cost(c.measured_ns), cost(c.reference_ns));
	EXPECT_EQ(s.measured, c.measured);
	EXPECT_EQ(s.reference, c.reference);
}

// A reference of half a nanosecond a step takes 5 ms for ten million, as
// on the machine measured; one of 20 ns takes 200 ms, four times the
// budget.
INSTANTIATE_TEST_SUITE_P(Bench, StepsFromTheProbe,
    testing::Values(StepsCase{"Apart", 0.5, 0.5, nsteps, nsteps},
	StepsCase{"FasterThanTheReference", 0.4, 0.5, nsteps, nsteps},
	StepsCase{"JustUnderTwice", 0.99, 0.5, nsteps, nsteps},
	StepsCase{"JustOverTwice", 1.01, 0.5, nsteps / 2, nsteps},
	StepsCase{"AHundredTimes", 50, 0.5, nsteps / 64, nsteps},
	StepsCase{"BeyondTheFewest", 5000, 0.5, fewest_steps, nsteps},
	StepsCase{"SlowReference", 20, 20, nsteps / 4, nsteps / 4},
	StepsCase{"SlowReferenceShared", 160, 20, nsteps / 16, nsteps / 4},
	StepsCase{"SlowestReference", 1e6, 1e6, fewest_steps, fewest_steps}),
    [](const auto &info) { return std::string(info.param.name); });

// Over a sweep of costs, each count is the largest halving of ten million
// whose estimated round keeps within its bound, or the fewest steps where
// none does, and the measured side never counts more than the reference.
TEST(Steps, TheLargestThatFits)
{
	const auto halvings = [](int steps) {
		std::vector<int> larger;
		for (int s = nsteps; s > steps; s /= 2)
			larger.push_back(s);
		return larger;
	};
	for (double reference_ns : {0.1, 0.5, 3.0, 7.0, 40.0})
		for (double ratio : {0.5, 1.0, 1.9, 2.1, 3.0, 7.5, 33.0, 101.0,
			 999.0, 4000.0}) {
			const double measured_ns = reference_ns * ratio;
			const Steps s =
			    choose_steps(cost(measured_ns), cost(reference_ns));
			SCOPED_TRACE(testing::Message()
			    << "reference " << reference_ns << " ns, measured "
			    << measured_ns << " ns");
			const double reference_round =
			    reference_ns * 1e-9 * s.reference;
			const auto fits = [&](int steps) {
				return measured_ns * 1e-9 * steps <=
				    2 * reference_round;
			};
			EXPECT_TRUE(reference_round <= round_budget ||
			    s.reference == fewest_steps);
			for (int larger : halvings(s.reference))
				EXPECT_GT(
				    reference_ns * 1e-9 * larger, round_budget);
			EXPECT_LE(s.measured, s.reference);
			EXPECT_TRUE(
			    fits(s.measured) || s.measured == fewest_steps);
			for (int larger : halvings(s.measured)) {
				if (larger <= s.reference) {
					EXPECT_FALSE(fits(larger)) << larger;
				}
			}
		}
}

// The probes before a case's first run give each side its own cost, the
// shorter of its two rounds, taken in turn from the measured side; a round
// that fails is the probe's error, the costs left alone.
TEST(Steps, ProbesGiveEachSideItsOwnCost)
{
	// The measured side's rounds cost 4 and then 3 units, the
	// reference's 1 and then 2.
	std::vector<std::pair<bool, int>> asked;
	int measured_rounds = 0, reference_rounds = 0;
	const auto run = [&](bool measured, int steps) {
		asked.emplace_back(measured, steps);
		Round r;
		r.seconds = measured ? (measured_rounds++ == 0 ? 4.0 : 3.0)
				     : (reference_rounds++ == 0 ? 1.0 : 2.0);
		return r;
	};
	Costs costs;
	EXPECT_EQ(probe_costs(run, costs), "");
	EXPECT_DOUBLE_EQ(costs.measured, 3.0 / probe_steps);
	EXPECT_DOUBLE_EQ(costs.reference, 1.0 / probe_steps);
	const std::vector<std::pair<bool, int>> in_turn = {{true, probe_steps},
	    {false, probe_steps}, {true, probe_steps}, {false, probe_steps}};
	EXPECT_EQ(asked, in_turn);

	Costs kept{7, 8};
	EXPECT_EQ(probe_costs(
		      [](bool measured, int) {
			      Round r;
			      if (!measured)
				      r.error = "cannot pin a worker to CPU 3";
			      return r;
		      },
		      kept),
	    "cannot pin a worker to CPU 3");
	EXPECT_EQ(kept.measured, 7);
	EXPECT_EQ(kept.reference, 8);
}

}  // namespace

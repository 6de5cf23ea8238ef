// The rule that names the interference distance: the rank test itself,
// against values computed by SciPy's mannwhitneyu, Holm's correction, and
// the verdict on made-up repetitions of the shapes real machines showed.

#include "verdict.h"

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

struct RankCase {
	const char *name;
	std::vector<double> x, y;
	double p;  // scipy.stats.mannwhitneyu(x, y, alternative="greater")
};

void
PrintTo(const RankCase &c, std::ostream *os)
{
	*os << c.name;
}

std::vector<double>
range(double from, double to, int n)
{
	std::vector<double> v;
	v.reserve(static_cast<size_t>(n));
	for (int i = 0; i < n; i++)
		v.push_back(n == 1 ? from : from + (to - from) * i / (n - 1));
	return v;
}

class RankTest : public testing::TestWithParam<RankCase> {};

TEST_P(RankTest, AgreesWithSciPy)
{
	const RankCase &c = GetParam();
	const double p = rank_test_greater(c.x, c.y);
	EXPECT_NEAR(p, c.p, c.p * 1e-6) << p;
}

INSTANTIATE_TEST_SUITE_P(Verdict, RankTest,
    testing::Values(
	// method="exact", no ties.
	RankCase{"ExactApart", {4, 5, 6}, {1, 2, 3}, 0.05},
	RankCase{"ExactBelow", {1, 2, 3}, {4, 5, 6}, 1.0},
	RankCase{"ExactMixed", {3, 1, 4, 1.5, 9, 2.6},
	    {2.7, 1.8, 2.8, 1.81, 0.5}, 0.21428571428571427},
	// Twelve and twelve wholly apart: 1 / C(24, 12).
	RankCase{"TwelveApart", range(1.13, 1.24, 12), range(0.96, 1.03, 12),
	    1.0 / 2704156},
	// method="asymptotic", with the tie and continuity corrections.
	RankCase{"Ties", {1.2, 1.3, 1.3, 1.5, 1.1}, {1.0, 1.3, 0.9, 1.1, 1.0},
	    0.035242314523105486},
	RankCase{"Large", range(60, 119, 60), range(0, 69, 70),
	    5.263593041106276e-22}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Verdict, SmallestPIsOneOverTheOrders)
{
	EXPECT_DOUBLE_EQ(smallest_p(3, 3), 1.0 / 20);
	EXPECT_NEAR(smallest_p(12, 12), 1.0 / 2704156, 1e-15);
	EXPECT_DOUBLE_EQ(smallest_p(0, 5), 1.0);
}

TEST(Verdict, HolmStepsDownAndStaysInOrder)
{
	// Sorted 0.01, 0.03, 0.04 take 3x, 2x and 1x, each at least the one
	// before it.
	const std::vector<double> adjusted = holm({0.04, 0.01, 0.03});
	ASSERT_EQ(adjusted.size(), 3U);
	EXPECT_DOUBLE_EQ(adjusted[0], 0.06);
	EXPECT_DOUBLE_EQ(adjusted[1], 0.03);
	EXPECT_DOUBLE_EQ(adjusted[2], 0.06);
	EXPECT_DOUBLE_EQ(holm({0.9, 0.8})[0], 1.0);
}

// Every run has twelve repetitions: an even sample, whose median lies
// between its middle two, not at either.
TEST(Verdict, MedianOfAnEvenSampleIsBetweenItsMiddleTwo)
{
	EXPECT_DOUBLE_EQ(summarize({4, 1, 3, 2}).median, 2.5);
	EXPECT_DOUBLE_EQ(
	    summarize({1.0, 1.1, 1.2, 1.3, 1.4, 1.5}).median, 1.25);
	EXPECT_DOUBLE_EQ(median({5, 1, 3}), 3);
	EXPECT_DOUBLE_EQ(median({}), 0);
	const Judged j = summarize({2, 8, 4, 6});
	EXPECT_EQ(j.repetitions, 4U);
	EXPECT_DOUBLE_EQ(j.min, 2);
	EXPECT_DOUBLE_EQ(j.max, 8);
}

// A median exactly at the smallest effect counts as reaching it.
TEST(Verdict, MedianAtTheBoundaryShares)
{
	const std::vector<double> control = range(0.90, 0.99, 12);
	std::vector<double> at = range(1.04, 1.06, 12);
	at[5] = at[6] = smallest_effect;
	std::vector<double> below = at;
	below[5] = below[6] = std::nextafter(smallest_effect, 0.0);
	const std::vector<Judged> j = judge({{at, control}, {below, control}});
	EXPECT_EQ(j[0].median, smallest_effect);
	EXPECT_EQ(j[0].finding, Finding::shares);
	EXPECT_EQ(j[1].finding, Finding::negligible);
}

struct Machine {
	const char *name;
	std::map<long, std::vector<double>> penalties;	// by distance
	std::string distance;  // as the context gives it
	std::string says;  // part of the summary's sentence
};

void
PrintTo(const Machine &m, std::ostream *os)
{
	*os << m.name;
}

class Rule : public testing::TestWithParam<Machine> {};

TEST_P(Rule, NamesOnlyWhatTheMeasurementsBracket)
{
	Sweep s;
	s.distances = {4, 8, 16, 32, 64, 128, 256};
	s.control = 256;
	s.penalties = GetParam().penalties;
	const Interference i = interference(s);
	EXPECT_EQ(describe(i), GetParam().distance) << explain(i);
	EXPECT_NE(explain(i).find(GetParam().says), std::string::npos)
	    << explain(i);
}

// The repetitions of the shapes seen here, twelve of each unless said.
const std::vector<double> far = range(0.96, 1.03, 12);
const std::vector<double> xeon = range(1.13, 1.24, 12);
// The EPYC's two phases: 3x to 5x, or 20x to 40x, in stretches.
std::vector<double>
epyc()
{
	std::vector<double> v = range(3, 5, 8);
	for (double p : range(20, 40, 4))
		v.push_back(p);
	return v;
}

std::map<long, std::vector<double>>
shape(const std::vector<double> &near, const std::vector<double> &apart,
    long from)
{
	std::map<long, std::vector<double>> m;
	for (long d = 4; d <= 256; d *= 2)
		m[d] = d < from ? near : apart;
	m[256] = far;
	return m;
}

std::map<long, std::vector<double>>
with(std::map<long, std::vector<double>> m, long d, std::vector<double> p)
{
	m[d] = std::move(p);
	return m;
}

std::map<long, std::vector<double>>
only(std::map<long, std::vector<double>> m, const std::vector<long> &keep)
{
	std::map<long, std::vector<double>> out;
	for (long d : keep)
		out[d] = m[d];
	return out;
}

INSTANTIATE_TEST_SUITE_P(Verdict, Rule,
    testing::Values(
	// A steady 1.2x, which a fixed 1.5x threshold called no sharing.
	Machine{"XeonSteady", shape(xeon, far, 64), "64",
	    "Shared up to 32 bytes apart; gone from 64 bytes."},
	Machine{"EpycTwoPhases", shape(epyc(), far, 64), "64",
	    "gone from 64 bytes"},
	// A prefetcher that fetches lines in pairs shares the next line too.
	Machine{"AdjacentLine",
	    with(shape(epyc(), far, 128), 64, range(1.7, 1.9, 12)), "128",
	    "Shared up to 64 bytes apart; gone from 128 bytes."},
	// One stray case far out moves the answer out, never in; and the
	// control, which is never tested, is no end of it.
	Machine{"StrayFarOut", with(shape(xeon, far, 64), 128, xeon), ">128",
	    "Shared up to 128 bytes apart, and no farther distance was found "
	    "not to share (none was measured but the control): where it is "
	    "gone lies beyond 128 bytes."},
	// An undecided distance out there ends the bracket's search: 64
	// alone is no end while 128 may still share.
	Machine{"UndecidedFarOut",
	    with(shape(xeon, far, 64), 128, range(0.8, 1.4, 12)), ">32",
	    "Shared up to 32 bytes apart, and no farther distance was found "
	    "not to share (128 bytes apart is undecided)"},
	// 64 costs more than the smallest effect, but not clearly more
	// than the noise: the bracket widens over it.
	Machine{"UndecidedBetween",
	    with(shape(xeon, far, 64), 64, range(0.8, 1.4, 12)), "32..128",
	    "nothing decided"},
	Machine{"NoPenalty", shape(far, far, 4), "none",
	    "every one measured, from 4 bytes apart on, has a median "
	    "penalty below 1.05x"},
	// A control as noisy as the cases cannot tell them apart.
	Machine{"NoisyControl",
	    with(shape(range(0.6, 3.2, 12), range(0.5, 3.0, 12), 64), 256,
		range(0.5, 3.0, 12)),
	    "unknown", "4 bytes apart is undecided"},
	Machine{"ThreeRepetitions",
	    shape(range(3, 5, 3), range(0.98, 1.02, 3), 64), "unknown",
	    "3 repetitions cannot decide: even wholly apart from the "
	    "control's, the test cannot reach p <= 0.01 over 6 distances; 6 "
	    "repetitions or more can."},
	// Twelve repetitions of each case, but three of the control: the
	// control's three are what cannot decide.
	Machine{"ThreeControlRepetitions",
	    with(shape(xeon, far, 64), 256, range(0.98, 1.02, 3)), "unknown",
	    "3 repetitions cannot decide: even wholly apart from the "
	    "control's, the test cannot reach p <= 0.01 over 6 distances; 6 "
	    "repetitions or more can."},
	Machine{"GapInTheSweep",
	    only(shape(epyc(), far, 64), {4, 8, 64, 128, 256}), "8..64",
	    "Shared up to 8 bytes apart; gone from 64 bytes (between them"},
	Machine{"OnlyFarCases", only(shape(xeon, far, 64), {64, 128, 256}),
	    "<=64", "Not shared from 64 bytes apart on"},
	Machine{"NoControl", only(shape(xeon, far, 64), {4, 8}), "unknown",
	    "the 256-byte control, whose penalties are this run's noise, was "
	    "not measured"},
	Machine{"NothingMeasured", {}, "unknown", "was not measured"}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace

// The levels of groups a pair map shows, on made-up matrices of the shapes
// machines have (all alike; two core complexes, hardware threads of one
// core, two packages; threads within complexes), each also with one odd
// cell, low or high, and one missing, which must change no group; and what
// the analysis of a run says of a map, whole or with pairs not measured.

#include "analysis.h"
#include "pairmap.h"

#include <functional>
#include <initializer_list>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// A matrix of `n` CPUs whose pair (a, b) costs cost(a, b), made 0% to 4%
// dearer in a pattern of its own so that no two cells are equal.
CostMatrix
matrix(int n, const std::function<double(int, int)> &cost)
{
	CostMatrix m;
	for (int a = 0; a < n; a++)
		for (int b = a + 1; b < n; b++)
			m[{a, b}] = cost(a, b) * (1 + 0.01 * ((a * 7 + b) % 5));
	return m;
}

// One level the groups must show, and the costs it was made of (across 0
// where none may be given).
struct Expected {
	std::string groups;
	double within, across;
};

struct Shape {
	const char *name;
	CostMatrix m;
	std::vector<Expected> levels;  // finest first
};

void
PrintTo(const Shape &s, std::ostream *os)
{
	*os << s.name;
}

// The groups of each level, finest first: "0-3 and 4-7 | 0-7".
std::string
groups_of(const CostMatrix &m)
{
	std::string s;
	for (const Level &l : find_levels(m))
		s += (s.empty() ? "" : " | ") + describe_group_list(l.groups);
	return s;
}

class Levels : public testing::TestWithParam<Shape> {};

TEST_P(Levels, AreWhatTheCostsShow)
{
	const Shape &s = GetParam();
	const std::vector<Level> found = find_levels(s.m);
	std::string expected;
	for (const Expected &e : s.levels)
		expected += (expected.empty() ? "" : " | ") + e.groups;
	ASSERT_EQ(groups_of(s.m), expected);
	// A median of cells is one of them, of a cost made 0% to 4% dearer.
	for (size_t i = 0; i < found.size(); i++) {
		const Expected &e = s.levels[i];
		EXPECT_GE(found[i].within, e.within) << e.groups;
		EXPECT_LE(found[i].within, e.within * 1.04) << e.groups;
		if (e.across == 0) {
			EXPECT_FALSE(found[i].across) << e.groups;
		} else {
			ASSERT_TRUE(found[i].across) << e.groups;
			EXPECT_GE(*found[i].across, e.across) << e.groups;
			EXPECT_LE(*found[i].across, e.across * 1.04)
			    << e.groups;
		}
	}
}

CostMatrix
with(CostMatrix m, int a, int b, double cost)
{
	m[{a, b}] = cost;
	return m;
}

CostMatrix
with(CostMatrix m, std::initializer_list<CostMatrix::value_type> cells)
{
	for (const auto &[pair, cost] : cells)
		m[pair] = cost;
	return m;
}

CostMatrix
scaled(CostMatrix m, double by)
{
	for (auto &[pair, cost] : m)
		cost *= by;
	return m;
}

CostMatrix
without(CostMatrix m, int a, int b)
{
	m.erase({a, b});
	return m;
}

CostMatrix
all_alike()
{
	return matrix(8, [](int, int) { return 3.0; });
}

// The EPYC's two core complexes of 7 and 8 CPUs.
CostMatrix
two_complexes()
{
	return matrix(
	    15, [](int a, int b) { return (a < 7) == (b < 7) ? 3.0 : 25.0; });
}

bool
same_core(int a, int b)
{
	return a / 2 == b / 2;
}

// Two hardware threads a core, two cores a complex, two complexes.
CostMatrix
threads_in_complexes()
{
	return matrix(8, [](int a, int b) {
		if (same_core(a, b))
			return 1.1;
		return (a < 4) == (b < 4) ? 3.0 : 5.0;
	});
}

const std::vector<Expected> one_level = {{"0-7", 3, 0}};
const std::vector<Expected> two_levels = {{"0-6 and 7-14", 3, 25}};
const std::vector<Expected> three_levels = {
    {"0-1, 2-3, 4-5 and 6-7", 1.1, 3}, {"0-3 and 4-7", 3, 5}};

INSTANTIATE_TEST_SUITE_P(PairMap, Levels,
    testing::Values(Shape{"AllAlike", all_alike(), one_level},
	// A pair that cost half, or a tenth, as if the host had put the
	// two on one core for a while, and one that cost thrice.
	Shape{"AllAlikeOneLowCell", with(all_alike(), 2, 5, 1.5), one_level},
	Shape{"AllAlikeOneFarLowCell", with(all_alike(), 2, 5, 0.3), one_level},
	Shape{"AllAlikeOneHighCell", with(all_alike(), 2, 5, 9), one_level},
	Shape{"AllAlikeOneMissingCell", without(all_alike(), 2, 5), one_level},
	// 27x against 20x is one kind, though 7 apart, where 1x against 3x
	// (HardwareThreadPairs) is two, though 2 apart: a ratio, not a
	// difference.
	Shape{"AllAlikeWithinARatio",
	    matrix(8, [](int a, int b) { return (a + b) % 2 ? 27.0 : 20.0; }),
	    {{"0-7", 27, 0}}},

	// One CPU cheap to each other, the others dear among themselves, as
	// a shared machine gave: no grouping has its dear cells across.
	Shape{"OneCheapCpu",
	    matrix(4, [](int a, int) { return a == 0 ? 2.0 : 4.0; }),
	    {{"0-3", 4, 0}}},
	// Two lone CPUs, dear to all, and a group of three whose 1/3 cost
	// half its others.  1/3, the cheapest cell, merges first; {1,3} and
	// 2 cost alike to 0 and to 4, so agree, and 2 joins at 2.05: a level
	// of 1, 2 and 2.1, its cost 2.  The next merge, 1-3 with 0 at 41, is
	// the step, and 0 and 4 stay apart, though they too agree.  Had a
	// cluster's cost to its own members been compared with 2's, {1,3}
	// would cost 1 to each where 2 costs 2 and 2.1: two CPUs odd, no
	// agreement, and 0 and 4 would have merged first at 43 and made a
	// group "0,4" as dear within as across.
	Shape{"TwoLoneCpusOneLowCellWithin",
	    {{{0, 1}, 40}, {{0, 2}, 41}, {{0, 3}, 42}, {{0, 4}, 43},
		{{1, 2}, 2}, {{1, 3}, 1}, {{1, 4}, 44}, {{2, 3}, 2.1},
		{{2, 4}, 45}, {{3, 4}, 46}},
	    {{"0, 1-3 and 4", 2, 43}}},

	Shape{"TwoComplexes", two_complexes(), two_levels},
	Shape{"TwoComplexesOneLowCellWithin", with(two_complexes(), 1, 2, 0.3),
	    two_levels},
	Shape{"TwoComplexesOneLowCellAcross", with(two_complexes(), 3, 10, 3),
	    two_levels},
	Shape{"TwoComplexesOneHighCellWithin", with(two_complexes(), 1, 2, 30),
	    two_levels},
	Shape{"TwoComplexesOneHighCellAcross", with(two_complexes(), 3, 10, 80),
	    two_levels},
	Shape{"TwoComplexesOneMissingCell", without(two_complexes(), 1, 2),
	    two_levels},
	// Of a noisy machine's many pairs a few are odd, each at other CPUs.
	Shape{"TwoComplexesSixOddCells",
	    with(two_complexes(),
		{{{3, 10}, 3}, {{4, 11}, 2.5}, {{5, 12}, 3.5}, {{0, 13}, 4},
		    {{1, 2}, 30}, {{8, 9}, 40}}),
	    two_levels},
	// Hardware threads of one core share its L1: nothing to fight over.
	Shape{"HardwareThreadPairs",
	    matrix(8, [](int a, int b) { return same_core(a, b) ? 1.0 : 3.0; }),
	    {{"0-1, 2-3, 4-5 and 6-7", 1, 3}}},
	Shape{"TwoPackages",
	    matrix(8,
		[](int a, int b) { return (a < 4) == (b < 4) ? 20.0 : 60.0; }),
	    {{"0-3 and 4-7", 20, 60}}},

	Shape{"ThreadsInComplexes", threads_in_complexes(), three_levels},
	// Two threads of different cores costing what two of one core do,
	// of one complex or of two.
	Shape{"ThreadsInComplexesOneLowCellWithin",
	    with(threads_in_complexes(), 1, 2, 1.1), three_levels},
	Shape{"ThreadsInComplexesOneLowCellAcross",
	    with(threads_in_complexes(), 1, 6, 1.1), three_levels},
	// Agreement is a ratio too: ten times dearer, the same.
	Shape{"ThreadsInComplexesTenTimesDearerOneLowCell",
	    with(scaled(threads_in_complexes(), 10), 1, 2, 11),
	    {{"0-1, 2-3, 4-5 and 6-7", 11, 30}, {"0-3 and 4-7", 30, 50}}},
	Shape{"ThreadsInComplexesOneHighCell",
	    with(threads_in_complexes(), 0, 2, 9), three_levels},
	Shape{"ThreadsInComplexesOneMissingCell",
	    without(threads_in_complexes(), 1, 2), three_levels}),
    [](const auto &info) { return std::string(info.param.name); });

// Every cell in turn made five times, twice, half or a fifth as dear: no
// group may change but one of two CPUs, which is its one cell's.
TEST(PairMap, NoOneOddCellChangesAGroup)
{
	struct Machine {
		CostMatrix m;
		std::string groups;
		bool (*own)(int, int);	// the cell of a group of two
	};
	const Machine machines[] = {{all_alike(), "0-7", nullptr},
	    {two_complexes(), "0-6 and 7-14", nullptr},
	    {matrix(
		 8, [](int a, int b) { return same_core(a, b) ? 1.0 : 3.0; }),
		"0-1, 2-3, 4-5 and 6-7", same_core},
	    {threads_in_complexes(), "0-1, 2-3, 4-5 and 6-7 | 0-3 and 4-7",
		same_core}};
	for (const Machine &machine : machines) {
		ASSERT_EQ(groups_of(machine.m), machine.groups);
		for (const auto &[pair, cost] : machine.m) {
			const auto [a, b] = pair;
			if (machine.own != nullptr && machine.own(a, b))
				continue;
			for (const double odd : {5.0, 2.0, 0.5, 0.2})
				EXPECT_EQ(groups_of(with(
					      machine.m, a, b, cost * odd)),
				    machine.groups)
				    << a << "/" << b << " x" << odd;
		}
	}
}

TEST(PairMap, NoLevelWithoutACell)
{
	EXPECT_TRUE(find_levels({}).empty());
}

TEST(PairMap, SaysWithinAndAcross)
{
	EXPECT_EQ(describe_level({{{0, 1, 2}, {3, 4}}, 3, 25}),
	    "0-2 and 3-4 cost 3.00x within and 25.00x across");
	EXPECT_EQ(describe_level({{{0, 1}, {2, 3}}, 3, {}}),
	    "0-1 and 2-3 cost 3.00x within and nothing measured across");
	EXPECT_EQ(
	    describe_level({{{0, 2, 3}}, 1.2, {}}), "0,2-3 cost alike, 1.20x");
}

TEST(PairMap, SaysWhichPairs)
{
	const std::vector<std::pair<int, int>> pairs = {{1, 2}, {1, 3}, {2, 3}};
	EXPECT_EQ(describe_pairs(pairs), "1/2, 1/3 and 2/3");
	EXPECT_EQ(describe_pairs(pairs, 2), "1/2, 1/3 and 1 more");
	EXPECT_EQ(describe_pairs({{4, 7}}), "4/7");
}

TEST(PairMap, TriangleHasACellPerPairBelowTheDiagonal)
{
	std::ostringstream out;
	write_triangle(out, {0, 2, 5},
	    {{{0, 2}, "3.1x"}, {{0, 5}, "9.0x"}, {{2, 5}, "2.9x"}});
	EXPECT_EQ(out.str(),
	    "         0    2\n"
	    "    2 3.1x\n"
	    "    5 9.0x 2.9x\n");
}

// A made-up pair map run: `n` CPUs, each pair measured three times at
// cost(a, b) if measured(a, b), as the analysis is given it.
struct MapRun {
	const char *name;
	int n;
	std::function<double(int, int)> cost;
	std::function<bool(int, int)> measured;
	// The context's entries of the map, absent where no value is given.
	std::vector<std::pair<std::string, std::optional<std::string>>> context;
	std::vector<std::string> said, not_said;  // in the summary
};

void
PrintTo(const MapRun &r, std::ostream *os)
{
	*os << r.name;
}

class PairMapAnalysis : public testing::TestWithParam<MapRun> {};

TEST_P(PairMapAnalysis, SaysWhatTheMapShows)
{
	const MapRun &r = GetParam();
	std::vector<Case> cases;
	for (int a = 0; a < r.n; a++)
		for (int b = a + 1; b < r.n; b++) {
			Case c{"BM_PairMap/" + std::to_string(a) + "/" +
				std::to_string(b),
			    Family::pair_map, 4, 2, "", "", false};
			c.cpu_a = a;
			c.cpu_b = b;
			cases.push_back(c);
		}
	Placement placement;
	placement.reported_groups = "one L3 for 0-" + std::to_string(r.n - 1);
	Analysis analysis(cases, placement);
	for (const Case &c : cases)
		if (r.measured(c.cpu_a, c.cpu_b))
			for (const double spread : {0.98, 1.0, 1.02})
				analysis.add_repetition(
				    c.name, r.cost(c.cpu_a, c.cpu_b) * spread);
	ASSERT_TRUE(analysis.conclude());
	for (const auto &[key, value] : r.context) {
		std::optional<std::string> found;
		for (const auto &[k, v] : analysis.context())
			if (k == key)
				found = v;
		EXPECT_EQ(found, value) << key;
	}
	std::ostringstream out;
	analysis.write_summary(out);
	for (const std::string &text : r.said)
		EXPECT_NE(out.str().find(text), std::string::npos)
		    << text << "\n"
		    << out.str();
	for (const std::string &text : r.not_said)
		EXPECT_EQ(out.str().find(text), std::string::npos)
		    << text << "\n"
		    << out.str();
}

const auto every_pair = [](int, int) { return true; };
const auto alike = [](int, int) { return 2.0; };

INSTANTIATE_TEST_SUITE_P(PairMap, PairMapAnalysis,
    testing::Values(
	// One group has nothing across it to give.
	MapRun{"OneGroup", 4, alike, every_pair,
	    {{"pair_map_measured", "6 of 6 pairs"}, {"pair_map_missing", {}},
		{"pair_map_groups", "0-3"}, {"pair_map_within", "2.0000"},
		{"pair_map_across", {}}, {"pair_map_levels", "1"},
		{"pair_map_level_1_groups", "0-3"},
		{"pair_map_level_1_across", {}},
		{"pair_map_reported", "one L3 for 0-3"}},
	    {"Measured: 0-3 cost alike, 2.00x; the system reports one L3 "
	     "for 0-3.\n"},
	    {"across"}},
	// --benchmark_filter=PairMap/0/ keeps the pairs of CPU 0 only.
	MapRun{"OnlyThePairsOfOneCpu", 4, alike,
	    [](int a, int) { return a == 0; },
	    {{"pair_map_measured", "3 of 6 pairs"},
		{"pair_map_missing", "1/2, 1/3 and 2/3"},
		{"pair_map_groups", {}}, {"pair_map_within", {}},
		{"pair_map_across", {}}, {"pair_map_levels", {}},
		{"pair_map_reported", "one L3 for 0-3"}},
	    {"Not grouped: 3 of the 6 pairs were measured, not 1/2, 1/3 and "
	     "2/3, and groups need every pair; the system reports one L3 "
	     "for 0-3.\n",
		"    3 2.00    -    -\n"},
	    {"Measured", "cost alike"}},
	// A case whose every run failed is not measured either, and a long
	// list is cut short on the console.
	MapRun{"ManyPairsMissing", 8, alike,
	    [](int a, int b) { return a == 0 || (a == 1 && b == 2); },
	    {{"pair_map_measured", "8 of 28 pairs"}, {"pair_map_groups", {}}},
	    {"Not grouped: 8 of the 28 pairs were measured, not 1/3, 1/4, "
	     "1/5, 1/6, 1/7, 2/3, 2/4, 2/5 and 12 more, and groups"},
	    {"Measured"}},
	// The spread is the largest repetition against the smallest, and of
	// two pairs that cost alike the cheapest is the first.
	MapRun{"SpreadAndATie", 3,
	    [](int a, int b) { return a == 1 && b == 2 ? 4.0 : 2.0; },
	    every_pair, {{"pair_map_measured", "3 of 3 pairs"}},
	    {"    1 2.00\n    2 2.00 4.00\n",
		"smallest:\n         0    1\n    1 1.04\n    2 1.04 1.04\n",
		"Cheapest pair: CPUs 0 and 1, 2.00x; dearest: CPUs 1 and 2, "
		"4.00x.\n"},
	    {"0.96"}},
	MapRun{"TwoGroups", 4,
	    [](int a, int b) { return a / 2 == b / 2 ? 1.0 : 3.0; }, every_pair,
	    {{"pair_map_groups", "0-1 and 2-3"}, {"pair_map_within", "1.0000"},
		{"pair_map_across", "3.0000"}, {"pair_map_levels", "1"}},
	    {"Measured: 0-1 and 2-3 cost 1.00x within and 3.00x across; the "
	     "system reports"},
	    {"Not grouped"}},
	MapRun{"TwoLevels", 8,
	    [](int a, int b) {
		    if (a / 2 == b / 2)
			    return 1.1;
		    return (a < 4) == (b < 4) ? 3.0 : 5.0;
	    },
	    every_pair,
	    {{"pair_map_groups", "0-1, 2-3, 4-5 and 6-7"},
		{"pair_map_within", "1.1000"}, {"pair_map_across", "3.0000"},
		{"pair_map_levels", "2"},
		{"pair_map_level_1_groups", "0-1, 2-3, 4-5 and 6-7"},
		{"pair_map_level_1_within", "1.1000"},
		{"pair_map_level_1_across", "3.0000"},
		{"pair_map_level_2_groups", "0-3 and 4-7"},
		{"pair_map_level_2_within", "3.0000"},
		{"pair_map_level_2_across", "5.0000"},
		{"pair_map_level_3_groups", {}}},
	    {"Measured: 0-1, 2-3, 4-5 and 6-7 cost 1.10x within and 3.00x "
	     "across;\n  a level up, 0-3 and 4-7 cost 3.00x within and "
	     "5.00x across; the system reports one L3 for 0-7.\n"},
	    {}}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace

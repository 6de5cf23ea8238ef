// The groups a pair map shows, on made-up matrices of the shapes machines
// have: core complexes, hardware threads of one core, packages, all alike,
// and a noisy cell that must neither split a group nor join two.

#include "pairmap.h"

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// A matrix of `n` CPUs whose pair (a, b) costs cost(a, b), with a small
// spread of its own so that no two cells are equal.
CostMatrix
matrix(int n, const std::function<double(int, int)> &cost)
{
	CostMatrix m;
	for (int a = 0; a < n; a++)
		for (int b = a + 1; b < n; b++)
			m[{a, b}] = cost(a, b) * (1 + 0.01 * ((a * 7 + b) % 5));
	return m;
}

struct Shape {
	const char *name;
	CostMatrix m;
	std::string groups;
	double within, across;	// the costs the matrix was made of
};

void
PrintTo(const Shape &s, std::ostream *os)
{
	*os << s.name;
}

class Groups_ : public testing::TestWithParam<Shape> {};

TEST_P(Groups_, AreWhatTheCostsShow)
{
	const Shape &s = GetParam();
	const Groups g = find_groups(s.m);
	EXPECT_EQ(describe_group_list(g.groups), s.groups);
	// The medians of the cells, each made 0% to 4% above its cost.
	EXPECT_NEAR(g.within, s.within * 1.02, s.within * 0.021);
	EXPECT_NEAR(g.across, s.across * 1.02, s.across * 0.021);
}

CostMatrix
two_complexes()
{
	return matrix(
	    15, [](int a, int b) { return (a < 7) == (b < 7) ? 3.0 : 25.0; });
}

CostMatrix
with(CostMatrix m, int a, int b, double cost)
{
	m[{a, b}] = cost;
	return m;
}

INSTANTIATE_TEST_SUITE_P(PairMap, Groups_,
    testing::Values(
	Shape{"TwoComplexes", two_complexes(), "0-6 and 7-14", 3, 25},
	// Hardware threads of one core share its L1: nothing to fight over.
	Shape{"HardwareThreadPairs",
	    matrix(8, [](int a, int b) { return a / 2 == b / 2 ? 1.0 : 3.0; }),
	    "0-1, 2-3, 4-5 and 6-7", 1, 3},
	Shape{"TwoPackages",
	    matrix(
		8, [](int a, int b) { return (a < 4) == (b < 4) ? 2.0 : 6.0; }),
	    "0-3 and 4-7", 2, 6},
	Shape{
	    "AllAlike", matrix(6, [](int, int) { return 1.2; }), "0-5", 1.2, 0},
	// One slow cell inside a complex and one fast cell across.
	Shape{"NoisyCells", with(with(two_complexes(), 1, 2, 30), 3, 10, 3),
	    "0-6 and 7-14", 3, 25}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(PairMap, SaysWithinAndAcross)
{
	EXPECT_EQ(describe_groups({{{0, 1, 2}, {3, 4}}, 3, 25}),
	    "0-2 and 3-4 cost 3.00x within and 25.00x across");
	EXPECT_EQ(
	    describe_groups({{{0, 2, 3}}, 1.2, 0}), "0,2-3 cost alike, 1.20x");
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

}  // namespace

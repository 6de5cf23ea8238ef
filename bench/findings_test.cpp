// The rule that names the interference distance, on measurements of the
// kinds seen on real machines, shared ones among them, and on runs that
// measured only some distances.

#include "findings.h"

#include <map>
#include <string>

#include <gtest/gtest.h>

namespace {

struct Machine {
	const char *name;
	std::map<long, double> penalty;	 // median, by slot distance in bytes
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
	const Interference i = interference(GetParam().penalty);
	EXPECT_EQ(describe(i), GetParam().distance);
	EXPECT_NE(explain(i).find(GetParam().says), std::string::npos)
	    << explain(i);
}

INSTANTIATE_TEST_SUITE_P(Findings, Rule,
    testing::Values(Machine{"Clear",
			{{4, 3.0}, {8, 3.1}, {16, 2.9}, {32, 3.0}, {64, 1.02},
			    {128, 1.0}, {256, 1.0}},
			"64",
			"gone between 32 and 64 bytes apart: the median "
			"penalty is above 1.50x at 32 and at most 1.50x from "
			"64 on"},
	// A slow phase of a shared machine hits one far case.
	Machine{"NoisyAt64",
	    {{4, 2.6}, {8, 2.7}, {16, 2.6}, {32, 2.7}, {64, 1.11}, {128, 1.0},
		{256, 1.0}},
	    "64", "between 32 and 64"},
	// A prefetcher that fetches lines in pairs shares the next line too.
	Machine{"AdjacentLine",
	    {{4, 3.0}, {8, 3.0}, {16, 3.0}, {32, 3.0}, {64, 1.8}, {128, 1.05},
		{256, 1.0}},
	    "128", "between 64 and 128"},
	// A penalty of 4.5x puts a geometric midpoint at 2.1x, above the
	// adjacent line's 1.8x: a rule by the midpoint would say 64.
	Machine{"AdjacentLineLargePenalty",
	    {{4, 4.5}, {8, 4.4}, {16, 4.5}, {32, 4.3}, {64, 1.8}, {128, 1.05},
		{256, 1.0}},
	    "128", "between 64 and 128"},
	// One stray ratio far out moves the answer out, not in.
	Machine{"StrayFarOut",
	    {{4, 3.0}, {8, 3.0}, {16, 3.0}, {32, 3.0}, {64, 1.0}, {128, 1.6},
		{256, 1.0}},
	    "256", "between 128 and 256"},
	Machine{"NoPenalty",
	    {{4, 1.2}, {8, 1.1}, {16, 1.0}, {32, 1.1}, {64, 1.0}, {128, 1.0},
		{256, 1.0}},
	    "none", "at most 1.50x even at 4 bytes apart"},
	// Filtered to the near cases only: it never ends within them.
	Machine{"OnlyNearCases", {{4, 3.0}, {8, 3.0}}, ">8",
	    "above 1.50x at every distance measured, up to 8 bytes"},
	// Filtered to the nearest and the farthest: it ends somewhere
	// between, and the verdict must not pretend to know where.
	Machine{"OnlyNearestAndFarthest", {{4, 3.0}, {256, 1.0}}, "4..256",
	    "somewhere between 4 and 256 bytes apart (none between was "
	    "measured)"},
	Machine{"GapInTheSweep",
	    {{4, 3.0}, {8, 3.0}, {64, 1.0}, {128, 1.0}, {256, 1.0}}, "8..64",
	    "somewhere between 8 and 64"},
	// Nothing near was measured: no claim about what is not.
	Machine{"OnlyFarCases", {{64, 1.0}, {256, 1.0}}, "<=64",
	    "at most 1.50x from 64 bytes apart on, the nearest distance "
	    "measured"},
	Machine{"NothingMeasured", {}, "unknown", "no verdict"}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace

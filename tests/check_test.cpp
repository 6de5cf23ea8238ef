// The contract check must itself be able to fail: each case below breaks
// one rule of a valid run's output and must be caught, naming the rule.

#include "contract.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using contract::join_lines;

constexpr contract::Target lf64{"\n", 64};
constexpr contract::Target crlf32{"\r\n", 32};

// A valid run of a 64-bit build, in the order a quiet machine prints it.
const std::vector<std::string> valid = {"0", "1",
    "thread [55d0c4a3e040] [10000000]", "", "thread [55d0c4a3e044] [10000000]",
    "", "count0= 10000000", "res [989680]", "count1= 10000000", "res [989680]"};

TEST(Check, AcceptsEveryOrderTheThreadsMayPrint)
{
	const std::vector<std::vector<std::string>> orders = {
	    valid,
	    // Worker 1 ahead of worker 0 in everything it does alone.
	    {"1", "thread [55d0c4a3e044] [10000000]", "", "0",
		"thread [55d0c4a3e040] [10000000]", "", "count0= 10000000",
		"res [989680]", "count1= 10000000", "res [989680]"},
	    // Worker 1 still counting while worker 0's results are printed,
	    // its report landing between the driver's two lines.
	    {"0", "1", "thread [55d0c4a3e040] [10000000]", "",
		"count0= 10000000", "thread [55d0c4a3e044] [10000000]", "",
		"res [989680]", "count1= 10000000", "res [989680]"},
	    // Worker 1 not even started until worker 0 was reported.
	    {"0", "thread [55d0c4a3e040] [10000000]", "", "count0= 10000000",
		"res [989680]", "1", "thread [55d0c4a3e044] [10000000]", "",
		"count1= 10000000", "res [989680]"},
	};
	for (const auto &o : orders)
		EXPECT_EQ(
		    join_lines(contract::violations(join_lines(o), lf64)), "")
		    << join_lines(o);
}

TEST(Check, AcceptsACrlfRunOfA32BitBuild)
{
	std::vector<std::string> lines = valid;
	lines[2] = "thread [4c7040] [10000000]";
	lines[4] = "thread [4c7044] [10000000]";
	EXPECT_EQ(
	    join_lines(contract::violations(join_lines(lines, "\r\n"), crlf32)),
	    "");
}

struct Broken {
	const char *name;
	std::string out;
	contract::Target target;
	const char *caught;  // part of the sentence that must name the fault
};

std::string
with(size_t i, const std::string &l)
{
	std::vector<std::string> lines = valid;
	lines[i] = l;
	return join_lines(lines);
}

std::string
swapped(size_t i, size_t j)
{
	std::vector<std::string> lines = valid;
	std::swap(lines[i], lines[j]);
	return join_lines(lines);
}

std::string
without(size_t i)
{
	std::vector<std::string> lines = valid;
	lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(i));
	return join_lines(lines);
}

void
PrintTo(const Broken &b, std::ostream *os)
{
	*os << b.name;
}

class CatchesBroken : public testing::TestWithParam<Broken> {};

TEST_P(CatchesBroken, Output)
{
	const Broken &b = GetParam();
	const std::string found =
	    join_lines(contract::violations(b.out, b.target));
	EXPECT_NE(found.find(b.caught), std::string::npos)
	    << "wanted \"" << b.caught << "\", got:\n"
	    << found;
}

INSTANTIATE_TEST_SUITE_P(Check, CatchesBroken,
    testing::Values(Broken{"Empty", "", lf64, "start line is missing"},
	Broken{"NoFinalNewline",
	    join_lines(valid).substr(0, join_lines(valid).size() - 1), lf64,
	    "without a line ending"},
	Broken{"CrlfWhereLfIsDue", join_lines(valid, "\r\n"), lf64,
	    "stray line ending"},
	Broken{"BareLfOnWindows", join_lines(valid), crlf32,
	    "without a line ending"},
	Broken{"OneBareLfOnWindows",
	    join_lines(valid, "\r\n").replace(0, 3, "0\n1"), crlf32,
	    "stray line ending"},
	Broken{"WrongCount", with(2, "thread [55d0c4a3e040] [9999999]"), lf64,
	    "count is 9999999"},
	Broken{"UppercaseHex", with(2, "thread [55D0C4A3E040] [10000000]"),
	    lf64, "not lowercase hex"},
	Broken{"LeadingZero", with(2, "thread [055d0c4a3e040] [10000000]"),
	    lf64, "leading zeros"},
	Broken{"HexPrefix", with(2, "thread [0x55d0c4a3e040] [10000000]"), lf64,
	    "not lowercase hex"},
	Broken{"AddressCutInHalf", with(2, "thread [c4a3e040] [10000000]"),
	    lf64, "not 4 bytes apart"},
	Broken{"AddressTooWideFor32Bits", join_lines(valid, "\r\n"), crlf32,
	    "wider than 32 bits"},
	Broken{"SlotsEightApart", with(4, "thread [55d0c4a3e048] [10000000]"),
	    lf64, "neither the start"},
	Broken{"TableOffTheLine",
	    join_lines({"0", "1", "thread [55d0c4a3e044] [10000000]", "",
		"thread [55d0c4a3e048] [10000000]", "", "count0= 10000000",
		"res [989680]", "count1= 10000000", "res [989680]"}),
	    lf64, "neither the start"},
	Broken{"NoEmptyLineAfterReport", without(3), lf64,
	    "not followed by an empty line"},
	Broken{
	    "ReportBeforeStart", swapped(0, 2), lf64, "before its start line"},
	Broken{"ResultBeforeReport",
	    join_lines({"0", "1", "thread [55d0c4a3e044] [10000000]", "",
		"count0= 10000000", "res [989680]",
		"thread [55d0c4a3e040] [10000000]", "", "count1= 10000000",
		"res [989680]"}),
	    lf64, "result of worker 0 before its report line"},
	Broken{"Worker1ResultsFirst",
	    join_lines({"0", "1", "thread [55d0c4a3e040] [10000000]", "",
		"thread [55d0c4a3e044] [10000000]", "", "count1= 10000000",
		"res [989680]", "count0= 10000000", "res [989680]"}),
	    lf64, "result of worker 1 before that of worker 0"},
	Broken{"ResBeforeCount", swapped(6, 7), lf64,
	    "without its \"count\" line"},
	Broken{"WrongResult", with(7, "res [989681]"), lf64, "unexpected line"},
	Broken{"SignedResultInHex", with(9, "res [-989680]"), lf64,
	    "unexpected line"},
	Broken{"StaleResult", with(8, "count1= 0"), lf64,
	    "\"count\" result line is missing"},
	Broken{"StartLineTwice", with(1, "0"), lf64, "start line 0 again"},
	Broken{"ExtraLine", join_lines(valid) + "done\n", lf64,
	    "unexpected line"}),
    [](const auto &info) { return std::string(info.param.name); });

// A failed worker's lines are held to its fate: present as far as it got,
// and no result lines that a join did not deliver.
TEST(Check, HoldsFailedWorkersToTheirFate)
{
	contract::Expect worker1_not_started;
	worker1_not_started.worker[1] = contract::Fate::not_started;
	const std::string only0 =
	    join_lines({"0", "thread [55d0c4a3e040] [10000000]", "",
		"count0= 10000000", "res [989680]"});
	EXPECT_EQ(
	    join_lines(contract::violations(only0, lf64, worker1_not_started)),
	    "");
	EXPECT_NE(join_lines(contract::violations(
				 join_lines(valid), lf64, worker1_not_started))
		      .find("must not appear"),
	    std::string::npos);

	contract::Expect worker0_not_joined;
	worker0_not_joined.worker[0] = contract::Fate::not_joined;
	const std::string unjoined0 =
	    join_lines({"0", "1", "thread [55d0c4a3e040] [10000000]", "",
		"thread [55d0c4a3e044] [10000000]", "", "count1= 10000000",
		"res [989680]"});
	EXPECT_EQ(join_lines(contract::violations(
		      unjoined0, lf64, worker0_not_joined)),
	    "");
	// A made-up result for the worker whose join failed.
	EXPECT_NE(join_lines(contract::violations(
				 join_lines(valid), lf64, worker0_not_joined))
		      .find("\"count\" result line must not appear"),
	    std::string::npos);
	EXPECT_NE(join_lines(contract::violations(only0, lf64)).find("missing"),
	    std::string::npos);
}

}  // namespace

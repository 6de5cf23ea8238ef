// The contract check must itself be able to fail: each case below breaks
// one rule of a valid run's output and must be caught by that rule alone.

#include "contract.h"

#include <algorithm>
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

// A valid run of a 32-bit Windows build, whose lines end in CRLF.
const std::vector<std::string> valid32 = {"0", "1",
    "thread [4c7040] [10000000]", "", "thread [4c7044] [10000000]", "",
    "count0= 10000000", "res [989680]", "count1= 10000000", "res [989680]"};

// Every order of the lines, each report with its empty line: the checker
// must accept exactly those the threads can print.  A worker writes its
// start line before its report; the driver writes worker i's pair only
// after that worker's report, and worker 0's pair before worker 1's.
TEST(Check, AcceptsExactlyTheOrdersTheThreadsMayPrint)
{
	enum Unit {
		start0,
		start1,
		report0,
		report1,
		count0,
		res0,
		count1,
		res1
	};
	const std::string text[] = {"0", "1",
	    "thread [55d0c4a3e040] [10000000]",
	    "thread [55d0c4a3e044] [10000000]", "count0= 10000000",
	    "res [989680]", "count1= 10000000", "res [989680]"};
	std::vector<int> order = {0, 1, 2, 3, 4, 5, 6, 7};
	int accepted = 0, printable = 0;
	do {
		int pos[8];
		for (int i = 0; i < 8; i++)
			pos[order[i]] = i;
		// The two "res" lines read the same: count each order once.
		if (pos[res0] > pos[res1])
			continue;
		const bool may = pos[start0] < pos[report0] &&
		    pos[start1] < pos[report1] && pos[report0] < pos[count0] &&
		    pos[report1] < pos[count1] && pos[count0] < pos[res0] &&
		    pos[res0] < pos[count1] && pos[count1] < pos[res1];
		std::vector<std::string> lines;
		for (int u : order) {
			lines.push_back(text[u]);
			if (u == report0 || u == report1)
				lines.emplace_back("");
		}
		const bool ok =
		    contract::violations(join_lines(lines), lf64).empty();
		EXPECT_EQ(ok, may) << join_lines(lines);
		accepted += ok ? 1 : 0;
		printable += may ? 1 : 0;
	} while (std::next_permutation(order.begin(), order.end()));
	EXPECT_EQ(accepted, printable);
	EXPECT_GT(printable, 1);
}

TEST(Check, AcceptsACrlfRunOfA32BitBuild)
{
	// Eight digits, the widest a 32-bit address has.
	std::vector<std::string> widest = valid32;
	widest[2] = "thread [fffffe40] [10000000]";
	widest[4] = "thread [fffffe44] [10000000]";
	EXPECT_EQ(join_lines(
		      contract::violations(join_lines(widest, "\r\n"), crlf32)),
	    "");
	EXPECT_EQ(join_lines(contract::violations(
		      join_lines(valid32, "\r\n"), crlf32)),
	    "");
}

// Each fixture breaks one rule, and the checker must name that rule and no
// other: a fixture that breaks several at once would pass on any of them.
struct Broken {
	const char *name;
	std::string out;
	contract::Target target;
	std::vector<std::string> found;	 // all the checker must say
};

std::string
with(size_t i, const std::string &l)
{
	std::vector<std::string> lines = valid;
	lines[i] = l;
	return join_lines(lines);
}

std::string
inserted(size_t i, const std::string &l)
{
	std::vector<std::string> lines = valid;
	lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(i), l);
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

TEST_P(CatchesBroken, ByItsOneRule)
{
	const Broken &b = GetParam();
	EXPECT_EQ(join_lines(contract::violations(b.out, b.target)),
	    join_lines(b.found));
}

const std::string crlf_run = join_lines(valid32, "\r\n");

INSTANTIATE_TEST_SUITE_P(Check, CatchesBroken,
    testing::Values(
	Broken{"NoFinalNewline", crlf_run.substr(0, crlf_run.size() - 2),
	    crlf32, {"line 10: output ends without a line ending"}},
	Broken{"OneCrlfWhereLfIsDue", join_lines(valid).replace(0, 2, "0\r\n"),
	    lf64, {"line 1: ends in CRLF, not LF"}},
	Broken{"OneBareLfOnWindows", std::string(crlf_run).replace(0, 3, "0\n"),
	    crlf32, {"line 1: ends in a bare LF, not CRLF"}},
	Broken{"WrongCount", with(2, "thread [55d0c4a3e040] [9999999]"), lf64,
	    {"line 3: count is 9999999, not 10000000"}},
	Broken{"UppercaseHex", with(2, "thread [55D0C4A3E040] [10000000]"),
	    lf64,
	    {"line 3: address \"55D0C4A3E040\" is not lowercase hex without "
	     "leading zeros"}},
	Broken{"LeadingZero", with(2, "thread [055d0c4a3e040] [10000000]"),
	    lf64,
	    {"line 3: address \"055d0c4a3e040\" is not lowercase hex without "
	     "leading zeros"}},
	Broken{"HexPrefix", with(2, "thread [0x55d0c4a3e040] [10000000]"), lf64,
	    {"line 3: address \"0x55d0c4a3e040\" is not lowercase hex without "
	     "leading zeros"}},
	Broken{"AddressTooWideFor32Bits", join_lines(valid, "\r\n"), crlf32,
	    {"line 3: address \"55d0c4a3e040\" is wider than 32 bits",
		"line 5: address \"55d0c4a3e044\" is wider than 32 bits"}},
	// The widest address of 32 bits is eight digits: one more is wrong.
	Broken{"AddressOneDigitTooWideFor32Bits",
	    std::string(crlf_run)
		.replace(crlf_run.find("4c7040"), 6, "1fffffe40")
		.replace(crlf_run.find("4c7044") + 3, 6, "1fffffe44"),
	    crlf32,
	    {"line 3: address \"1fffffe40\" is wider than 32 bits",
		"line 5: address \"1fffffe44\" is wider than 32 bits"}},
	Broken{"AddressCutInHalf", with(2, "thread [c4a3e040] [10000000]"),
	    lf64, {"the two slots are not 4 bytes apart"}},
	Broken{"SlotsEightApart", with(4, "thread [55d0c4a3e048] [10000000]"),
	    lf64, {"the two slots are not 4 bytes apart"}},
	Broken{"TableOffTheLine",
	    join_lines({"0", "1", "thread [55d0c4a3e044] [10000000]", "",
		"thread [55d0c4a3e048] [10000000]", "", "count0= 10000000",
		"res [989680]", "count1= 10000000", "res [989680]"}),
	    lf64, {"slot 0 does not start a 64-byte line"}},
	Broken{"NoEmptyLineAfterReport", without(3), lf64,
	    {"line 3: report line is not followed by an empty line"}},
	Broken{"ThirdReport",
	    join_lines({"0", "1", "thread [55d0c4a3e040] [10000000]", "",
		"thread [55d0c4a3e044] [10000000]", "",
		"thread [55d0c4a3e040] [10000000]", "", "count0= 10000000",
		"res [989680]", "count1= 10000000", "res [989680]"}),
	    lf64, {"line 7: a third report line"}},
	Broken{"ReportBeforeStart",
	    join_lines({"1", "thread [55d0c4a3e040] [10000000]", "", "0",
		"thread [55d0c4a3e044] [10000000]", "", "count0= 10000000",
		"res [989680]", "count1= 10000000", "res [989680]"}),
	    lf64, {"line 2: report of worker 0 before its start line"}},
	Broken{"ResultBeforeReport",
	    join_lines({"0", "1", "thread [55d0c4a3e044] [10000000]", "",
		"count0= 10000000", "res [989680]",
		"thread [55d0c4a3e040] [10000000]", "", "count1= 10000000",
		"res [989680]"}),
	    lf64, {"line 5: result of worker 0 before its report line"}},
	Broken{"Worker1ResultsFirst",
	    join_lines({"0", "1", "thread [55d0c4a3e040] [10000000]", "",
		"thread [55d0c4a3e044] [10000000]", "", "count1= 10000000",
		"res [989680]", "count0= 10000000", "res [989680]"}),
	    lf64, {"line 7: result of worker 1 before that of worker 0"}},
	Broken{"Worker1CountBeforeWorker0Res",
	    join_lines({"0", "1", "thread [55d0c4a3e040] [10000000]", "",
		"thread [55d0c4a3e044] [10000000]", "", "count0= 10000000",
		"count1= 10000000", "res [989680]", "res [989680]"}),
	    lf64,
	    {"line 8: \"count\" line of worker 1 before worker 0's \"res\" "
	     "line"}},
	Broken{"ResWithoutCount", inserted(0, "res [989680]"), lf64,
	    {"line 1: \"res\" line without its \"count\" line before it"}},
	Broken{"WrongResult", with(7, "res [989681]"), lf64,
	    {"line 8: \"res\" line shows 989681, not 989680"}},
	Broken{"SignedResultInHex", with(9, "res [-989680]"), lf64,
	    {"line 10: \"res\" line shows -989680, not 989680"}},
	Broken{"StaleResult", with(8, "count1= 0"), lf64,
	    {"line 9: \"count\" line of worker 1 shows 0, not 10000000"}},
	Broken{"StartLineTwice", inserted(2, "0"), lf64,
	    {"line 3: start line 0 again"}},
	Broken{"CountLineTwice", inserted(8, "count0= 10000000"), lf64,
	    {"line 9: \"count\" line of worker 0 again"}},
	Broken{"MissingStartLine", without(1), lf64,
	    {"worker 1 (reported): start line is missing"}},
	Broken{"ExtraLine", join_lines(valid) + "done\n", lf64,
	    {"line 11: unexpected line \"done\""}}),
    [](const auto &info) { return std::string(info.param.name); });

// Output with nothing right in it is told line by line: what a user sees
// from a program that printed nothing, or in the wrong line endings.
TEST(Check, NamesEveryLineOfAWhollyBrokenRun)
{
	EXPECT_EQ(contract::violations("", lf64).size(), 8U);
	EXPECT_EQ(contract::violations(join_lines(valid32), crlf32).size(),
	    valid32.size());
	EXPECT_EQ(contract::violations(join_lines(valid, "\r\n"), lf64).size(),
	    valid.size());
}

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

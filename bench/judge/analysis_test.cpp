// The analysis on made-up runs, as the measuring side would feed it: what
// the results' context and the console's summary say, p values, Holm's
// correction and the verdict included, and what they refuse to say where
// the evidence is missing.  No machine is needed: the repetitions are
// given.

#include "analysis.h"
#include "verdict.h"

#include <iomanip>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

const std::string control = "BM_TwoWorkers/256";

// The cases as the benchmark registers them on a machine of two CPUs or
// more: the sweep of two workers, one worker alone, two and eight workers
// in one line, and one pair of each of two kinds.
std::vector<Case>
registered()
{
	std::vector<Case> cases;
	cases.reserve(std::size(sweep) + 7);
	for (long d : sweep)
		cases.push_back({"BM_TwoWorkers/" + std::to_string(d),
		    Family::two_workers, d, 2, "",
		    d == far_apart ? "" : control, d == far_apart});
	cases.push_back(
	    {"BM_OneWorker", Family::one_worker, 0, 1, "", "", false});
	for (int n : {2, 8}) {
		const std::string name =
		    "BM_Workers/" + std::to_string(n) + "/";
		cases.push_back({name + "4", Family::workers, 4, n, "",
		    name + "256", false});
		cases.push_back(
		    {name + "256", Family::workers, 256, n, "", "", true});
	}
	for (const char *kind : {"same_l3", "other_package"})
		cases.push_back({std::string("BM_Pair/") + kind, Family::pair,
		    4, 2, kind, control, false});
	return cases;
}

std::vector<double>
range(double from, double to, int n)
{
	std::vector<double> v;
	v.reserve(static_cast<size_t>(n));
	for (int i = 0; i < n; i++)
		v.push_back(from + (to - from) * i / (n - 1));
	return v;
}

// A run's repetitions by case: as a Xeon shows them, 1.2x up to 32 bytes
// apart and noise from 64 on.
using Repetitions = std::map<std::string, std::vector<double>>;

Repetitions
xeon_run()
{
	Repetitions r;
	for (long d : sweep)
		r["BM_TwoWorkers/" + std::to_string(d)] =
		    d < 64 ? range(1.13, 1.24, 12) : range(0.96, 1.03, 12);
	r["BM_OneWorker"] = range(1.0, 1.1, 12);
	r["BM_Workers/2/4"] = range(1.1, 1.3, 12);
	r["BM_Workers/2/256"] = range(0.97, 1.02, 12);
	r["BM_Workers/8/4"] = range(2.0, 3.0, 12);
	r["BM_Workers/8/256"] = range(0.97, 1.02, 12);
	r["BM_Pair/same_l3"] = range(1.1, 1.2, 12);
	r["BM_Pair/other_package"] = range(0.98, 1.03, 12);
	return r;
}

struct Outcome {
	std::map<std::string, std::string> context;
	std::string summary;
};

Outcome
analyse(const Repetitions &run, bool measurable = true)
{
	Placement placement;
	placement.measurable = measurable;
	Analysis a(registered(), placement);
	// Repetition by repetition, the cases interleaved, as a run with
	// random interleaving reports them.
	for (size_t rep = 0; rep < 12; rep++)
		for (const auto &[name, sample] : run)
			if (rep < sample.size())
				a.add_repetition(name, sample[rep]);
	Outcome o;
	EXPECT_TRUE(a.conclude());
	EXPECT_FALSE(a.conclude()) << "concluded twice";
	for (const auto &[key, value] : a.context()) {
		EXPECT_TRUE(written_by_benchmark(key)) << key;
		EXPECT_TRUE(o.context.emplace(key, value).second)
		    << key << " written twice";
	}
	std::ostringstream s;
	a.write_summary(s);
	o.summary = s.str();
	return o;
}

// The number after "NAME=" in a finding's record.
double
field(const std::string &record, const std::string &name)
{
	const std::string padded = " " + record;
	const size_t at = padded.find(" " + name + "=");
	EXPECT_NE(at, std::string::npos) << name << " in " << record;
	return at == std::string::npos
	    ? -1
	    : std::stod(padded.substr(at + name.size() + 2));
}

Repetitions
without(Repetitions r, const std::vector<std::string> &names)
{
	for (const std::string &n : names)
		r.erase(n);
	return r;
}

Repetitions
only(const Repetitions &r, const std::vector<std::string> &names)
{
	Repetitions out;
	for (const std::string &n : names)
		out[n] = r.at(n);
	return out;
}

TEST(Analysis, WritesEachDistancesTestAndTheVerdict)
{
	const Repetitions run = xeon_run();
	const Outcome o = analyse(run);
	EXPECT_EQ(o.context.at("interference_distance"), "64");
	EXPECT_FALSE(o.context.contains("interference_why"))
	    << "a reason for no verdict beside a verdict";

	// The p values a reader recomputes from the repetitions: the test's
	// own, then Holm's over the six distances, each in its place.
	std::vector<double> p;
	for (long d : sweep)
		if (d != far_apart)
			p.push_back(rank_test_greater(
			    run.at("BM_TwoWorkers/" + std::to_string(d)),
			    run.at(control)));
	const std::vector<double> adjusted = holm(p);
	for (size_t k = 0; k + 1 < std::size(sweep); k++) {
		const std::string name =
		    "BM_TwoWorkers/" + std::to_string(sweep[k]);
		const std::string &r = o.context.at("finding_" + name);
		EXPECT_NEAR(field(r, "p"), p[k], p[k] * 0.01) << r;
		EXPECT_NEAR(field(r, "holm_p"), adjusted[k], adjusted[k] * 0.01)
		    << r;
		EXPECT_EQ(field(r, "repetitions"), 12) << r;
		EXPECT_TRUE(r.ends_with(sweep[k] < 64 ? " shares" : " apart"))
		    << r;
	}
	EXPECT_TRUE(o.context.at("finding_" + control).ends_with(" control"));
	EXPECT_TRUE(
	    o.context.at("finding_BM_OneWorker").ends_with(" untested"));
	EXPECT_TRUE(
	    o.context.at("finding_BM_Workers/8/256").ends_with(" control"));
	EXPECT_TRUE(
	    o.context.at("finding_BM_Workers/8/4").ends_with(" shares"));
	EXPECT_TRUE(
	    o.context.at("finding_BM_Pair/other_package").ends_with(" apart"));

	// The summary gives Holm's p, as the verdict is reached by it.
	std::ostringstream four;
	four << "     4 bytes apart: 1.19x (1.13x to 1.24x over 12 "
		"repetitions; p = "
	     << std::scientific << std::setprecision(0) << adjusted[0]
	     << "): shares\n";
	EXPECT_NE(o.summary.find(four.str()), std::string::npos) << o.summary;
	EXPECT_NE(o.summary.find("   256 bytes apart: 0.99x (0.96x to 1.03x "
				 "over 12 repetitions): the control\n"),
	    std::string::npos)
	    << o.summary;
	EXPECT_NE(o.summary.find(
		      "Shared up to 32 bytes apart; gone from 64 bytes.\n"),
	    std::string::npos)
	    << o.summary;
}

struct Missing {
	const char *name;
	Repetitions run;
	bool measurable;  // two CPUs or more to count on at once
	std::string why;  // what the summary and the context say of it
};

void
PrintTo(const Missing &m, std::ostream *os)
{
	*os << m.name;
}

class NoEvidence : public testing::TestWithParam<Missing> {};

// A case whose noise was not measured gets no p value and no finding,
// only what was measured and why it was not judged.
TEST_P(NoEvidence, SaysWhyAndGivesNoP)
{
	const Missing &m = GetParam();
	const Outcome o = analyse(m.run, m.measurable);
	for (const auto &[key, value] : o.context)
		if (key.starts_with("finding_") &&
		    key != "finding_BM_OneWorker" &&
		    !value.ends_with(" control")) {
			EXPECT_EQ(value.find(" p="), std::string::npos)
			    << value;
			EXPECT_NE(value.find(" untested: " + m.why),
			    std::string::npos)
			    << value;
		}
	EXPECT_EQ(o.summary.find("p = "), std::string::npos) << o.summary;
	for (const char *word : {"): shares", "): apart", "): undecided"})
		EXPECT_EQ(o.summary.find(word), std::string::npos) << o.summary;
	EXPECT_NE(o.summary.find(": not judged, " + m.why), std::string::npos)
	    << o.summary;
	EXPECT_TRUE(o.context.contains("interference_why"));
}

INSTANTIATE_TEST_SUITE_P(Analysis, NoEvidence,
    testing::Values(
	Missing{"PairsAlone",
	    only(xeon_run(), {"BM_Pair/same_l3", "BM_Pair/other_package"}),
	    true, "its control " + control + " was not measured"},
	Missing{"EightWorkersAlone", only(xeon_run(), {"BM_Workers/8/4"}), true,
	    "its control BM_Workers/8/256 was not measured"},
	Missing{"SweepWithoutItsControl",
	    only(xeon_run(),
		{"BM_TwoWorkers/4", "BM_TwoWorkers/8", "BM_TwoWorkers/64",
		    "BM_TwoWorkers/128"}),
	    true, "its control " + control + " was not measured"},
	// Workers that took turns on one CPU shared nothing, whatever
	// their ratios say.
	Missing{
	    "OneCpu", xeon_run(), false, "the workers took turns on one CPU"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Analysis, SaysWhyThereIsNoVerdict)
{
	const Outcome o = analyse(without(xeon_run(), {control}));
	EXPECT_EQ(o.context.at("interference_distance"), "unknown");
	EXPECT_NE(o.context.at("interference_why").find("control"),
	    std::string::npos);
	EXPECT_NE(o.summary.find("No verdict: the 256-byte control"),
	    std::string::npos)
	    << o.summary;
}

TEST(Analysis, CountsRepetitionsAndFailures)
{
	Analysis a(registered(), Placement{});
	a.add_repetition("BM_TwoWorkers/4", 1.5);
	a.add_repetition("BM_Unknown", 2.0);
	a.add_failure("BM_TwoWorkers/8", "cannot pin a worker to CPU 3");
	a.add_failure("BM_TwoWorkers/16", "later");
	EXPECT_EQ(a.measured(), 2);
	EXPECT_EQ(a.failed(), 2);
	EXPECT_EQ(
	    a.first_failure(), "BM_TwoWorkers/8: cannot pin a worker to CPU 3");
}

}  // namespace

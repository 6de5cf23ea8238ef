/*
 * Turns the ratios measured for each case into findings, and gives them twice: as key and value
 * entries for the results' context and as text for the console. add_repetition() and add_failure()
 * only collect; conclude() then judges, filling judged_, untested_, the pair map and context_;
 * write_summary() reads these and changes nothing. A summary written before conclude() would
 * therefore show ratios without findings. The maps are keyed by case name, while loops over cases_
 * set the order of the findings, so the order of registration is the order a reader sees.
 */
#include "analysis.h"

#include "cpu_list.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iomanip>
#include <sstream>
#include <utility>

namespace {

// The context keys the benchmark writes: these whole, and any that starts
// with one of the prefixes (pair_same_l3, finding_BM_TwoWorkers/4).
const char *const context_keys[] = {"interference_distance",
    "interference_rule", "interference_why", "worker_cpus", "worker_pair_kind",
    "kinds_of_pair", "pair_kinds", "cpu_model", "system", "worker_steps"};
// A key that this code adds to the context has to match one of the two lists, or a value of the
// user's under the same key would keep the measured one out. "pair_" takes in the whole pair_map_
// group, and "finding_" the entry of each measured case.
const char *const context_prefixes[] = {"pair_", "finding_"};

// 0.034, or 4e-07 where it is small.
std::string
p_text(double p)
{
	std::ostringstream s;
	// Three fixed decimals would print 0.0004 as 0.000; the scientific form gives 4e-04 instead.
	if (p < 0.001)
		s << std::scientific << std::setprecision(0) << p;
	else
		s << std::fixed << std::setprecision(3) << p;
	return s.str();
}

// "1.20x (1.13x to 1.24x over 12 repetitions; p = 2e-06): shares".
std::string
line(const Judged &j, bool tested)
{
	std::string s = fixed(j.median) + "x (";
	// A single repetition has no range, so the text shrinks to "1.20x (1 repetition)".
	if (j.repetitions > 1)
		s += fixed(j.min) + "x to " + fixed(j.max) + "x over ";
	s += std::to_string(j.repetitions) + " repetition" +
	    (j.repetitions == 1 ? "" : "s");
	// Shows the corrected p, the one the finding rests on; record() gives the raw one beside it.
	// Without a test, the p and finding in `j` mean nothing and are left out.
	if (tested)
		s += "; p = " + p_text(j.adjusted) +
		    "): " + finding_name(j.finding);
	else
		s += ")";
	return s;
}

// What the context says of a case, for a reader to recompute the verdict.
std::string
record(const Judged &j, const char *what)
{
	std::ostringstream s;
	s << "repetitions=" << j.repetitions << " median=" << fixed(j.median, 4)
	  << " min=" << fixed(j.min, 4) << " max=" << fixed(j.max, 4);
	// A null `what` means the case was judged; otherwise `what` takes the place of the p values.
	// The precision of three significant digits stays set on the stream, so it holds for holm_p
	// too.
	if (what == nullptr)
		s << " p=" << std::setprecision(3) << j.p
		  << " holm_p=" << j.adjusted << " " << finding_name(j.finding);
	else
		s << " " << what;
	return s.str();
}

}  // namespace

bool
written_by_benchmark(const std::string &key)
{
	return std::ranges::any_of(
		   context_keys, [&](const char *k) { return key == k; }) ||
	    std::ranges::any_of(context_prefixes,
		[&](const char *p) { return key.starts_with(p); });
}

Analysis::Analysis(std::vector<Case> cases, Placement placement)
    : cases_(std::move(cases)), placement_(std::move(placement))
{
}

// The pointer leads into cases_, which does not change after construction, so it stays valid as
// long as the analysis does.
const Case *
Analysis::find(const std::string &name) const
{
	for (const Case &c : cases_)
		if (c.name == name)
			return &c;
	return nullptr;
}

void
Analysis::add_repetition(const std::string &name, std::optional<double> ratio)
{
	measured_++;
	// Counted above even if it is dropped here: a repetition of an unregistered name, or one
	// without a ratio, still raises measured(). Since an entry of samples_ is made only together
	// with a value, a name found there has at least one repetition, and the code below relies on
	// that.
	if (ratio && find(name) != nullptr)
		samples_[name].push_back(*ratio);
}

void
Analysis::add_failure(const std::string &name, const std::string &why)
{
	if (failed_++ == 0)
		first_failure_ = name + ": " + why;
}

// Compares each measured case of one family with its control. The whole family goes to judge() in
// one call, because Holm's correction depends on how many comparisons are made together. The
// control is looked up by name among all samples, so it may belong to another family, as
// BM_TwoWorkers/256 does for the pairs.
void
Analysis::judge_family(Family family)
{
	std::vector<const Case *> members;
	std::vector<Comparison> comparisons;
	for (const Case &c : cases_) {
		const auto s = samples_.find(c.name);
		if (c.family != family || c.is_control || s == samples_.end())
			continue;
		// No p value without the noise it is measured against.
		const auto control = samples_.find(c.control);
		if (control == samples_.end()) {
			untested_[c.name] =
			    "its control " + c.control + " was not measured";
			continue;
		}
		// These two vectors grow in step: result i of judge() belongs to member i.
		members.push_back(&c);
		comparisons.push_back({s->second, control->second});
	}
	const std::vector<Judged> judged = judge(comparisons);
	for (size_t i = 0; i < members.size(); i++)
		judged_[members[i]->name] = judged[i];
}

// Repetitions must all be in before this call, as later ones would never be judged. The guard
// keeps a second call from appending every context entry again. write_context() comes last because
// it reads the judged_ and untested_ that the steps before it fill.
bool
Analysis::conclude()
{
	if (concluded_)
		return false;
	concluded_ = true;
	judge_sweep();
	if (placement_.measurable) {
		judge_family(Family::workers);
		judge_family(Family::pair);
	}
	map_pairs();
	write_context();
	return true;
}

void
Analysis::judge_sweep()
{
	Sweep sweep_of_two;
	sweep_of_two.distances.assign(std::begin(sweep), std::end(sweep));
	sweep_of_two.control = far_apart;
	// Unmeasured distances get no entry. The control's own penalties go in as well, under
	// far_apart, for the others to be tested against.
	for (const Case &c : cases_)
		if (c.family == Family::two_workers)
			if (const auto s = samples_.find(c.name);
			    s != samples_.end())
				sweep_of_two.penalties[c.distance] = s->second;
	verdict_ = interference(sweep_of_two);
	if (!placement_.measurable) {
		// Workers that take turns share no line: no case is judged.
		verdict_ = Interference{};
		verdict_.why = "this process may run on one CPU only, so the "
			       "workers take turns on it instead of counting "
			       "at the same time.";
		// Marks the cases of the other families too, since conclude() does not call judge_family()
		// on one CPU.
		for (const Case &c : cases_)
			if (!c.is_control && c.family != Family::one_worker &&
			    samples_.contains(c.name))
				untested_[c.name] = "the workers took turns on "
						    "one CPU";
		return;
	}
	for (const Case &c : cases_) {
		if (c.family != Family::two_workers)
			continue;
		// The control itself lands in neither map; write_context() and write_summary() label it
		// from is_control.
		if (const auto j = verdict_.judged.find(c.distance);
		    j != verdict_.judged.end())
			judged_[c.name] = j->second;
		else if (!c.is_control && samples_.contains(c.name))
			untested_[c.name] =
			    "its control " + c.control + " was not measured";
	}
}

void
Analysis::write_context()
{
	context_.emplace_back("interference_distance", describe(verdict_));
	// The numbers in this text come from the constants, so it follows when they change.
	context_.emplace_back("interference_rule",
	    "a slot distance shares the line when its penalties lie above "
	    "those of the control BM_TwoWorkers/" +
		std::to_string(far_apart) +
		" by a one-sided Mann-Whitney U test at p <= " +
		fixed(test_level) +
		" after Holm's correction over the distances tested, and its "
		"median penalty is " +
		fixed(smallest_effect) +
		"x or more; below that it does not share, and otherwise it is "
		"undecided.  The interference distance lies between the "
		"farthest distance that shares and the nearest from which "
		"every distance measured does not.");
	if (verdict_.verdict == Interference::unknown)
		context_.emplace_back("interference_why", verdict_.why);
	for (const Case &c : cases_) {
		const auto s = samples_.find(c.name);
		if (s == samples_.end())
			continue;
		const auto j = judged_.find(c.name);
		const auto why = untested_.find(c.name);
		// Three outcomes: a judged case gives its p values and finding, a control ends in
		// "control", and the rest end in "untested", followed by the reason if there is one.
		// BM_OneWorker has no control and so gets no reason.
		std::string value = j != judged_.end()
		    ? record(j->second, nullptr)
		    : record(::summarize(s->second),
			  c.is_control ? "control" : "untested");
		if (j == judged_.end() && why != untested_.end())
			value += ": " + why->second;
		context_.emplace_back("finding_" + c.name, value);
	}
}

void
Analysis::map_pairs()
{
	CostMatrix medians;
	for (const Case &c : cases_) {
		if (c.family != Family::pair_map)
			continue;
		// Counts registered cases, while the maps below count distinct pairs. "5 of 6 pairs" holds
		// only if each pair is registered once, in one order of its CPUs.
		pair_map_pairs_++;
		const auto s = samples_.find(c.name);
		if (s == samples_.end()) {
			pair_map_missing_.emplace_back(c.cpu_a, c.cpu_b);
			continue;
		}
		const Judged j = ::summarize(s->second);
		pair_map_[{c.cpu_a, c.cpu_b}] = j;
		medians[{c.cpu_a, c.cpu_b}] = j.median;
	}
	// With nothing measured, no pair_map_ key is written, and pair_map_ stays empty, which also
	// silences write_pair_map().
	if (medians.empty())
		return;
	context_.emplace_back("pair_map_measured",
	    std::to_string(medians.size()) + " of " +
		std::to_string(pair_map_pairs_) + " pairs");
	// Groups of a part of the pairs would be groups of that part: a
	// filter that kept the pairs of one CPU leaves nothing to tell the
	// others apart by.
	if (!pair_map_missing_.empty())
		context_.emplace_back(
		    "pair_map_missing", describe_pairs(pair_map_missing_));
	else
		levels_ = find_levels(medians);
	if (!levels_.empty()) {
		const auto write = [&](const std::string &prefix,
				       const Level &l) {
			context_.emplace_back(
			    prefix + "groups", describe_group_list(l.groups));
			context_.emplace_back(
			    prefix + "within", fixed(l.within, 4));
			if (l.across)
				context_.emplace_back(
				    prefix + "across", fixed(*l.across, 4));
		};
		// The finest level under the keys of one, then every level.
		write("pair_map_", levels_.front());
		context_.emplace_back(
		    "pair_map_levels", std::to_string(levels_.size()));
		// Numbered from 1, so pair_map_level_1_groups repeats pair_map_groups.
		for (size_t i = 0; i < levels_.size(); i++)
			write("pair_map_level_" + std::to_string(i + 1) + "_",
			    levels_[i]);
	}
	if (!placement_.reported_groups.empty())
		context_.emplace_back(
		    "pair_map_reported", placement_.reported_groups);
}

void
Analysis::write_pair_map(std::ostream &out) const
{
	if (pair_map_.empty())
		return;
	std::vector<int> cpus;
	for (const auto &[pair, j] : pair_map_) {
		cpus.push_back(pair.first);
		cpus.push_back(pair.second);
	}
	// CPUs known only from missing pairs still get their place in the triangle.
	for (const auto &[a, b] : pair_map_missing_) {
		cpus.push_back(a);
		cpus.push_back(b);
	}
	// std::unique drops only neighbouring duplicates, hence the sort.
	std::sort(cpus.begin(), cpus.end());
	cpus.erase(std::unique(cpus.begin(), cpus.end()), cpus.end());
	std::map<std::pair<int, int>, std::string> medians, spreads;
	// The early return makes begin() a real element here. The strict comparisons below keep the
	// first pair on a tie.
	auto cheapest = pair_map_.begin(), dearest = pair_map_.begin();
	for (auto it = pair_map_.begin(); it != pair_map_.end(); ++it) {
		const Judged &j = it->second;
		// 1.234 prints as 1.23 and 12.34 as 12.3, which keeps the columns narrow.
		medians[it->first] = fixed(j.median, j.median < 10 ? 2 : 1);
		// Repetitions from 1.10 to 1.32 give a spread of 1.20; a smallest ratio of zero gives "-"
		// instead of a division by zero.
		spreads[it->first] = j.min > 0
		    ? fixed(j.max / j.min, j.max / j.min < 10 ? 2 : 1)
		    : "-";
		if (j.median < cheapest->second.median)
			cheapest = it;
		if (j.median > dearest->second.median)
			dearest = it;
	}
	const size_t reps = pair_map_.begin()->second.repetitions;
	out << "\nPair map: two workers " << nearest << " bytes apart against "
	    << far_apart << " on each pair of CPUs,\nthe median penalty over "
	    << reps << " repetition" << (reps == 1 ? "" : "s") << ":\n";
	write_triangle(out, cpus, medians);
	// The largest and smallest of one repetition are the same, so a spread would say nothing.
	if (reps > 1) {
		out << "and its spread, the largest repetition against the "
		       "smallest:\n";
		write_triangle(out, cpus, spreads);
	}
	const auto pair_text = [](const auto &it) {
		return "CPUs " + std::to_string(it->first.first) + " and " +
		    std::to_string(it->first.second) + ", " +
		    fixed(it->second.median) + "x";
	};
	out << "Cheapest pair: " << pair_text(cheapest)
	    << "; dearest: " << pair_text(dearest) << ".\n";
	// Both branches leave their sentence open, for the system's report to join before the full
	// stop.
	if (!pair_map_missing_.empty()) {
		// A long list on the console is the file's to give whole.
		constexpr size_t shown = 8;
		out << "Not grouped: " << pair_map_.size() << " of the "
		    << pair_map_pairs_ << " pairs were measured, not "
		    << describe_pairs(pair_map_missing_, shown)
		    << ", and groups need every pair";
	} else {
		out << "Measured: ";
		for (size_t i = 0; i < levels_.size(); i++)
			out << (i > 0 ? ";\n  a level up, " : "")
			    << describe_level(levels_[i]);
	}
	if (!placement_.reported_groups.empty())
		out << "; the system reports " << placement_.reported_groups;
	out << ".\n";
}

// One line of the summary after another, each under its own condition,
// in the order printed.
// NOLINTBEGIN(readability-function-cognitive-complexity)
void
Analysis::write_summary(std::ostream &out) const
{
	write_pair_map(out);
	// Looks for a finding first, then for a reason why there is none, and falls back to the bare
	// ratios.
	const auto judged = [&](const Case &c) -> std::string {
		if (const auto j = judged_.find(c.name); j != judged_.end())
			return line(j->second, true);
		const auto s = samples_.find(c.name);
		if (s == samples_.end())
			return "";
		if (const auto why = untested_.find(c.name);
		    why != untested_.end())
			return line(::summarize(s->second), false) +
			    ": not judged, " + why->second;
		return line(::summarize(s->second), false) +
		    (c.is_control ? ": the control" : "");
	};
	// Set by the first measured case of a section, so a section without one prints no heading.
	// After the sweep it also tells whether the verdict has anything to explain.
	bool header = false;
	for (const Case &c : cases_) {
		if (c.family != Family::two_workers ||
		    !samples_.contains(c.name))
			continue;
		if (!header)
			out << "\nTwo workers, time against slots " << far_apart
			    << " bytes apart in the same iteration: the median "
			       "penalty, its range,\nand p, of a one-sided "
			       "rank "
			       "test against the control's penalties, Holm-"
			       "corrected:\n";
		header = true;
		out << std::setw(6) << c.distance
		    << " bytes apart: " << judged(c) << "\n";
	}
	// A run filtered to other families skips the verdict, but on one CPU the reason is given
	// regardless.
	if (header || !placement_.measurable)
		out << explain(verdict_) << "\n";
	if (header) {
		out << "A distance shares at p <= " << fixed(test_level)
		    << " with a median penalty of " << fixed(smallest_effect)
		    << "x or more.\n";
		if (!placement_.two_workers.empty())
			out << "The two workers ran on CPUs "
			    << placement_.two_workers << ", "
			    << (placement_.two_workers_kind.empty()
				       ? "a pair of a kind the system does "
					 "not tell"
				       : "a " + placement_.two_workers_kind +
					   " pair")
			    << ".\n";
#ifdef __cpp_lib_hardware_interference_size
		out << "std::hardware_destructive_interference_size is "
		    << std::hardware_destructive_interference_size
		    << " bytes.\n";
#else
		out << "This compiler does not provide "
		       "std::hardware_destructive_interference_size.\n";
#endif
	}

	header = false;
	// The controls are left out here; they serve only as the noise that judged() compares against.
	for (const Case &c : cases_) {
		if (c.family != Family::workers || c.is_control ||
		    !samples_.contains(c.name))
			continue;
		if (!header)
			out << "\nN workers in one 64-byte line, against N "
			    << far_apart << " bytes apart:\n";
		header = true;
		out << std::setw(6) << c.workers << " workers: " << judged(c)
		    << "\n";
	}

	header = false;
	for (const Case &c : cases_) {
		if (c.family != Family::pair || !samples_.contains(c.name))
			continue;
		if (!header)
			out << "\nBy kind of pair, two workers " << nearest
			    << " bytes apart against " << far_apart
			    << " on the same two CPUs:\n";
		header = true;
		// The CPUs come from the placement, not from the case; a kind it does not list shows "?".
		const auto cpus = placement_.pairs.find(c.kind);
		out << std::setw(14) << c.kind << " (CPUs "
		    << (cpus == placement_.pairs.end() ? "?" : cpus->second)
		    << "): " << judged(c) << "\n";
	}
	if (placement_.measurable && placement_.pairs.empty() &&
	    pair_map_.empty())
		out << "\nThe system reports too little of where its CPUs sit "
		       "to tell kinds of pair apart.\n";

	// This ratio has no control, so it is printed without a p: ratios spread evenly from 1.0 to
	// 1.1 over 12 repetitions read "1.05x (1.00x to 1.10x over 12 repetitions)".
	if (const auto one = samples_.find("BM_OneWorker");
	    one != samples_.end())
		out << "\nTwo workers " << far_apart << " bytes apart take "
		    << line(::summarize(one->second), false)
		    << " the time of one worker alone.\n";
}
// NOLINTEND(readability-function-cognitive-complexity)

/*
 * Wraps a benchmark reporter, draws a verdict on false sharing from the runs that pass through,
 * and hands those runs on. ReportRuns files the penalties by case name in estimates_; Finalize
 * reads them back through penalties, and interference, describe and explain turn them into a
 * verdict and its wording. A live instance forwards context and runs as they come and prints a
 * summary at the end. One that is not live holds both until Finalize, because the verdict goes
 * into the context, which is written ahead of the runs.
 */
#include "findings.h"

#include "cases.h"

#include <cerrno>
#include <cstring>
#include <iomanip>
#include <new>
#include <ostream>
#include <sstream>
#include <utility>

// Walks from the farthest distance inwards and stops at the first penalty above the limit, so a
// low penalty nearer than a high one does not count. With 4 to 32 above the limit and 64 to 256
// within it, the walk stops at 32 and returns gone with shared 32 and apart 64.
Interference
interference(const std::map<long, double> &penalty)
{
	if (penalty.empty())
		return {};
	auto it = penalty.rbegin();
	if (it->second > shared_above)
		return {Interference::not_gone, it->first, 0};
	long apart = 0;
	for (; it != penalty.rend() && it->second <= shared_above; ++it)
		apart = it->first;
	if (it != penalty.rend())
		return {Interference::gone, it->first, apart};
	// The walk ran off the near end. Only a run that measured the program's own distance can say
	// none; one filtered to 64, 128 and 256 gives shared 0 and apart 64, which describe writes as
	// "<=64".
	if (apart == nearest)
		return {Interference::none, 0, nearest};
	return {Interference::gone, 0, apart};
}

namespace {

// Whether the two distances that bracket the end are next to each other
// in the sweep, which doubles the distance from case to case.
bool
adjacent(const Interference &i)
{
	return i.shared * 2 == i.apart;
}

}  // namespace

std::string
describe(const Interference &i)
{
	const std::string shared = std::to_string(i.shared);
	const std::string apart = std::to_string(i.apart);
	switch (i.verdict) {
	case Interference::unknown:
		return "unknown";
	case Interference::none:
		return "none";
	case Interference::not_gone:
		return ">" + shared;
	case Interference::gone:
		break;
	}
	if (i.shared == 0)
		return "<=" + apart;
	// 32 and 64 give "64", since the sweep has nothing between them; 16 and 64, with 32 not
	// measured, give "16..64".
	if (adjacent(i))
		return apart;
	return shared + ".." + apart;
}

std::string
explain(const Interference &i)
{
	std::ostringstream s;
	s << std::fixed << std::setprecision(2);
	switch (i.verdict) {
	case Interference::unknown:
		s << "No case of two workers was measured, so there is no "
		     "verdict.";
		break;
	case Interference::none:
		s << "No distance shows false sharing: the median penalty is "
		     "at most "
		  << shared_above << "x even at " << nearest << " bytes apart.";
		break;
	case Interference::not_gone:
		s << "The median penalty is above " << shared_above
		  << "x at every distance measured, up to " << i.shared
		  << " bytes apart.";
		break;
	case Interference::gone:
		if (i.shared == 0) {
			s << "The median penalty is at most " << shared_above
			  << "x from " << i.apart
			  << " bytes apart on, the nearest distance measured; "
			     "nearer ones were not measured.";
			break;
		}
		s << "The penalty is gone " << (adjacent(i) ? "" : "somewhere ")
		  << "between " << i.shared << " and " << i.apart
		  << " bytes apart";
		if (!adjacent(i))
			s << " (none between was measured)";
		s << ": the median penalty is above " << shared_above << "x at "
		  << i.shared << " and at most " << shared_above << "x from "
		  << i.apart << " on.";
		break;
	}
	return s.str();
}

Findings::Findings(
    benchmark::BenchmarkReporter *inner, bool live, Placement placement)
    : inner_(inner), live_(live), placement_(std::move(placement))
{
}

// The library sets this reporter's streams; the one inside must use them.
void
Findings::attach()
{
	inner_->SetOutputStream(&GetOutputStream());
	inner_->SetErrorStream(&GetErrorStream());
}

bool
Findings::ReportContext(const Context &context)
{
	// Kept for Finalize, which passes it on if this reporter is not live. Returning true below
	// lets the library go on to run the cases.
	context_.emplace(context);
	if (!live_)
		return true;
	attach();
	return inner_->ReportContext(context);
}

void
Findings::ReportRuns(const std::vector<Run> &runs)
{
	for (const Run &r : runs) {
		const std::string name = r.run_name.function_name +
		    (r.run_name.args.empty() ? "" : "/" + r.run_name.args);
		if (r.error_occurred) {
			if (failed_++ == 0)
				first_failure_ = name + ": " + r.error_message;
			continue;
		}
		// Aggregates count too: they may be all the display gets.
		measured_++;
		// A case sets at most one of these counters, so both can use the single estimate under the
		// case's name.
		for (const char *counter : {"penalty", "padded_cost"}) {
			const auto c = r.counters.find(counter);
			if (c == r.counters.end())
				continue;
			// The median of repetitions where there are some, else
			// the one measurement.
			if (r.aggregate_name == "median" ||
			    (r.run_type == Run::RT_Iteration &&
				r.repetitions == 1))
				estimates_[name].median = c->second;
			else if (r.aggregate_name == "min")
				estimates_[name].min = c->second;
			else if (r.aggregate_name == "max")
				estimates_[name].max = c->second;
		}
	}
	if (live_)
		inner_->ReportRuns(runs);
	else
		held_.insert(held_.end(), runs.begin(), runs.end());
}

// What follows the prefix must be a number: BM_TwoWorkers/64 gives the key 64. Numeric keys put 8
// before 16, the order interference needs, where the names themselves would sort 16 first.
std::map<long, double>
Findings::penalties(const std::string &prefix) const
{
	std::map<long, double> p;
	for (const auto &[name, e] : estimates_)
		if (name.starts_with(prefix))
			p[std::stol(name.substr(prefix.size()))] = e.median;
	return p;
}

void
Findings::Finalize()
{
	// Both reporters get here, and the context takes each key once.
	static bool added = false;
	if (!added) {
		const Interference i = placement_.measurable
		    ? interference(penalties("BM_TwoWorkers/"))
		    : Interference{};
		benchmark::AddCustomContext(
		    "interference_distance", describe(i));
		std::ostringstream rule;
		rule << "the smallest slot distance in bytes from which every "
			"median penalty is at most "
		     << shared_above << "x";
		benchmark::AddCustomContext("interference_rule", rule.str());
		added = true;
	}
	if (!live_ && context_) {
		attach();
		inner_->ReportContext(*context_);
		if (!held_.empty())
			inner_->ReportRuns(held_);
	}
	inner_->Finalize();
	// The summary is plain text, and main sets live only for a console display, so it never lands
	// in JSON or CSV output.
	if (live_)
		summarize(GetOutputStream());
	// The stream keeps only that it failed: errno, read at once, says why.
	errno = 0;
	// Flushing brings out a failure still hidden in the buffer, which main asks about before it
	// commits the results file.
	if (!GetOutputStream().flush().good())
		write_error_ =
		    errno != 0 ? std::strerror(errno) : "write error";
}

void
Findings::summarize(std::ostream &out) const
{
	const auto range = [&](const std::string &name) {
		std::ostringstream s;
		const auto &e = estimates_.at(name);
		// Both are there only when repetitions gave min and max aggregates; a single run prints
		// its median with no range.
		if (e.min && e.max)
			s << " (" << std::fixed << std::setprecision(2)
			  << *e.min << "x to " << *e.max << "x)";
		return s.str();
	};
	out << std::fixed << std::setprecision(2);

	if (!placement_.measurable)
		out << "\nFalse sharing cannot be measured here: this process "
		       "may run on one CPU only, so the workers take turns on "
		       "it instead of counting at the same time.\n";

	const auto two = penalties("BM_TwoWorkers/");
	if (!two.empty()) {
		out << "\nTwo workers, time against slots " << far_apart
		    << " bytes apart in the same iteration\n"
		    << "(median over repetitions, and the range):\n";
		for (const auto &[d, p] : two)
			out << std::setw(6) << d << " bytes apart: " << p << "x"
			    << range("BM_TwoWorkers/" + std::to_string(d))
			    << "\n";
		if (placement_.measurable)
			out << explain(interference(two)) << "\n";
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

	const std::string sweep = "BM_Workers/";
	bool header = false;
	for (const auto &[name, e] : estimates_) {
		// Takes the 4-byte rows and leaves out the far_apart controls. BM_Workers/8/4 loses the
		// prefix and the two characters "/4" below, which leaves 8.
		if (!name.starts_with(sweep) || !name.ends_with("/4"))
			continue;
		if (!header)
			out << "\nN workers in one 64-byte line, against N "
			    << far_apart << " bytes apart:\n";
		header = true;
		out << std::setw(6)
		    << name.substr(sweep.size(), name.size() - sweep.size() - 2)
		    << " workers: " << e.median << "x" << range(name) << "\n";
	}

	const std::string pair = "BM_Pair/";
	header = false;
	for (const auto &[kind, cpus] : placement_.pairs) {
		// A kind has no estimate when its case was filtered out or failed.
		const auto e = estimates_.find(pair + kind);
		if (e == estimates_.end())
			continue;
		if (!header)
			out << "\nBy kind of pair, two workers " << nearest
			    << " bytes apart against " << far_apart
			    << " on the same two CPUs:\n";
		header = true;
		out << std::setw(14) << kind << " (CPUs " << cpus
		    << "): " << e->second.median << "x" << range(e->first)
		    << "\n";
	}
	// With fewer than two CPUs main leaves the pairs empty whatever the topology says, and the
	// first paragraph has already given the reason.
	if (placement_.measurable && placement_.pairs.empty())
		out << "\nThe system reports too little of where its CPUs sit "
		       "to tell kinds of pair apart.\n";

	const auto one = estimates_.find("BM_OneWorker");
	if (one != estimates_.end())
		out << "\nTwo workers " << far_apart << " bytes apart take "
		    << one->second.median << "x the time of one worker alone"
		    << range("BM_OneWorker") << ".\n";
}

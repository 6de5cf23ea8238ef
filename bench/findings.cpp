#include "findings.h"

#include "cases.h"

#include <iomanip>
#include <new>
#include <ostream>
#include <sstream>

Interference
interference(const std::map<long, double> &penalty)
{
	if (penalty.empty() || penalty.begin()->second <= shared_above)
		return {};
	Interference i{Interference::not_gone, penalty.rbegin()->first};
	for (auto it = penalty.rbegin();
	     it != penalty.rend() && it->second <= shared_above; ++it)
		i = {Interference::gone_from, it->first};
	return i;
}

std::string
describe(const Interference &i)
{
	switch (i.verdict) {
	case Interference::none:
		return "none";
	case Interference::gone_from:
		return std::to_string(i.distance);
	case Interference::not_gone:
		break;
	}
	std::string beyond = ">";
	return beyond.append(std::to_string(i.distance));
}

Findings::Findings(
    std::unique_ptr<benchmark::BenchmarkReporter> inner, bool live)
    : inner_(std::move(inner)), live_(live)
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
		if (r.error_occurred)
			continue;
		const std::string name = r.run_name.function_name +
		    (r.run_name.args.empty() ? "" : "/" + r.run_name.args);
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
		batches_.push_back(runs);
}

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
	const auto two = penalties("BM_TwoWorkers/");
	if (!two.empty()) {
		// Both reporters get here, and the context takes each key once.
		static bool added = false;
		if (!added) {
			benchmark::AddCustomContext("interference_distance",
			    describe(interference(two)));
			std::ostringstream rule;
			rule
			    << "the smallest slot distance in bytes from which "
			       "every penalty is at most "
			    << shared_above << "x";
			benchmark::AddCustomContext(
			    "interference_rule", rule.str());
			added = true;
		}
	}
	if (!live_ && context_) {
		attach();
		inner_->ReportContext(*context_);
		for (const auto &runs : batches_)
			inner_->ReportRuns(runs);
	}
	inner_->Finalize();
	if (live_)
		summarize(GetOutputStream());
}

void
Findings::summarize(std::ostream &out) const
{
	const auto range = [&](const std::string &name) {
		std::ostringstream s;
		const auto &e = estimates_.at(name);
		if (e.min && e.max)
			s << " (" << std::fixed << std::setprecision(2)
			  << *e.min << "x to " << *e.max << "x)";
		return s.str();
	};
	out << std::fixed << std::setprecision(2);

	const auto two = penalties("BM_TwoWorkers/");
	if (!two.empty()) {
		out << "\nTwo workers, time against slots " << far_apart
		    << " bytes apart in the same iteration\n"
		    << "(median over repetitions, and the range):\n";
		for (const auto &[d, p] : two)
			out << std::setw(6) << d << " bytes apart: " << p << "x"
			    << range("BM_TwoWorkers/" + std::to_string(d))
			    << "\n";
		const Interference i = interference(two);
		switch (i.verdict) {
		case Interference::none:
			out << "No distance shows false sharing: even the "
			       "nearest is within "
			    << shared_above << "x.\n";
			break;
		case Interference::gone_from:
			out << "The penalty is gone (every ratio at most "
			    << shared_above << "x) from " << i.distance
			    << " bytes apart.\n";
			break;
		case Interference::not_gone:
			out << "The penalty lasts to the farthest distance "
			       "measured, "
			    << i.distance << " bytes.\n";
			break;
		}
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

	const auto one = estimates_.find("BM_OneWorker");
	if (one != estimates_.end())
		out << "\nTwo workers " << far_apart << " bytes apart take "
		    << one->second.median << "x the time of one worker alone"
		    << range("BM_OneWorker") << ".\n";
}

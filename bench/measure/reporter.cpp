#include "reporter.h"

#include <cerrno>
#include <cstring>

namespace {

// Where a run's ratio is: every case has one counter that says it.
const char *const ratio_counters[] = {"penalty", "padded_cost"};

void
feed(Analysis &analysis, const benchmark::BenchmarkReporter::Run &r)
{
	const std::string &name = r.run_name.function_name;
	if (r.error_occurred) {
		analysis.add_failure(name, r.error_message);
		return;
	}
	if (r.run_type != benchmark::BenchmarkReporter::Run::RT_Iteration)
		return;
	std::optional<double> ratio;
	for (const char *counter : ratio_counters)
		if (const auto c = r.counters.find(counter);
		    c != r.counters.end())
			ratio = c->second;
	analysis.add_repetition(name, ratio);
}

}  // namespace

FindingsReporter::FindingsReporter(benchmark::BenchmarkReporter *inner,
    bool live, Analysis &analysis, bool feeds, bool aggregates_only)
    : inner_(inner), live_(live), analysis_(analysis), feeds_(feeds),
      aggregates_only_(aggregates_only)
{
}

// The library sets this reporter's streams; the one inside must use them.
void
FindingsReporter::attach()
{
	inner_->SetOutputStream(&GetOutputStream());
	inner_->SetErrorStream(&GetErrorStream());
}

bool
FindingsReporter::ReportContext(const Context &context)
{
	context_.emplace(context);
	if (!live_)
		return true;
	attach();
	return inner_->ReportContext(context);
}

void
FindingsReporter::ReportRuns(const std::vector<Run> &runs)
{
	if (feeds_)
		for (const Run &r : runs)
			feed(analysis_, r);
	// The library shows the repetitions of a case unless its aggregates
	// follow, which it makes of two good repetitions or more.
	if (aggregates_only_ && !runs.empty() &&
	    runs.front().run_type == Run::RT_Iteration) {
		int good = 0;
		for (const Run &r : runs)
			good += r.error_occurred ? 0 : 1;
		if (good >= 2)
			return;
	}
	if (live_)
		inner_->ReportRuns(runs);
	else
		held_.insert(held_.end(), runs.begin(), runs.end());
}

void
FindingsReporter::Finalize()
{
	if (analysis_.conclude())
		for (const auto &[key, value] : analysis_.context())
			benchmark::AddCustomContext(key, value);
	if (!live_ && context_) {
		attach();
		inner_->ReportContext(*context_);
		if (!held_.empty())
			inner_->ReportRuns(held_);
	}
	inner_->Finalize();
	if (live_)
		analysis_.write_summary(GetOutputStream());
	// The stream keeps only that it failed: errno, read at once, says why.
	errno = 0;
	if (!GetOutputStream().flush().good())
		write_error_ =
		    errno != 0 ? std::strerror(errno) : "write error";
}

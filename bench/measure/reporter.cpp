#include "reporter.h"

#include "output.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <ostream>
#include <streambuf>
#include <string>

namespace {

// Passes what is written on to another stream's buffer, and keeps the
// reason of the first write that fails, read from errno at once.  A stream
// keeps only that it failed, and once it has, a flush no longer writes:
// errno is long gone by the end.
class ReasonBuffer : public HandingBuffer {
      public:
	explicit ReasonBuffer(std::streambuf *to) : to_(to)
	{
	}
	ReasonBuffer(const ReasonBuffer &) = delete;
	ReasonBuffer &operator=(const ReasonBuffer &) = delete;
	// "" or why a write failed.
	std::string
	error()
	{
		sync();
		return error_;
	}

      protected:
	bool
	hand_on(const char *data, std::size_t size) override
	{
		errno = 0;
		const auto n = static_cast<std::streamsize>(size);
		if ((n > 0 && to_->sputn(data, n) != n) || to_->pubsync() != 0)
			error_ =
			    errno != 0 ? std::strerror(errno) : "write error";
		return error_.empty();
	}

      private:
	std::streambuf *to_;
	std::string error_;
};

// Where a run's ratio is: every case has one counter that says it.
const char *const ratio_counters[] = {"penalty", "padded_cost"};

void
feed(Analysis &analysis, const benchmark::BenchmarkReporter::Run &r)
{
	const std::string &name = r.run_name.function_name;
	if (run_skipped(r)) {
		analysis.add_failure(name, skip_reason(r));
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
			good += run_skipped(r) ? 0 : 1;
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
	if (live_) {
		inner_->Finalize();
		analysis_.write_summary(GetOutputStream());
		errno = 0;
		if (!GetOutputStream().flush().good())
			write_error_ =
			    errno != 0 ? std::strerror(errno) : "write error";
		return;
	}
	// All of it is written now, through buffers that keep why a write
	// failed, whenever in the output that is: the output stream's, and
	// the error stream's where that is another (the display's, whose
	// context the library writes to standard error).
	std::streambuf *const to_out = GetOutputStream().rdbuf();
	std::streambuf *const to_err = GetErrorStream().rdbuf();
	ReasonBuffer out_reasons(to_out);
	const auto err_reasons =
	    to_err == to_out ? nullptr : std::make_unique<ReasonBuffer>(to_err);
	std::ostream out(&out_reasons);
	std::ostream err(err_reasons ? err_reasons.get() : &out_reasons);
	inner_->SetOutputStream(&out);
	inner_->SetErrorStream(&err);
	if (context_) {
		inner_->ReportContext(*context_);
		// Before the runs: in one file, the context comes first.
		err.flush();
		if (!held_.empty())
			inner_->ReportRuns(held_);
	}
	inner_->Finalize();
	write_error_ = out_reasons.error();
	if (write_error_.empty() && err_reasons)
		write_error_ = err_reasons->error();
	if (write_error_.empty() &&
	    (!GetOutputStream().flush().good() ||
		!GetErrorStream().flush().good()))
		write_error_ = "write error";
	attach();
}

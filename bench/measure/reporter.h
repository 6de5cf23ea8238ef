// The reporter that adds the analysis (analysis.h) to what Google
// Benchmark writes, in whichever format it was asked for.  One analysis,
// owned by the program, is fed by one of the reporters; both write from
// it.
#pragma once

#include "analysis.h"

#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

// Whether the library gave up a run, and why: Google Benchmark 1.7 says so
// in Run::error_occurred and error_message, 1.8 on in Run::skipped and
// skip_message.  A run skipped with a message alone is no measurement
// either.
template <class Run = benchmark::BenchmarkReporter::Run>
bool
run_skipped(const Run &r)
{
	if constexpr (requires { r.skipped; })
		return r.skipped != decltype(r.skipped){};
	else
		return r.error_occurred;
}

template <class Run = benchmark::BenchmarkReporter::Run>
std::string
skip_reason(const Run &r)
{
	if constexpr (requires { r.skip_message; })
		return r.skip_message;
	else
		return r.error_message;
}

// Reports through each of two reporters, the display and the results
// file's, what the library reports to one: the program opens the results
// file itself, and the library takes a reporter of a file only with a
// --benchmark_out of its own.
class BothReporter : public benchmark::BenchmarkReporter {
      public:
	// The display first, as the library takes the two.
	// NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
	BothReporter(benchmark::BenchmarkReporter *display,
	    benchmark::BenchmarkReporter *file)
	    : display_(display), file_(file)
	{
	}

	bool
	ReportContext(const Context &context) override
	{
		// As the library asks them, the file only if the display
		// goes on.
		return display_->ReportContext(context) &&
		    (file_ == nullptr || file_->ReportContext(context));
	}
	void
	ReportRuns(const std::vector<Run> &runs) override
	{
		display_->ReportRuns(runs);
		if (file_ != nullptr)
			file_->ReportRuns(runs);
	}
	void
	Finalize() override
	{
		display_->Finalize();
		if (file_ != nullptr)
			file_->Finalize();
	}

      private:
	benchmark::BenchmarkReporter *display_;
	benchmark::BenchmarkReporter *file_;
};

// Reports through `inner` and adds the findings: the verdict goes into
// the context, and for the console into a summary after the table.
// `live` passes each report on as it comes (the console); otherwise all of
// it waits for the end, when the findings are known (JSON and CSV, whose
// context comes first), and goes to `inner` in one batch, so that the CSV
// header names every counter of every case.  `feeds` gives every report to
// the analysis: one reporter does.  `aggregates_only` holds back the
// repetitions where their aggregates follow, as the library's flags ask.
// Held or not, the context goes where the library's reporter puts it: a
// console's or a CSV's on its error stream (standard error for the
// display), a JSON's on its output.
class FindingsReporter : public benchmark::BenchmarkReporter {
      public:
	FindingsReporter(benchmark::BenchmarkReporter *inner, bool live,
	    Analysis &analysis, bool feeds, bool aggregates_only);

	bool ReportContext(const Context &context) override;
	void ReportRuns(const std::vector<Run> &runs) override;
	void Finalize() override;

	// Whether everything reached the output stream, and if not, why.
	bool
	written() const
	{
		return write_error_.empty();
	}
	const std::string &
	write_error() const
	{
		return write_error_;
	}

      private:
	void attach();

	benchmark::BenchmarkReporter *inner_;
	bool live_;
	Analysis &analysis_;
	bool feeds_;
	bool aggregates_only_;
	std::optional<Context> context_;
	std::vector<Run> held_;
	std::string write_error_;
};

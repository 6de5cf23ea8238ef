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

// Reports through `inner` and adds the findings: the verdict goes into
// the context, and for the console into a summary after the table.
// `live` passes each report on as it comes (the console); otherwise all of
// it waits for the end, when the findings are known (JSON and CSV, whose
// context comes first), and goes to `inner` in one batch, so that the CSV
// header names every counter of every case.  `feeds` gives every report to
// the analysis: one reporter does.  `aggregates_only` holds back the
// repetitions where their aggregates follow, as the library's flags ask.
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

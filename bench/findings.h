// What the measurements mean, and the reporter that adds it to what Google
// Benchmark writes, in whichever format it was asked for.  One analysis,
// owned by the program, takes every repetition of every case, whatever the
// flags let the display or the file show, and judges each case against its
// control by the rank test of verdict.h; both reporters write from it.
#pragma once

#include "cases.h"
#include "pairmap.h"
#include "verdict.h"

#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

// Whether the benchmark writes this key of the context itself, so that a
// --benchmark_context of the user's may not take it (the library keeps the
// first value given and drops the measured one).
bool written_by_benchmark(const std::string &key);

// Where the workers ran, for the findings to say.
struct Placement {
	bool measurable = true;	 // two CPUs or more to count on at once
	std::string two_workers;  // "0, 14": the pair of BM_TwoWorkers
	std::string two_workers_kind;  // "same_l3", or "" if not known
	std::map<std::string, std::string> pairs;  // "same_l3": "0,1"
	// For a pair map: what the system reports of where its CPUs sit,
	// "one L3 for 0-14".
	std::string reported_groups;
};

class Analysis {
      public:
	Analysis(std::vector<Case> cases, Placement placement);

	// Takes one report of a run: a repetition, an aggregate, a failure.
	void add(const benchmark::BenchmarkReporter::Run &run);

	// Judges what was measured, once, and adds it to the context.
	void conclude();

	// The console's summary, after the table.
	void write_summary(std::ostream &out) const;

	const Interference &
	verdict() const
	{
		return verdict_;
	}
	// Repetitions measured, runs that failed, and the first failure, as
	// "NAME: why".
	int
	measured() const
	{
		return measured_;
	}
	int
	failed() const
	{
		return failed_;
	}
	const std::string &
	first_failure() const
	{
		return first_failure_;
	}

      private:
	const Case *find(const std::string &name) const;
	void judge_family(Family family);
	void map_pairs();
	void write_pair_map(std::ostream &out) const;

	std::vector<Case> cases_;
	Placement placement_;
	// Each case's ratio (penalty, or padded_cost) by repetition.
	std::map<std::string, std::vector<double>> samples_;
	bool concluded_ = false;
	Interference verdict_;
	std::map<std::string, Judged> judged_;	// every case with a control
	std::map<std::pair<int, int>, Judged> pair_map_;  // by pair of CPUs
	Groups groups_;
	int measured_ = 0, failed_ = 0;
	std::string first_failure_;
};

// Reports through `inner` and adds the findings: the verdict goes into
// the context, and for the console into a summary after the table.
// `live` passes each report on as it comes (the console); otherwise all of
// it waits for the end, when the findings are known (JSON and CSV, whose
// context comes first), and goes to `inner` in one batch, so that the CSV
// header names every counter of every case.  `feeds` gives every report to
// the analysis: one reporter does.  `aggregates_only` holds back the
// repetitions where their aggregates follow, as the library's flags ask.
class Findings : public benchmark::BenchmarkReporter {
      public:
	Findings(benchmark::BenchmarkReporter *inner, bool live,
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

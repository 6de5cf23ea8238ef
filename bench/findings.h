// What the measurements mean: from which slot distance false sharing is
// gone, and the reporter that adds that to what Google Benchmark writes,
// in whichever format it was asked for.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

// A case counts as sharing a line when it takes more than this many times
// its far-apart reference.  On the shared machines this was made on, far
// cases wander by up to 1.2x from run to run, while a shared line costs
// 1.8x (a line shared only through the adjacent-line prefetcher) to 4.5x.
constexpr double shared_above = 1.5;

struct Interference {
	enum Verdict {
		none,  // even the nearest case shares nothing
		gone_from,  // `distance` and every larger one measured share
			    // nothing
		not_gone,  // every distance measured, up to `distance`, shares
	};
	Verdict verdict = none;
	long distance = 0;
};

// The verdict on penalties by slot distance in bytes.  The smallest
// distance from which every penalty stays at or below shared_above: one
// stray ratio far out moves the answer outwards, never inwards.
Interference interference(const std::map<long, double> &penalty);

// "64", "none" or ">32", as the context gives it.
std::string describe(const Interference &i);

// Reports through `inner` and adds the findings: each case's ratio is
// already its counter; the interference distance goes into the context,
// and for the console into a summary after the table.  `live` passes each
// report on as it comes (the console); otherwise all of it waits for the
// end, when the findings are known (JSON and CSV, whose context comes
// first).
class Findings : public benchmark::BenchmarkReporter {
      public:
	Findings(
	    std::unique_ptr<benchmark::BenchmarkReporter> inner, bool live);

	bool ReportContext(const Context &context) override;
	void ReportRuns(const std::vector<Run> &runs) override;
	void Finalize() override;

      private:
	// The median over repetitions of a case's counter, and the range.
	struct Estimate {
		double median = 0;
		std::optional<double> min, max;
	};

	void attach();
	void summarize(std::ostream &out) const;
	std::map<long, double> penalties(const std::string &prefix) const;

	std::unique_ptr<benchmark::BenchmarkReporter> inner_;
	bool live_;
	std::optional<Context> context_;
	std::vector<std::vector<Run>> batches_;
	std::map<std::string, Estimate> estimates_;  // by "BM_TwoWorkers/4"
};

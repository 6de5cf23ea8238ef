// What the measurements mean: from which slot distance false sharing is
// gone, and the reporter that adds that to what Google Benchmark writes,
// in whichever format it was asked for.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

// A case counts as sharing a line when its median penalty, its time against
// its far-apart reference, is above this.  On the shared machines this was
// made on, far cases wander by up to 1.2x from run to run, while a shared
// line costs 1.8x (a line shared only through the adjacent-line prefetcher)
// to 4.5x.
constexpr double shared_above = 1.5;

// The nearest two slots can be: next to each other, as in the program.
constexpr long nearest = 4;

struct Interference {
	enum Verdict {
		unknown,  // nothing measured
		none,  // even the nearest distance shares nothing
		gone,  // shares at `shared`, nothing from `apart` on
		not_gone,  // every distance measured, up to `shared`, shares
	};
	Verdict verdict = unknown;
	long shared = 0;  // the farthest distance that shares; 0 if none
			  // below `apart` was measured
	long apart = 0;	 // the nearest from which every one shares nothing
};

// The verdict on median penalties by slot distance in bytes: the smallest
// distance measured from which every median penalty is at most
// shared_above, and the one measured just before it.  One stray ratio far
// out moves the answer outwards, never inwards.
Interference interference(const std::map<long, double> &penalty);

// As the context gives it: "64" where the sweep's distances next to each
// other bracket it (32 shares, 64 does not), "8..64" where those between
// were not measured, "<=64" where none nearer was, "none", ">256", or
// "unknown".
std::string describe(const Interference &i);

// One sentence saying the same, for the console's summary.
std::string explain(const Interference &i);

// Where the workers ran, for the findings to say.
struct Placement {
	bool measurable = true;	 // two CPUs or more to count on at once
	std::string two_workers;  // "0, 14": the pair of BM_TwoWorkers
	std::string two_workers_kind;  // "same_l3", or "" if not known
	std::map<std::string, std::string> pairs;  // "same_l3": "0,1"
};

// Reports through `inner` and adds the findings: each case's ratio is
// already its counter; the interference distance goes into the context,
// and for the console into a summary after the table.  `live` passes each
// report on as it comes (the console); otherwise all of it waits for the
// end, when the findings are known (JSON and CSV, whose context comes
// first), and goes to `inner` in one batch, so that the CSV header names
// every counter of every case.  Where fewer than two CPUs may be used, it
// says so instead of giving a verdict.
class Findings : public benchmark::BenchmarkReporter {
      public:
	Findings(benchmark::BenchmarkReporter *inner, bool live,
	    Placement placement);

	bool ReportContext(const Context &context) override;
	void ReportRuns(const std::vector<Run> &runs) override;
	void Finalize() override;

	bool
	reported() const
	{
		return context_.has_value();
	}
	// Reports of runs measured (repetitions or their aggregates), those
	// that failed, and the first failure, as "NAME: why".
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
	// The median over repetitions of a case's counter, and the range.
	struct Estimate {
		double median = 0;
		std::optional<double> min, max;
	};

	void attach();
	void summarize(std::ostream &out) const;
	std::map<long, double> penalties(const std::string &prefix) const;

	benchmark::BenchmarkReporter *inner_;
	bool live_;
	Placement placement_;
	std::optional<Context> context_;
	std::vector<Run> held_;
	std::map<std::string, Estimate> estimates_;  // by "BM_TwoWorkers/4"
	int measured_ = 0, failed_ = 0;
	std::string first_failure_;
	std::string write_error_;
};

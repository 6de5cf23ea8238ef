// What the measurements mean, as plain data in and findings out: one
// analysis takes every repetition of every case, whatever the library's
// flags let the display or the file show, judges each case against its
// control by the rank test of verdict.h, and gives the findings as entries
// of the results' context and as the console's summary.  It needs no
// benchmark library: the measuring side's reporter (reporter.h) feeds it,
// and a test can feed it made-up runs.
#pragma once

#include "cases.h"
#include "pairmap.h"
#include "verdict.h"

#include <map>
#include <optional>
#include <utility>
#include <ostream>
#include <string>
#include <vector>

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

	// Takes one repetition of the case `name`, with the ratio it
	// measured (its penalty, or padded_cost), if it has one.
	void add_repetition(
	    const std::string &name, std::optional<double> ratio);
	// Takes a run of the case `name` that failed, and why.
	void add_failure(const std::string &name, const std::string &why);

	// Judges what was measured; true the first time only, when the
	// context's entries are new.
	bool conclude();
	// The findings as entries of the results' context, key and value, in
	// the order written.
	const std::vector<std::pair<std::string, std::string>> &
	context() const
	{
		return context_;
	}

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
	void judge_sweep();
	void judge_family(Family family);
	void write_context();
	void map_pairs();
	void write_pair_map(std::ostream &out) const;

	std::vector<Case> cases_;
	Placement placement_;
	// Each case's ratio (penalty, or padded_cost) by repetition.
	std::map<std::string, std::vector<double>> samples_;
	bool concluded_ = false;
	Interference verdict_;
	std::map<std::string, Judged> judged_;	// every case with a control
	// Why a case that was measured, and is no control, was not judged.
	std::map<std::string, std::string> untested_;
	std::map<std::pair<int, int>, Judged> pair_map_;  // by pair of CPUs
	// The levels of groups of the pair map, none unless every pair
	// registered was measured; the pairs registered but not measured,
	// and how many were registered.
	std::vector<Level> levels_;
	std::vector<std::pair<int, int>> pair_map_missing_;
	size_t pair_map_pairs_ = 0;
	std::vector<std::pair<std::string, std::string>> context_;
	int measured_ = 0, failed_ = 0;
	std::string first_failure_;
};

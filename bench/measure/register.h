// Registers the cases of cases.h with Google Benchmark, each with the
// rounds it times (round.h).
//
// A shared line can make a round of ten million steps a hundred times as
// long as its reference's, and the library runs at least one round a
// repetition whatever --benchmark_min_time says: such a case counts fewer
// steps a round (choose_steps), and its times are given per ten million
// steps, so that the penalty stays a time per step against the
// reference's and a run's length does not grow with what sharing costs.
#pragma once

#include "cases.h"
#include "counting.h"
#include "placement.h"
#include "round.h"

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

// How many steps each worker counts in a round of a case, on either side.
struct Steps {
	int measured = nsteps;
	int reference = nsteps;
};

// From what a step of each side costs, in seconds, the reference keeps
// ten million steps unless a round of them would last more than
// round_budget, and is halved until it would not; the measured side
// starts from the reference's count and is halved until its round would
// last at most twice the reference's.  Neither goes below fewest_steps.
// A case that does not share (a penalty below 2x) counts what its
// reference counts: ten million, as the program does, on a machine whose
// reference takes 50 ms or less.  The costs are those of the case's last
// run of iterations, or before its first, of two rounds of each side of
// probe_steps, in turn, each side's shorter.
constexpr int probe_steps = nsteps / 64;
constexpr double round_budget = 0.05;  // seconds
constexpr int fewest_steps = nsteps / 1024;
Steps choose_steps(double measured, double reference);

// What a step of each side cost in a case's last run of iterations (a
// repetition, or one of the library's first runs, which find how many
// iterations a repetition takes), in seconds, or 0 before its first.
struct Costs {
	double measured = 0, reference = 0;
};

// The costs before a case's first run: two rounds of probe_steps of each
// side, in turn, the measured side first, `run(measured, steps)` running
// one, and each side's shorter.  Returns the error of a round that
// failed, the costs left as they were; or nothing.
std::string probe_costs(
    const std::function<Round(bool measured, int steps)> &run, Costs &costs);

// Registers the cases for workers pinned to `cpus`, in that order, and a
// BM_Pair case for each pair in `pairs`, and returns them.
std::vector<Case> register_cases(const std::vector<int> &cpus,
    const std::map<Kind, std::pair<int, int>> &pairs);

// Registers a BM_PairMap case for each pair of `cpus`, and returns them.
std::vector<Case> register_pair_map(const std::vector<int> &cpus);

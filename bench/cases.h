// The benchmarks, described once: the families, the slot distances of the
// sweep and the reference, from which both the registration and the
// analysis of the results follow.  Every case is measured side by side
// with a reference in the same iteration, so that a slow phase of a shared
// machine slows both alike, and the ratio of the two is a counter of the
// case:
//   BM_TwoWorkers/D  two workers in slots D bytes apart (4, the program's
//                    layout, to far_apart); `penalty` is its time against
//                    two workers far_apart.  BM_TwoWorkers/far_apart is
//                    the control: the reference timed against itself,
//                    whose penalties are this run's noise.
//   BM_Workers/N/D   N workers, each D bytes from the next (4: all in one
//                    64-byte line; far_apart, their control); `penalty` as
//                    above, against N workers far apart.  Only the N that
//                    the CPUs fit.
//   BM_OneWorker     one worker alone, the floor no layout can beat;
//                    `padded_cost` is the time of two workers far_apart
//                    against it.
//   BM_Pair/KIND     two workers 4 bytes apart on one pair of CPUs of that
//                    kind (topology.h), against the same pair far_apart:
//                    what moving the line costs by what the two share.
//   BM_PairMap/A/B   the same on every pair of the CPUs given (--pair_map),
//                    and nothing else: what each pair costs (pairmap.h).
// Each multi-worker case also counts `together`: the first worker's finish
// against the last's, over the round, which is 1 when all counted side by
// side to the end.
// A shared line can make a round of ten million steps a hundred times as
// long as its reference's, and the library runs at least one round a
// repetition whatever --benchmark_min_time says: such a case counts fewer
// steps a round (choose_steps), and its times are given per ten million
// steps, so that the penalty stays a time per step against the
// reference's and a run's length does not grow with what sharing costs.
#pragma once

#include "counting.h"
#include "topology.h"

#include <iterator>
#include <map>
#include <string>
#include <utility>
#include <vector>

// The sweep's slot distances, nearest first.  The nearest is the program's
// own; the last is the reference of every case.
constexpr long sweep[] = {4, 8, 16, 32, 64, 128, 256};
constexpr long nearest = sweep[0];
constexpr long far_apart = sweep[std::size(sweep) - 1];
constexpr int max_workers = 8;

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

enum class Family { two_workers, workers, one_worker, pair, pair_map };

// One registered case, as the library reports it.
struct Case {
	std::string name;  // "BM_TwoWorkers/4", the run's function name
	Family family = Family::two_workers;
	long distance = 0;  // slot distance; 0 for one worker
	int workers = 0;
	std::string kind;  // of a BM_Pair case
	std::string control;  // the case whose penalties are its noise, or ""
	bool is_control = false;
	int cpu_a = -1, cpu_b = -1;  // of a BM_PairMap case, the lower first
};

// Registers the cases for workers pinned to `cpus`, in that order, and a
// BM_Pair case for each pair in `pairs`, and returns them.
std::vector<Case> register_cases(const std::vector<int> &cpus,
    const std::map<Kind, std::pair<int, int>> &pairs);

// Registers a BM_PairMap case for each pair of `cpus`, and returns them.
std::vector<Case> register_pair_map(const std::vector<int> &cpus);

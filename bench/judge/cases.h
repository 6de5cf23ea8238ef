// The benchmarks, described once: the families, the slot distances of the
// sweep and the reference, from which both the registration
// (bench/measure/register.h) and the analysis of the results follow.  Every
// case is measured side by side with a reference in the same iteration, so that
// a slow phase of a shared machine slows both alike, and the ratio of the two
// is a counter of the case:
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
//                    kind (placement.h), against the same pair far_apart:
//                    what moving the line costs by what the two share.
//   BM_PairMap/A/B   the same on every pair of the CPUs given (--pair_map),
//                    and nothing else: what each pair costs (pairmap.h).
// Each multi-worker case also counts `together`: the first worker's finish
// against the last's, over the round, which is 1 when all counted side by
// side to the end.
#pragma once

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

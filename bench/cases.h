// The benchmarks.  Every case is measured side by side with a reference
// in the same iteration, so that a slow phase of a shared machine slows
// both alike, and the ratio of the two is a counter of the case:
//   BM_TwoWorkers/D  two workers in slots D bytes apart (4, the program's
//                    layout, to far_apart); `penalty` is its time against
//                    two workers far_apart.
//   BM_Workers/N/D   N workers, each D bytes from the next (4: all in one
//                    64-byte line; far_apart); `penalty` as above, against
//                    N workers far apart.  Only the N that the CPUs fit.
//   BM_OneWorker     one worker alone, the floor no layout can beat;
//                    `padded_cost` is the time of two workers far_apart
//                    against it.
//   BM_Pair/KIND     two workers 4 bytes apart on one pair of CPUs of that
//                    kind (topology.h), against the same pair far_apart:
//                    what moving the line costs by what the two share.
#pragma once

#include "topology.h"

#include <map>
#include <utility>
#include <vector>

constexpr long far_apart = 256;
constexpr int max_workers = 8;

// Registers the cases for workers pinned to `cpus`, in that order, and a
// BM_Pair case for each pair in `pairs`.
void register_cases(const std::vector<int> &cpus,
    const std::map<Kind, std::pair<int, int>> &pairs);

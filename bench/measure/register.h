// Registers the cases of cases.h with Google Benchmark, each with the
// rounds it times (round.h).
#pragma once

#include "cases.h"
#include "placement.h"

#include <map>
#include <utility>
#include <vector>

// Registers the cases for workers pinned to `cpus`, in that order, and a
// BM_Pair case for each pair in `pairs`, and returns them.
std::vector<Case> register_cases(const std::vector<int> &cpus,
    const std::map<Kind, std::pair<int, int>> &pairs);

// Registers a BM_PairMap case for each pair of `cpus`, and returns them.
std::vector<Case> register_pair_map(const std::vector<int> &cpus);

// What each pair of CPUs costs, and the groups the costs show.  A machine
// need not say where its CPUs sit (a virtual one hides its host's cores),
// but the cost of moving a line between two of them does: CPUs of one core
// complex, or of one package, cost alike among themselves and more across,
// and a machine may have several such levels, one inside the other (the
// hardware threads of a core, the cores of a complex, the complexes of a
// package).  Everything here is a function of the measured matrix, so that
// a test can hold it to machines of every shape.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

// The median penalty of each pair measured, the lower CPU first.
using CostMatrix = std::map<std::pair<int, int>, double>;

// Two costs this far apart or more, as a ratio, are of different kinds;
// closer, they may be one kind with noise.  A machine's levels lie twice
// or more apart (hardware threads of one core share its L1 and cost about
// 1x, the cores of a complex about 3x, across complexes of an EPYC 25x),
// while a quiet machine's median of a few repetitions of one pair moves
// by a fifth or so: 1.5 lies between.  A ratio and never a difference,
// because a penalty is itself a ratio of times: 1x against 2x is a step,
// 20x against 27x one kind.
constexpr double group_gap = 1.5;

// A level's cost rests on this many cells or more before a step may end
// it: a single pair's cost is as likely noise as a group, and so never
// makes a level of its own.
constexpr std::size_t level_cells = 2;

// Two clusters whose costs to the other CPUs differ (by group_gap or more)
// at more than this many CPUs are not of one group.  One odd cell changes
// one of those costs, and so is let through; two CPUs of different groups
// differ at every CPU of either group.
constexpr std::size_t odd_cells = 1;

// A step between levels may have odd_cells of its cells, or this share of
// them if more, on the wrong side of it (pairmap.cpp's clean_step): a
// noisy machine's map of many pairs has a few odd cells, while a map whose
// cells of both kinds mix on both sides, a third or more, shows no step.
constexpr double odd_share = 0.1;

// One level of groups: every CPU measured, in one group or alone.
struct Level {
	std::vector<std::vector<int>> groups;  // each sorted, by first CPU
	// The cost of the level: the median of the cells it joined, those
	// within its groups and not within the level's below.
	double within = 0;
	// The cost of the next level up, the median of the cells that one
	// joins: those between this level's groups.  None at the top, where
	// one group is left (or no cell between its groups was measured).
	std::optional<double> across;
};

// The levels of groups the costs show, finest first; none if no pair was
// measured.  Every CPU starts alone, and clusters merge two at a time,
// the cost of a merge being the median of the cells between the two:
//   - The next merge is the cheapest of those whose two clusters agree,
//     their costs to each other CPU within group_gap but at odd_cells CPUs,
//     so long as it costs less than group_gap times the level's cost (or
//     if no level is under way, whatever it costs); else the cheapest of
//     all.  Agreement so orders the merges of a level and never makes a
//     step of its own: a CPU that costs little to one of another group,
//     and much to the rest of it, joins its own group first.
//   - A level is a run of merges alike in cost.  Its cost is the median of
//     the cells it has joined, of an even count the higher middle one, so
//     that its first and lowest cell cannot pull two down.  A merge that
//     costs group_gap times that or more ends it, and the level's groups
//     are the clusters before that merge; the merge begins the next.
//   - But a level of fewer than level_cells cells is not ended, nor one
//     whose cells and the merge's lie on both sides of the step but for
//     odd_cells, or odd_share of them: the merge is then of the level.
// So one odd cell, low or high, neither makes a group, nor splits one of
// three CPUs or more, nor joins two; a group of two CPUs, a core's two
// threads, is its one cell's.  The level left at the end, of one group,
// is given only when it is the only one: all alike.
std::vector<Level> find_levels(const CostMatrix &m);

// "0-6 and 7-14", "0-14".
std::string describe_group_list(const std::vector<std::vector<int>> &g);

// "0-6 and 7-14 cost 3.10x within and 25.00x across", or "0-14 cost alike,
// 1.20x".
std::string describe_level(const Level &l);

// "0/1, 0/2 and 1/2", of at most `most` pairs, then "and 12 more".
std::string describe_pairs(
    const std::vector<std::pair<int, int>> &pairs, std::size_t most = SIZE_MAX);

// The lower triangle of `cells`, a column per CPU, each cell's text as
// given, "-" where a pair was not measured.
void write_triangle(std::ostream &out, const std::vector<int> &cpus,
    const std::map<std::pair<int, int>, std::string> &cells);

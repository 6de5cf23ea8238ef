// What each pair of CPUs costs, and the groups the costs show.  A machine
// need not say where its CPUs sit (a virtual one hides its host's cores),
// but the cost of moving a line between two of them does: CPUs of one core
// complex, or of one package, cost alike among themselves and more across.
// Everything here is a function of the measured matrix, so that a test can
// hold it to machines of every shape.
#pragma once

#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

// The median penalty of each pair measured, the lower CPU first.
using CostMatrix = std::map<std::pair<int, int>, double>;

// Two costs this far apart or more are of different kinds; closer, they
// may be one kind with noise.  Below it the whole map is one group.
constexpr double group_gap = 1.5;

struct Groups {
	std::vector<std::vector<int>> groups;  // each sorted, by first CPU
	double within = 0;  // the median cost of pairs within a group
	double across = 0;  // the median cost across groups; 0 if one group
};

// The CPUs whose mutual cost is alike, apart from those across: the
// largest step between the sorted costs, if it is group_gap or more,
// divides low from high, and groups are merged by the median cost
// between them while that is below the step, so that one noisy cell
// neither splits a group nor joins two.
Groups find_groups(const CostMatrix &m);

// "0-6 and 7-14", "0-14".
std::string describe_group_list(const std::vector<std::vector<int>> &g);

// "0-6 and 7-14 cost 3.10x within and 25.00x across", or "0-14 cost alike,
// 1.20x".
std::string describe_groups(const Groups &g);

// The lower triangle of `cells`, a column per CPU, each cell's text as
// given, "-" where a pair was not measured.
void write_triangle(std::ostream &out, const std::vector<int> &cpus,
    const std::map<std::pair<int, int>, std::string> &cells);

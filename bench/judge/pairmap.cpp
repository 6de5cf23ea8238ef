#include "pairmap.h"

#include "cpu_list.h"
#include "verdict.h"

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <set>
#include <sstream>

namespace {

std::pair<int, int>
ordered(int a, int b)
{
	return a < b ? std::make_pair(a, b) : std::make_pair(b, a);
}

// The costs of the pairs between two groups (or within one, if the same).
std::vector<double>
costs_between(
    const CostMatrix &m, const std::vector<int> &a, const std::vector<int> &b)
{
	std::vector<double> c;
	for (int x : a)
		for (int y : b)
			if (x != y && (&a != &b || x < y))
				if (const auto it = m.find(ordered(x, y));
				    it != m.end())
					c.push_back(it->second);
	return c;
}

}  // namespace

// The steps of the rule in pairmap.h in its order.
// NOLINTBEGIN(readability-function-cognitive-complexity)
Groups
find_groups(const CostMatrix &m)
{
	Groups g;
	std::set<int> cpus;
	std::vector<double> all;
	for (const auto &[pair, cost] : m) {
		cpus.insert(pair.first);
		cpus.insert(pair.second);
		if (cost > 0)
			all.push_back(cost);
	}
	for (int c : cpus)
		g.groups.push_back({c});
	if (all.empty())
		return g;
	std::sort(all.begin(), all.end());
	// The largest step between neighbouring costs, by ratio.
	double threshold = 0, step = 1;
	for (size_t i = 1; i < all.size(); i++)
		if (all[i] / all[i - 1] > step) {
			step = all[i] / all[i - 1];
			threshold = std::sqrt(all[i] * all[i - 1]);
		}
	if (step < group_gap)
		threshold = all.back() * 2;  // all alike: one group

	// Merge the two groups whose median cost between them is lowest,
	// while it is below the threshold.
	for (;;) {
		size_t best_a = 0, best_b = 0;
		double best = 0;
		for (size_t a = 0; a < g.groups.size(); a++)
			for (size_t b = a + 1; b < g.groups.size(); b++) {
				const double c = median(
				    costs_between(m, g.groups[a], g.groups[b]));
				if (c > 0 && (best == 0 || c < best)) {
					best = c;
					best_a = a;
					best_b = b;
				}
			}
		if (best == 0 || best >= threshold)
			break;
		auto &into = g.groups[best_a];
		into.insert(into.end(), g.groups[best_b].begin(),
		    g.groups[best_b].end());
		std::sort(into.begin(), into.end());
		g.groups.erase(
		    g.groups.begin() + static_cast<std::ptrdiff_t>(best_b));
	}
	std::sort(g.groups.begin(), g.groups.end());

	std::vector<double> within, across;
	for (size_t a = 0; a < g.groups.size(); a++)
		for (size_t b = a; b < g.groups.size(); b++) {
			const auto c =
			    costs_between(m, g.groups[a], g.groups[b]);
			(a == b ? within : across)
			    .insert((a == b ? within : across).end(), c.begin(),
				c.end());
		}
	g.within = median(within);
	g.across = median(across);
	return g;
}
// NOLINTEND(readability-function-cognitive-complexity)

std::string
describe_group_list(const std::vector<std::vector<int>> &groups)
{
	std::string s;
	for (size_t i = 0; i < groups.size(); i++) {
		if (i > 0)
			s += i + 1 == groups.size() ? " and " : ", ";
		s += describe_cpus(groups[i], ",");
	}
	return s;
}

std::string
describe_groups(const Groups &g)
{
	if (g.groups.size() <= 1 || g.across == 0)
		return describe_group_list(g.groups) + " cost alike, " +
		    fixed(g.within) + "x";
	return describe_group_list(g.groups) + " cost " + fixed(g.within) +
	    "x within and " + fixed(g.across) + "x across";
}

void
write_triangle(std::ostream &out, const std::vector<int> &cpus,
    const std::map<std::pair<int, int>, std::string> &cells)
{
	size_t width = 4;
	for (const auto &[pair, text] : cells)
		width = std::max(width, text.size() + 1);
	out << std::setw(5) << "";
	for (size_t j = 0; j + 1 < cpus.size(); j++)
		out << std::setw(static_cast<int>(width)) << cpus[j];
	out << "\n";
	for (size_t i = 1; i < cpus.size(); i++) {
		out << std::setw(5) << cpus[i];
		for (size_t j = 0; j < i; j++) {
			const auto c = cells.find(ordered(cpus[i], cpus[j]));
			out << std::setw(static_cast<int>(width))
			    << (c == cells.end() ? "-" : c->second);
		}
		out << "\n";
	}
}

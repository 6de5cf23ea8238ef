#include "pairmap.h"

#include "cpu_list.h"
#include "verdict.h"

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <limits>

namespace {

std::pair<int, int>
ordered(int a, int b)
{
	return a < b ? std::make_pair(a, b) : std::make_pair(b, a);
}

constexpr double none = std::numeric_limits<double>::quiet_NaN();

// The median of a level's cells, of an even count the higher middle one
// (pairmap.h says why).  `v` is not empty.
double
level_cost(std::vector<double> v)
{
	std::sort(v.begin(), v.end());
	return v[v.size() / 2];
}

// The clusters of the merging, each of indices into `cpus_`, with what the
// choice of the next merge needs kept up to date as clusters merge: the
// cost between each two clusters and, for the test that their costs to
// the other CPUs agree, each cluster's cost to each CPU.  A merged cluster
// takes the lower index, and the higher is left empty.
class Merging {
      public:
	explicit Merging(const CostMatrix &m);

	struct Merge {
		size_t a = 0, b = 0;
		double cost = 0;
	};
	// The next merge, as the rule of pairmap.h chooses it, in a level
	// of that cost if one is under way; none when no two clusters have
	// a cell between them.
	std::optional<Merge> cheapest(std::optional<double> level) const;
	// Merges `b` into `a`, adding the cells between them to `joined`.
	void merge(size_t a, size_t b, std::vector<double> &joined);

	std::vector<std::vector<int>> groups() const;

	// The costs of the pairs between clusters `a` and `b`.
	std::vector<double> cells(size_t a, size_t b) const;

      private:
	void update(size_t a);

	std::vector<int> cpus_;
	std::vector<std::vector<double>> cost_;	 // by index; NaN if unknown
	std::vector<std::vector<size_t>> members_;
	std::vector<std::vector<double>> to_cpu_;  // cluster to index
	std::vector<std::vector<double>> between_;  // cluster to cluster
	std::vector<std::vector<size_t>> differ_;  // CPUs where they differ
};

Merging::Merging(const CostMatrix &m)
{
	for (const auto &[pair, cost] : m)
		if (std::isfinite(cost) && cost > 0) {
			cpus_.push_back(pair.first);
			cpus_.push_back(pair.second);
		}
	std::sort(cpus_.begin(), cpus_.end());
	cpus_.erase(std::unique(cpus_.begin(), cpus_.end()), cpus_.end());
	const size_t n = cpus_.size();
	const auto index = [&](int cpu) {
		return static_cast<size_t>(
		    std::lower_bound(cpus_.begin(), cpus_.end(), cpu) -
		    cpus_.begin());
	};
	cost_.assign(n, std::vector<double>(n, none));
	for (const auto &[pair, cost] : m)
		if (std::isfinite(cost) && cost > 0) {
			const size_t a = index(pair.first),
				     b = index(pair.second);
			cost_[a][b] = cost_[b][a] = cost;
		}
	members_.resize(n);
	for (size_t i = 0; i < n; i++)
		members_[i] = {i};
	to_cpu_ = cost_;
	between_ = cost_;
	differ_.assign(n, std::vector<size_t>(n, 0));
	for (size_t a = 0; a < n; a++)
		update(a);
}

std::vector<double>
Merging::cells(size_t a, size_t b) const
{
	std::vector<double> c;
	for (size_t x : members_[a])
		for (size_t y : members_[b])
			if (!std::isnan(cost_[x][y]))
				c.push_back(cost_[x][y]);
	return c;
}

// Brings what is kept of cluster `a` up to date after it changed.
void
Merging::update(size_t a)
{
	const size_t n = cpus_.size();
	std::vector<bool> in(n, false);
	for (size_t x : members_[a])
		in[x] = true;
	for (size_t z = 0; z < n; z++) {
		std::vector<double> c;
		if (!in[z])
			for (size_t x : members_[a])
				if (!std::isnan(cost_[x][z]))
					c.push_back(cost_[x][z]);
		to_cpu_[a][z] = c.empty() ? none : median(c);
	}
	for (size_t b = 0; b < n; b++) {
		if (b == a || members_[b].empty())
			continue;
		const std::vector<double> c = cells(a, b);
		between_[a][b] = between_[b][a] = c.empty() ? none : median(c);
		size_t differ = 0;
		for (size_t z = 0; z < n; z++) {
			const double x = to_cpu_[a][z], y = to_cpu_[b][z];
			// NaN where z lies in either cluster or has no cell.
			if (!std::isnan(x) && !std::isnan(y) &&
			    std::max(x, y) / std::min(x, y) >= group_gap)
				differ++;
		}
		differ_[a][b] = differ_[b][a] = differ;
	}
}

std::optional<Merging::Merge>
Merging::cheapest(std::optional<double> level) const
{
	std::optional<Merge> best, agreeing;
	for (size_t a = 0; a < members_.size(); a++)
		for (size_t b = a + 1; b < members_.size(); b++)
			if (!members_[a].empty() && !members_[b].empty() &&
			    !std::isnan(between_[a][b])) {
				const Merge m{a, b, between_[a][b]};
				if (!best || m.cost < best->cost)
					best = m;
				if (differ_[a][b] <= odd_cells &&
				    (!agreeing || m.cost < agreeing->cost))
					agreeing = m;
			}
	// Agreement chooses among the merges of the level under way, and
	// never makes a step of its own: put off for a dear one, a cheap
	// merge would end the level early.  A level not yet under way is
	// begun by agreeing clusters, if any, however cheap the cell of an
	// odd pair.
	const double reference = level ? *level : agreeing ? agreeing->cost : 0;
	if (agreeing && agreeing->cost / reference < group_gap)
		return agreeing;
	return best;
}

void
Merging::merge(size_t a, size_t b, std::vector<double> &joined)
{
	const std::vector<double> c = cells(a, b);
	joined.insert(joined.end(), c.begin(), c.end());
	members_[a].insert(
	    members_[a].end(), members_[b].begin(), members_[b].end());
	members_[b].clear();
	// Only what involves `a` changed: another cluster's cost to a CPU
	// is the same wherever that CPU now lies.
	update(a);
}

std::vector<std::vector<int>>
Merging::groups() const
{
	std::vector<std::vector<int>> g;
	for (const std::vector<size_t> &m : members_) {
		if (m.empty())
			continue;
		std::vector<int> cpus;
		cpus.reserve(m.size());
		for (size_t x : m)
			cpus.push_back(cpus_[x]);
		std::sort(cpus.begin(), cpus.end());
		g.push_back(cpus);
	}
	std::sort(g.begin(), g.end());
	return g;
}

// Whether a level's cells and those of the merge that would end it lie
// each on their side of the step (the geometric middle of the two costs),
// but for odd ones: a step with cells of both kinds on both sides is no
// step between kinds, as where one CPU costs little to each other and the
// others much among themselves.
bool
clean_step(const std::vector<double> &level, double cost,
    const std::vector<double> &merge, double merge_cost)
{
	const double middle = std::sqrt(cost * merge_cost);
	const size_t odd =
	    static_cast<size_t>(std::count_if(level.begin(), level.end(),
		[&](double c) { return c >= middle; })) +
	    static_cast<size_t>(std::count_if(merge.begin(), merge.end(),
		[&](double c) { return c < middle; }));
	const auto cells = static_cast<double>(level.size() + merge.size());
	return odd <= std::max(odd_cells,
			  static_cast<size_t>(std::floor(cells * odd_share)));
}

}  // namespace

std::vector<Level>
find_levels(const CostMatrix &m)
{
	Merging merging(m);
	std::vector<Level> levels;
	std::vector<double> joined;  // the cells of the level under way
	for (;;) {
		const std::optional<double> cost = joined.size() >= level_cells
		    ? std::optional(level_cost(joined))
		    : std::nullopt;
		const auto next = merging.cheapest(cost);
		if (!next)
			break;
		if (cost && next->cost / *cost >= group_gap &&
		    clean_step(joined, *cost, merging.cells(next->a, next->b),
			next->cost)) {
			levels.push_back({merging.groups(), *cost, {}});
			joined.clear();
		}
		merging.merge(next->a, next->b, joined);
	}
	if (joined.empty())
		return {};  // no cell measured
	Level top{merging.groups(), level_cost(joined), {}};
	for (size_t i = 0; i + 1 < levels.size(); i++)
		levels[i].across = levels[i + 1].within;
	if (!levels.empty())
		levels.back().across = top.within;
	// One group is not a level of its own unless nothing was finer;
	// groups left apart had no cell measured between them.
	if (levels.empty() || top.groups.size() > 1)
		levels.push_back(top);
	return levels;
}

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
describe_level(const Level &l)
{
	const std::string groups = describe_group_list(l.groups);
	if (l.groups.size() <= 1)
		return groups + " cost alike, " + fixed(l.within) + "x";
	return groups + " cost " + fixed(l.within) + "x within and " +
	    (l.across ? fixed(*l.across) + "x across"
		      : "nothing measured across");
}

std::string
describe_pairs(const std::vector<std::pair<int, int>> &pairs, size_t most)
{
	const size_t shown = std::min(pairs.size(), most);
	std::string s;
	for (size_t i = 0; i < shown; i++) {
		if (i > 0)
			s += i + 1 == pairs.size() ? " and " : ", ";
		s += std::to_string(pairs[i].first) + "/" +
		    std::to_string(pairs[i].second);
	}
	if (shown < pairs.size())
		s += (shown > 0 ? " and " : "") +
		    std::to_string(pairs.size() - shown) + " more";
	return s;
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

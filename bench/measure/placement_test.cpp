// The kinds of pair and the CPUs chosen, on the topologies of machines of
// several shapes, written down as the system would report them.

#include "placement.h"

#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

// The CPUs from `first` to `last`.
CpuSet
span(int first, int last)
{
	CpuSet s;
	for (int c = first; c <= last; c++)
		s.insert(c);
	return s;
}

// The union: which is first makes no difference.
// NOLINTBEGIN(bugprone-easily-swappable-parameters)
CpuSet
both(const CpuSet &a, const CpuSet &b)
// NOLINTEND(bugprone-easily-swappable-parameters)
{
	CpuSet s = a;
	s.insert(b.begin(), b.end());
	return s;
}

// Each CPU from `first` to `last` a group of its own.
std::vector<CpuSet>
each(int first, int last)
{
	std::vector<CpuSet> groups;
	for (int c = first; c <= last; c++)
		groups.push_back({c});
	return groups;
}

// Cores `first` to `last` of two threads each, numbered as Linux does on
// most machines: CPU c and CPU c + `apart` are one core.
std::vector<CpuSet>
two_threads(int first, int last, int apart)
{
	std::vector<CpuSet> cores;
	for (int c = first; c <= last; c++)
		cores.push_back({c, c + apart});
	return cores;
}

std::vector<CpuSet>
joined(std::vector<CpuSet> a, const std::vector<CpuSet> &b)
{
	a.insert(a.end(), b.begin(), b.end());
	return a;
}

std::vector<int>
all(int first, int last)
{
	const CpuSet s = span(first, last);
	return {s.begin(), s.end()};
}

struct Machine {
	const char *name;
	Topology topology;
	std::map<Kind, std::pair<int, int>> pairs;  // one of each kind there is
	std::vector<int> chosen;  // by choose_cpus(..., 8)
};

void
PrintTo(const Machine &m, std::ostream *os)
{
	*os << m.name;
}

// Two packages of four cores of two threads each: package 0 holds CPUs
// 0-3 and their siblings 8-11.  Cores are numbered within a package, so
// a core number alone would take CPUs 0 and 4 for one core.
Topology
two_packages(std::vector<int> usable)
{
	const CpuSet p0 = both(span(0, 3), span(8, 11));
	const CpuSet p1 = both(span(4, 7), span(12, 15));
	const std::vector<CpuSet> cores = two_threads(0, 7, 8);
	return {std::move(usable), cores, cores, {p0, p1}, {p0, p1}};
}

const Machine machines[] = {
    // This machine: 15 virtual CPUs, each a core with its own L2, and one
    // L3; the host's own cores are hidden.
    {"FifteenCoresOneL3",
	{all(0, 14), each(0, 14), each(0, 14), {span(0, 14)}, {span(0, 14)}},
	{{Kind::same_l3, {0, 1}}}, {0, 14, 13, 12, 11, 10, 9, 8}},
    {"EightCoresSixteenThreads",
	{all(0, 15), two_threads(0, 7, 8), two_threads(0, 7, 8), {span(0, 15)},
	    {span(0, 15)}},
	{{Kind::same_core, {0, 8}}, {Kind::same_l3, {0, 1}}},
	{0, 15, 14, 13, 12, 11, 10, 9}},
    // Two core complexes of eight cores, each with its L3.
    {"SixteenCoresTwoL3",
	{all(0, 31), two_threads(0, 15, 16), two_threads(0, 15, 16),
	    {both(span(0, 7), span(16, 23)), both(span(8, 15), span(24, 31))},
	    {span(0, 31)}},
	{{Kind::same_core, {0, 16}}, {Kind::same_l3, {0, 1}},
	    {Kind::same_package, {0, 8}}},
	{0, 31, 30, 29, 28, 27, 26, 25}},
    // Four large cores of two threads with an L2 each, and eight small
    // cores whose L2 serves four at a time.
    {"SmallCoresShareAnL2",
	{all(0, 15), joined({{0, 1}, {2, 3}, {4, 5}, {6, 7}}, each(8, 15)),
	    {{0, 1}, {2, 3}, {4, 5}, {6, 7}, span(8, 11), span(12, 15)},
	    {span(0, 15)}, {span(0, 15)}},
	{{Kind::same_core, {0, 1}}, {Kind::same_l2, {8, 9}},
	    {Kind::same_l3, {0, 2}}},
	{0, 15, 14, 13, 12, 11, 10, 9}},
    // Eight workers go to the eight cores, four of them on the other
    // package, never to two threads of one core.
    {"TwoPackageServer", two_packages(all(0, 15)),
	{{Kind::same_core, {0, 8}}, {Kind::same_l3, {0, 1}},
	    {Kind::other_package, {0, 4}}},
	{0, 11, 10, 9, 15, 14, 13, 12}},
    // An affinity mask that leaves three CPUs: a second core is found on
    // the other package before the first core's sibling is taken.
    {"SomeCpusOnly", two_packages({0, 4, 8}),
	{{Kind::same_core, {0, 8}}, {Kind::other_package, {0, 4}}}, {0, 4, 8}},
    {"OneCpu", two_packages({3}), {}, {3}},
    // Cores and packages, but no caches: no cache is claimed.
    {"CachesNotReported",
	{all(0, 15), two_threads(0, 7, 8), {}, {}, {span(0, 15)}},
	{{Kind::same_core, {0, 8}}, {Kind::same_package, {0, 1}}},
	{0, 15, 14, 13, 12, 11, 10, 9}},
    // Nothing at all: no kind is known, and the CPUs go as numbered.
    {"NothingReported", {all(0, 3), {}, {}, {}, {}}, {}, {0, 3, 2, 1}},
};

class Shapes : public testing::TestWithParam<Machine> {};

TEST_P(Shapes, KindsOfPair)
{
	const Machine &m = GetParam();
	const auto pairs = pairs_by_kind(m.topology);
	EXPECT_EQ(pairs, m.pairs);
	for (const auto &[kind, pair] : pairs)
		EXPECT_EQ(classify(m.topology, pair.second, pair.first), kind)
		    << kind_name(kind) << " is not the same both ways";
}

TEST_P(Shapes, CpusForTheWorkers)
{
	EXPECT_EQ(choose_cpus(GetParam().topology, 8), GetParam().chosen);
}

INSTANTIATE_TEST_SUITE_P(Topology, Shapes, testing::ValuesIn(machines),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace

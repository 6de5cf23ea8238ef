/*
 * Turns a reported topology into the kind of each CPU pair and a list of CPUs for workers, and
 * checks a CPU list given as text. Both pair listing and CPU choice rest on classify, which walks
 * kinds_of_pair from closest to farthest, so the order of that table decides the answers. Nothing
 * here keeps state between calls.
 */
#include "placement.h"

#include "affinity.h"

#include <algorithm>
#include <sstream>

namespace {

// Whether some group of `groups` holds both, or nothing if the system
// reported no group holding one of them.
std::optional<bool>
together(const std::vector<CpuSet> &groups, int a, int b)
{
	bool seen_a = false, seen_b = false;
	for (const CpuSet &g : groups) {
		const bool has_a = g.contains(a), has_b = g.contains(b);
		if (has_a && has_b)
			return true;
		seen_a = seen_a || has_a;
		seen_b = seen_b || has_b;
	}
	if (seen_a && seen_b)
		return false;
	return std::nullopt;
}

}  // namespace

std::string
kind_name(Kind kind)
{
	for (const KindOfPair &k : kinds_of_pair)
		if (k.kind == kind)
			return k.name;
	return "?";
}

std::optional<Kind>
classify(const Topology &t, int a, int b)
{
	for (const KindOfPair &k : kinds_of_pair) {
		if (k.groups == nullptr)
			return k.kind;
		const std::optional<bool> shared = together(t.*k.groups, a, b);
		// A missing cache level falls through to the next wider kind, but missing cores or
		// packages end the search with no answer.
		if (!shared && k.needed)
			return std::nullopt;
		if (shared.value_or(false))
			return k.kind;
	}
	return std::nullopt;
}

std::map<Kind, std::pair<int, int>>
pairs_by_kind(const Topology &t)
{
	std::map<Kind, std::pair<int, int>> pairs;
	for (size_t i = 0; i < t.usable.size(); i++)
		for (size_t j = i + 1; j < t.usable.size(); j++) {
			const int a = t.usable[i], b = t.usable[j];
			// try_emplace keeps the first pair found for a kind, which is the lowest only while
			// t.usable is ascending.
			if (const auto kind = classify(t, a, b))
				pairs.try_emplace(*kind, a, b);
		}
	return pairs;
}

std::vector<int>
choose_cpus(const Topology &t, int n)
{
	std::vector<int> free = t.usable;
	if (free.empty() || n <= 0)
		return {};
	std::vector<int> chosen = {free.front()};
	free.erase(free.begin());
	while (static_cast<int>(chosen.size()) < n && !free.empty()) {
		auto best = free.begin();
		int best_score = -1;
		for (auto c = free.begin(); c != free.end(); ++c) {
			bool own_core = true;
			for (int other : chosen) {
				const auto kind = classify(t, *c, other);
				// An unknown kind counts as a possible shared core, so it forfeits the 2 points.
				own_core = own_core && kind.has_value() &&
				    *kind != Kind::same_core;
			}
			const auto kind = classify(t, *c, chosen.front());
			const bool near = kind && *kind != Kind::other_package;
			// A separate core outweighs nearness: with CPUs 0, 4 and 8 of two_packages, after 0,
			// CPU 4 scores 2 and its sibling 8 scores 1.
			const int score = (own_core ? 2 : 0) + (near ? 1 : 0);
			if (score >= best_score) {
				best = c;
				best_score = score;
			}
		}
		chosen.push_back(*best);
		free.erase(best);
	}
	return chosen;
}

std::optional<std::vector<int>>
parse_cpus(const std::string &list, std::string &why)
{
	std::vector<int> cpus;
	std::istringstream in(list);
	for (std::string item; std::getline(in, item, ',');) {
		if (item.empty() ||
		    item.find_first_not_of("0123456789") != std::string::npos) {
			why = "want --cpus=A,B,... with CPU numbers";
			return std::nullopt;
		}
		// Compared as text first: a number of many digits would not
		// fit in an int.
		const std::string limit = std::to_string(cpu_limit());
		// Drops leading zeros but keeps one digit: "007" becomes "7" and "000" becomes "0".
		const std::string digits = item.substr(
		    std::min(item.find_first_not_of('0'), item.size() - 1));
		// At equal length, text order is numeric order.
		if (digits.size() > limit.size() ||
		    (digits.size() == limit.size() && digits >= limit)) {
			why = item;
			why += " is too large for a CPU number (below ";
			why += limit;
			why += " here)";
			return std::nullopt;
		}
		const int cpu = std::stoi(digits);
		if (std::find(cpus.begin(), cpus.end(), cpu) != cpus.end()) {
			why = "CPU " + std::to_string(cpu) + " is named twice";
			return std::nullopt;
		}
		cpus.push_back(cpu);
	}
	// getline yields no empty item after a final comma, so "1,2," is caught here; testing cpus
	// first keeps back() off an empty list.
	if (cpus.empty() || list.back() == ',') {
		why = "want --cpus=A,B,... with CPU numbers";
		return std::nullopt;
	}
	if (cpus.size() < 2) {
		why = "want two CPUs or more, for workers that count at the "
		      "same time";
		return std::nullopt;
	}
	return cpus;
}

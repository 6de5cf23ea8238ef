#include "cpus.h"

#include <sstream>

std::vector<int>
pick_cpus(int n)
{
	std::vector<int> free = usable_cpus();
	if (free.empty())
		return {};

	std::vector<int> chosen = {free.front()};
	free.erase(free.begin());
	const int package = place_of(chosen.front()).package;
	while (static_cast<int>(chosen.size()) < n && !free.empty()) {
		auto best = free.end();
		int best_score = -1;
		for (auto c = free.begin(); c != free.end(); ++c) {
			const Place p = place_of(*c);
			bool own_core = true;
			for (int other : chosen)
				own_core =
				    own_core && p.core != place_of(other).core;
			const int score =
			    (own_core ? 2 : 0) + (p.package == package ? 1 : 0);
			// Ties go to the highest number: a virtual machine that
			// hides its host's cores tends to number a core's
			// hyperthreads next to each other.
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
parse_cpus(const std::string &list)
{
	std::vector<int> cpus;
	std::istringstream in(list);
	for (std::string item; std::getline(in, item, ',');) {
		if (item.empty() || item.size() > 6 ||
		    item.find_first_not_of("0123456789") != std::string::npos)
			return std::nullopt;
		cpus.push_back(std::stoi(item));
	}
	if (cpus.empty() || list.back() == ',')
		return std::nullopt;
	return cpus;
}

std::string
describe_cpus(const std::vector<int> &cpus)
{
	std::string s;
	for (int c : cpus)
		s += (s.empty() ? "" : ", ") + std::to_string(c);
	return s;
}

#include "cpus.h"

#include <sstream>

std::vector<int>
pick_cpus(int n)
{
	return choose_cpus(read_topology(), n);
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

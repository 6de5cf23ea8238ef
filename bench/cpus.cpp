/*
 * Turns the text of a --cpus list into CPU numbers, and CPU numbers back into text. parse_cpus
 * stops at the first bad item, so why describes that one alone; the checks on the list as a whole
 * follow the loop.
 */
#include "cpus.h"

#include <algorithm>
#include <sstream>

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
		// Leading zeros go but the last character stays: 007 becomes 7 and 000 becomes 0. With a
		// limit of 1024, 1023 passes and 1024 is refused, since digits of equal length compare as
		// numbers do.
		const std::string digits = item.substr(
		    std::min(item.find_first_not_of('0'), item.size() - 1));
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
	// getline gives no empty item after a final comma, so "0,1," is caught only here.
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

std::string
describe_cpus(const std::vector<int> &cpus, const char *between)
{
	std::string s;
	for (size_t i = 0; i < cpus.size();) {
		size_t last = i;
		while (
		    last + 1 < cpus.size() && cpus[last + 1] == cpus[last] + 1)
			last++;
		if (i > 0)
			s += between;
		s += std::to_string(cpus[i]);
		if (last > i) {
			s += '-';
			s += std::to_string(cpus[last]);
		}
		i = last + 1;
	}
	return s;
}

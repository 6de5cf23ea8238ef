/*
 * Folds runs of consecutive CPUs in one pass, without sorting.
 */
#include "cpu_list.h"

std::string
describe_cpus(const std::vector<int> &cpus, const char *between)
{
	std::string s;
	for (size_t i = 0; i < cpus.size();) {
		size_t last = i;
		// A repeat or descent ends the run: 3, 4, 4 gives "3-4, 4".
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

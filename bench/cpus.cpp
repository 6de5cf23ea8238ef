#include "cpus.h"

#include <sched.h>
#include <sys/utsname.h>

#include <fstream>
#include <sstream>

namespace {

int
topology(int cpu, const char *what)
{
	std::ifstream in("/sys/devices/system/cpu/cpu" + std::to_string(cpu) +
	    "/topology/" + what);
	int v = -1;
	in >> v;
	return v;
}

}  // namespace

std::vector<int>
usable_cpus()
{
	cpu_set_t set;
	CPU_ZERO(&set);
	if (sched_getaffinity(0, sizeof set, &set) != 0)
		return {};
	std::vector<int> cpus;
	for (int c = 0; c < CPU_SETSIZE; c++)
		if (CPU_ISSET(c, &set))
			cpus.push_back(c);
	return cpus;
}

std::vector<int>
pick_cpus(int n)
{
	std::vector<int> free = usable_cpus();
	if (free.empty())
		return {};

	std::vector<int> chosen = {free.front()};
	free.erase(free.begin());
	const int package = topology(chosen.front(), "physical_package_id");
	while (static_cast<int>(chosen.size()) < n && !free.empty()) {
		auto best = free.end();
		int best_score = -1;
		for (auto c = free.begin(); c != free.end(); ++c) {
			bool own_core = true;
			for (int other : chosen)
				own_core = own_core &&
				    topology(*c, "core_id") !=
					topology(other, "core_id");
			const int score = (own_core ? 2 : 0) +
			    (topology(*c, "physical_package_id") == package
				    ? 1
				    : 0);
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

std::string
cpu_model()
{
	std::ifstream in("/proc/cpuinfo");
	for (std::string line; std::getline(in, line);) {
		const size_t colon = line.find(':');
		if (line.starts_with("model name") &&
		    colon != std::string::npos)
			return line.substr(
			    line.find_first_not_of(" \t", colon + 1));
	}
	return "";
}

std::string
system_name()
{
	struct utsname u {};
	return uname(&u) == 0 ? u.sysname : "";
}

// What Linux says of its CPUs: the cores, caches and
// packages in sysfs, and the processor's name in /proc/cpuinfo.
#include "topology.h"

#include "affinity.h"

#include <sys/utsname.h>

#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>

namespace {

const std::string sysfs = "/sys/devices/system/cpu/cpu";

// The first line of a file, or nothing if it cannot be read.
std::optional<std::string>
line_of(const std::string &path)
{
	std::ifstream in(path);
	std::string line;
	if (!std::getline(in, line))
		return std::nullopt;
	return line;
}

// "0-3,8-11" to its CPUs, or nothing if it is not such a list.
std::optional<CpuSet>
cpu_list(const std::optional<std::string> &text)
{
	if (!text || text->empty())
		return std::nullopt;
	CpuSet cpus;
	std::istringstream in(*text);
	for (std::string item; std::getline(in, item, ',');) {
		int first = -1, last = -1;
		char dash = 0;
		std::istringstream range(item);
		if (!(range >> first))
			return std::nullopt;
		last = first;
		if (range >> dash && (dash != '-' || !(range >> last)))
			return std::nullopt;
		for (int c = first; c <= last && c >= 0; c++)
			cpus.insert(c);
	}
	if (cpus.empty())
		return std::nullopt;
	return cpus;
}

}  // namespace

Topology
read_topology()
{
	Topology t;
	t.usable = usable_cpus();
	std::set<CpuSet> cores, l2, l3;
	std::map<int, CpuSet> packages;
	for (int cpu : t.usable) {
		const std::string dir = sysfs + std::to_string(cpu);
		if (const auto siblings = cpu_list(
			line_of(dir + "/topology/thread_siblings_list")))
			cores.insert(*siblings);
		if (const auto id =
			line_of(dir + "/topology/physical_package_id"))
			try {
				packages[std::stoi(*id)].insert(cpu);
			} catch (const std::exception &) {
				// Unreadable: the package is left out.
			}
		for (int i = 0;; i++) {
			const std::string index =
			    dir + "/cache/index" + std::to_string(i);
			const auto level = line_of(index + "/level");
			const auto type = line_of(index + "/type");
			if (!level || !type)
				break;
			if (*type == "Instruction")
				continue;
			const auto shared =
			    cpu_list(line_of(index + "/shared_cpu_list"));
			if (shared && *level == "2")
				l2.insert(*shared);
			else if (shared && *level == "3")
				l3.insert(*shared);
		}
	}
	t.cores.assign(cores.begin(), cores.end());
	t.l2.assign(l2.begin(), l2.end());
	t.l3.assign(l3.begin(), l3.end());
	for (const auto &[id, cpus] : packages)
		t.packages.push_back(cpus);
	return t;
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

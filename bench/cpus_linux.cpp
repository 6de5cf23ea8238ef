// What Linux says of its CPUs: the affinity mask, the topology in sysfs,
// and the processor's name in /proc/cpuinfo.
#include "cpus.h"

#include <pthread.h>
#include <sched.h>
#include <sys/utsname.h>

#include <cstring>
#include <fstream>

namespace {

int
topology(int cpu, const char *what)
{
	std::ifstream in("/sys/devices/system/cpu/cpu" + std::to_string(cpu) +
	    "/topology/" + what);
	// A file that cannot be opened leaves -1, which place_of passes on as it is.
	int v = -1;
	in >> v;
	return v;
}

}  // namespace

// The numbers come out ascending, which the binary search in check_cpus relies on. An empty result
// means the mask could not be read, and check_cpus then refuses no CPU as unusable.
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

Place
place_of(int cpu)
{
	return {topology(cpu, "core_id"), topology(cpu, "physical_package_id")};
}

std::string
pin_self(int cpu)
{
	if (cpu < 0 || cpu >= CPU_SETSIZE)
		return "no CPU " + std::to_string(cpu);
	cpu_set_t set;
	CPU_ZERO(&set);
	CPU_SET(cpu, &set);
	// The pthread calls return the error number instead of setting errno, so strerror takes the
	// result itself.
	const int error =
	    pthread_setaffinity_np(pthread_self(), sizeof set, &set);
	if (error != 0)
		return "cannot pin a worker to CPU " + std::to_string(cpu) +
		    ": " + strerror(error);
	return "";
}

std::string
cpu_model()
{
	std::ifstream in("/proc/cpuinfo");
	// The first entry with a model name answers for the whole machine; later ones are not read.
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

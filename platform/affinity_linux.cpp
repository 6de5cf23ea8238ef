/*
 * Reads and sets the calling thread's CPU mask as a cpu_set_t, whose CPU_SETSIZE bounds the
 * numbers taken.
 */
#include "affinity.h"

#include <sched.h>

#include <cerrno>
#include <cstring>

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

std::string
allow_cpus(const std::vector<int> &cpus)
{
	cpu_set_t set;
	CPU_ZERO(&set);
	for (int c : cpus) {
		// Checked before the system call, so one bad number leaves the mask as it was.
		if (c < 0 || c >= CPU_SETSIZE)
			return "CPU " + std::to_string(c) + " is out of range";
		CPU_SET(c, &set);
	}
	// An empty list makes an empty mask, which the kernel refuses with EINVAL.
	if (sched_setaffinity(0, sizeof set, &set) != 0)
		return std::strerror(errno);
	return "";
}

int
cpu_limit()
{
	return CPU_SETSIZE;
}

std::string
pin_self(int cpu)
{
	// On Linux the calling thread's mask is the one allow_cpus sets.
	if (std::string why = allow_cpus({cpu}); !why.empty())
		return "cannot pin a worker to CPU " + std::to_string(cpu) +
		    ": " + why;
	return "";
}

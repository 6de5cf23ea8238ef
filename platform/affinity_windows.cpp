/*
 * Reads and sets affinity as one DWORD_PTR mask, bit c for CPU c; allow_cpus changes the whole
 * process, pin_self just the calling thread, within the process's mask.
 */
#include "affinity.h"

#include <windows.h>

std::vector<int>
usable_cpus()
{
	DWORD_PTR mine = 0, system = 0;
	if (GetProcessAffinityMask(GetCurrentProcess(), &mine, &system) == 0)
		return {};
	std::vector<int> cpus;
	for (int c = 0; c < 8 * static_cast<int>(sizeof mine); c++)
		if (((mine >> c) & 1) != 0)
			cpus.push_back(c);
	return cpus;
}

std::string
allow_cpus(const std::vector<int> &cpus)
{
	DWORD_PTR mask = 0;
	for (int c : cpus) {
		if (c < 0 || c >= 8 * static_cast<int>(sizeof mask))
			return "CPU " + std::to_string(c) + " is out of range";
		// The one is as wide as the mask, since an int could not be shifted to CPU 32; {0, 2}
		// gives 5.
		mask |= DWORD_PTR{1} << c;
	}
	if (SetProcessAffinityMask(GetCurrentProcess(), mask) == 0)
		return "SetProcessAffinityMask failed, error " +
		    std::to_string(GetLastError());
	return "";
}

// An affinity mask has a bit per CPU of the processor group.
int
cpu_limit()
{
	return 8 * static_cast<int>(sizeof(DWORD_PTR));
}

std::string
pin_self(int cpu)
{
	if (cpu < 0 || cpu >= cpu_limit())
		return "no CPU " + std::to_string(cpu);
	// Success returns the thread's previous mask, which is never zero, so zero means failure.
	if (SetThreadAffinityMask(GetCurrentThread(), DWORD_PTR{1} << cpu) == 0)
		return "cannot pin a worker to CPU " + std::to_string(cpu) +
		    ": error " + std::to_string(GetLastError());
	return "";
}

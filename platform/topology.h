// What the system reports of where its CPUs sit: their cores, caches and
// packages, as plain data, read once per system (topology_linux.cpp,
// topology_windows.cpp).  What follows from it is the benchmark's
// (bench/measure/placement.h).
#pragma once

#include <set>
#include <string>
#include <vector>

using CpuSet = std::set<int>;

// Each list holds the groups of CPUs the system reports as sharing one
// thing; a list the system does not report is left empty, and so is a
// CPU it says nothing of.
struct Topology {
	std::vector<int> usable;  // the CPUs this process may run on, in order
	std::vector<CpuSet> cores;  // the hardware threads of one core
	std::vector<CpuSet> l2, l3;  // the CPUs that share one such cache
	std::vector<CpuSet> packages;
};

// What the system reports of the usable CPUs.  A level whose files or
// entries are missing is left out.
Topology read_topology();

// The processor's name as the system gives it, or "" where it gives none.
std::string cpu_model();

// The system this runs on, "Linux" say, for telling runs apart.
std::string system_name();

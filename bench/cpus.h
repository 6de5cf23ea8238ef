// Which CPUs the benchmark's workers run on.  Each worker is pinned to a
// CPU of its own, so that what is measured is the cache and not the
// scheduler, on distinct cores where the system says which are which:
// hyperthreads of one core share its L1 and see no false sharing.
//
// What the system says is read in one file per system (cpus_linux.cpp,
// cpus_windows.cpp); what follows from it is the same everywhere
// (topology.h).
#pragma once

#include "affinity.h"
#include "topology.h"

#include <optional>
#include <string>
#include <vector>

// What the system reports of the usable CPUs: their cores, caches and
// packages.  A level whose files or entries are missing is left out.
Topology read_topology();

// Pins the calling thread to `cpu`; says why it could not, or nothing.
std::string pin_self(int cpu);

// One more than the highest CPU number pin_self can take on this system.
int cpu_limit();

// The processor's name as the system gives it, or "" where it gives none.
std::string cpu_model();

// The system the benchmark runs on, "Linux" say, for telling runs apart.
std::string system_name();

// "A,B,..." to the CPUs named: two or more CPU numbers in decimal, each
// below cpu_limit() and named once, a comma between each two, and nothing
// else.  Where it is not such a list, nothing, and `why` says what is
// wrong ("CPU 1 is named twice").
std::optional<std::vector<int>> parse_cpus(
    const std::string &list, std::string &why);

// The CPUs named, in their order, `between` each two, and a run of
// consecutive numbers as its first and last: "0, 14, 13", "0-3, 8".
// Every list of CPUs the benchmark prints is written so.
std::string describe_cpus(
    const std::vector<int> &cpus, const char *between = ", ");

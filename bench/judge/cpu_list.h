// How every list of CPUs the benchmark prints is written.
#pragma once

#include <string>
#include <vector>

// The CPUs named, in their order, `between` each two, and a run of
// consecutive numbers as its first and last: "0, 14, 13", "0-3, 8".
std::string describe_cpus(
    const std::vector<int> &cpus, const char *between = ", ");

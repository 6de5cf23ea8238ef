// Counts a program's instructions and memory traffic under cachegrind:
// figures that stay the same from run to run, unlike times.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "subprocess.h"

namespace cachegrind {

struct Totals {
	subprocess::Result run;	 // the program's own output, and valgrind's
	// Event name ("Ir", "Dr", "Dw", ...) to its total over the run.
	std::map<std::string, unsigned long long> events;
};

// Runs argv under `valgrind --tool=cachegrind` with data accesses counted.
Totals measure(
    const std::string &valgrind, const std::vector<std::string> &argv);

}  // namespace cachegrind

// Counts a program's instructions and memory accesses under valgrind's
// lackey: figures that stay the same from run to run, unlike times.
// Lackey counts the loads and stores of valgrind's own intermediate code,
// so an instruction that reads and writes memory in one go (x86's
// `addl $1, (mem)`) is counted as both a load and a store; cachegrind
// counts such an instruction as a read only.
#pragma once

#include <string>
#include <vector>

#include "subprocess.h"

namespace traffic {

struct Totals {
	subprocess::Result run;	 // the program's own output
	unsigned long long instructions = 0;
	unsigned long long loads = 0;  // of every width
	unsigned long long stores = 0;
	std::string log;  // valgrind's report, for failure messages
};

// Runs argv under `valgrind --tool=lackey --detailed-counts=yes`.
Totals measure(
    const std::string &valgrind, const std::vector<std::string> &argv);

}  // namespace traffic

// One round of the benchmark: a worker per slot counts to ten million, or
// `steps`, with the program's step, all at once.  Each worker waits at a gate
// until all have started, so that they count side by side from the first
// step, and the time runs from the gate opening to the last one's finish,
// which leaves out creating and waking the threads.
#pragma once

#include "counting.h"

#include <string>
#include <vector>

struct Round {
	double seconds = 0;  // from the gate to the last worker's finish
	// Each worker's own time from the gate.  Where one finishes early,
	// the others count the rest alone, without the fight over the line.
	std::vector<double> worker_seconds;
	std::string error;  // why the round did not count, if it did not
};

// Worker i counts `steps` in slots[i], pinned to cpus[i] if there is one.
Round run_round(const std::vector<volatile int *> &slots,
    const std::vector<int> &cpus, int steps = nsteps);

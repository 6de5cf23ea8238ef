// Runs the benchmark's counting loop once, for a number of steps given on
// the command line, so that a test can count its memory traffic.
#include "counting.h"

#include <cstdlib>

int
main(int argc, char **argv)
{
	static volatile int slot;
	const int steps = argc > 1 ? std::atoi(argv[1]) : nsteps;
	count_up(&slot, steps);
	return slot == steps ? 0 : 1;
}

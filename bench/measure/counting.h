// The program's counting step, for the benchmark: a volatile 32-bit load,
// add one and store, ten million times.  A test holds it to the program's
// memory traffic, one read and one write of the slot per step.
#pragma once

constexpr int nsteps = 10000000;

inline void
count_up(volatile int *slot, int steps = nsteps)
{
	*slot = 0;
	for (int i = 0; i < steps; i++)
		*slot = *slot + 1;
}

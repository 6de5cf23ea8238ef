// Which CPUs this process may run on, read and set one way for the
// benchmark and every test: taskset, a container or a test itself may
// allow fewer than the machine has.  One file per system.
#pragma once

#include <string>
#include <vector>

// The CPUs this process may run on, in order; empty if the system will
// not say.
std::vector<int> usable_cpus();

// Allows this process (on Linux, the calling thread, and so the programs
// it starts from now on) only `cpus`; says why it could not, or nothing.
std::string allow_cpus(const std::vector<int> &cpus);

// Pins the calling thread to `cpu`; says why it could not, or nothing.
std::string pin_self(int cpu);

// One more than the highest CPU number these calls can take here.
int cpu_limit();

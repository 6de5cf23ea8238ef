// Runs rounds of the benchmark's own timed code, one worker each, for a
// number of rounds given on the command line, so that a test can count the
// memory traffic of the loop the benchmark times.
#include "round.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

int
main(int argc, char **argv)
{
	char *end = nullptr;
	const long rounds = argc == 2 ? std::strtol(argv[1], &end, 10) : -1;
	if (rounds < 0 || end == argv[1] || *end != '\0') {
		std::fprintf(stderr, "usage: bench_traffic ROUNDS\n");
		return 2;
	}
	static volatile int slot;
	for (long i = 0; i < rounds; i++) {
		const Round r = run_round({&slot}, {});
		if (!r.error.empty()) {
			std::fprintf(
			    stderr, "bench_traffic: %s\n", r.error.c_str());
			return 1;
		}
	}
	return 0;
}

// Per-thread sums in one array: THREADS threads (2 by default) each add up
// a slab of one 8 MB array PASSES times (320 by default), each into its own
// element of one array of sums, so that every thread's running sum lies in the
// line the others write theirs to: false sharing, as a first parallel sum has
// it.
#include <cstdio>
#include <cstdlib>
#include <pthread.h>

#define KERNEL "false_sums"
#include "kernel.h"

namespace {

constexpr long length = 1L << 20, most_threads = 64;
long passes = 320, threads = 2;

struct work {
	const long *data;
	long *sums;  // one element for each thread, side by side
	long me;
};

void *
add(void *arg)
{
	const work *w = static_cast<work *>(arg);
	const long first = length / threads * w->me;
	const long last =
	    w->me == threads - 1 ? length : first + length / threads;
	for (long p = 0; p < passes; p++)
		for (long i = first; i < last; i++)
			w->sums[w->me] += w->data[i];
	return nullptr;
}

}  // namespace

int
main(int argc, char **argv)
{
	if (argc > 3) {
		std::fprintf(stderr, "usage: false_sums [PASSES [THREADS]]\n");
		return 2;
	}
	if (argc > 1)
		passes = whole("count of passes", argv[1], 1, 1L << 30);
	if (argc > 2)
		threads = whole("count of threads", argv[2], 1, most_threads);
	long *data = new long[length];
	for (long i = 0; i < length; i++)
		data[i] = i % 1000;
	long *sums = new long[threads]();
	work w[most_threads];
	pthread_t t[most_threads];
	for (long i = 0; i < threads; i++) {
		w[i] = {data, sums, i};
		start(&t[i], add, &w[i]);
	}
	long total = 0;
	for (long i = 0; i < threads; i++) {
		pthread_join(t[i], nullptr);
		total += sums[i];
	}
	std::printf("%ld passes, total %ld\n", passes, total);
	delete[] sums;
	delete[] data;
	return 0;
}

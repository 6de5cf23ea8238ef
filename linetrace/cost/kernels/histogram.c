// A histogram into shared bins: THREADS threads (4 by default) each take a
// slab of VALUES numbers (24,000,000 by default), hash each into one of 256
// bins, and increment that bin atomically in the one table all threads share.
// The result is the same however the threads interleave.
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>

#define KERNEL "histogram"
#include "kernel.h"

enum { bins = 256, most_threads = 64 };
static unsigned long bin[bins];
static long values = 24000000, threads = 4;

static void *
fill(void *arg)
{
	long me = (long)arg;
	long first = values / threads * me;
	long last = me == threads - 1 ? values : first + values / threads;
	for (long i = first; i < last; i++) {
		unsigned long h = (unsigned long)i * 0x9e3779b97f4a7c15ul;
		h ^= h >> 29;
		__atomic_fetch_add(&bin[h % bins], 1, __ATOMIC_RELAXED);
	}
	return NULL;
}

int
main(int argc, char **argv)
{
	if (argc > 3) {
		fprintf(stderr, "usage: histogram [VALUES [THREADS]]\n");
		return 2;
	}
	if (argc > 1)
		values = whole("count of values", argv[1], 1, 1L << 40);
	if (argc > 2)
		threads = whole("count of threads", argv[2], 1, most_threads);
	pthread_t t[most_threads];
	for (long i = 0; i < threads; i++) {
		start(&t[i], fill, (void *)i);
	}
	for (long i = 0; i < threads; i++)
		pthread_join(t[i], NULL);
	unsigned long total = 0, weighted = 0, most = 0;
	for (int b = 0; b < bins; b++) {
		total += bin[b];
		weighted += bin[b] * (unsigned long)(b + 1);
		most = bin[b] > most ? bin[b] : most;
	}
	printf("%lu values, weighted %lu, fullest bin %lu\n", total, weighted,
	    most);
	return 0;
}

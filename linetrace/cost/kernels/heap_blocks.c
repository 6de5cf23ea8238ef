// Many live heap blocks: THREADS threads (4 by default) each allocate
// their share of BLOCKS blocks of 24 bytes (1,000,000 by default) and
// write each, all kept live until every thread is done; then the driver
// reads them all and frees them.  What a tracer keeps of each block, and
// what finding one by its address costs, is the whole of the cost here.
// With HEAP_BLOCKS_TIMES set, the seconds of each part go to stderr.
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#define KERNEL "heap_blocks"
#include "kernel.h"

enum { most_threads = 64, block_bytes = 24 };
static long blocks = 1000000, threads = 4;
static long **block;

static void *
fill(void *arg)
{
	long me = (long)arg;
	long first = blocks / threads * me;
	long last = me == threads - 1 ? blocks : first + blocks / threads;
	for (long i = first; i < last; i++) {
		long *b = malloc(block_bytes);
		if (b == NULL) {
			fprintf(stderr, KERNEL ": out of memory\n");
			exit(1);
		}
		b[0] = i;
		b[1] = i * 3;
		b[2] = me;
		block[i] = b;
	}
	return NULL;
}

static double
now(void)
{
	struct timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

int
main(int argc, char **argv)
{
	if (argc > 3) {
		fprintf(stderr, "usage: heap_blocks [BLOCKS [THREADS]]\n");
		return 2;
	}
	if (argc > 1)
		blocks = whole("count of blocks", argv[1], 1, 1L << 32);
	if (argc > 2)
		threads = whole("count of threads", argv[2], 1, most_threads);
	block = malloc((size_t)blocks * sizeof *block);
	if (block == NULL) {
		fprintf(stderr, KERNEL ": out of memory\n");
		return 1;
	}
	const double started = now();
	pthread_t t[most_threads];
	for (long i = 0; i < threads; i++)
		start(&t[i], fill, (void *)i);
	for (long i = 0; i < threads; i++)
		pthread_join(t[i], NULL);
	const double filled = now();
	unsigned long sum = 0;
	for (long i = 0; i < blocks; i++)
		sum += (unsigned long)(block[i][0] + block[i][1]);
	const double read = now();
	for (long i = 0; i < blocks; i++)
		free(block[i]);
	free(block);
	const double freed = now();
	if (getenv("HEAP_BLOCKS_TIMES") != NULL)
		fprintf(stderr,
		    KERNEL ": %.3f s allocating and writing, %.3f s reading, "
			   "%.3f s freeing\n",
		    filled - started, read - filled, freed - read);
	printf("%ld blocks, sum %lu\n", blocks, sum);
	return 0;
}

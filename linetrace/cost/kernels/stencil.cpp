// A stencil over a large array: a grid of 512 by 1024 doubles (4 MB, and
// as much again for the next step) that THREADS threads (2 by default)
// smooth STEPS times (1,200 by default), each over a slab of rows of its own,
// each cell the mean of its four neighbours, meeting at a barrier after every
// step.
#include <cstdio>
#include <cstdlib>
#include <pthread.h>

#define KERNEL "stencil"
#include "kernel.h"

namespace {

constexpr long rows = 512, columns = 1024, most_threads = 64;
long steps = 1200, threads = 2;
double *grid[2];
pthread_barrier_t stepped;

void *
smooth(void *arg)
{
	const long me = reinterpret_cast<long>(arg);
	// The border rows and columns stay as they are.
	const long inner = rows - 2;
	const long first = 1 + inner / threads * me;
	const long last =
	    me == threads - 1 ? rows - 1 : first + inner / threads;
	for (long s = 0; s < steps; s++) {
		const double *from = grid[s % 2];
		double *to = grid[(s + 1) % 2];
		for (long r = first; r < last; r++)
			for (long c = 1; c < columns - 1; c++)
				to[r * columns + c] =
				    (from[(r - 1) * columns + c] +
					from[(r + 1) * columns + c] +
					from[r * columns + c - 1] +
					from[r * columns + c + 1]) *
				    0.25;
		pthread_barrier_wait(&stepped);
	}
	return nullptr;
}

}  // namespace

int
main(int argc, char **argv)
{
	if (argc > 3) {
		std::fprintf(stderr, "usage: stencil [STEPS [THREADS]]\n");
		return 2;
	}
	if (argc > 1)
		steps = whole("count of steps", argv[1], 1, 1L << 30);
	if (argc > 2)
		threads = whole("count of threads", argv[2], 1, most_threads);
	for (double *&g : grid) {
		g = new double[rows * columns];
		for (long i = 0; i < rows * columns; i++)
			g[i] = static_cast<double>(i % 97);
	}
	if (pthread_barrier_init(
		&stepped, nullptr, static_cast<unsigned>(threads)) != 0) {
		std::fprintf(stderr, "stencil: cannot make a barrier\n");
		return 1;
	}
	pthread_t t[most_threads];
	for (long i = 0; i < threads; i++) {
		start(&t[i], smooth, reinterpret_cast<void *>(i));
	}
	for (long i = 0; i < threads; i++)
		pthread_join(t[i], nullptr);
	double sum = 0;
	const double *final = grid[steps % 2];
	for (long i = 0; i < rows * columns; i++)
		sum += final[i];
	std::printf("%ld steps, sum %.6f\n", steps, sum);
	for (double *g : grid)
		delete[] g;
	return 0;
}

// A reduction under a mutex: THREADS threads (2 by default) each work out
// a value for every item of their share of ITEMS (10,000,000 by default) and
// add it to one total, taking one mutex around each addition.
#include <cstdio>
#include <cstdlib>
#include <pthread.h>

#define KERNEL "mutex_sum"
#include "kernel.h"

namespace {

constexpr long most_threads = 64;
long items = 10000000, threads = 2;
unsigned long total;
pthread_mutex_t total_lock = PTHREAD_MUTEX_INITIALIZER;

void *
reduce(void *arg)
{
	const long me = reinterpret_cast<long>(arg);
	const long first = items / threads * me;
	const long last = me == threads - 1 ? items : first + items / threads;
	for (long i = first; i < last; i++) {
		unsigned long v = static_cast<unsigned long>(i) + 1;
		for (int r = 0; r < 8; r++)
			v = v * 6364136223846793005ul + 1442695040888963407ul;
		pthread_mutex_lock(&total_lock);
		total += v >> 40;
		pthread_mutex_unlock(&total_lock);
	}
	return nullptr;
}

}  // namespace

int
main(int argc, char **argv)
{
	if (argc > 3) {
		std::fprintf(stderr, "usage: mutex_sum [ITEMS [THREADS]]\n");
		return 2;
	}
	if (argc > 1)
		items = whole("count of items", argv[1], 1, 1L << 40);
	if (argc > 2)
		threads = whole("count of threads", argv[2], 1, most_threads);
	pthread_t t[most_threads];
	for (long i = 0; i < threads; i++) {
		start(&t[i], reduce, reinterpret_cast<void *>(i));
	}
	for (long i = 0; i < threads; i++)
		pthread_join(t[i], nullptr);
	std::printf("%ld items, total %lu\n", items, total);
	return 0;
}

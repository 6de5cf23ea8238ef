// Many short threads: TOTAL threads (8,000 by default), ALIVE (4) at a
// time, started and joined in batches, each adding up a short range of
// numbers into a slot of its own of one array.
#include <cstdio>
#include <cstdlib>
#include <pthread.h>

#define KERNEL "spawn"
#include "kernel.h"

namespace {

constexpr long most_alive = 64, range = 2000;
long total = 8000, alive = 4;
unsigned long slot[most_alive];

void *
work(void *arg)
{
	const long i = reinterpret_cast<long>(arg);
	unsigned long sum = 0;
	for (long k = 0; k < range; k++)
		sum += static_cast<unsigned long>(i * range + k) % 7;
	slot[i % alive] = sum;
	return nullptr;
}

}  // namespace

int
main(int argc, char **argv)
{
	if (argc > 3) {
		std::fprintf(stderr, "usage: spawn [TOTAL [ALIVE]]\n");
		return 2;
	}
	if (argc > 1)
		total = whole("count of threads", argv[1], 1, 1L << 30);
	if (argc > 2)
		alive = whole("count of threads alive", argv[2], 1, most_alive);
	unsigned long sum = 0;
	pthread_t t[most_alive];
	for (long first = 0; first < total; first += alive) {
		const long batch =
		    total - first < alive ? total - first : alive;
		for (long k = 0; k < batch; k++) {
			start(&t[k], work, reinterpret_cast<void *>(first + k));
		}
		for (long k = 0; k < batch; k++) {
			pthread_join(t[k], nullptr);
			sum += slot[(first + k) % alive];
		}
	}
	std::printf("%ld threads, sum %lu\n", total, sum);
	return 0;
}

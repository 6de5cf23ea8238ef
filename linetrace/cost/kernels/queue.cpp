// A producer and a consumer through a queue: one thread works out ITEMS
// values (2,000,000 by default) and puts each into a bounded queue of 256,
// guarded by a mutex with a condition for each side; another takes them out
// and adds them up.
#include <cstdio>
#include <cstdlib>
#include <pthread.h>

#define KERNEL "queue"
#include "kernel.h"

namespace {

constexpr long capacity = 256;
long items = 2000000;

struct queue {
	pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
	pthread_cond_t not_full = PTHREAD_COND_INITIALIZER;
	pthread_cond_t not_empty = PTHREAD_COND_INITIALIZER;
	unsigned long ring[capacity];
	long head = 0, size = 0;
} q;

void *
produce(void *)
{
	for (long i = 0; i < items; i++) {
		unsigned long v =
		    static_cast<unsigned long>(i) * 0x9e3779b97f4a7c15ul >> 40;
		pthread_mutex_lock(&q.lock);
		while (q.size == capacity)
			pthread_cond_wait(&q.not_full, &q.lock);
		q.ring[(q.head + q.size) % capacity] = v;
		q.size++;
		pthread_cond_signal(&q.not_empty);
		pthread_mutex_unlock(&q.lock);
	}
	return nullptr;
}

void *
consume(void *arg)
{
	unsigned long *sum = static_cast<unsigned long *>(arg);
	for (long i = 0; i < items; i++) {
		pthread_mutex_lock(&q.lock);
		while (q.size == 0)
			pthread_cond_wait(&q.not_empty, &q.lock);
		*sum += q.ring[q.head];
		q.head = (q.head + 1) % capacity;
		q.size--;
		pthread_cond_signal(&q.not_full);
		pthread_mutex_unlock(&q.lock);
	}
	return nullptr;
}

}  // namespace

int
main(int argc, char **argv)
{
	if (argc > 2) {
		std::fprintf(stderr, "usage: queue [ITEMS]\n");
		return 2;
	}
	if (argc > 1)
		items = whole("count of items", argv[1], 1, 1L << 40);
	unsigned long sum = 0;
	pthread_t producer, consumer;
	start(&producer, produce, nullptr);
	start(&consumer, consume, &sum);
	pthread_join(producer, nullptr);
	pthread_join(consumer, nullptr);
	std::printf("%ld items, sum %lu\n", items, sum);
	return 0;
}

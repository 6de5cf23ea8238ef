// A producer and a consumer through a queue: one thread works out ITEMS
// values (2,000,000 by default) and puts each into a bounded queue of 256,
// guarded by a mutex with a condition for each side; another takes them out
// and adds them up.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>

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

// A whole number from `low` to `high`, or one line and exit status 2.
long
whole(const char *what, const char *text, long low, long high)
{
	char *end;
	errno = 0;
	long n = std::strtol(text, &end, 10);
	if (errno != 0 || end == text || *end != '\0' || n < low || n > high) {
		std::fprintf(stderr,
		    "queue: bad %s '%s': want a whole number from %ld to %ld\n",
		    what, text, low, high);
		std::exit(2);
	}
	return n;
}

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
	int e = pthread_create(&producer, nullptr, produce, nullptr);
	if (e == 0) {
		e = pthread_create(&consumer, nullptr, consume, &sum);
		if (e != 0)
			pthread_cancel(producer);
	}
	if (e != 0) {
		std::fprintf(stderr, "queue: cannot start a thread: %s\n",
		    std::strerror(e));
		return 1;
	}
	pthread_join(producer, nullptr);
	pthread_join(consumer, nullptr);
	std::printf("%ld items, sum %lu\n", items, sum);
	return 0;
}

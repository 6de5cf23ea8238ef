// Per-thread sums in one array: THREADS threads (2 by default) each add up
// a slab of one 8 MB array PASSES times (320 by default), each into its own
// element of one array of sums, so that every thread's running sum lies in the
// line the others write theirs to: false sharing, as a first parallel sum has
// it.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>

namespace {

constexpr long length = 1L << 20, most_threads = 64;
long passes = 320, threads = 2;

struct work {
	const long *data;
	long *sums;  // one element for each thread, side by side
	long me;
};

// A whole number from `low` to `high`, or one line and exit status 2.
long
whole(const char *what, const char *text, long low, long high)
{
	char *end;
	errno = 0;
	long n = std::strtol(text, &end, 10);
	if (errno != 0 || end == text || *end != '\0' || n < low || n > high) {
		std::fprintf(stderr,
		    "false_sums: bad %s '%s': want a whole number from %ld "
		    "to %ld\n",
		    what, text, low, high);
		std::exit(2);
	}
	return n;
}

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
		int e = pthread_create(&t[i], nullptr, add, &w[i]);
		if (e != 0) {
			std::fprintf(stderr,
			    "false_sums: cannot start a thread: %s\n",
			    std::strerror(e));
			return 1;
		}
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

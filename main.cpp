// Two threads count to ten million at once, each in its own 32-bit slot of
// one table.  The slots are 4 bytes apart and so share a cache line: the
// threads never touch the same value, yet every store by one takes the line
// away from the other.  That contention is the point of the program.

#include <pthread.h>

#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int nworkers = 2;
constexpr int nsteps = 10000000;

}  // namespace

// Volatile so that every step really loads the slot and stores it back:
// otherwise the compiler folds the loop into a single store of the total
// and there is nothing left to contend over.  The table starts a 64-byte
// line so that both slots always land in the same one, wherever the linker
// puts it.
alignas(64) static volatile int count[nworkers];
static_assert(sizeof count[0] == 4, "the slots must be 32-bit, 4 bytes apart");

static pthread_t ntid[nworkers];

static void *
thr_fn(void *arg)
{
	// The argument is the worker number itself, not a pointer to it.
	const int n = static_cast<int>(reinterpret_cast<intptr_t>(arg));
	char buf[100];

	printf("%d\n", n);

	count[n] = 0;
	for (int i = 0; i < nsteps; i++)
		count[n] = count[n] + 1;

	snprintf(buf, sizeof buf, "thread [%" PRIxPTR "] [%d]\n",
	    reinterpret_cast<uintptr_t>(&count[n]), count[n]);
	// puts adds a newline of its own, so the report is followed by an
	// empty line; one call keeps the two together on a shared stream.
	puts(buf);

	return reinterpret_cast<void *>(static_cast<intptr_t>(count[n]));
}

int
main()
{
	bool started[nworkers] = {};
	int status = 0;
	int error;

	// Start both before joining either, or the two loops never overlap.
	for (int i = 0; i < nworkers; i++) {
		error = pthread_create(&ntid[i], nullptr, thr_fn,
		    reinterpret_cast<void *>(static_cast<intptr_t>(i)));
		if (error != 0) {
			fprintf(stderr, "main: cannot start worker %d: %s\n", i,
			    strerror(error));
			status = 1;
			continue;
		}
		started[i] = true;
	}

	for (int i = 0; i < nworkers; i++) {
		if (!started[i])
			continue;
		// A fresh receiver for every join: a failed join must not
		// leave the previous worker's result to be printed as this
		// one's.
		void *res = nullptr;
		error = pthread_join(ntid[i], &res);
		if (error != 0) {
			fprintf(stderr, "main: cannot join worker %d: %s\n", i,
			    strerror(error));
			status = 1;
			continue;
		}
		const int v = static_cast<int>(reinterpret_cast<intptr_t>(res));
		printf("count%d= %d\n", i, v);
		printf("res [%x]\n", static_cast<unsigned>(v));
	}

	// The lines are still in the buffer when stdout is a file or a pipe;
	// a write that fails here or failed earlier means output was lost.
	if (fflush(stdout) == EOF) {
		fprintf(stderr, "main: standard output: %s\n", strerror(errno));
		status = 1;
	} else if (ferror(stdout) != 0) {
		fprintf(stderr, "main: standard output: write error\n");
		status = 1;
	}
	exit(status);
}

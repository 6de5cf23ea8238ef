// What every kernel does alike, in C and in C++: it reads its sizes from
// its arguments and starts its threads, and says a failure in one line.
// Each kernel defines KERNEL, its name, before it includes this.
#ifndef KERNEL_H
#define KERNEL_H

#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// A whole number from `low` to `high`, or one line and exit status 2.
static long
whole(const char *what, const char *text, long low, long high)
{
	char *end;
	errno = 0;
	long n = strtol(text, &end, 10);
	if (errno != 0 || end == text || *end != '\0' || n < low || n > high) {
		fprintf(stderr,
		    KERNEL ": bad %s '%s': want a whole number from %ld to "
			   "%ld\n",
		    what, text, low, high);
		exit(2);
	}
	return n;
}

// A thread running `run(arg)`, or one line and exit status 1.
static void
start(pthread_t *thread, void *(*run)(void *), void *arg)
{
	const int e = pthread_create(thread, NULL, run, arg);
	if (e != 0) {
		fprintf(stderr, KERNEL ": cannot start a thread: %s\n",
		    strerror(e));
		exit(1);
	}
}

#endif

// Linked into a test build of the program with --wrap=pthread_create and
// --wrap=pthread_join, so that its failure paths run against the real
// program: COUNT_FAULT="create:K" or "join:K" makes the K-th call (from 0)
// of that function fail.  Nothing here runs in the program users build.

#include <pthread.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

extern "C" {
int __real_pthread_create(
    pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
int __real_pthread_join(pthread_t, void **);
}

namespace {

// Only the driver's thread creates and joins, so plain counters do.
int creates, joins;

bool
fails(const char *call, int k)
{
	const char *fault = std::getenv("COUNT_FAULT");
	if (fault == nullptr)
		return false;
	const size_t len = std::strlen(call);
	return std::strncmp(fault, call, len) == 0 && fault[len] == ':' &&
	    std::atoi(fault + len + 1) == k;
}

}  // namespace

extern "C" int
__wrap_pthread_create(
    pthread_t *tid, const pthread_attr_t *attr, void *(*fn)(void *), void *arg)
{
	if (fails("create", creates++))
		return EAGAIN;
	return __real_pthread_create(tid, attr, fn, arg);
}

extern "C" int
__wrap_pthread_join(pthread_t tid, void **res)
{
	if (fails("join", joins++)) {
		// Reaps the thread all the same, so that the process does not
		// end under a worker that is still writing, and leaves *res
		// as a failed join would.
		__real_pthread_join(tid, nullptr);
		return EDEADLK;
	}
	return __real_pthread_join(tid, res);
}

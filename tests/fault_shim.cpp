// Linked into a test build of the program with --wrap=pthread_create and
// --wrap=pthread_join, so that its failure paths run against the real
// program: COUNT_FAULT="create:K" or "join:K" makes the K-th call (from 0)
// of that function fail.  Nothing here runs in the program users build.

#include <pthread.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

// The linker's names for the wrapped calls and the real ones (ld --wrap).
// NOLINTBEGIN(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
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
	if (std::strncmp(fault, call, len) != 0 || fault[len] != ':')
		return false;
	char *end = nullptr;
	const long which = std::strtol(fault + len + 1, &end, 10);
	return end != fault + len + 1 && *end == '\0' && which == k;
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
// NOLINTEND(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)

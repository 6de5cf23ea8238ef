// Linked into a test build with ld's --wrap of the calls it fails, so that
// their failure paths run against the real code: COUNT_FAULT="CALL:K"
// makes the K-th call (from 0) of CALL fail, and "CALL:*" every one.
// The program once more (main_faulty) wraps pthread_create ("create") and
// pthread_join ("join"); the file helper's test (files_test) wraps fsync
// ("fsync", which fails with EIO) and nanosleep ("nanosleep", which then
// waits not at all but adds up what it was asked to wait, for
// count_fault_waited() to say).  Nothing here runs in the program users
// build.

#include <pthread.h>
#ifndef _WIN32
#include <time.h>
#endif

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

// The linker's names for the wrapped calls and the real ones (ld --wrap).
// Weak on ELF systems, where a build wraps only some of them: the real
// call of one not wrapped is never made.
// NOLINTBEGIN(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
#ifdef _WIN32
#define COUNT_REAL
#else
#define COUNT_REAL __attribute__((weak))
#endif
extern "C" {
COUNT_REAL int __real_pthread_create(
    pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
COUNT_REAL int __real_pthread_join(pthread_t, void **);
#ifndef _WIN32
COUNT_REAL int __real_fsync(int);
COUNT_REAL int __real_nanosleep(const timespec *, timespec *);
#endif
}

namespace {

// Each call's own count: the driver's thread alone creates and joins, but
// a test's threads may write files.
std::atomic<long> creates, joins, syncs, sleeps;

bool
fails(const char *call, long k)
{
	const char *fault = std::getenv("COUNT_FAULT");
	if (fault == nullptr)
		return false;
	const size_t len = std::strlen(call);
	if (std::strncmp(fault, call, len) != 0 || fault[len] != ':')
		return false;
	const char *which = fault + len + 1;
	if (std::strcmp(which, "*") == 0)
		return true;
	char *end = nullptr;
	const long n = std::strtol(which, &end, 10);
	return end != which && *end == '\0' && n == k;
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

#ifndef _WIN32

namespace {

std::atomic<long long> waited_ns;

}  // namespace

extern "C" int
__wrap_fsync(int fd)
{
	if (fails("fsync", syncs++)) {
		errno = EIO;
		return -1;
	}
	return __real_fsync(fd);
}

extern "C" int
__wrap_nanosleep(const timespec *wait, timespec *left)
{
	if (!fails("nanosleep", sleeps++))
		return __real_nanosleep(wait, left);
	waited_ns += wait->tv_sec * 1000000000LL + wait->tv_nsec;
	if (left != nullptr)
		*left = timespec{};
	return 0;
}

// The time the waits not waited were asked for, since the last call.
extern "C" long long
count_fault_waited()
{
	return waited_ns.exchange(0);
}

#endif
// NOLINTEND(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)

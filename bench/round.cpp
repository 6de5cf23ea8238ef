/*
 * Times one round of threads that count at the same moment, one per slot. Each thread waits at a
 * shared gate until all have arrived, counts in its own slot, then records when it ended. The
 * caller's thread joins them before it reads the times, which span from the gate's opening to the
 * last finish.
 */
#include "round.h"

#include "counting.h"

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>

namespace {

struct Gate {
	int workers = 0;
	std::atomic<int> arrived{0};
	std::atomic<long long> opened{0};
	std::atomic<long long> finished{0};
};

struct Job {
	Gate *gate;
	volatile int *slot;
};

long long
now_ns()
{
	return std::chrono::duration_cast<std::chrono::nanoseconds>(
	    std::chrono::steady_clock::now().time_since_epoch())
	    .count();
}

void *
worker(void *arg)
{
	const Job &job = *static_cast<Job *>(arg);
	Gate &gate = *job.gate;
	// fetch_add returns the old value, so one worker alone completes the total: of two, they get 0
	// and 1, and the second sees 1 + 1 == 2.
	if (gate.arrived.fetch_add(1) + 1 == gate.workers)
		gate.opened = now_ns();
	// Less-than, since a failed start overshoots: with 3 wanted and 1 started, arrived ends at 4.
	while (gate.arrived.load() < gate.workers)
		sched_yield();
	count_up(job.slot);
	const long long t = now_ns();
	// Keeps the latest finish. A failed exchange reloads `last`, so a worker stops once a time no
	// earlier than its own is stored.
	long long last = gate.finished.load();
	while (last < t && !gate.finished.compare_exchange_weak(last, t))
		;
	return nullptr;
}

// Starts a worker the program's way, joinable, on `cpu` if there is one.
// Returns why it could not, or nothing.
std::string
start(pthread_t *t, int cpu, Job *job)
{
	pthread_attr_t attr;
	int error = pthread_attr_init(&attr);
	if (error != 0)
		return std::string("cannot start a worker: ") + strerror(error);
	const std::string on =
	    cpu >= 0 ? " on CPU " + std::to_string(cpu) : std::string();
	std::string why;
	if (cpu >= 0) {
		cpu_set_t set;
		CPU_ZERO(&set);
		CPU_SET(cpu, &set);
		error = pthread_attr_setaffinity_np(&attr, sizeof set, &set);
		if (error != 0)
			why = "cannot pin a worker to CPU " +
			    std::to_string(cpu) + ": " + strerror(error);
	}
	if (why.empty()) {
		error = pthread_create(t, &attr, worker, job);
		if (error != 0)
			why = "cannot start a worker" + on + ": " +
			    strerror(error);
	}
	pthread_attr_destroy(&attr);
	return why;
}

}  // namespace

Round
run_round(
    const std::vector<volatile int *> &slots, const std::vector<int> &cpus)
{
	const size_t n = slots.size();
	Gate gate;
	gate.workers = static_cast<int>(n);
	// Sized up front, as workers hold pointers to these elements and to the gate until joined.
	std::vector<Job> jobs(n);
	std::vector<pthread_t> threads(n);
	Round r;
	size_t started = 0;
	for (; started < n; started++) {
		jobs[started] = {&gate, slots[started]};
		// Slots beyond the end of `cpus` run unpinned: with 3 slots and 2 CPUs, the third gets -1.
		const int cpu = started < cpus.size() ? cpus[started] : -1;
		r.error = start(&threads[started], cpu, &jobs[started]);
		if (!r.error.empty())
			break;
	}
	// Lets the ones that did start through the gate if one failed.
	if (started < n)
		gate.arrived += gate.workers;
	for (size_t i = 0; i < started; i++) {
		const int error = pthread_join(threads[i], nullptr);
		if (error != 0 && r.error.empty())
			r.error = std::string("cannot join a worker: ") +
			    strerror(error);
	}
	if (!r.error.empty())
		return r;
	for (volatile int *slot : slots)
		if (*slot != nsteps)
			r.error = "a worker miscounted";
	r.seconds = static_cast<double>(gate.finished - gate.opened) / 1e9;
	return r;
}

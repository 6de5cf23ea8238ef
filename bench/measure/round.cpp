#include "round.h"

#include "affinity.h"
#include "counting.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>

namespace {

struct Gate {
	int workers = 0;
	std::atomic<int> arrived{0};
	std::atomic<long long> opened{0};
};

struct Job {
	Gate *gate;
	volatile int *slot;
	int cpu;  // -1: not pinned
	int steps;
	std::string error;  // why the worker did not count
	long long finished = 0;	 // read once the worker is joined
};

long long
now_ns()
{
	return std::chrono::duration_cast<std::chrono::nanoseconds>(
	    std::chrono::steady_clock::now().time_since_epoch())
	    .count();
}

// Pins itself before the gate, so that the move to its CPU is not timed.
// A worker that cannot be pinned still passes the gate, lest the others
// wait for it for ever, but does not count.
void *
worker(void *arg)
{
	Job &job = *static_cast<Job *>(arg);
	Gate &gate = *job.gate;
	if (job.cpu >= 0)
		job.error = pin_self(job.cpu);
	if (gate.arrived.fetch_add(1) + 1 == gate.workers)
		gate.opened = now_ns();
	while (gate.arrived.load() < gate.workers)
		sched_yield();
	if (!job.error.empty())
		return nullptr;
	count_up(job.slot, job.steps);
	job.finished = now_ns();
	return nullptr;
}

}  // namespace

Round
run_round(const std::vector<volatile int *> &slots,
    const std::vector<int> &cpus, int steps)
{
	const size_t n = slots.size();
	Gate gate;
	gate.workers = static_cast<int>(n);
	std::vector<Job> jobs(n);
	std::vector<pthread_t> threads(n);
	Round r;
	size_t started = 0;
	for (; started < n; started++) {
		const int cpu = started < cpus.size() ? cpus[started] : -1;
		jobs[started] = {&gate, slots[started], cpu, steps, "", 0};
		// Started the program's way: default attributes, joinable.
		const int error = pthread_create(
		    &threads[started], nullptr, worker, &jobs[started]);
		if (error != 0) {
			r.error = "cannot start a worker";
			if (cpu >= 0)
				r.error += " on CPU " + std::to_string(cpu);
			r.error += std::string(": ") + strerror(error);
			break;
		}
	}
	// Lets the ones that did start through the gate if one failed.
	if (started < n)
		gate.arrived += gate.workers;
	for (size_t i = 0; i < started; i++) {
		const int error = pthread_join(threads[i], nullptr);
		if (error != 0 && r.error.empty())
			r.error = std::string("cannot join a worker: ") +
			    strerror(error);
		if (r.error.empty())
			r.error = jobs[i].error;
	}
	if (!r.error.empty())
		return r;
	for (const volatile int *slot : slots)
		if (*slot != steps)
			r.error = "a worker miscounted";
	for (const Job &job : jobs) {
		r.worker_seconds.push_back(
		    static_cast<double>(job.finished - gate.opened) / 1e9);
		r.seconds = std::max(r.seconds, r.worker_seconds.back());
	}
	return r;
}

#include "round.h"

#include "counting.h"

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>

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
	if (gate.arrived.fetch_add(1) + 1 == gate.workers)
		gate.opened = now_ns();
	while (gate.arrived.load() < gate.workers)
		sched_yield();
	count_up(job.slot);
	const long long t = now_ns();
	long long last = gate.finished.load();
	while (last < t && !gate.finished.compare_exchange_weak(last, t))
		;
	return nullptr;
}

// Starts a worker the program's way, joinable, on `cpu` if there is one.
bool
start(pthread_t *t, int cpu, Job *job)
{
	pthread_attr_t attr;
	if (pthread_attr_init(&attr) != 0)
		return false;
	bool ok = true;
	if (cpu >= 0) {
		cpu_set_t set;
		CPU_ZERO(&set);
		CPU_SET(cpu, &set);
		ok = pthread_attr_setaffinity_np(&attr, sizeof set, &set) == 0;
	}
	ok = ok && pthread_create(t, &attr, worker, job) == 0;
	pthread_attr_destroy(&attr);
	return ok;
}

}  // namespace

Round
run_round(
    const std::vector<volatile int *> &slots, const std::vector<int> &cpus)
{
	const size_t n = slots.size();
	Gate gate;
	gate.workers = static_cast<int>(n);
	std::vector<Job> jobs(n);
	std::vector<pthread_t> threads(n);
	size_t started = 0;
	for (; started < n; started++) {
		jobs[started] = {&gate, slots[started]};
		const int cpu = started < cpus.size() ? cpus[started] : -1;
		if (!start(&threads[started], cpu, &jobs[started]))
			break;
	}
	// Lets the ones that did start through the gate if one failed.
	if (started < n)
		gate.arrived += gate.workers;
	for (size_t i = 0; i < started; i++)
		pthread_join(threads[i], nullptr);

	Round r;
	if (started < n) {
		r.error = "cannot start a worker";
		return r;
	}
	for (volatile int *slot : slots)
		if (*slot != nsteps)
			r.error = "a worker miscounted";
	r.seconds = static_cast<double>(gate.finished - gate.opened) / 1e9;
	return r;
}

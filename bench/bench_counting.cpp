// How much false sharing costs the counting program: two threads count at
// once in slots D bytes apart, from the program's 4 up to 256, against one
// thread counting alone.  Run with repetitions; the summary at the end sets
// each distance against 256 bytes, far enough apart that nothing is shared.

#include "counting.h"

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <initializer_list>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <map>
#include <new>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace {

constexpr long far_apart = 256;

alignas(far_apart) volatile int table[2 * far_apart / sizeof(int)];

// Two CPUs to pin the workers to, so that what is measured is the cache
// and not the scheduler: distinct cores of one package if there are any,
// since hyperthreads of one core share its L1 and see no false sharing.
struct Cpus {
	int a = -1, b = -1;
};

int
topology(int cpu, const char *what)
{
	std::ifstream in("/sys/devices/system/cpu/cpu" + std::to_string(cpu) +
	    "/topology/" + what);
	int v = -1;
	in >> v;
	return v;
}

Cpus
pick_cpus()
{
	cpu_set_t set;
	CPU_ZERO(&set);
	if (sched_getaffinity(0, sizeof set, &set) != 0)
		return {};
	std::vector<int> cpus;
	for (int c = 0; c < CPU_SETSIZE; c++)
		if (CPU_ISSET(c, &set))
			cpus.push_back(c);
	if (cpus.size() < 2)
		return {};
	const int a = cpus[0];
	const int core = topology(a, "core_id");
	const int package = topology(a, "physical_package_id");
	int best = -1, best_score = -1;
	for (size_t i = 1; i < cpus.size(); i++) {
		const int c = cpus[i];
		const int score = (topology(c, "core_id") != core ? 2 : 0) +
		    (topology(c, "physical_package_id") == package ? 1 : 0);
		// Ties go to the highest number: a virtual machine that hides
		// its host's cores tends to number a core's hyperthreads
		// next to each other.
		if (score >= best_score) {
			best = c;
			best_score = score;
		}
	}
	return {a, best};
}

Cpus cpus;

// One run's workers: each waits at the gate until all have started, so that
// they count at the same time from the first step, and notes when it is
// done.  The time measured is from the gate opening to the last finish,
// which leaves out creating and waking the threads.
struct Round {
	int workers;
	std::atomic<int> arrived{0};
	std::atomic<long long> opened{0};
	std::atomic<long long> finished{0};
};

struct Job {
	Round *round;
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
	Round &run = *job.round;
	if (run.arrived.fetch_add(1) + 1 == run.workers)
		run.opened = now_ns();
	while (run.arrived.load() < run.workers)
		sched_yield();
	count_up(job.slot);
	const long long t = now_ns();
	long long last = run.finished.load();
	while (last < t && !run.finished.compare_exchange_weak(last, t))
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
	if (cpu >= 0) {
		cpu_set_t set;
		CPU_ZERO(&set);
		CPU_SET(cpu, &set);
		pthread_attr_setaffinity_np(&attr, sizeof set, &set);
	}
	const bool ok = pthread_create(t, &attr, worker, job) == 0;
	pthread_attr_destroy(&attr);
	return ok;
}

// Runs one worker per slot, each on its own CPU, and times their counting.
void
count_in(benchmark::State &state, std::initializer_list<volatile int *> slots)
{
	const int where[] = {cpus.a, cpus.b};
	for (auto _ : state) {
		Round run;
		run.workers = static_cast<int>(slots.size());
		Job jobs[2];
		pthread_t t[2];
		int started = 0;
		for (volatile int *slot : slots) {
			jobs[started] = {&run, slot};
			if (!start(&t[started], where[started], &jobs[started]))
				break;
			started++;
		}
		// Lets the ones that did start through the gate if one failed.
		const bool failed = started < run.workers;
		if (failed)
			run.arrived += run.workers;
		for (int i = 0; i < started; i++)
			pthread_join(t[i], nullptr);
		if (failed) {
			state.SkipWithError("cannot start a worker");
			break;
		}
		state.SetIterationTime(
		    static_cast<double>(run.finished - run.opened) / 1e9);
	}
	for (volatile int *slot : slots)
		if (*slot != nsteps)
			state.SkipWithError("a worker miscounted");
}

void
BM_TwoWorkers(benchmark::State &state)
{
	count_in(state, {&table[0], &table[state.range(0) / sizeof(int)]});
}
BENCHMARK(BM_TwoWorkers)
    ->RangeMultiplier(2)
    ->Range(4, far_apart)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void
BM_OneWorker(benchmark::State &state)
{
	count_in(state, {&table[0]});
}
BENCHMARK(BM_OneWorker)->UseManualTime()->Unit(benchmark::kMillisecond);

// The console report, then what it means: each distance's time against
// the one where nothing is shared.
class Summary : public benchmark::ConsoleReporter {
      public:
	Summary() : ConsoleReporter(OO_Tabular)
	{
	}

	void
	ReportRuns(const std::vector<Run> &runs) override
	{
		ConsoleReporter::ReportRuns(runs);
		for (const Run &r : runs) {
			if (r.error_occurred)
				continue;
			const std::string name = r.run_name.function_name +
			    (r.run_name.args.empty() ? ""
						     : "/" + r.run_name.args);
			// The median of repetitions where there are some,
			// else the one measurement.
			if (r.aggregate_name == "median" ||
			    (r.run_type == Run::RT_Iteration &&
				r.repetitions == 1))
				median_[name] = r.GetAdjustedRealTime();
		}
	}

	void
	Finalize() override
	{
		ConsoleReporter::Finalize();
		std::ostream &out = GetOutputStream();
		const auto base = median_.find("BM_TwoWorkers/256");
		if (base == median_.end() || base->second <= 0)
			return;
		out << "\nTwo workers, time against slots " << far_apart
		    << " bytes apart:\n";
		// Gone from the smallest distance at which it and every larger
		// one measured are within 10%.
		long gone = -1;
		bool stopped = false;
		std::map<long, double> penalty;
		for (long d = far_apart; d >= 4; d /= 2) {
			const auto it =
			    median_.find("BM_TwoWorkers/" + std::to_string(d));
			if (it == median_.end()) {
				stopped = true;
				continue;
			}
			penalty[d] = it->second / base->second;
			stopped = stopped || penalty[d] > 1.10;
			if (!stopped)
				gone = d;
		}
		for (const auto &[d, p] : penalty)
			out << std::setw(6) << d
			    << " bytes apart: " << std::fixed
			    << std::setprecision(2) << p << "x\n";
		if (gone > 0)
			out << "The penalty is gone (within 10%) from " << gone
			    << " bytes apart.\n";
#ifdef __cpp_lib_hardware_interference_size
		out << "std::hardware_destructive_interference_size is "
		    << std::hardware_destructive_interference_size
		    << " bytes.\n";
#else
		out << "This compiler does not provide "
		       "std::hardware_destructive_interference_size.\n";
#endif
		const auto one = median_.find("BM_OneWorker");
		if (one != median_.end() && one->second > 0)
			out << "Slots " << far_apart << " bytes apart take "
			    << std::setprecision(2)
			    << base->second / one->second
			    << "x the time of one worker alone.\n";
	}

      private:
	std::map<std::string, double> median_;
};

}  // namespace

int
main(int argc, char **argv)
{
	benchmark::Initialize(&argc, argv);
	// --cpus=A,B pins the workers to CPUs of the user's choice instead.
	if (argc <= 1 || std::strncmp(argv[1], "--cpus=", 7) != 0) {
		cpus = pick_cpus();
	} else {
		if (std::sscanf(argv[1] + 7, "%d,%d", &cpus.a, &cpus.b) != 2 ||
		    cpus.a < 0 || cpus.b < 0) {
			std::fprintf(stderr, "bench_counting: --cpus=A,B\n");
			return 1;
		}
		argv[1] = argv[0];
		argv++;
		argc--;
	}
	if (benchmark::ReportUnrecognizedArguments(argc, argv))
		return 1;
	benchmark::AddCustomContext("worker_cpus",
	    cpus.a < 0
		? std::string("not pinned: fewer than two CPUs")
		: std::to_string(cpus.a) + " and " + std::to_string(cpus.b));
	Summary summary;
	benchmark::RunSpecifiedBenchmarks(&summary);
	benchmark::Shutdown();
	return 0;
}

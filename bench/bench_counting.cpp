// How much false sharing costs the counting program: two threads count at
// once in slots D bytes apart, from the program's 4 up to 256, against one
// thread counting alone.  Run with repetitions; the summary at the end sets
// each distance against 256 bytes, far enough apart that nothing is shared.

#include "counting.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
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
		if (score > best_score) {
			best = c;
			best_score = score;
		}
	}
	return {a, best};
}

const Cpus cpus = pick_cpus();

void *
worker(void *slot)
{
	count_up(static_cast<volatile int *>(slot));
	return nullptr;
}

// Starts a worker the program's way, joinable, on `cpu` if there is one.
bool
start(pthread_t *t, int cpu, volatile int *slot)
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
	// The slot is handed over as an untyped pointer, not written through.
	const bool ok =
	    pthread_create(t, &attr, worker, const_cast<int *>(slot)) == 0;
	pthread_attr_destroy(&attr);
	return ok;
}

void
BM_TwoWorkers(benchmark::State &state)
{
	volatile int *first = &table[0];
	volatile int *second = &table[state.range(0) / sizeof(int)];
	for (auto _ : state) {
		pthread_t t[2];
		if (!start(&t[0], cpus.a, first)) {
			state.SkipWithError("cannot start a worker");
			break;
		}
		if (!start(&t[1], cpus.b, second)) {
			pthread_join(t[0], nullptr);
			state.SkipWithError("cannot start a worker");
			break;
		}
		pthread_join(t[0], nullptr);
		pthread_join(t[1], nullptr);
	}
	if (*first != nsteps || *second != nsteps)
		state.SkipWithError("a worker miscounted");
}
BENCHMARK(BM_TwoWorkers)
    ->RangeMultiplier(2)
    ->Range(4, far_apart)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void
BM_OneWorker(benchmark::State &state)
{
	for (auto _ : state) {
		pthread_t t;
		if (!start(&t, cpus.a, &table[0])) {
			state.SkipWithError("cannot start a worker");
			break;
		}
		pthread_join(t, nullptr);
	}
	if (table[0] != nsteps)
		state.SkipWithError("the worker miscounted");
}
BENCHMARK(BM_OneWorker)->UseRealTime()->Unit(benchmark::kMillisecond);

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
		long gone = -1;
		for (long d = far_apart; d >= 4; d /= 2) {
			const auto it =
			    median_.find("BM_TwoWorkers/" + std::to_string(d));
			if (it == median_.end())
				break;
			const double penalty = it->second / base->second;
			if (penalty > 1.10)
				break;
			gone = d;
		}
		for (long d = 4; d <= far_apart; d *= 2) {
			const auto it =
			    median_.find("BM_TwoWorkers/" + std::to_string(d));
			if (it != median_.end())
				out << std::setw(6) << d
				    << " bytes apart: " << std::fixed
				    << std::setprecision(2)
				    << it->second / base->second << "x\n";
		}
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

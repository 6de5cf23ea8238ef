#include "cases.h"

#include "round.h"

#include <algorithm>
#include <string>

#include <benchmark/benchmark.h>

namespace {

alignas(far_apart) volatile int table[max_workers * far_apart / sizeof(int)];

// n slots of the table, `apart` bytes from one to the next.
std::vector<volatile int *>
slots(long n, long apart)
{
	std::vector<volatile int *> s;
	for (long i = 0; i < n; i++)
		s.push_back(&table[i * apart / static_cast<long>(sizeof(int))]);
	return s;
}

struct Sums {
	double measured = 0, reference = 0;
};

// Times `measured` in each iteration, and `reference` beside it, taking
// turns at going first; the iteration's time is the measured side's.
Sums
side_by_side(benchmark::State &state,
    const std::vector<volatile int *> &measured,
    const std::vector<volatile int *> &reference, const std::vector<int> &cpus)
{
	Sums sums;
	bool measured_first = true;
	for (auto _ : state) {
		Round m, r;
		if (measured_first) {
			m = run_round(measured, cpus);
			r = run_round(reference, cpus);
		} else {
			r = run_round(reference, cpus);
			m = run_round(measured, cpus);
		}
		measured_first = !measured_first;
		if (!m.error.empty() || !r.error.empty()) {
			state.SkipWithError(
			    (!m.error.empty() ? m.error : r.error).c_str());
			break;
		}
		state.SetIterationTime(m.seconds);
		sums.measured += m.seconds;
		sums.reference += r.seconds;
	}
	return sums;
}

// What every case shares: manual time in ms, and beside the library's
// mean, median, standard deviation and CV of the repetitions their range,
// which shows both phases of a machine that has a fast and a slow one.
benchmark::internal::Benchmark *
common(benchmark::internal::Benchmark *b)
{
	return b->UseManualTime()
	    ->Unit(benchmark::kMillisecond)
	    ->ComputeStatistics("min",
		[](const std::vector<double> &v) {
			return *std::min_element(v.begin(), v.end());
		})
	    ->ComputeStatistics("max", [](const std::vector<double> &v) {
		    return *std::max_element(v.begin(), v.end());
	    });
}

void
ratio(benchmark::State &state, const char *name, double num, double den)
{
	if (den > 0)
		state.counters[name] = num / den;
}

}  // namespace

void
register_cases(const std::vector<int> &cpus,
    const std::map<Kind, std::pair<int, int>> &pairs)
{
	auto *two = benchmark::RegisterBenchmark(
	    "BM_TwoWorkers", [cpus](benchmark::State &state) {
		    const Sums s = side_by_side(state, slots(2, state.range(0)),
			slots(2, far_apart), cpus);
		    ratio(state, "penalty", s.measured, s.reference);
	    });
	common(two)->RangeMultiplier(2)->Range(4, far_apart);

	auto *one = benchmark::RegisterBenchmark(
	    "BM_OneWorker", [cpus](benchmark::State &state) {
		    const Sums s = side_by_side(
			state, slots(1, far_apart), slots(2, far_apart), cpus);
		    ratio(state, "padded_cost", s.reference, s.measured);
	    });
	common(one);

	// Two workers are the smallest case: the cost grows with the number
	// of cores that fight over one line.
	auto *sweep = benchmark::RegisterBenchmark(
	    "BM_Workers", [cpus](benchmark::State &state) {
		    const long n = state.range(0);
		    const Sums s = side_by_side(state, slots(n, state.range(1)),
			slots(n, far_apart), cpus);
		    ratio(state, "penalty", s.measured, s.reference);
	    });
	common(sweep);
	const long fit = std::max<long>(2, static_cast<long>(cpus.size()));
	for (long n = 2; n <= max_workers && n <= fit; n *= 2)
		for (long d : {4L, far_apart})
			sweep->Args({n, d});

	for (const auto &[kind, pair] : pairs) {
		const std::vector<int> on = {pair.first, pair.second};
		auto *b = benchmark::RegisterBenchmark(
		    ("BM_Pair/" + kind_name(kind)).c_str(),
		    [on](benchmark::State &state) {
			    const Sums s = side_by_side(
				state, slots(2, 4), slots(2, far_apart), on);
			    ratio(state, "penalty", s.measured, s.reference);
		    });
		common(b);
	}
}

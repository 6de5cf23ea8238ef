#include "register.h"

#include "round.h"

#include <algorithm>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

namespace {

alignas(far_apart) volatile int table[max_workers * far_apart / sizeof(int)];

// n slots of the table, `apart` bytes from one to the next.
// n and apart are a count and a distance: no two callers confuse them.
// NOLINTBEGIN(bugprone-easily-swappable-parameters)
std::vector<volatile int *>
slots(long n, long apart)
// NOLINTEND(bugprone-easily-swappable-parameters)
{
	std::vector<volatile int *> s;
	s.reserve(static_cast<size_t>(n));
	for (long i = 0; i < n; i++)
		s.push_back(&table[i * apart / static_cast<long>(sizeof(int))]);
	return s;
}

struct Sums {
	double measured = 0, reference = 0;
	double first = 0;  // the measured side's first finishes
};

// A round's times as if it had counted ten million steps, at its rate.
Round
per_nsteps(Round r, int steps)
{
	const double scale = static_cast<double>(nsteps) / steps;
	r.seconds *= scale;
	for (double &s : r.worker_seconds)
		s *= scale;
	return r;
}

// Times `measured` in each iteration, and `reference` beside it, taking
// turns at going first; the iteration's time is the measured side's, per
// ten million steps.  The steps of its rounds follow from what a step
// cost in the case's last run, the mean of all its rounds, so that
// they follow a machine whose cost of sharing changes from one stretch
// to the next; before the first, from probes, untimed.
Sums
side_by_side(benchmark::State &state,
    const std::vector<volatile int *> &measured,
    const std::vector<volatile int *> &reference, const std::vector<int> &cpus,
    Costs &costs)
{
	Sums sums;
	if (costs.measured <= 0 || costs.reference <= 0) {
		const std::string why = probe_costs(
		    [&](bool measured_side, int steps) {
			    return run_round(
				measured_side ? measured : reference, cpus,
				steps);
		    },
		    costs);
		if (!why.empty()) {
			state.SkipWithError(why.c_str());
			return sums;
		}
	}
	const Steps steps = choose_steps(costs.measured, costs.reference);
	state.counters["steps"] = steps.measured;
	long iterations = 0;
	bool measured_first = true;
	// The library's loop: each step is an iteration, its value unused.
	// NOLINTNEXTLINE(clang-analyzer-deadcode.DeadStores)
	for (auto _ : state) {
		Round m, r;
		if (measured_first) {
			m = run_round(measured, cpus, steps.measured);
			r = run_round(reference, cpus, steps.reference);
		} else {
			r = run_round(reference, cpus, steps.reference);
			m = run_round(measured, cpus, steps.measured);
		}
		measured_first = !measured_first;
		if (!m.error.empty() || !r.error.empty()) {
			state.SkipWithError(
			    (!m.error.empty() ? m.error : r.error).c_str());
			break;
		}
		m = per_nsteps(m, steps.measured);
		r = per_nsteps(r, steps.reference);
		state.SetIterationTime(m.seconds);
		sums.measured += m.seconds;
		sums.reference += r.seconds;
		sums.first += *std::min_element(
		    m.worker_seconds.begin(), m.worker_seconds.end());
		iterations++;
	}
	if (iterations > 0 && !state.error_occurred()) {
		const double steps_counted =
		    static_cast<double>(iterations) * nsteps;
		costs = {sums.measured / steps_counted,
		    sums.reference / steps_counted};
	}
	return sums;
}

void
ratio(benchmark::State &state, const char *name, double num, double den)
{
	if (den > 0)
		state.counters[name] = num / den;
}

// A case of workers in `measured` against the same number far apart: its
// penalty, and how much of its rounds they counted together.
void
against_far(benchmark::State &state,
    const std::vector<volatile int *> &measured, const std::vector<int> &cpus,
    Costs &costs)
{
	const Sums s = side_by_side(state, measured,
	    slots(static_cast<long>(measured.size()), far_apart), cpus, costs);
	ratio(state, "penalty", s.measured, s.reference);
	ratio(state, "together", s.first, s.measured);
}

// What every case shares: manual time in ms, and beside the library's
// mean, median, standard deviation and CV of the repetitions their range,
// which shows both phases of a machine that has a fast and a slow one.
// Every repetition goes to both reporters whatever the flags say, since
// the analysis needs each; the reporters hold back what the flags ask
// them not to show (reporter.h).
template <typename Fn>
void
add(std::vector<Case> &cases, Case c, Fn fn)
{
	benchmark::RegisterBenchmark(c.name.c_str(), fn)
	    ->UseManualTime()
	    ->Unit(benchmark::kMillisecond)
	    ->ReportAggregatesOnly(false)
	    ->ComputeStatistics("min",
		[](const std::vector<double> &v) {
			return *std::min_element(v.begin(), v.end());
		})
	    ->ComputeStatistics("max", [](const std::vector<double> &v) {
		    return *std::max_element(v.begin(), v.end());
	    });
	cases.push_back(std::move(c));
}

}  // namespace

std::string
probe_costs(
    const std::function<Round(bool measured, int steps)> &run, Costs &costs)
{
	// Each side's lesser of two probes, in turn: a round this short is
	// the one a hiccup of the machine, or a CPU that was idle, makes
	// several times as long.
	double probe[2] = {
	    1e300, 1e300};  // the measured side's, the reference's
	for (int i = 0; i < 4; i++) {
		const Round p = run(i % 2 == 0, probe_steps);
		if (!p.error.empty())
			return p.error;
		probe[i % 2] = std::min(probe[i % 2], p.seconds);
	}
	costs = {probe[0] / probe_steps, probe[1] / probe_steps};
	return "";
}

Steps
choose_steps(double measured, double reference)
{
	Steps s;
	while (s.reference > fewest_steps &&
	    reference * s.reference > round_budget)
		s.reference /= 2;
	s.measured = s.reference;
	while (s.measured > fewest_steps &&
	    measured * s.measured > 2 * reference * s.reference)
		s.measured /= 2;
	return s;
}

std::vector<Case>
register_cases(const std::vector<int> &cpus,
    const std::map<Kind, std::pair<int, int>> &pairs)
{
	std::vector<Case> cases;
	const std::string two = "BM_TwoWorkers/";
	const std::string two_control = two + std::to_string(far_apart);
	for (long d : sweep) {
		Case c{two + std::to_string(d), Family::two_workers, d, 2, "",
		    d == far_apart ? "" : two_control, d == far_apart};
		add(cases, c,
		    [cpus, d, costs = std::make_shared<Costs>()](
			benchmark::State &state) {
			    against_far(state, slots(2, d), cpus, *costs);
		    });
	}

	add(cases, {"BM_OneWorker", Family::one_worker, 0, 1, "", "", false},
	    [cpus, costs = std::make_shared<Costs>()](benchmark::State &state) {
		    const Sums s = side_by_side(state, slots(1, far_apart),
			slots(2, far_apart), cpus, *costs);
		    ratio(state, "padded_cost", s.reference, s.measured);
	    });

	// Two workers are the smallest case: more may fight over one line.
	const long fit = std::max<long>(2, static_cast<long>(cpus.size()));
	for (int n = 2; n <= max_workers && n <= fit; n *= 2) {
		const std::string name =
		    std::string("BM_Workers/").append(std::to_string(n)) + "/";
		const std::string control = name + std::to_string(far_apart);
		for (long d : {nearest, far_apart}) {
			Case c{name + std::to_string(d), Family::workers, d, n,
			    "", d == far_apart ? "" : control, d == far_apart};
			add(cases, c,
			    [cpus, n, d, costs = std::make_shared<Costs>()](
				benchmark::State &state) {
				    against_far(
					state, slots(n, d), cpus, *costs);
			    });
		}
	}

	// Judged against the two-worker control: the same layout, timed
	// the same way, on the run's own pair of CPUs.
	for (const auto &[kind, pair] : pairs) {
		const std::vector<int> on = {pair.first, pair.second};
		add(cases,
		    {"BM_Pair/" + kind_name(kind), Family::pair, nearest, 2,
			kind_name(kind), two_control, false},
		    [on, costs = std::make_shared<Costs>()](
			benchmark::State &state) {
			    against_far(state, slots(2, nearest), on, *costs);
		    });
	}
	return cases;
}

std::vector<Case>
register_pair_map(const std::vector<int> &cpus)
{
	std::vector<Case> cases;
	std::vector<int> sorted = cpus;
	std::sort(sorted.begin(), sorted.end());
	for (size_t i = 0; i < sorted.size(); i++)
		for (size_t j = i + 1; j < sorted.size(); j++) {
			const int a = sorted[i], b = sorted[j];
			Case c{"BM_PairMap/" + std::to_string(a) + "/" +
				std::to_string(b),
			    Family::pair_map, nearest, 2, "", "", false};
			c.cpu_a = a;
			c.cpu_b = b;
			const std::vector<int> on = {a, b};
			add(cases, c,
			    [on, costs = std::make_shared<Costs>()](
				benchmark::State &state) {
				    against_far(
					state, slots(2, nearest), on, *costs);
			    });
		}
	return cases;
}

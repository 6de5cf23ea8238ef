#include "verdict.h"

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <numeric>
#include <sstream>

namespace {

// Past this many repetitions a side, the normal approximation is as good
// as the exact count and far cheaper.
constexpr std::size_t exact_up_to = 50;

// P(U >= u) for samples of m and n with no ties: the share of the
// C(m + n, m) orders of the two that give at least u pairs with the x
// above the y, counted by the largest value of each order, an x or a y.
// The statistic's own names for the two sizes and the count.
// NOLINTBEGIN(bugprone-easily-swappable-parameters)
double
exact_tail(std::size_t m, std::size_t n, std::size_t u)
// NOLINTEND(bugprone-easily-swappable-parameters)
{
	// count[i][k]: orders of i x's and the y's so far with U = k.
	std::vector<std::vector<double>> count(m + 1);
	for (std::size_t i = 0; i <= m; i++)
		count[i].assign(1, 1.0);
	for (std::size_t y = 1; y <= n; y++) {
		std::vector<std::vector<double>> next(m + 1);
		next[0] = count[0];
		for (std::size_t i = 1; i <= m; i++) {
			// The largest of the i + y values is an x (every y
			// below it adds a pair: y of them) or a y.
			next[i].assign(i * y + 1, 0.0);
			for (std::size_t k = 0; k < next[i - 1].size(); k++)
				next[i][k + y] += next[i - 1][k];
			for (std::size_t k = 0; k < count[i].size(); k++)
				next[i][k] += count[i][k];
		}
		count = std::move(next);
	}
	const std::vector<double> &all = count[m];
	double total = 0, tail = 0;
	for (std::size_t k = 0; k < all.size(); k++) {
		total += all[k];
		if (k >= u)
			tail += all[k];
	}
	return tail / total;
}

}  // namespace

double
median(std::vector<double> v)
{
	if (v.empty())
		return 0;
	std::sort(v.begin(), v.end());
	const std::size_t h = v.size() / 2;
	return v.size() % 2 != 0 ? v[h] : (v[h - 1] + v[h]) / 2;
}

double
rank_test_greater(const std::vector<double> &x, const std::vector<double> &y)
{
	const std::size_t m = x.size(), n = y.size();
	if (m == 0 || n == 0)
		return 1;
	// Ranks of the pooled values, ties given their mean rank.
	std::vector<std::pair<double, bool>> pooled;
	pooled.reserve(x.size() + y.size());
	for (double v : x)
		pooled.emplace_back(v, true);
	for (double v : y)
		pooled.emplace_back(v, false);
	std::sort(pooled.begin(), pooled.end());
	const auto total = static_cast<double>(m + n);
	double rank_x = 0, tie_sum = 0;
	for (std::size_t i = 0; i < pooled.size();) {
		std::size_t j = i;
		while (j + 1 < pooled.size() &&
		    pooled[j + 1].first == pooled[i].first)
			j++;
		const double rank = (static_cast<double>(i + j) + 2) / 2;
		const auto t = static_cast<double>(j - i + 1);
		tie_sum += t * t * t - t;
		for (std::size_t k = i; k <= j; k++)
			if (pooled[k].second)
				rank_x += rank;
		i = j + 1;
	}
	const auto mm = static_cast<double>(m), nn = static_cast<double>(n);
	const double u = rank_x - mm * (mm + 1) / 2;
	if (tie_sum == 0 && m <= exact_up_to && n <= exact_up_to)
		return exact_tail(
		    m, n, static_cast<std::size_t>(std::lround(u)));
	const double var =
	    mm * nn / 12 * ((total + 1) - tie_sum / (total * (total - 1)));
	if (var <= 0)
		return 1;
	const double z = (u - mm * nn / 2 - 0.5) / std::sqrt(var);
	return std::min(1.0, 0.5 * std::erfc(z / std::sqrt(2.0)));
}

double
smallest_p(std::size_t m, std::size_t n)
{
	if (m == 0 || n == 0)
		return 1;
	// 1 / C(m + n, m), as a product that never overflows.
	double p = 1;
	for (std::size_t i = 1; i <= m; i++)
		p *= static_cast<double>(i) / static_cast<double>(n + i);
	return p;
}

std::vector<double>
holm(const std::vector<double> &p)
{
	std::vector<std::size_t> order(p.size());
	std::iota(order.begin(), order.end(), 0);
	std::stable_sort(order.begin(), order.end(),
	    [&](std::size_t a, std::size_t b) { return p[a] < p[b]; });
	std::vector<double> adjusted(p.size());
	double running = 0;
	for (std::size_t r = 0; r < order.size(); r++) {
		const double scaled =
		    static_cast<double>(order.size() - r) * p[order[r]];
		running = std::max(running, std::min(1.0, scaled));
		adjusted[order[r]] = running;
	}
	return adjusted;
}

std::string
fixed(double v, int digits)
{
	std::ostringstream s;
	s << std::fixed << std::setprecision(digits) << v;
	return s.str();
}

std::string
finding_name(Finding f)
{
	switch (f) {
	case Finding::shares:
		return "shares";
	case Finding::negligible:
		return "apart";
	case Finding::undecided:
		break;
	}
	return "undecided";
}

Judged
summarize(const std::vector<double> &sample)
{
	Judged j;
	j.repetitions = sample.size();
	if (sample.empty())
		return j;
	j.median = median(sample);
	j.min = *std::min_element(sample.begin(), sample.end());
	j.max = *std::max_element(sample.begin(), sample.end());
	return j;
}

std::vector<Judged>
judge(const std::vector<Comparison> &family)
{
	std::vector<Judged> out;
	std::vector<double> p;
	for (const Comparison &c : family) {
		out.push_back(summarize(c.sample));
		out.back().p = rank_test_greater(c.sample, c.control);
		p.push_back(out.back().p);
	}
	const std::vector<double> adjusted = holm(p);
	for (std::size_t i = 0; i < out.size(); i++) {
		Judged &j = out[i];
		j.adjusted = adjusted[i];
		// At the boundary itself, the effect counts as reached.
		if (j.repetitions == 0 || j.median < smallest_effect)
			j.finding = Finding::negligible;
		else if (j.adjusted <= test_level && !family[i].control.empty())
			j.finding = Finding::shares;
		else
			j.finding = Finding::undecided;
	}
	return out;
}

namespace {

// The fewest repetitions a side that let the test reach its level over
// `family` cases, were each case's wholly above the control's.
int
repetitions_for(std::size_t family)
{
	int r = 1;
	while (smallest_p(
		   static_cast<std::size_t>(r), static_cast<std::size_t>(r)) >
	    test_level / static_cast<double>(family))
		r++;
	return r;
}

// From the distances judged, the bracket of the verdict: where sharing
// was found, and from where every distance measured is negligible.
void
bracket(const Sweep &s, const std::vector<long> &tested, Interference &i)
{
	long shared = 0;
	for (const auto &[d, j] : i.judged)
		if (j.finding == Finding::shares)
			shared = d;
	// The nearest distance from which every one measured is negligible;
	// the control's own, which is never tested, where there is none.
	long clear_from = s.control;
	for (auto it = i.judged.rbegin(); it != i.judged.rend(); ++it) {
		if (it->first <= shared ||
		    it->second.finding != Finding::negligible)
			break;
		clear_from = it->first;
	}
	if (shared != 0) {
		i.shared = shared;
		if (clear_from == s.control) {
			// The farthest distance tested stopped the search: it
			// shares, or it is undecided.
			i.verdict = Interference::beyond;
			if (const long farthest = i.judged.rbegin()->first;
			    farthest > shared)
				i.undecided = std::to_string(farthest);
			return;
		}
		i.verdict = Interference::gone;
		i.clear_from = clear_from;
		// Any distance of the sweep between the two was not measured,
		// or is undecided: either way the end lies somewhere there.
		i.tight = std::none_of(s.distances.begin(), s.distances.end(),
		    [&](long d) { return d > shared && d < clear_from; });
		return;
	}
	for (const auto &[d, j] : i.judged)
		if (j.finding == Finding::undecided) {
			i.why = "no distance is found to share, but " +
			    std::to_string(d) + " bytes apart is undecided: " +
			    "its median penalty, " + fixed(j.median) +
			    "x, is above " + fixed(smallest_effect) +
			    "x, yet the test cannot tell it from the " +
			    "control's noise; more repetitions may.";
			return;
		}
	if (!s.distances.empty() && tested.front() == s.distances.front()) {
		i.verdict = Interference::none;
		i.clear_from = tested.front();
		return;
	}
	i.verdict = Interference::gone;
	i.clear_from = tested.front();
}

}  // namespace

Interference
interference(const Sweep &s)
{
	Interference i;
	const auto control = s.penalties.find(s.control);
	if (control == s.penalties.end() || control->second.empty()) {
		i.why = "the " + std::to_string(s.control) +
		    "-byte control, whose penalties are this run's noise, "
		    "was not measured.";
		return i;
	}
	i.control = summarize(control->second);
	std::vector<long> tested;
	std::vector<Comparison> family;
	for (const auto &[d, p] : s.penalties)
		if (d != s.control && !p.empty()) {
			tested.push_back(d);
			family.push_back({p, control->second});
		}
	if (tested.empty()) {
		i.why = "no distance but the control was measured.";
		return i;
	}
	const std::vector<Judged> judged = judge(family);
	for (std::size_t k = 0; k < tested.size(); k++)
		i.judged[tested[k]] = judged[k];
	i.repetitions_needed = repetitions_for(tested.size());

	// Too few to decide anything, however far apart the samples lie.
	for (const auto &[d, j] : i.judged)
		if (smallest_p(j.repetitions, i.control.repetitions) >
		    test_level / static_cast<double>(tested.size())) {
			i.why = std::to_string(std::min(
				    j.repetitions, i.control.repetitions)) +
			    " repetitions cannot decide: even wholly apart "
			    "from the control's, the test cannot reach p <= " +
			    fixed(test_level) + " over " +
			    std::to_string(tested.size()) + " distances; " +
			    std::to_string(i.repetitions_needed) +
			    " repetitions or more can.";
			return i;
		}

	bracket(s, tested, i);
	return i;
}

std::string
describe(const Interference &i)
{
	switch (i.verdict) {
	case Interference::unknown:
		return "unknown";
	case Interference::none:
		return "none";
	case Interference::beyond:
		return std::string(">").append(std::to_string(i.shared));
	case Interference::gone:
		break;
	}
	if (i.shared == 0)
		return "<=" + std::to_string(i.clear_from);
	if (i.tight)
		return std::to_string(i.clear_from);
	return std::to_string(i.shared) + ".." + std::to_string(i.clear_from);
}

std::string
explain(const Interference &i)
{
	std::ostringstream s;
	switch (i.verdict) {
	case Interference::unknown:
		s << "No verdict: " << i.why;
		break;
	case Interference::none:
		s << "No distance shows false sharing: every one measured, "
		     "from "
		  << i.clear_from
		  << " bytes apart on, has a median penalty below "
		  << fixed(smallest_effect) << "x.";
		break;
	case Interference::beyond:
		s << "Shared up to " << i.shared
		  << " bytes apart, and no farther distance was found not to "
		     "share ("
		  << (i.undecided.empty()
			     ? "none was measured but the control"
			     : i.undecided + " bytes apart is undecided")
		  << "): where it is gone lies beyond " << i.shared
		  << " bytes.";
		break;
	case Interference::gone:
		if (i.shared == 0) {
			s << "Not shared from " << i.clear_from
			  << " bytes apart on, the nearest distance measured; "
			     "nearer ones were not measured.";
			break;
		}
		s << "Shared up to " << i.shared << " bytes apart; gone from "
		  << i.clear_from << " bytes";
		if (!i.tight)
			s << " (between them nothing was measured, or nothing "
			     "decided)";
		s << ".";
		break;
	}
	return s.str();
}

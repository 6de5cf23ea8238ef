// What the repetitions say, as a rank test of their penalties against a
// control's.  A case's penalty is its time against a far-apart reference
// timed in the same iteration; the control is the far-apart case itself
// timed the same way, so its penalties are what this machine's noise does
// to a ratio in this run.  A case shares the line when its penalties lie
// above the control's by more than that noise explains, and by enough to
// matter.  No threshold of a machine's own is built in: a steady 1.2x on
// one machine and a 3x-or-30x on another are judged alike.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

// The level of the test, over all the cases judged together (Holm's
// correction holds the whole family to it, not each case alone).  The
// verdict is read as a fact about the reader's machine, so the chance that
// a run names sharing where there is only noise is held to one in a
// hundred.
constexpr double test_level = 0.01;

// The smallest median penalty worth a verdict of sharing.  With enough
// repetitions a rank test finds a steady 1% significant, which is not what
// false sharing costs; this keeps a verdict to a cost a reader would care
// about.  A median below it is taken as not sharing.
constexpr double smallest_effect = 1.05;

// One-sided Mann-Whitney U test: the chance, were `x` and `y` drawn from
// one distribution, of `x` ranking at least this far above `y`.  Exact
// where there are no ties and the samples are small, else the normal
// approximation with the tie and continuity corrections.  1 where either
// sample is empty.
double rank_test_greater(
    const std::vector<double> &x, const std::vector<double> &y);

// The smallest p value that test can give for samples of `m` and `n`,
// when the two lie wholly apart: 1 / C(m + n, m).
double smallest_p(std::size_t m, std::size_t n);

// Holm's step-down adjustment of p values, in the order given.
std::vector<double> holm(const std::vector<double> &p);

enum class Finding {
	shares,	 // above the control, significantly and by enough
	negligible,  // median below smallest_effect: as good as apart
	undecided,  // above it, but the test cannot tell it from noise
};

// The word the results and the summary give: "shares", "apart" (for
// negligible, as a reader of a distance takes it), "undecided".
std::string finding_name(Finding f);

// "1.20": a ratio as the findings print it.
std::string fixed(double v, int digits = 2);

struct Judged {
	std::size_t repetitions = 0;
	double median = 0, min = 0, max = 0;
	double p = 1;  // the test's, against the control
	double adjusted = 1;  // after Holm's correction over the family
	Finding finding = Finding::undecided;
};

// The middle value of a sample, the mean of the two middle ones where it
// has an even number; 0 for none.
double median(std::vector<double> v);

// The median, min and max of a sample, as Judged carries them.
Judged summarize(const std::vector<double> &sample);

// A case's penalties by repetition, and its control's.
struct Comparison {
	std::vector<double> sample, control;
};

// Judges each sample against its control, Holm's correction over all of
// them, in the order given.  Every comparison must have a control: a case
// without one is not judged at all (the caller says so).
std::vector<Judged> judge(const std::vector<Comparison> &family);

// The slot distances of one run: the sweep's own distances, nearest first,
// whether measured or not; the penalties of each measured one by
// repetition; and the control's distance, which is the sweep's last.
struct Sweep {
	std::vector<long> distances;
	std::map<long, std::vector<double>> penalties;
	long control = 0;
};

// From which distance false sharing is gone, and what each distance
// showed.  The bracket is the farthest distance that shares and the
// nearest from which every distance measured is found not to, an
// undecided one between them widening it.
struct Interference {
	enum Verdict {
		unknown,  // nothing can be said: see `why`
		none,  // even the nearest distance shares nothing
		gone,  // shares at `shared` (0: none measured), not from
		       // `clear_from`
		beyond,	 // shares at `shared`, and no distance farther but
			 // the control was found not to: the end is past it
	};
	Verdict verdict = unknown;
	long shared = 0;
	long clear_from = 0;  // every distance measured from here on is
			      // negligible
	bool tight = false;  // no distance of the sweep between the two
	std::string undecided;	// for beyond: an undecided distance farther
	std::string why;  // for unknown: what would decide it
	std::map<long, Judged> judged;	// every distance tested
	Judged control;	 // the control's own penalties
	// The repetitions of each case that would let the test reach its
	// level over this many distances, were the samples wholly apart.
	int repetitions_needed = 0;
};

Interference interference(const Sweep &s);

// As the context gives it: "64" where the sweep's distances next to each
// other bracket it (32 shares, 64 does not), "8..64" where those between
// were not measured or are undecided, "<=64" where none nearer was,
// ">128" where 128 shares and nothing farther but the control (which is
// never tested) was found not to, "none", or "unknown".
std::string describe(const Interference &i);

// One sentence saying the same, with the reason where it is unknown.
std::string explain(const Interference &i);

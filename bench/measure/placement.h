// What follows from where the CPUs sit: the kind of each pair of CPUs,
// named by the closest thing the two share, and the CPUs the workers are
// pinned to.  The system is read by the platform layer (topology.h);
// everything here is a function of the data, so that a test can hold it to
// machines of every shape.
#pragma once

#include "topology.h"

#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

enum class Kind { same_core, same_l2, same_l3, same_package, other_package };

// Every kind of pair, closest first: a pair is of the first kind whose
// groups hold both CPUs.  The benchmark measures them, and its results
// list them (kinds_of_pair), in this order; a kind is one entry here,
// with its groups in Topology and the systems' readers filling them.
// Five entries, read as the table they are, not packed: 8 bytes each spent.
struct KindOfPair {  // NOLINT(clang-analyzer-optin.performance.Padding)
	Kind kind;
	const char *name;
	std::vector<CpuSet> Topology::*groups;	// none: shares none of them
	bool needed;  // without these groups, no pair can be classified
};
inline const KindOfPair kinds_of_pair[] = {
    // Two hardware threads of one core: they share its L1.
    {Kind::same_core, "same_core", &Topology::cores, true},
    {Kind::same_l2, "same_l2", &Topology::l2, false},
    {Kind::same_l3, "same_l3", &Topology::l3, false},
    // One package, and no cache the system reports.
    {Kind::same_package, "same_package", &Topology::packages, true},
    {Kind::other_package, "other_package", nullptr, true},
};

// "same_l3".
std::string kind_name(Kind kind);

// The closest thing `a` and `b` are reported to share, or nothing where
// the system says too little: without cores, two CPUs might be one core;
// without caches or packages, there is nothing to name.
std::optional<Kind> classify(const Topology &t, int a, int b);

// A pair of usable CPUs of each kind there is, the lowest-numbered such
// pair; empty where fewer than two CPUs may be used, or nothing is known.
std::map<Kind, std::pair<int, int>> pairs_by_kind(const Topology &t);

// Up to `n` usable CPUs for workers that each have a core of their own:
// the first usable CPU, then distinct cores, those in the first one's
// package first, so that N workers spread over the cores the machine has.
// Ties go to the highest number: a virtual machine that hides its host's
// cores tends to number a core's hyperthreads next to each other.
std::vector<int> choose_cpus(const Topology &t, int n);

// "A,B,..." to the CPUs named: two or more CPU numbers in decimal, each
// below cpu_limit() and named once, a comma between each two, and nothing
// else.  Where it is not such a list, nothing, and `why` says what is
// wrong ("CPU 1 is named twice").
std::optional<std::vector<int>> parse_cpus(
    const std::string &list, std::string &why);

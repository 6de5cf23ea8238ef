// The output contract of the counting program, checked against what a run
// of any build of it wrote to standard output.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace contract {

// What differs between the builds the contract is checked on.
struct Target {
	std::string_view eol;  // every line ends in exactly this
	int address_bits;  // an address has at most address_bits / 4 digits
};

// The target this file is compiled for, which is the target of the program
// built beside it: Windows writes stdout in text mode, so lines end in CRLF.
constexpr Target this_target{
#ifdef _WIN32
    "\r\n",
#else
    "\n",
#endif
    static_cast<int>(sizeof(void *) * 8)};

// How far a worker got in a run.
enum class Fate {
	reported,  // started, counted, joined, and its results printed
	not_joined,  // counted and wrote its lines, but its join failed
	not_started,  // its thread could not be created
};

struct Expect {
	Fate worker[2] = {Fate::reported, Fate::reported};
};

// Every way in which `out` breaks the contract, one sentence each; empty
// when it holds.
std::vector<std::string> violations(
    std::string_view out, const Target &target, const Expect &expect = {});

// The lines, each ended by eol: a fixture from lines, or violations to show.
std::string join_lines(
    const std::vector<std::string> &lines, std::string_view eol = "\n");

}  // namespace contract

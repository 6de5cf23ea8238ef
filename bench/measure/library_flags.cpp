// The library's flags held to the program's rule (library_flags.h).
//
// Why this reads what the library decided, through symbols it exports but
// leaves out of its header, and copies some of its checks, rather than
// checking the command line alone before handing it on.  What the library
// does with its flags is more than a list of names: the last of a flag
// wins, a flag overrides its variable, a truth value may be "on", "y" or
// "False", a number that does not parse leaves the default.  The program
// acts on some of them (where the results file goes, whether the cases are
// listed, which aggregates are shown), and a parser of its own could decide
// otherwise than the library and act on what the library never ran.  So
// the library parses; the program reads the FLAGS_ variables it resolved
// them into, and copies only those checks of its parser (src/benchmark.cc,
// src/commandlineflags.cc) that the library answers with its help and exit
// status 0, or with a warning and the default.  A number on the command
// line is checked as typed before the library sees it, since the library
// warns of it in a line and then refuses it as an unknown flag in another.
// What a run cannot use (repetitions out of range, a time that is not
// finite, counters the library cannot read) is the benchmark's own rule,
// checked on what the library decided.  The cost is the version pin below.
#include "library_flags.h"

#include "analysis.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <string_view>

#include <benchmark/benchmark.h>

// Another version may check more, or type a flag otherwise, and the copy
// would quietly be wrong, so the build is given the version it links and
// stops at any other.
#define COUNT_FLAGS_OF "1.7.1"
static_assert(std::string_view{COUNT_BENCHMARK_VERSION} == COUNT_FLAGS_OF,
    "bench/measure/library_flags.cpp copies the flag checks of Google "
    "Benchmark " COUNT_FLAGS_OF ": compare them with this "
    "version's src/benchmark.cc and src/commandlineflags.cc, then "
    "change COUNT_FLAGS_OF");

// The library resolves its flags, from the command line or its variables,
// into these, which it exports but leaves out of its header.  Read after
// Initialize, they are what the library decided, with its own truth values
// and defaults, where parsing the command line again might not be.  The
// types are those of its commandlineflags.h.
namespace benchmark {
extern std::string FLAGS_benchmark_out;
extern std::string FLAGS_benchmark_out_format;
extern std::string FLAGS_benchmark_format;
extern std::string FLAGS_benchmark_time_unit;
extern std::string FLAGS_benchmark_color;
extern std::string FLAGS_benchmark_perf_counters;
extern bool FLAGS_benchmark_list_tests;
extern bool FLAGS_benchmark_report_aggregates_only;
extern bool FLAGS_benchmark_display_aggregates_only;
extern int32_t FLAGS_benchmark_repetitions;
extern double FLAGS_benchmark_min_time;
extern double FLAGS_benchmark_min_warmup_time;
extern std::map<std::string, std::string> FLAGS_benchmark_context;
}  // namespace benchmark

// Whether the library can read performance counters at all: its
// internal::PerfCounters::kSupported, false where it was built without
// libpfm, as Debian's is and the one compiled for Windows here is.  Without
// them it prints a line with no end and aborts in the first case run.  The
// class is in none of its installed headers, and declaring it here would
// make a second, different definition of it, so the exported symbol is
// named instead, as the Itanium C++ ABI of both compilers mangles it, with
// the target's prefix of a C name (an underscore on 32-bit Windows).
#define COUNT_TEXT(x) COUNT_TEXT_OF(x)
#define COUNT_TEXT_OF(x) #x
extern const bool library_perf_counters __asm__(
    COUNT_TEXT(__USER_LABEL_PREFIX__) "_ZN9benchmark8internal12"
				      "PerfCounters10kSupportedE");

namespace {

enum class Type { truth, integer, number, text, pairs };

// The library's flags that read a variable, and how it reads its value.
const std::map<std::string, Type> flags = {
    {"benchmark_list_tests", Type::truth},
    {"benchmark_filter", Type::text},
    {"benchmark_min_time", Type::number},
    {"benchmark_min_warmup_time", Type::number},
    {"benchmark_repetitions", Type::integer},
    {"benchmark_enable_random_interleaving", Type::truth},
    {"benchmark_report_aggregates_only", Type::truth},
    {"benchmark_display_aggregates_only", Type::truth},
    {"benchmark_format", Type::text},
    {"benchmark_out", Type::text},
    {"benchmark_out_format", Type::text},
    {"benchmark_color", Type::text},
    {"benchmark_counters_tabular", Type::truth},
    {"benchmark_perf_counters", Type::text},
    {"benchmark_context", Type::pairs},
    {"benchmark_time_unit", Type::text},
    {"v", Type::integer},
};

// As many repetitions as a run can finish and hold: the library keeps
// every repetition of every case until the end, and the rank test needs
// no more than tens.
constexpr int32_t most_repetitions = 10000;

// The last argument that gives each flag, as typed.
std::map<std::string, std::string> typed;

std::string
variable(const std::string &flag)
{
	std::string v;
	for (char c : flag)
		v += static_cast<char>(
		    std::toupper(static_cast<unsigned char>(c)));
	return v;
}

// The flag as the user gave it: "--benchmark_format=xml" if typed, else
// "BENCHMARK_FORMAT=xml" from the environment.
std::string
origin(const std::string &flag)
{
	if (const auto t = typed.find(flag); t != typed.end())
		return t->second;
	const char *value = std::getenv(variable(flag).c_str());
	return variable(flag) + "=" + (value != nullptr ? value : "");
}

// Why `value` is not what a flag of `type` reads, as the library reads a
// variable: a whole decimal int32, a whole number, key=value pairs with
// unique keys; or nothing.
std::string
unreadable(Type type, const std::string &value)
{
	const char *s = value.c_str();
	char *end = nullptr;
	errno = 0;
	switch (type) {
	case Type::integer: {
		const long long v = std::strtoll(s, &end, 10);
		if (value.empty() || *end != '\0')
			return "want an integer";
		if (errno == ERANGE ||
		    v < std::numeric_limits<int32_t>::min() ||
		    v > std::numeric_limits<int32_t>::max())
			return "want a 32-bit integer";
		return "";
	}
	case Type::number:
		std::strtod(s, &end);
		if (value.empty() || *end != '\0')
			return "want a number";
		return "";
	case Type::pairs: {
		std::set<std::string> keys;
		std::istringstream in(value);
		for (std::string pair; std::getline(in, pair, ',');) {
			const size_t eq = pair.find('=');
			if (eq == std::string::npos ||
			    pair.find('=', eq + 1) != std::string::npos)
				return "want KEY=VALUE,...";
			if (!keys.insert(pair.substr(0, eq)).second)
				return "key " + pair.substr(0, eq) +
				    " given twice";
		}
		return "";
	}
	case Type::truth:
	case Type::text:
		break;
	}
	return "";
}

bool
format(const std::string &f)
{
	return f == "console" || f == "json" || f == "csv";
}

}  // namespace

std::string
note_command_line(int argc, char **argv)
{
	for (int i = 1; i < argc; i++)
		for (const auto &[flag, type] : flags) {
			const std::string dashed = "--" + flag;
			const std::string arg = argv[i];
			if (arg.starts_with(dashed + "=") ||
			    (type == Type::truth && arg == dashed))
				typed[flag] = arg;
		}
	// A number the library cannot read it takes for no flag at all,
	// after a line of its own: said here, in one.
	for (const auto &[flag, arg] : typed) {
		const size_t eq = arg.find('=');
		if (eq == std::string::npos)
			continue;
		if (const std::string why =
			unreadable(flags.at(flag), arg.substr(eq + 1));
		    !why.empty())
			return std::string(arg).append(": ").append(why);
	}
	return "";
}

std::string
check_environment()
{
	for (const auto &[flag, type] : flags) {
		const char *value = std::getenv(variable(flag).c_str());
		if (value == nullptr)
			continue;
		if (const std::string why = unreadable(type, value);
		    !why.empty())
			return variable(flag) + "=" + value + ": " + why +
			    " (the library would ignore it)";
	}
	return "";
}

// The checks of the library's ParseCommandLineFlags and
// SetDefaultTimeUnitFromFlag, after which it prints its help and exits.
std::string
refused_flag()
{
	using namespace benchmark;
	const std::string &unit = FLAGS_benchmark_time_unit;
	if (!format(FLAGS_benchmark_format))
		return origin("benchmark_format") +
		    ": want console, json or csv";
	if (!format(FLAGS_benchmark_out_format))
		return origin("benchmark_out_format") +
		    ": want console, json or csv";
	if (!unit.empty() && unit != "s" && unit != "ms" && unit != "us" &&
	    unit != "ns")
		return origin("benchmark_time_unit") + ": want s, ms, us or ns";
	if (FLAGS_benchmark_color.empty())
		return origin("benchmark_color") +
		    ": want auto, or true or false";
	return "";
}

std::string
check_values()
{
	using namespace benchmark;
	const int32_t repetitions = FLAGS_benchmark_repetitions;
	if (repetitions < 1 || repetitions > most_repetitions)
		return origin("benchmark_repetitions") + ": want 1 to " +
		    std::to_string(most_repetitions);
	// A time that is not finite never ends a case.
	const double min_time = FLAGS_benchmark_min_time;
	if (!std::isfinite(min_time) || min_time <= 0)
		return origin("benchmark_min_time") +
		    ": want a finite number of seconds above 0";
	const double warmup = FLAGS_benchmark_min_warmup_time;
	if (!std::isfinite(warmup) || warmup < 0)
		return origin("benchmark_min_warmup_time") +
		    ": want a finite number of seconds, 0 or more";
	for (const auto &[key, value] : FLAGS_benchmark_context)
		if (written_by_benchmark(key)) {
			return origin("benchmark_context") + ": " + key +
			    " is a key the benchmark writes itself";
		}
	// Else the library would abort in the first case.  Where it can
	// read counters, their names are for it to check, in its own way.
	if (!FLAGS_benchmark_perf_counters.empty() && !library_perf_counters)
		return origin("benchmark_perf_counters") +
		    ": performance counters are not supported here (Google "
		    "Benchmark was built without libpfm)";
	return "";
}

std::string
check_filter()
{
	using namespace benchmark;
	const std::string out = FLAGS_benchmark_out;
	const bool list = FLAGS_benchmark_list_tests;
	FLAGS_benchmark_out.clear();
	FLAGS_benchmark_list_tests = true;
	std::ostringstream names, says;
	ConsoleReporter quiet(ConsoleReporter::OO_None);
	quiet.SetOutputStream(&names);
	quiet.SetErrorStream(&says);
	const size_t cases = RunSpecifiedBenchmarks(&quiet);
	FLAGS_benchmark_out = out;
	FLAGS_benchmark_list_tests = list;
	if (cases > 0)
		return "";
	std::string why = says.str();
	while (!why.empty() && (why.back() == '\n' || why.back() == '\r'))
		why.pop_back();
	why = why.substr(why.rfind('\n') + 1);
	const std::string uncompiled = "Could not compile benchmark re: ";
	if (why.starts_with(uncompiled))
		why = "not a regular expression: " +
		    why.substr(uncompiled.size());
	else
		why =
		    "no case matches (--benchmark_list_tests=true lists them)";
	return origin("benchmark_filter") + ": " + why;
}

bool
perf_counters_readable()
{
	return library_perf_counters;
}

const std::string &
out_flag()
{
	return benchmark::FLAGS_benchmark_out;
}

void
set_out_flag(const std::string &path)
{
	benchmark::FLAGS_benchmark_out = path;
}

const std::string &
out_format_flag()
{
	return benchmark::FLAGS_benchmark_out_format;
}

bool
list_tests_flag()
{
	return benchmark::FLAGS_benchmark_list_tests;
}

bool
display_aggregates_only_flag()
{
	return benchmark::FLAGS_benchmark_display_aggregates_only ||
	    benchmark::FLAGS_benchmark_report_aggregates_only;
}

bool
file_aggregates_only_flag()
{
	return benchmark::FLAGS_benchmark_report_aggregates_only;
}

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

// Everything below copies what one version of Google Benchmark does with
// its flags (src/benchmark.cc, src/commandlineflags.cc): the checks of its
// parser and the types of its FLAGS_ variables.  Another version may check
// more, or type a flag otherwise, and the copy would quietly be wrong, so
// the build is given the version it links and stops at any other.
#define COUNT_FLAGS_OF "1.7.1"
static_assert(std::string_view{COUNT_BENCHMARK_VERSION} == COUNT_FLAGS_OF,
    "bench/library_flags.cpp copies the flag checks of Google "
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
extern bool FLAGS_benchmark_list_tests;
extern bool FLAGS_benchmark_report_aggregates_only;
extern bool FLAGS_benchmark_display_aggregates_only;
extern int32_t FLAGS_benchmark_repetitions;
extern double FLAGS_benchmark_min_time;
extern double FLAGS_benchmark_min_warmup_time;
extern std::map<std::string, std::string> FLAGS_benchmark_context;
}  // namespace benchmark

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
};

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

void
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
	if (FLAGS_benchmark_repetitions < 1)
		return origin("benchmark_repetitions") + ": want 1 or more";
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
	return "";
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

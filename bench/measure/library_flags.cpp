// The library's flags held to the program's rule (library_flags.h).
//
// Why the program parses these flags itself, and only once.  Google
// Benchmark's public interface says nothing of what it decided for most
// of its flags: where the results file goes, in which format, whether the
// cases are only listed, which aggregates are shown.  The program acts on
// all of these, so it decides them, in one parser, this one, that reads
// the command line and the variables as the library's does (the last of a
// flag wins, a flag overrides its variable, the library's truth values),
// takes every flag it reads out of the command line and hands the library
// the values it decided.  The library never decides otherwise than the
// program, since it is told: the results file and the filter are the
// program's alone (the library is given an empty --benchmark_out, and the
// filter as the argument of RunSpecifiedBenchmarks), the format, the
// listing and the numbers are given to it as decided.  What the library
// would answer with its help and exit status 0, or a warning and its
// default, is refused here first, in one line, naming the flag or the
// variable as given (src/benchmark.cc and src/commandlineflags.cc of
// 1.7.1, 1.8.3 and 1.9.5 read them alike, but for the minimum time, which
// 1.8 reads as "0.5s" or "100x" and warns of without its "s").
#include "library_flags.h"

#include "analysis.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string_view>
#include <utility>

#include <benchmark/benchmark.h>

namespace {

enum class Type { truth, integer, number, text, pairs, time };

// What the program does with a flag: takes it for itself, or hands it on
// to the library as decided.
enum class Use { own, hand_on };

struct Flag {
	Type type;
	Use use;
};

// The library's flags that read a variable, and how it reads its value.
const std::map<std::string, Flag> table = {
    {"benchmark_list_tests", {Type::truth, Use::hand_on}},
    {"benchmark_filter", {Type::text, Use::own}},
    {"benchmark_min_time", {Type::time, Use::hand_on}},
    {"benchmark_min_warmup_time", {Type::number, Use::hand_on}},
    {"benchmark_repetitions", {Type::integer, Use::hand_on}},
    {"benchmark_enable_random_interleaving", {Type::truth, Use::hand_on}},
    {"benchmark_report_aggregates_only", {Type::truth, Use::own}},
    {"benchmark_display_aggregates_only", {Type::truth, Use::own}},
    {"benchmark_format", {Type::text, Use::hand_on}},
    {"benchmark_out", {Type::text, Use::own}},
    {"benchmark_out_format", {Type::text, Use::own}},
    {"benchmark_color", {Type::text, Use::hand_on}},
    {"benchmark_counters_tabular", {Type::truth, Use::hand_on}},
    {"benchmark_perf_counters", {Type::text, Use::hand_on}},
    {"benchmark_context", {Type::pairs, Use::hand_on}},
    {"benchmark_time_unit", {Type::text, Use::hand_on}},
    {"v", {Type::integer, Use::hand_on}},
};

// As many repetitions as a run can finish and hold: the library keeps
// every repetition of every case until the end, and the rank test needs
// no more than tens.
constexpr int32_t most_repetitions = 10000;

// The last argument that gives each flag, as typed.
std::map<std::string, std::string> typed;
// Each flag's value as decided: the last typed, else its variable's.
std::map<std::string, std::string> decided;
// Every key of --benchmark_context and BENCHMARK_CONTEXT: the library
// merges them, keeping each key's first value.
std::set<std::string> context_keys;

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

// The library's truth value: empty, or anything but 0, f, n, false, no
// and off in any case (and a single character that is no letter or
// digit).
bool
truthy(const std::string &value)
{
	if (value.size() == 1) {
		const auto c = static_cast<unsigned char>(value[0]);
		return std::isalnum(c) != 0 &&
		    std::string_view("0fFnN").find(value[0]) ==
		    std::string_view::npos;
	}
	std::string lower;
	for (char c : value)
		lower += static_cast<char>(
		    std::tolower(static_cast<unsigned char>(c)));
	return lower != "false" && lower != "no" && lower != "off";
}

// Whether the library reads the minimum time as seconds with an "s" or
// iterations with an "x" (1.8 on), rather than as a plain number.
constexpr bool suffixed_min_time = COUNT_BENCHMARK_SUFFIXED_MIN_TIME != 0;

// The seconds of a minimum time as the library reads it, or nothing where
// it gives iterations ("100x").
std::optional<double>
min_time_seconds(std::string value)
{
	if (suffixed_min_time && value.ends_with('x'))
		return std::nullopt;
	if (suffixed_min_time && value.ends_with('s'))
		value.pop_back();
	return std::strtod(value.c_str(), nullptr);
}

// Why `value`, a minimum time given in iterations ("100x"), is not a
// number of them the library reads, or nothing.
std::string
unreadable_iterations(std::string value)
{
	value.pop_back();
	char *end = nullptr;
	errno = 0;
	const long long v = std::strtoll(value.c_str(), &end, 10);
	if (value.empty() || *end != '\0' || errno == ERANGE || v < 1)
		return "want a number of seconds, or of iterations with an x";
	return "";
}

// Why `value` is not what a flag of `type` reads, as the library reads a
// variable: a whole decimal int32, a whole number, key=value pairs with
// unique keys; or nothing.
std::string
unreadable(Type type, std::string value)
{
	char *end = nullptr;
	errno = 0;
	switch (type) {
	case Type::integer: {
		const long long v = std::strtoll(value.c_str(), &end, 10);
		if (value.empty() || *end != '\0')
			return "want an integer";
		if (errno == ERANGE ||
		    v < std::numeric_limits<int32_t>::min() ||
		    v > std::numeric_limits<int32_t>::max())
			return "want a 32-bit integer";
		return "";
	}
	case Type::time:
		if (suffixed_min_time && value.ends_with('x'))
			return unreadable_iterations(value);
		if (suffixed_min_time && value.ends_with('s'))
			value.pop_back();
		[[fallthrough]];
	case Type::number:
		std::strtod(value.c_str(), &end);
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

void
note_keys(const std::string &pairs)
{
	std::istringstream in(pairs);
	for (std::string pair; std::getline(in, pair, ',');)
		context_keys.insert(pair.substr(0, pair.find('=')));
}

bool
format(const std::string &f)
{
	return f == "console" || f == "json" || f == "csv";
}

// The value of the argument `arg` for the flag of `entry`, as the
// library's ParseFlagValue finds it: after "--FLAG=", or empty for a truth
// flag alone; nothing where `arg` does not give the flag.
std::optional<std::string>
value_of(
    const std::string &arg, const std::pair<const std::string, Flag> &entry)
{
	const std::string dashed = "--" + entry.first;
	if (entry.second.type == Type::truth && arg == dashed)
		return "";
	if (arg.starts_with(dashed + "="))
		return arg.substr(dashed.size() + 1);
	return std::nullopt;
}

// The checks of the library's ParseCommandLineFlags and
// SetDefaultTimeUnitFromFlag, after which it prints its help and exits.
std::string
refused_value()
{
	const std::string &unit = decided["benchmark_time_unit"];
	if (!format(decided["benchmark_format"]))
		return origin("benchmark_format") +
		    ": want console, json or csv";
	if (!format(decided["benchmark_out_format"]))
		return origin("benchmark_out_format") +
		    ": want console, json or csv";
	if (!unit.empty() && unit != "s" && unit != "ms" && unit != "us" &&
	    unit != "ns")
		return origin("benchmark_time_unit") + ": want s, ms, us or ns";
	if (decided["benchmark_color"].empty())
		return origin("benchmark_color") +
		    ": want auto, or true or false";
	return "";
}

// Stops the run before its first case, having let the library find the
// cases the filter matches; keeps what the library says.
class CountingReporter : public benchmark::BenchmarkReporter {
      public:
	CountingReporter()
	{
		SetOutputStream(&names_);
		SetErrorStream(&says_);
	}
	bool
	ReportContext(const Context & /*context*/) override
	{
		return false;
	}
	void
	ReportRuns(const std::vector<Run> & /*runs*/) override
	{
	}
	std::string
	says() const
	{
		return says_.str();
	}

      private:
	std::ostringstream names_, says_;
};

// Reads the library's defaults, then its variables, into `decided`: why
// a variable's value is one the library would ignore, or nothing.
std::string
read_environment()
{
	decided = {{"benchmark_format", "console"},
	    {"benchmark_out_format", "json"}, {"benchmark_color", "auto"},
	    {"benchmark_repetitions", "1"}, {"benchmark_min_time", "0.5"},
	    {"benchmark_min_warmup_time", "0"}};
	typed.clear();
	context_keys.clear();
	for (const auto &[flag, f] : table) {
		const char *value = std::getenv(variable(flag).c_str());
		if (value == nullptr)
			continue;
		if (const std::string why = unreadable(f.type, value);
		    !why.empty())
			return variable(flag) + "=" + value + ": " + why +
			    " (the library would ignore it)";
		decided[flag] = value;
		if (f.type == Type::pairs)
			note_keys(value);
	}
	return "";
}

// Takes the library's flags out of the command line into `typed` and
// `decided`, each flag's last but every context, which the library
// merges, into `contexts`; the program's name and every other argument
// into `library`.  Why a value is one the library cannot read, or
// nothing.
std::string
read_command_line(int argc, char **argv, std::vector<std::string> &library,
    std::vector<std::string> &contexts)
{
	library = {argc > 0 ? argv[0] : "bench_counting"};
	for (int i = 1; i < argc; i++) {
		const std::string arg = argv[i];
		const auto given = std::find_if(table.begin(), table.end(),
		    [&](const auto &entry) { return value_of(arg, entry); });
		if (given == table.end()) {
			library.push_back(arg);
			continue;
		}
		const auto &[flag, f] = *given;
		const std::string value = *value_of(arg, *given);
		// A number the library cannot read it takes for no flag at
		// all, after a line of its own: said here, in one.
		if (const std::string why = unreadable(f.type, value);
		    !why.empty())
			return std::string(arg).append(": ").append(why);
		typed[flag] = arg;
		decided[flag] = value;
		if (f.type == Type::pairs) {
			note_keys(value);
			contexts.push_back(arg);
		}
	}
	return "";
}

// The argument that gives the library `flag` as decided, where the
// library acts on it and the user gave it; or nothing.  A plain minimum
// time 1.8 warns of, once a case: given in seconds, from the environment
// too.
std::optional<std::string>
handed_on(const std::string &flag, const Flag &f)
{
	const bool min_time = f.type == Type::time && suffixed_min_time &&
	    std::getenv(variable(flag).c_str()) != nullptr;
	if (f.use != Use::hand_on || f.type == Type::pairs ||
	    (!typed.contains(flag) && !min_time))
		return std::nullopt;
	std::string value = decided[flag];
	if (f.type == Type::truth)
		value = truthy(value) ? "true" : "false";
	if (f.type == Type::time && suffixed_min_time &&
	    !value.ends_with('s') && !value.ends_with('x'))
		value += 's';
	std::string arg = "--";
	arg += flag;
	arg += '=';
	arg += value;
	return arg;
}

}  // namespace

std::string
read_library_flags(int argc, char **argv, LibraryFlags &flags,
    std::vector<std::string> &library)
{
	std::vector<std::string> contexts;
	if (std::string why = read_environment(); !why.empty())
		return why;
	if (std::string why = read_command_line(argc, argv, library, contexts);
	    !why.empty())
		return why;
	if (std::string why = refused_value(); !why.empty())
		return why;

	flags.filter = decided["benchmark_filter"];
	flags.out = decided["benchmark_out"];
	flags.out_format = decided["benchmark_out_format"];
	flags.format = decided["benchmark_format"];
	const auto on = [&](const char *flag) {
		return decided.contains(flag) && truthy(decided[flag]);
	};
	flags.list_tests = on("benchmark_list_tests");
	flags.file_aggregates_only = on("benchmark_report_aggregates_only");
	flags.display_aggregates_only = flags.file_aggregates_only ||
	    on("benchmark_display_aggregates_only");

	for (const auto &[flag, f] : table)
		if (auto arg = handed_on(flag, f))
			library.push_back(std::move(*arg));
	library.insert(library.end(), contexts.begin(), contexts.end());
	library.emplace_back("--benchmark_out=");
	return "";
}

std::string
check_values()
{
	const long long repetitions =
	    std::strtoll(decided["benchmark_repetitions"].c_str(), nullptr, 10);
	if (repetitions < 1 || repetitions > most_repetitions)
		return origin("benchmark_repetitions") + ": want 1 to " +
		    std::to_string(most_repetitions);
	// A time that is not finite never ends a case.
	if (const auto min_time =
		min_time_seconds(decided["benchmark_min_time"]);
	    min_time && (!std::isfinite(*min_time) || *min_time <= 0))
		return origin("benchmark_min_time") +
		    ": want a finite number of seconds above 0";
	const double warmup =
	    std::strtod(decided["benchmark_min_warmup_time"].c_str(), nullptr);
	if (!std::isfinite(warmup) || warmup < 0)
		return origin("benchmark_min_warmup_time") +
		    ": want a finite number of seconds, 0 or more";
	for (const std::string &key : context_keys)
		if (written_by_benchmark(key)) {
			return origin("benchmark_context") + ": " + key +
			    " is a key the benchmark writes itself";
		}
	// Else the library would abort in the first case (1.7), or go on
	// without them (1.8).  Where it can read counters, their names are
	// for it to check, in its own way.
	if (!decided["benchmark_perf_counters"].empty() &&
	    !perf_counters_readable())
		return origin("benchmark_perf_counters") +
		    ": performance counters are not supported here (Google "
		    "Benchmark was built without libpfm)";
	return "";
}

std::string
check_filter(const LibraryFlags &flags)
{
	CountingReporter counting;
	if (benchmark::RunSpecifiedBenchmarks(&counting, flags.filter) > 0)
		return "";
	std::string why = counting.says();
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
	return COUNT_BENCHMARK_PERF_COUNTERS != 0;
}

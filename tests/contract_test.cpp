// Runs a build of the counting program as a process and holds what it
// prints and returns to the contract.  Built for the same target as the
// program, so that one check serves the native, 32-bit and Windows builds.
// The build names what it checks: COUNT_PROGRAM, the program; COUNT_FAULTY,
// the program linked with the fault shim; COUNT_VALGRIND, where valgrind
// can run this target's programs; COUNT_RUNNER, what runs them where they
// cannot run by themselves.  Paths are relative to the directory the
// tests run in, which works the same on Windows.

#include "affinity.h"
#include "contract.h"
#include "subprocess.h"
#include "traffic.h"

#include <algorithm>
#include <cstdint>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using contract::join_lines;
using subprocess::describe;

const std::string program = COUNT_PROGRAM;
const std::string faulty = COUNT_FAULTY;

// A test of an emulated target runs under the emulator, but the programs
// it starts would not: the kernel does not know their kind.  COUNT_RUNNER
// is the emulator's command line, its words separated by '|'.
// A copy, which takes the runner's words where there is one.
// NOLINTBEGIN(performance-unnecessary-value-param)
subprocess::Child
launch(std::vector<std::string> argv, const subprocess::Options &opt = {})
// NOLINTEND(performance-unnecessary-value-param)
{
#ifdef COUNT_RUNNER
	std::vector<std::string> runner;
	std::string_view words = COUNT_RUNNER;
	for (size_t bar; (bar = words.find('|')) != std::string_view::npos;
	     words.remove_prefix(bar + 1))
		runner.emplace_back(words.substr(0, bar));
	runner.emplace_back(words);
	argv.insert(argv.begin(), runner.begin(), runner.end());
#endif
	return subprocess::spawn(argv, opt);
}

subprocess::Result
start(const std::vector<std::string> &argv, const subprocess::Options &opt = {})
{
	subprocess::Child child = launch(argv, opt);
	return subprocess::wait(child);
}

// Everything a normal run must do, in one place: what is wrong with r,
// or nothing.
std::string
broken(const subprocess::Result &r)
{
	auto bad = contract::violations(r.out, contract::this_target);
	if (r.status != 0 || !r.err.empty())
		bad.emplace_back("exit status or standard error");
	return bad.empty() ? "" : join_lines(bad) + describe(r);
}

void
expect_contract(const subprocess::Result &r)
{
	EXPECT_EQ(broken(r), "");
}

std::string
line(const std::string &text)
{
	return text + std::string(contract::this_target.eol);
}

TEST(Contract, NormalRun)
{
	expect_contract(start({program}));
}

// The program takes no input: none of these may change what it does.
struct Inputs {
	const char *name;
	std::vector<std::string> args;
	std::optional<std::map<std::string, std::string>> env;
	bool stdin_closed;
};

// Windows limits a whole command line to 32767 characters.
#ifdef _WIN32
constexpr size_t long_arg = 30000;
#else
constexpr size_t long_arg = 100000;
#endif

std::vector<Inputs>
input_cases()
{
	std::vector<std::string> many = {"", "-h", "--help", "-", "--",
	    "%s%n%x%d", "a b\tc", "\"quoted\"", "back\\slash\\",
	    "\xc3\xa9t\xc3\xa9", "0", "1", "count0= 1", "*", "$HOME",
	    "; exit 3"};
	for (int i = 0; i < 200; i++)
		many.push_back("arg" + std::to_string(i));
	return {
	    {"NoArguments", {}, std::nullopt, false},
	    {"ManyOddArguments", many, std::nullopt, false},
	    {"VeryLongArgument", {std::string(long_arg, 'x')}, std::nullopt,
		false},
	    {"EmptyEnvironment", {}, std::map<std::string, std::string>{},
		false},
	    {"OddEnvironment", {},
		std::map<std::string, std::string>{{"LANG", "xx_XX.bogus"},
		    {"LC_ALL", "tr_TR.UTF-8"}, {"POSIXLY_CORRECT", "1"},
		    {"COUNT", "%s%s%s"}},
		false},
	    {"StdinClosed", {}, std::nullopt, true},
	};
}

void
PrintTo(const Inputs &c, std::ostream *os)
{
	*os << c.name;
}

class IgnoresInput : public testing::TestWithParam<Inputs> {};

TEST_P(IgnoresInput, KeepsTheContract)
{
	const Inputs &c = GetParam();
	std::vector<std::string> argv = {program};
	argv.insert(argv.end(), c.args.begin(), c.args.end());
	subprocess::Options opt;
	opt.env = c.env;
	opt.stdin_closed = c.stdin_closed;
	expect_contract(start(argv, opt));
}

INSTANTIATE_TEST_SUITE_P(Contract, IgnoresInput,
    testing::ValuesIn(input_cases()),
    [](const auto &info) { return std::string(info.param.name); });

// The lines of three threads interleave differently from run to run, and
// most differently when the machine is busy: many runs at once, each held
// to the contract, are where an ordering fault shows.  One thread starts a
// wave of runs, two per CPU, and then collects them: no other thread of
// this process runs while it starts one, which matters under qemu-user,
// where starting a program forks the whole emulator, and a fork while
// other emulated threads run can leave the child hung before it execs.
TEST(Contract, ManyRunsAtOnce)
{
	constexpr int runs = 100;
	const std::vector<int> usable = usable_cpus();
	const int cpus = usable.empty()
	    ? static_cast<int>(std::thread::hardware_concurrency())
	    : static_cast<int>(usable.size());
	const int at_once = 2 * std::max(1, cpus);
	std::vector<std::string> failures;
	for (int started = 0; started < runs;) {
		std::vector<subprocess::Child> wave;
		for (; started < runs && std::ssize(wave) < at_once; started++)
			try {
				wave.push_back(launch({program}));
			} catch (const std::exception &e) {
				failures.emplace_back(e.what());
			}
		for (subprocess::Child &child : wave) {
			std::string failure;
			try {
				failure = broken(subprocess::wait(child));
			} catch (const std::exception &e) {
				failure = e.what();
			}
			if (!failure.empty())
				failures.push_back(failure);
		}
	}
	EXPECT_TRUE(failures.empty())
	    << failures.size() << " of " << runs << " runs broke the contract; "
	    << "the first:\n"
	    << failures.front();
}

// A thread that cannot be started or joined is reported, its results are
// not made up, and the other worker is still seen through.
struct Fault {
	const char *name;
	const char *setting;  // COUNT_FAULT for the shim
	int worker;
	contract::Fate fate;
	int error;  // what the shim returns
	const char *doing;
};

void
PrintTo(const Fault &f, std::ostream *os)
{
	*os << f.setting;
}

class Faults : public testing::TestWithParam<Fault> {};

TEST_P(Faults, AreReportedAndInventNoResult)
{
	const Fault &f = GetParam();
	subprocess::Options opt;
	opt.extra_env["COUNT_FAULT"] = f.setting;
	const subprocess::Result r = start({faulty}, opt);

	EXPECT_EQ(r.status, 1) << describe(r);
	EXPECT_EQ(r.err,
	    line(std::string("main: cannot ") + f.doing + " worker " +
		std::to_string(f.worker) + ": " + std::strerror(f.error)))
	    << describe(r);
	contract::Expect expect;
	expect.worker[f.worker] = f.fate;
	const auto bad =
	    contract::violations(r.out, contract::this_target, expect);
	EXPECT_TRUE(bad.empty()) << join_lines(bad) << describe(r);
}

INSTANTIATE_TEST_SUITE_P(Contract, Faults,
    testing::Values(Fault{"CreateWorker0", "create:0", 0,
			contract::Fate::not_started, EAGAIN, "start"},
	Fault{"CreateWorker1", "create:1", 1, contract::Fate::not_started,
	    EAGAIN, "start"},
	Fault{"JoinWorker0", "join:0", 0, contract::Fate::not_joined, EDEADLK,
	    "join"},
	Fault{"JoinWorker1", "join:1", 1, contract::Fate::not_joined, EDEADLK,
	    "join"}),
    [](const auto &info) { return std::string(info.param.name); });

// The shim is linked in but idle: the faulty build is the program itself.
TEST(Contract, FaultyBuildWithoutFaultKeepsTheContract)
{
	expect_contract(start({faulty}));
}

TEST(Contract, LostOutputIsAFailure)
{
	const auto full = subprocess::full_device();
	if (!full)
		GTEST_SKIP() << "no device here that fails every write";
	subprocess::Options opt;
	opt.stdout_path = *full;
	const subprocess::Result r = start({program}, opt);
	EXPECT_EQ(r.status, 1) << describe(r);
	// The C library says why where the write that failed was the last
	// flush; where an earlier one failed, all it keeps is that one did.
	const std::string why = "main: standard output: ";
	EXPECT_TRUE(r.err == line(why + std::strerror(ENOSPC)) ||
	    r.err == line(why + "write error"))
	    << describe(r);
}

// Every run's scratch files go once it is collected, whether it ran, could
// not be started, or wrote its output elsewhere.
TEST(Contract, LeavesNoScratchFiles)
{
	EXPECT_EQ(broken(start({program})), "");
	// A program that is not there: the start throws, or, under qemu-user,
	// whose spawn cannot see the exec fail, the child exits 127.
	try {
		const subprocess::Result r =
		    subprocess::run({"./no-such-program"});
		EXPECT_EQ(r.status, 127) << describe(r);
	} catch (const std::exception &) {
		// What a failed start should do.
	}
	if (const auto full = subprocess::full_device()) {
		subprocess::Options opt;
		opt.stdout_path = *full;
		start({program}, opt);
	}
	{
		// Started, and destroyed without being collected.
		const subprocess::Child abandoned = launch({program});
	}
	std::vector<subprocess::Child> wave;
	wave.reserve(8);
	for (int i = 0; i < 8; i++)
		wave.push_back(launch({program}));
	for (subprocess::Child &child : wave)
		EXPECT_EQ(broken(subprocess::wait(child)), "");
	EXPECT_EQ(join_lines(subprocess::scratch_left()), "");
}

#ifdef COUNT_VALGRIND
// A compiler that folds the counting loop leaves a program that prints the
// right numbers and shows nothing: count the memory accesses instead.  Each
// step must load its slot and store it back, in two instructions or in one.
TEST(Contract, EveryStepReadsAndWritesTheTable)
{
	const traffic::Totals t =
	    traffic::measure(COUNT_VALGRIND, {"./" + program});
	ASSERT_EQ(t.run.status, 0) << describe(t.run) << t.log;
	const auto bad = contract::violations(t.run.out, contract::this_target);
	EXPECT_TRUE(bad.empty()) << join_lines(bad) << describe(t.run);

	constexpr unsigned long long steps = 2 * 10000000ULL;
	EXPECT_GE(t.loads, steps) << "loads\n" << t.log;
	EXPECT_GE(t.stores, steps) << "stores\n" << t.log;
	RecordProperty("instructions", std::to_string(t.instructions));
	RecordProperty("loads", std::to_string(t.loads));
	RecordProperty("stores", std::to_string(t.stores));
}
#endif

}  // namespace

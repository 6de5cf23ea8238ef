// The counting program built with linetrace keeps its whole output
// contract, the one checker every build is held to, while the tracer
// reports on standard error.

#include "contract.h"
#include "subprocess.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace {

// The traced program's command: under the target's emulator where there is
// one, TRACED_RUNNER, its words separated by '|'.
std::vector<std::string>
command()
{
	std::vector<std::string> argv;
#ifdef TRACED_RUNNER
	std::string_view words = TRACED_RUNNER;
	for (std::size_t bar; (bar = words.find('|')) != std::string_view::npos;
	     words.remove_prefix(bar + 1))
		argv.emplace_back(words.substr(0, bar));
	argv.emplace_back(words);
#endif
	argv.emplace_back(MAIN_TRACED);
	return argv;
}

TEST(Traced, KeepsTheProgramsContract)
{
	// The scheduler orders the lines differently from run to run.
	for (int run = 0; run < 5; run++) {
		const subprocess::Result r = subprocess::run(command());
		ASSERT_EQ(r.status, 0) << subprocess::describe(r);
		EXPECT_EQ(contract::join_lines(contract::violations(
			      r.out, contract::this_target)),
		    "")
		    << r.out;
		EXPECT_TRUE(r.err.starts_with("linetrace: ")) << r.err;
		EXPECT_NE(r.err.find("false sharing"), std::string::npos)
		    << r.err;
	}
}

}  // namespace

// The counting program built with linetrace keeps its whole output
// contract, the one checker every build is held to, while the tracer
// reports on standard error.

#include "contract.h"
#include "subprocess.h"

#include <string>

#include <gtest/gtest.h>

namespace {

TEST(Traced, KeepsTheProgramsContract)
{
	// The scheduler orders the lines differently from run to run.
	for (int run = 0; run < 5; run++) {
		const subprocess::Result r = subprocess::run({MAIN_TRACED});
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

// The runtime's lock (platform.h), taken by threads at once as a pool's
// ending threads take a line's: each holds it alone, and the program's
// errno is as the program left it however long the lock was waited for.
#include "platform.h"

#include <cerrno>
#include <cstdint>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(Lock, HeldByOneThreadAtATimeAndWaitedForLeavingErrnoAsItWas)
{
	constexpr int threads = 4, turns = 200000;
	linetrace::Lock lock;
	std::uint64_t count = 0;  // changed only under the lock
	std::vector<int> errno_changed(threads, 0);
	std::vector<std::thread> pool;
	pool.reserve(threads);
	for (int t = 0; t < threads; t++)
		pool.emplace_back([&, t] {
			for (int i = 0; i < turns; i++) {
				errno = 1000 + t;
				lock.lock();
				if (errno != 1000 + t)
					errno_changed[t]++;
				count++;
				lock.unlock();
			}
		});
	for (std::thread &t : pool)
		t.join();
	EXPECT_EQ(count, std::uint64_t{threads} * turns);
	for (int t = 0; t < threads; t++)
		EXPECT_EQ(errno_changed[t], 0) << "thread " << t;
}

}  // namespace

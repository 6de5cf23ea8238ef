// Two threads count in adjacent slots of one array, each slot its own
// thread's: the line they lie in is falsely shared.
#include <atomic>
#include <thread>

namespace {

// A line of their own: the turn beside them would make the line truly
// shared.
alignas(64) volatile int slots[16];
// The two take turns, a stretch of counting each, so that the line changes
// hands between them however the machine schedules them.
alignas(64) std::atomic<int> turn;

void
count(int me)
{
	volatile int *slot = &slots[me];
	for (int round = 0; round < 100; round++) {
		while (turn.load() != me)
			std::this_thread::yield();
		for (int i = 0; i < 10000; i++)
			*slot = *slot + 1;  // the falsely shared line
		turn.store(1 - me);
	}
}

}  // namespace

int
main()
{
	std::thread a(count, 0);
	std::thread b(count, 1);
	a.join();
	b.join();
	return slots[0] == 1000000 && slots[1] == 1000000 ? 0 : 1;
}

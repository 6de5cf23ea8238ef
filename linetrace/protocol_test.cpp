// The protocol by which a thread takes a shared line (access.cpp), scripted
// step by step: real threads, each made to make one access at a time, in
// turns, against the runtime's own code, linked without the hooks so that
// nothing else starts a trace of the test; after each step the line's owner
// word, the thread's record of the line (its ok masks) and the changes of
// hands it made so far are read and held to what the step must leave.
//
// The bytes are named by whose they are: thread A's slot is bytes 0-3,
// B's 4-7, C's 8-11.

#include "access.h"
#include "table.h"
#include "thread.h"

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace lt = linetrace;
using lt::Mask;

// A thread of the program, which makes the accesses it is given one at a
// time, each while the test waits.
class Actor {
      public:
	Actor()
	{
		run([this] {
			const lt::Thread *t = lt::self();
			if (t != nullptr) {
				slot_ = t->slot;
				id_ = t->id;
			}
		});
	}
	Actor(const Actor &) = delete;
	Actor &operator=(const Actor &) = delete;
	Actor(Actor &&) = delete;
	Actor &operator=(Actor &&) = delete;
	~Actor()
	{
		end();
	}

	void
	run(std::function<void()> job)
	{
		std::unique_lock<std::mutex> lock(mutex_);
		job_ = std::move(job);
		changed_.notify_all();
		changed_.wait(lock, [this] { return !job_; });
	}

	// The thread ends, and its key's destructor lets go of its lines.
	void
	end()
	{
		if (!thread_.joinable())
			return;
		{
			const std::lock_guard<std::mutex> lock(mutex_);
			stop_ = true;
		}
		changed_.notify_all();
		thread_.join();
	}

	[[nodiscard]] unsigned
	slot() const
	{
		return slot_;
	}
	[[nodiscard]] std::uint32_t
	id() const
	{
		return id_;
	}

      private:
	void
	serve()
	{
		std::unique_lock<std::mutex> lock(mutex_);
		for (;;) {
			changed_.wait(lock, [this] { return job_ || stop_; });
			if (!job_)
				return;
			job_();
			job_ = nullptr;
			changed_.notify_all();
		}
	}

	std::mutex mutex_;
	std::condition_variable changed_;
	std::function<void()> job_;
	bool stop_ = false;
	unsigned slot_ = lt::max_slots;
	std::uint32_t id_ = ~std::uint32_t{0};
	// Last: it starts serving once the rest is made.
	std::thread thread_{[this] { serve(); }};
};

constexpr int nobody = -1;
constexpr Mask all = ~Mask{0};
constexpr Mask a_bytes = 0x00f, b_bytes = 0x0f0, c_bytes = 0xf00;

// `claim`: the line's log entries made to read as being written anew, as
// another thread's log_tenure leaves them for a moment.
enum class Do { read, write, end, claim };

// The owner word after a step: the tenure (0: the line not shared yet, no
// owner word), the writer by its actor's number, and the readers' notes.
struct Owner {
	std::uint64_t tenure;
	int writer;
	std::uint64_t notes;
};

// The record of the actor of the step after it: its changes of hands,
// true and false, and the bytes it may read and write untold.
struct Record {
	std::uint64_t truly, falsely;
	Mask read_ok, write_ok;
};

struct Step {
	int who;
	Do what;
	unsigned offset, size;
	Owner owner;
	Record record;
};

Step
reads(int who, unsigned offset, unsigned size, Owner o, Record r)
{
	return {who, Do::read, offset, size, o, r};
}

Step
writes(int who, unsigned offset, unsigned size, Owner o, Record r)
{
	return {who, Do::write, offset, size, o, r};
}

Step
ends(int who, Owner o, Record r)
{
	return {who, Do::end, 0, 0, o, r};
}

Step
claims(int who, Owner o, Record r)
{
	return {who, Do::claim, 0, 0, o, r};
}

struct Case {
	const char *name;
	int threads;
	std::vector<Step> steps;
};

std::ostream &
operator<<(std::ostream &out, const Case &c)
{
	return out << c.name;
}

constexpr int a = 0, b = 1, c = 2, d = 3;

std::vector<Step>
one_thread_alone()
{
	// Alone on the line, nothing is shared: no owner word, no change.
	return {
	    writes(a, 0, 4, {0, nobody, 0}, {0, 0, 0, 0}),
	    writes(a, 4, 4, {0, nobody, 0}, {0, 0, 0, 0}),
	    reads(a, 0, 8, {0, nobody, 0}, {0, 0, 0, 0}),
	};
}

std::vector<Step>
disjoint_turns()
{
	std::vector<Step> s = {
	    writes(a, 0, 4, {0, nobody, 0}, {0, 0, 0, 0}),
	    // The second thread shares the line: tenure 1 is A's, which
	    // wrote while alone, and B's write begins tenure 2.
	    writes(b, 4, 4, {2, b, 0}, {0, 1, b_bytes, b_bytes}),
	};
	for (std::uint64_t turn = 1; turn <= 10; turn++) {
		const std::uint64_t tenure = 2 + 2 * turn;
		s.push_back(writes(
		    a, 0, 4, {tenure - 1, a, 0}, {0, turn, a_bytes, a_bytes}));
		s.push_back(writes(
		    b, 4, 4, {tenure, b, 0}, {0, turn + 1, b_bytes, b_bytes}));
	}
	// More of its own bytes in its own tenure: told in the log, no
	// change; then read in its tenure, the bytes it did not write told in
	// the log as read.  Among them are A's, written in the tenure before:
	// the line B took had them, and its change of hands was true.
	s.push_back(writes(b, 12, 4, {22, b, 0}, {0, 11, 0xf0f0, 0xf0f0}));
	s.push_back(reads(b, 0, 16, {22, b, 0}, {1, 10, 0xffff, 0xf0f0}));
	return s;
}

std::vector<Step>
hand_off()
{
	return {
	    writes(a, 0, 8, {0, nobody, 0}, {0, 0, 0, 0}),
	    // B reads what A wrote: true, and noted in A's tenure.
	    reads(b, 0, 8, {1, a, 1}, {1, 0, 0x0ff, 0}),
	    reads(b, 0, 8, {1, a, 1}, {1, 0, 0x0ff, 0}),
	    // A ends: the line is nobody's, in a tenure of its own.
	    ends(a, {2, nobody, 0}, {0, 0, 0, 0}),
	    // Nobody's tenure: B reads anything untold, and its write, which
	    // takes the line from nobody, is no change.
	    reads(b, 0, 8, {2, nobody, 0}, {1, 0, all, 0}),
	    writes(b, 0, 8, {3, b, 0}, {1, 0, 0x0ff, 0x0ff}),
	    writes(b, 0, 8, {3, b, 0}, {1, 0, 0x0ff, 0x0ff}),
	};
}

std::vector<Step>
driver_reads_once()
{
	std::vector<Step> s = {writes(a, 0, 4, {0, nobody, 0}, {0, 0, 0, 0})};
	constexpr std::uint64_t turns = 50;
	for (std::uint64_t turn = 1; turn <= turns; turn++) {
		s.push_back(writes(
		    b, 4, 4, {2 * turn, b, 0}, {0, turn, b_bytes, b_bytes}));
		s.push_back(writes(a, 0, 4, {2 * turn + 1, a, 0},
		    {0, turn, a_bytes, a_bytes}));
	}
	constexpr std::uint64_t last = 2 * turns + 1;
	// The driver reads B's slot once: a hand-off, true.
	s.push_back(reads(d, 4, 4, {last, a, 1}, {1, 0, b_bytes, 0}));
	// A's next write takes the line from a reader of other bytes: false.
	s.push_back(writes(
	    a, 0, 4, {last + 1, a, 0}, {0, turns + 1, a_bytes, a_bytes}));
	// B's takes it back from one that read B's own: padding cannot save
	// that, and it is true.
	s.push_back(
	    writes(b, 4, 4, {last + 2, b, 0}, {1, turns, b_bytes, b_bytes}));
	s.push_back(writes(
	    a, 0, 4, {last + 3, a, 0}, {0, turns + 2, a_bytes, a_bytes}));
	return s;
}

std::vector<Step>
readers_notes()
{
	return {
	    writes(a, 0, 4, {0, nobody, 0}, {0, 0, 0, 0}),
	    reads(b, 0, 4, {1, a, 1}, {1, 0, a_bytes, 0}),
	    reads(c, 0, 4, {1, a, 2}, {1, 0, a_bytes, 0}),
	    // Bytes nobody wrote: false.
	    reads(d, 8, 4, {1, a, 3}, {0, 1, c_bytes, 0}),
	    // A reader's more bytes in the tenure it noted: no second note,
	    // no second change.
	    reads(b, 0, 8, {1, a, 3}, {1, 0, 0x0ff, 0}),
	    // D reads A's bytes later in the tenure: its change was true.
	    reads(d, 0, 4, {1, a, 3}, {1, 0, 0xf0f, 0}),
	    // A writes the bytes the readers read: true, and a tenure with
	    // no readers.
	    writes(a, 0, 4, {2, a, 0}, {1, 0, a_bytes, a_bytes}),
	    // B read in tenure 1 only: ending, it leaves tenure 2's notes be.
	    ends(b, {2, a, 0}, {1, 0, 0, 0}),
	    reads(c, 0, 4, {2, a, 1}, {2, 0, a_bytes, 0}),
	    ends(d, {2, a, 1}, {1, 0, 0, 0}),
	    // C read in tenure 2: its note goes with it.
	    ends(c, {2, a, 0}, {2, 0, 0, 0}),
	};
}

std::vector<Step>
write_after_reads()
{
	return {
	    writes(a, 0, 4, {0, nobody, 0}, {0, 0, 0, 0}),
	    reads(b, 8, 4, {1, a, 1}, {0, 1, c_bytes, 0}),
	    // Others read other bytes in A's tenure: A's write is false.
	    writes(a, 0, 4, {2, a, 0}, {0, 1, a_bytes, a_bytes}),
	    reads(c, 0, 4, {2, a, 1}, {1, 0, a_bytes, 0}),
	    // C read A's own bytes in the tenure: true.
	    writes(a, 0, 4, {3, a, 0}, {1, 1, a_bytes, a_bytes}),
	    reads(b, 8, 4, {3, a, 1}, {0, 2, c_bytes, 0}),
	    // A reader writes in the tenure it read: its one change of hands
	    // is judged as its read was, and it is the writer now.
	    writes(b, 8, 4, {4, b, 0}, {0, 3, c_bytes, c_bytes}),
	    reads(c, 0, 4, {4, b, 1}, {2, 0, a_bytes, 0}),
	    writes(c, 0, 4, {5, c, 0}, {3, 0, a_bytes, a_bytes}),
	};
}

// A writes, then `readers` threads read bytes it did not write, all in
// its tenure.
std::vector<Step>
many_readers()
{
	constexpr int readers = 256;
	std::vector<Step> s = {writes(a, 0, 4, {0, nobody, 0}, {0, 0, 0, 0})};
	for (int r = 1; r <= readers; r++) {
		// The count stops at its largest, short of the tenure's bits.
		const std::uint64_t notes =
		    std::min<std::uint64_t>(r, lt::notes_max);
		s.push_back(reads(r, 8, 4, {1, a, notes}, {0, 1, c_bytes, 0}));
	}
	// A reader that ends takes one note with it, whatever the count.
	s.push_back(ends(readers, {1, a, lt::notes_max - 1}, {0, 1, 0, 0}));
	s.push_back(writes(a, 0, 4, {2, a, 0}, {0, 1, a_bytes, a_bytes}));
	s.push_back(ends(1, {2, a, 0}, {0, 1, 0, 0}));
	return s;
}

std::vector<Step>
beyond_the_log()
{
	return {
	    writes(a, 0, 4, {0, nobody, 0}, {0, 0, 0, 0}),
	    writes(b, 4, 4, {2, b, 0}, {0, 1, b_bytes, b_bytes}),
	    writes(a, 0, 4, {3, a, 0}, {0, 1, a_bytes, a_bytes}),
	    writes(b, 4, 4, {4, b, 0}, {0, 2, b_bytes, b_bytes}),
	    writes(c, 8, 4, {5, c, 0}, {0, 1, c_bytes, c_bytes}),
	    writes(b, 4, 4, {6, b, 0}, {0, 3, b_bytes, b_bytes}),
	    // A had the line in tenure 3; the log holds 5 and 6 only.  What
	    // the others wrote, and when they last did, says none wrote A's.
	    writes(a, 0, 4, {7, a, 0}, {0, 2, a_bytes, a_bytes}),
	    // C writes A's bytes, new to it: true.
	    writes(c, 0, 4, {8, c, 0}, {1, 1, a_bytes, a_bytes}),
	    writes(b, 4, 4, {9, b, 0}, {0, 4, b_bytes, b_bytes}),
	    writes(c, 8, 4, {10, c, 0}, {1, 2, c_bytes, c_bytes}),
	    writes(b, 4, 4, {11, b, 0}, {0, 5, b_bytes, b_bytes}),
	    // A had it in tenure 7, the log holds 10 and 11: C wrote A's
	    // bytes in tenure 8, and C has written since A had the line.
	    reads(a, 0, 4, {11, b, 1}, {1, 2, a_bytes, 0}),
	};
}

std::vector<Step>
written_last_by_itself()
{
	return {
	    writes(a, 0, 4, {0, nobody, 0}, {0, 0, 0, 0}),
	    writes(b, 4, 4, {2, b, 0}, {0, 1, b_bytes, b_bytes}),
	    // C writes A's bytes, and A writes them back: both true.
	    writes(c, 0, 4, {3, c, 0}, {1, 0, a_bytes, a_bytes}),
	    writes(a, 0, 4, {4, a, 0}, {1, 0, a_bytes, a_bytes}),
	    writes(c, 8, 4, {5, c, 0}, {1, 1, c_bytes, c_bytes}),
	    writes(b, 4, 4, {6, b, 0}, {0, 2, b_bytes, b_bytes}),
	    writes(c, 8, 4, {7, c, 0}, {1, 2, c_bytes, c_bytes}),
	    // A had the line in tenure 4, the log holds 6 and 7: C wrote A's
	    // bytes once and has written since A had the line, but A wrote
	    // them last, so what it reads it had already: false.
	    reads(a, 0, 4, {7, c, 1}, {1, 1, a_bytes, 0}),
	};
}

std::vector<Step>
writes_beyond_the_log()
{
	return {
	    writes(a, 0, 4, {0, nobody, 0}, {0, 0, 0, 0}),
	    writes(b, 4, 4, {2, b, 0}, {0, 1, b_bytes, b_bytes}),
	    reads(d, 0, 4, {2, b, 1}, {1, 0, a_bytes, 0}),
	    ends(d, {2, b, 0}, {1, 0, 0, 0}),
	    writes(c, 8, 4, {3, c, 0}, {0, 1, c_bytes, c_bytes}),
	    writes(b, 4, 4, {4, b, 0}, {0, 2, b_bytes, b_bytes}),
	    // A had the line in tenure 1, the log holds 3 and 4: D read A's
	    // bytes since, but D has ended, and nobody else read or wrote
	    // them: false.
	    writes(a, 0, 4, {5, a, 0}, {0, 1, a_bytes, a_bytes}),
	    reads(c, 0, 4, {5, a, 1}, {1, 1, a_bytes, 0}),
	    writes(b, 4, 4, {6, b, 0}, {0, 3, b_bytes, b_bytes}),
	    reads(c, 0, 4, {6, b, 1}, {1, 2, a_bytes, 0}),
	    writes(c, 8, 4, {7, c, 0}, {1, 3, c_bytes, c_bytes}),
	    writes(b, 4, 4, {8, b, 0}, {0, 4, b_bytes, b_bytes}),
	    // A had it in tenure 5, the log holds 7 and 8: C, alive, read
	    // A's bytes in tenure 6: true.
	    writes(a, 0, 4, {9, a, 0}, {1, 1, a_bytes, a_bytes}),
	};
}

std::vector<Step>
ring_indices()
{
	// A ring's producer (A) moves the head, bytes 0-3, and reads the
	// tail, bytes 4-7; the consumer (B) moves the tail and reads the
	// head.  Each moves its index, then reads both in its own tenure,
	// and the other moves its own next, reading nothing first.
	return {
	    writes(a, 0, 4, {0, nobody, 0}, {0, 0, 0, 0}),
	    reads(a, 4, 4, {0, nobody, 0}, {0, 0, 0, 0}),
	    // B moves the tail first, which A, alive, read: true.
	    writes(b, 4, 4, {2, b, 0}, {1, 0, b_bytes, b_bytes}),
	    reads(b, 0, 8, {2, b, 0}, {1, 0, 0x0ff, b_bytes}),
	    // B read the head in its tenure since A last had it: true.
	    writes(a, 0, 4, {3, a, 0}, {1, 0, a_bytes, a_bytes}),
	    reads(a, 0, 8, {3, a, 0}, {1, 0, 0x0ff, a_bytes}),
	    // A read the tail in its tenure: true.
	    writes(b, 4, 4, {4, b, 0}, {2, 0, b_bytes, b_bytes}),
	    // A moves the head again before B reads it: B had not read it
	    // since A's last move, and the change is false so far ...
	    writes(a, 0, 4, {5, a, 0}, {1, 1, a_bytes, a_bytes}),
	    // ... until A reads the tail, which B moved since A last read it:
	    // the line A took had it, and the change is true.
	    reads(a, 4, 4, {5, a, 0}, {2, 0, 0x0ff, a_bytes}),
	};
}

std::vector<Step>
read_as_the_log_is_written()
{
	return {
	    writes(a, 0, 4, {0, nobody, 0}, {0, 0, 0, 0}),
	    writes(b, 4, 4, {2, b, 0}, {0, 1, b_bytes, b_bytes}),
	    claims(b, {2, b, 0}, {0, 1, b_bytes, b_bytes}),
	    // C reads bytes nobody wrote while the log cannot be read: the
	    // line's threads say so, and the change is false.
	    reads(c, 8, 4, {2, b, 1}, {0, 1, c_bytes, 0}),
	};
}

const Case cases[] = {
    {"one_thread_alone", 1, one_thread_alone()},
    {"disjoint_bytes_in_turns", 2, disjoint_turns()},
    {"hand_off", 2, hand_off()},
    {"a_driver_reads_a_slot_once", 4, driver_reads_once()},
    {"readers_notes", 4, readers_notes()},
    {"a_write_after_reads_in_its_tenure", 3, write_after_reads()},
    {"readers_notes_saturate", 257, many_readers()},
    {"beyond_the_two_tenures_logged", 3, beyond_the_log()},
    {"written_last_by_itself", 3, written_last_by_itself()},
    {"writes_beyond_the_two_tenures_logged", 4, writes_beyond_the_log()},
    {"a_read_as_the_log_is_written", 3, read_as_the_log_is_written()},
    {"a_ring_s_indices", 2, ring_indices()},
};

// Lines no other case touches, far enough apart that no two cases' meet
// in a block of 128 bytes.
std::uintptr_t
fresh_line()
{
	constexpr std::size_t spacing = 4 * lt::line_size;
	alignas(lt::line_size) static char arena[64 * spacing];
	static std::size_t used = 0;
	return reinterpret_cast<std::uintptr_t>(arena) + spacing * used++;
}

const lt::Line *
shared_line(std::uintptr_t line)
{
	const lt::Entry *e = lt::entry_of(line, false);
	const std::uintptr_t v =
	    e == nullptr ? 0 : e->load(std::memory_order_acquire);
	return v == 0 || (v & lt::tag_bits) != 0
	    ? nullptr
	    : reinterpret_cast<const lt::Line *>(v);
}

// The actor's record of `line`, its thread live or ended.
const lt::ThreadLine *
record_of(std::uintptr_t line, const Actor &actor)
{
	const std::uint32_t id = actor.id();
	const lt::Entry *e = lt::entry_of(line, false);
	const std::uintptr_t v =
	    e == nullptr ? 0 : e->load(std::memory_order_acquire);
	if ((v & lt::tag_bits) != 0) {
		const auto *p =
		    reinterpret_cast<const lt::ThreadLine *>(v & ~lt::tag_bits);
		return p->thread == id ? p : nullptr;
	}
	const lt::Line *s = shared_line(line);
	for (const lt::ThreadLine *m = s != nullptr
		 ? s->members.load(std::memory_order_acquire)
		 : nullptr;
	     m != nullptr; m = m->next_member)
		if (m->thread == id)
			return m;
	return nullptr;
}

class Protocol : public testing::TestWithParam<Case> {
      protected:
	static void
	SetUpTestSuite()
	{
		lt::start_threads_alone();
	}
};

TEST_P(Protocol, EachStepLeavesTheLineAsItMust)
{
	const Case &k = GetParam();
	std::vector<std::unique_ptr<Actor>> actors;
	actors.reserve(static_cast<std::size_t>(k.threads));
	for (int i = 0; i < k.threads; i++)
		actors.push_back(std::make_unique<Actor>());
	for (const auto &actor : actors)
		ASSERT_LT(actor->slot(), lt::max_slots);
	const std::uintptr_t line = fresh_line();
	for (std::size_t n = 0; n < k.steps.size(); n++) {
		const Step &step = k.steps[n];
		SCOPED_TRACE("step " + std::to_string(n));
		Actor &actor = *actors.at(static_cast<std::size_t>(step.who));
		if (step.what == Do::end) {
			actor.end();
		} else if (step.what == Do::claim) {
			const lt::Line *shared = shared_line(line);
			ASSERT_NE(shared, nullptr);
			for (const lt::Written &w : shared->written)
				const_cast<lt::Written &>(w).tenure.store(
				    lt::entry_claimed,
				    std::memory_order_release);
		} else {
			actor.run([&] {
				lt::access(reinterpret_cast<const void *>(
					       line + step.offset),
				    step.size, step.what == Do::write,
				    reinterpret_cast<void *>(
					std::uintptr_t{0x1000} +
					static_cast<unsigned>(step.who)));
			});
		}
		const lt::Line *s = shared_line(line);
		if (step.owner.tenure == 0) {
			EXPECT_EQ(s, nullptr);
		} else {
			ASSERT_NE(s, nullptr);
			const std::uint64_t owner =
			    s->owner.load(std::memory_order_relaxed);
			EXPECT_EQ(lt::epoch_of(owner), step.owner.tenure);
			const unsigned writer = step.owner.writer == nobody
			    ? 0
			    : actors.at(static_cast<std::size_t>(
					    step.owner.writer))
				    ->slot() +
				1;
			EXPECT_EQ(lt::writer_of(owner), writer);
			EXPECT_EQ(lt::notes_of(owner), step.owner.notes);
		}
		const lt::ThreadLine *p = record_of(line, actor);
		ASSERT_NE(p, nullptr);
		EXPECT_EQ(p->taken.truly, step.record.truly);
		EXPECT_EQ(p->taken.falsely, step.record.falsely);
		EXPECT_EQ(p->read_ok, step.record.read_ok);
		EXPECT_EQ(p->write_ok, step.record.write_ok);
		if (HasFailure())
			return;
	}
}

TEST(TouchedIn, EveryTenureOfTheLastCycleReadsBackAsItself)
{
	// Around 0, and where a remainder by 2^16 or by the cycle is 0.
	for (const std::uint64_t tenure :
	    {std::uint64_t{1}, std::uint64_t{65534}, std::uint64_t{65535},
		std::uint64_t{65536}, std::uint64_t{65537},
		std::uint64_t{3} * 65536, std::uint64_t{3} * 65535,
		(std::uint64_t{1} << 44) - 1})
		for (const std::uint64_t later :
		    {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{2},
			std::uint64_t{65533}, std::uint64_t{65534}}) {
			const std::uint16_t kept = lt::narrowed(tenure);
			EXPECT_NE(kept, 0) << tenure;
			EXPECT_EQ(lt::widened(kept, tenure + later), tenure)
			    << tenure << " + " << later;
		}
}

INSTANTIATE_TEST_SUITE_P(Cases, Protocol, testing::ValuesIn(cases),
    [](const testing::TestParamInfo<Case> &info) {
	    return std::string(info.param.name);
    });

}  // namespace

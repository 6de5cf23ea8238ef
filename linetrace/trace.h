// What linetrace keeps of a traced run, shared by the entry points that
// fill it (runtime.cpp) and the report made of it at exit (report.cpp).
//
// A line's shared record is touched only when the line changes hands; each
// thread counts its own reads, writes, bytes and code sites in records of
// its own, so that the tracer adds no shared hot spot of its own to the
// program's.  Every table has a fixed size: what does not fit is counted as
// dropped, never counted wrong.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace linetrace {

constexpr std::uintptr_t line_size = 64;
constexpr int max_threads = 256;
constexpr std::size_t max_lines = std::size_t{1} << 15;	 // shared records
constexpr std::size_t thread_lines = std::size_t{1} << 14;  // per thread
constexpr int sites_per_line = 16;  // a loop unrolled eight times is 16
constexpr std::size_t max_blocks = std::size_t{1} << 16;  // heap blocks

// What one writer's tenure of a line saw: the bytes it wrote, and the
// threads that read the line since, and their bytes.
struct Tenure {
	std::atomic<std::uint64_t> written{0};
	std::atomic<std::uint64_t> read{0};
	std::atomic<std::uint64_t> readers[max_threads / 64] = {};
};

// The last few tenures are kept, so that a thread that reads the owner
// finds that owner's tenure whole, not one being reset.
constexpr int tenures = 4;

// One line as all threads see it.  Written only when the line changes
// hands, or a thread first reads it after another's write.
struct alignas(64) Shared {
	std::atomic<std::uintptr_t> line{0};  // the line's address + 1; 0: free
	// (changes of writer << 16) | (writer + 1); 0 while nobody wrote.
	std::atomic<std::uint64_t> owner{0};
	std::atomic<bool> locked{false};  // held by a writer taking the line
	Tenure tenure[tenures];
};

struct Site {
	std::uintptr_t pc = 0;
	std::uint64_t count = 0;
};

// One line as one thread sees it.
struct Private {
	std::uintptr_t line = 0;  // 0: free
	Shared *shared = nullptr;  // nullptr: the shared table was full
	std::uint64_t seen_owner = ~std::uint64_t{0};  // as last looked at
	bool can_write = false;
	std::uint64_t published = 0;  // bytes of this tenure in `written`
	std::uint64_t read_mask = 0, write_mask = 0;
	std::uint64_t reads = 0, writes = 0;
	// The changes of hands this thread made, taking the line.
	std::uint64_t transfers = 0, false_transfers = 0;
	Site sites[sites_per_line];
	std::uint64_t other_sites = 0;	// accesses from sites beyond those
};

struct Thread {
	int id = 0;
	Private *lines = nullptr;  // thread_lines of them
	std::uint64_t dropped_accesses = 0;  // lines beyond thread_lines
	std::uintptr_t stack_low = 0, stack_high = 0;
};

struct Block {
	std::uintptr_t start = 0, size = 0, pc = 0;
	bool live = false;
};

// The run's records, read at exit.
struct Records {
	Thread *const *threads;	 // max_threads slots, nullptr where unused
	int thread_count;  // those in the table
	int threads_seen;  // every thread that made an access
	std::uint64_t dropped_threads;	// accesses of threads beyond the table
	std::uint64_t dropped_shared;  // lines beyond the shared table
	const Block *blocks;
	std::size_t block_count;
	std::uint64_t dropped_blocks;
	std::uint64_t accesses;	 // every access traced, summed at exit
};

// Writes the report: a few lines on standard error, and the JSON to
// LINETRACE_OUT if it is set.  False if that file could not be written,
// said on standard error.
bool report(const Records &r);

}  // namespace linetrace

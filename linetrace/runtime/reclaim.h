// The memory of threads' records, given back when a thread ends and used
// again only once no other thread can still be reading it.
//
// Other threads read a thread's records: a line's sharer reads the first
// thread's record and writes its link, a thread walks a line's members,
// an ending thread looks at the lines beside its own, and the report
// reads them all.  Each such reader announces, while it reads, the era it
// started in (`Reading`); a chunk whose records nobody can newly reach is
// retired in the era then current, and is used again only when every
// reader still announcing started in a later era.  So a record another
// thread holds is never unmapped or reused under it, and no reader waits.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace linetrace {

struct Chunk {
	Chunk *next = nullptr;
	std::size_t used = 0;  // records, or bytes of a site list chunk
	std::uint64_t retired = 0;  // the era it was retired in
};
constexpr std::size_t chunk_bytes = std::size_t{1} << 18;

// An empty chunk: one given back that nobody can be reading, or fresh
// pages; nullptr if the system has none.
Chunk *new_chunk();
// Gives back a list of chunks whose records no thread can newly reach.
void retire_chunks(Chunk *list);

// Where a reader announces its era: each live thread's, and the report's.
using Announcement = std::atomic<std::uint64_t>;
extern Announcement report_reading;

// While it lives, the chunks retired from now on stay as they are.  Of
// nested readings on one announcement the outermost counts.
class Reading {
      public:
	explicit Reading(Announcement &a);
	~Reading();
	Reading(const Reading &) = delete;
	Reading &operator=(const Reading &) = delete;

      private:
	Announcement *announced_ = nullptr;  // null where nested
};

// In a forked child: the parent's threads are gone, and so are the chunks
// it was keeping; what the child retires starts anew.
void reset_reclaim();

}  // namespace linetrace

// The program's heap blocks, by address, each with the call stack that
// allocated it; the allocator's calls and operator new and delete are
// wrapped in heap.cpp.
#pragma once

#include "table.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace linetrace {

constexpr int stack_depth = 8;
struct CallStack {
	std::uintptr_t pcs[stack_depth] = {};  // the allocation's call first
	int depth = 0;
	// Code in the innermost instrumented function then running: where
	// the call was in a library that was not, it is the program's.
	std::uintptr_t within = 0;
	std::uint64_t hash = 0;
	CallStack *next = nullptr;  // in the depot's bucket
};

// How a block was asked for, and the alignment asked (0: the allocator's
// own, alignof(std::max_align_t)): the report says where else the block
// could have started.
enum class Asked : std::uint8_t {
	unknown,  // not a live block
	malloc,
	calloc,
	realloc,
	new_,
	new_aligned,  // operator new with std::align_val_t
	posix_memalign,
	aligned_alloc,
};
struct Alignment {
	Asked by = Asked::unknown;
	std::size_t bytes = 0;
};
// Of the live block that starts at `start`.
Alignment heap_alignment(std::uintptr_t start);

// The live blocks that hold bytes of `line`, at most `most` of them.
int heap_blocks_in(std::uintptr_t line, Held *out, int most);
// Every live block, by address.
std::vector<Held> heap_blocks();

// Around fork, so that the child finds no lock held (thread.cpp).
void lock_heap();
void unlock_heap();
void reset_heap_locks();
// Whether the calling thread is inside the allocator.
bool in_allocator();

}  // namespace linetrace

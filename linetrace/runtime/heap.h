// The program's heap blocks, by address, each with the call stack that
// allocated it.  The allocator's calls come here from wherever they are
// made: in a dynamic process from the shared runtime's own malloc & co
// (interposed_heap.cpp), in a static one from the program's calls renamed
// by ld --wrap (wrapped_heap.cpp); operator new and delete are heap.cpp's.
// The C library's allocator is asked for just what the program asked, so
// that the heap is laid out as untraced; the runtime's own allocations go
// to its own heap (internal_allocator.h).
#pragma once

#include "table.h"

#include <cstddef>
#include <cstdint>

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
	memalign,
	valloc,	 // and pvalloc: a page's alignment
};
struct Alignment {
	Asked by = Asked::unknown;
	std::size_t bytes = 0;
};
// Of the live block that starts at `start`.
Alignment heap_alignment(std::uintptr_t start);

// The live blocks that hold bytes of [from, to), by address, at most
// `most` of them.
int heap_blocks_between(
    std::uintptr_t from, std::uintptr_t to, HeldBlock *out, int most);
// The live blocks that hold bytes of `line`, at most `most` of them.
inline int
heap_blocks_in(std::uintptr_t line, HeldBlock *out, int most)
{
	return heap_blocks_between(line, line + line_size, out, most);
}

// The allocator's calls, as the program made them at `pc`.
void *heap_malloc(std::size_t n, void *pc);
void *heap_calloc(std::size_t count, std::size_t n, void *pc);
void *heap_realloc(void *old, std::size_t n, void *pc);
void *heap_reallocarray(void *old, std::size_t count, std::size_t n, void *pc);
void heap_free(void *p);
void *heap_memalign(std::size_t align, std::size_t n, void *pc, Asked by);
int heap_posix_memalign(void **p, std::size_t align, std::size_t n, void *pc);
void *heap_valloc(std::size_t n, bool whole_pages, void *pc);
// The runtime's own block's usable size, or 0 for one of the C library's.
std::size_t heap_own_usable_size(const void *p);

// Around fork, so that the child finds no lock held (thread.cpp); the
// runtime's own heap's lock is among them.
void lock_heap();
void unlock_heap();
void reset_heap_locks();
// Whether the calling thread is inside the allocator.
bool in_allocator();

}  // namespace linetrace

// The runtime's own heap: what the runtime allocates while it works (the
// report's strings and tables, libdw's debug information, the block
// table's sorted part), from pages of its own in ranges it reserves, so
// that the program's heap is asked for what it would be asked untraced.
// A block is the runtime's if its address lies in one of those ranges,
// which is how free() tells them apart, whoever calls it.
//
// Size classes with free lists, under one lock of its own that is never
// held across a call out of it; everything here is zero before the first
// call, so the dynamic loader's calloc before any constructor is served.
#pragma once

#include <cstddef>

namespace linetrace::internal {

// `size` bytes aligned to `align` (0: 16), or nullptr where the system
// has no more pages or the alignment is past what it keeps (64 KiB).
void *allocate(std::size_t size, std::size_t align = 0);
void *allocate_zeroed(std::size_t count, std::size_t size);
void *reallocate(void *p, std::size_t size);
void release(void *p);
// Whether `p` lies in one of the runtime's own ranges.
bool owns(const void *p);
std::size_t usable_size(const void *p);

// Around fork (lock_heap in heap.h): the child finds the lock free and the
// free lists whole.
void lock();
void unlock();
void reset_lock();

}  // namespace linetrace::internal

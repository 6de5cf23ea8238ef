// The allocator's calls of a static program, renamed by ld --wrap in its
// final link (wrapper.sh.in), so that the program's, the runtime's and the
// static libraries' own (libc.a's strdup, libdw.a's) all come here.
// Defining malloc itself would clash with libc.a's malloc.o, which the
// link takes for __libc_malloc and the rest.  The C library's allocator
// needs a thread's storage itself, so it is never called before there is
// some, which these need too.  In the archive only: a dynamic process has
// interposed_heap.cpp's.
#include "heap.h"

using linetrace::Asked;

#define PC __builtin_return_address(0)

// Named by the linker; __malloc_usable_size is libc.a's own name.
// NOLINTBEGIN(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
extern "C" {
std::size_t __malloc_usable_size(void *);

void *
__wrap_malloc(std::size_t n)
{
	return linetrace::heap_malloc(n, PC);
}

void *
__wrap_calloc(std::size_t count, std::size_t n)
{
	return linetrace::heap_calloc(count, n, PC);
}

void *
__wrap_realloc(void *old, std::size_t n)
{
	return linetrace::heap_realloc(old, n, PC);
}

void *
__wrap_reallocarray(void *old, std::size_t count, std::size_t n)
{
	return linetrace::heap_reallocarray(old, count, n, PC);
}

void
__wrap_free(void *p)
{
	linetrace::heap_free(p);
}

void *
__wrap_memalign(std::size_t align, std::size_t n)
{
	return linetrace::heap_memalign(align, n, PC, Asked::memalign);
}

void *
__wrap_aligned_alloc(std::size_t align, std::size_t n)
{
	return linetrace::heap_memalign(align, n, PC, Asked::aligned_alloc);
}

int
__wrap_posix_memalign(void **p, std::size_t align, std::size_t n)
{
	return linetrace::heap_posix_memalign(p, align, n, PC);
}

void *
__wrap_valloc(std::size_t n)
{
	return linetrace::heap_valloc(n, false, PC);
}

void *
__wrap_pvalloc(std::size_t n)
{
	return linetrace::heap_valloc(n, true, PC);
}

std::size_t
__wrap_malloc_usable_size(void *p)
{
	const std::size_t own = linetrace::heap_own_usable_size(p);
	return own != 0 ? own : __malloc_usable_size(p);
}

}  // extern "C"
// NOLINTEND(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)

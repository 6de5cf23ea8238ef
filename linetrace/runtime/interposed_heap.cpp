// The allocator's calls of a dynamic process, wherever they are made: the
// shared runtime, which every traced object links ahead of the C library,
// defines malloc & co, so that the dynamic linker binds the program's
// calls, its libraries' and the C library's own (strdup, getline) to
// these, as the sanitizers' interceptors are bound.  glibc's allocator is
// reached under the names it exports for that (heap.cpp).  In the shared
// runtime only: a static program keeps ld --wrap (wrapped_heap.cpp).
#include "heap.h"
#include "internal_allocator.h"

#include "thread.h"

#include <dlfcn.h>
#include <malloc.h>
#include <stdlib.h>

#include <atomic>
#include <cerrno>

using linetrace::Asked;

#define PC __builtin_return_address(0)

namespace {

// glibc exports no other name for it, and it takes no allocation of the
// program's: found at the first call, which is never the loader's.
using UsableSize = std::size_t (*)(void *);
std::atomic<UsableSize> libc_usable_size{nullptr};

std::size_t
usable_size(void *p)
{
	if (const std::size_t own = linetrace::heap_own_usable_size(p))
		return own;
	UsableSize f = libc_usable_size.load(std::memory_order_acquire);
	if (f == nullptr) {
		const linetrace::Busy busy;
		f = reinterpret_cast<UsableSize>(
		    dlsym(RTLD_NEXT, "malloc_usable_size"));
		if (f == nullptr)
			return 0;
		libc_usable_size.store(f, std::memory_order_release);
	}
	return f(p);
}

}  // namespace

// The malloc calls of the runtime's own copy of the C++ library, linked
// into it (-static-libstdc++, ld --wrap=malloc): its start-up takes an
// emergency pool of 72 KiB for its exceptions, which in the program's
// heap put every block a C program then asked for 16 bytes further into
// its line than untraced, where the program loads no C++ library.  From
// the runtime's own heap, as the runtime's other work is; not exported.
// NOLINTBEGIN(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
extern "C" void *__libc_malloc(std::size_t);
extern "C" __attribute__((visibility("hidden"))) void *
__wrap_malloc(std::size_t n)
{
	if (void *own = linetrace::internal::allocate(n))
		return own;
	return __libc_malloc(n);
}
// NOLINTEND(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)

// Named and typed by the C library, and exported, which is the point.
// NOLINTBEGIN(readability-inconsistent-declaration-parameter-name)
extern "C" {

__attribute__((visibility("default"))) void *
malloc(std::size_t n) noexcept
{
	return linetrace::heap_malloc(n, PC);
}

__attribute__((visibility("default"))) void *
calloc(std::size_t count, std::size_t n) noexcept
{
	return linetrace::heap_calloc(count, n, PC);
}

__attribute__((visibility("default"))) void *
realloc(void *old, std::size_t n) noexcept
{
	return linetrace::heap_realloc(old, n, PC);
}

__attribute__((visibility("default"))) void *
reallocarray(void *old, std::size_t count, std::size_t n) noexcept
{
	return linetrace::heap_reallocarray(old, count, n, PC);
}

__attribute__((visibility("default"))) void
free(void *p) noexcept
{
	linetrace::heap_free(p);
}

__attribute__((visibility("default"))) void *
memalign(std::size_t align, std::size_t n) noexcept
{
	return linetrace::heap_memalign(align, n, PC, Asked::memalign);
}

// glibc's aligned_alloc is its memalign, which from 2.38 refuses an
// alignment that is not a power of two.
__attribute__((visibility("default"))) void *
aligned_alloc(std::size_t align, std::size_t n) noexcept
{
#if __GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 38)
	if (align == 0 || (align & (align - 1)) != 0) {
		errno = EINVAL;
		return nullptr;
	}
#endif
	return linetrace::heap_memalign(align, n, PC, Asked::aligned_alloc);
}

__attribute__((visibility("default"))) int
posix_memalign(void **p, std::size_t align, std::size_t n) noexcept
{
	return linetrace::heap_posix_memalign(p, align, n, PC);
}

__attribute__((visibility("default"))) void *
valloc(std::size_t n) noexcept
{
	return linetrace::heap_valloc(n, false, PC);
}

__attribute__((visibility("default"))) void *
pvalloc(std::size_t n) noexcept
{
	return linetrace::heap_valloc(n, true, PC);
}

__attribute__((visibility("default"))) std::size_t
malloc_usable_size(void *p) noexcept
{
	return usable_size(p);
}

}  // extern "C"
// NOLINTEND(readability-inconsistent-declaration-parameter-name)

// The floor of the cost benchmark (cost.py): the thread sanitizer's hooks,
// every one the runtime defines, doing nothing but what the program needs
// done.  An access or a function entry returns at once; an atomic
// operation is performed with the order it was given, a fence is made,
// and a copy or a fill the instrumentation hands over is made.  A program
// instrumented for linetrace and linked with this in place of the runtime
// costs what the instrumentation itself does: its calls and what they
// keep the compiler from, no tracing.  Its time is the least any runtime
// behind these hooks can take, and what linetrace takes above it is its
// own.
//
// Built as a shared library of this build only, never installed.  It
// exports what the runtime does (runtime/exports.map), of which it
// defines the hooks alone; exports_test.py holds it to defining every
// hook the runtime defines, so that a hook added to the runtime and not
// here fails a test, as it would fail a floor program's link.
//
// Compiled without instrumentation.
#include "../runtime/atomics.h"

#include <cstddef>
#include <cstring>

// The hooks' names and parameters are the compiler's, as in the runtime's
// interface.cpp; a type in a macro cannot be parenthesized.
// NOLINTBEGIN(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp,bugprone-easily-swappable-parameters,readability-named-parameter,bugprone-macro-parentheses)
extern "C" {

void
__tsan_init()
{
}

void
__tsan_func_entry(void *)
{
}

void
__tsan_func_exit()
{
}

void
__tsan_ignore_thread_begin()
{
}

void
__tsan_ignore_thread_end()
{
}

void
__tsan_acquire(void *)
{
}

void
__tsan_release(void *)
{
}

#define LINETRACE_FLOOR_ACCESS(n)                                              \
	void __tsan_read##n(void *)                                            \
	{                                                                      \
	}                                                                      \
	void __tsan_write##n(void *)                                           \
	{                                                                      \
	}                                                                      \
	void __tsan_read##n##_pc(void *, void *)                               \
	{                                                                      \
	}                                                                      \
	void __tsan_write##n##_pc(void *, void *)                              \
	{                                                                      \
	}                                                                      \
	void __tsan_volatile_read##n(void *)                                   \
	{                                                                      \
	}                                                                      \
	void __tsan_volatile_write##n(void *)                                  \
	{                                                                      \
	}                                                                      \
	void __tsan_unaligned_read##n(const void *)                            \
	{                                                                      \
	}                                                                      \
	void __tsan_unaligned_write##n(void *)                                 \
	{                                                                      \
	}                                                                      \
	void __tsan_unaligned_volatile_read##n(const void *)                   \
	{                                                                      \
	}                                                                      \
	void __tsan_unaligned_volatile_write##n(void *)                        \
	{                                                                      \
	}

LINETRACE_FLOOR_ACCESS(1)
LINETRACE_FLOOR_ACCESS(2)
LINETRACE_FLOOR_ACCESS(4)
LINETRACE_FLOOR_ACCESS(8)
LINETRACE_FLOOR_ACCESS(16)

void
__tsan_read_range(void *, unsigned long)
{
}

void
__tsan_write_range(void *, unsigned long)
{
}

void
__tsan_read_range_pc(void *, unsigned long, void *)
{
}

void
__tsan_write_range_pc(void *, unsigned long, void *)
{
}

void
__tsan_vptr_update(void **, void *)
{
}

void
__tsan_vptr_read(void **)
{
}

LINETRACE_FENCES

// Performed as asked, and nothing more.
#define LINETRACE_FLOOR_NOTE(a, write)

LINETRACE_ATOMICS(8, char, LINETRACE_FLOOR_NOTE)
LINETRACE_ATOMICS(16, short, LINETRACE_FLOOR_NOTE)
LINETRACE_ATOMICS(32, int, LINETRACE_FLOOR_NOTE)
LINETRACE_ATOMICS(64, long long, LINETRACE_FLOOR_NOTE)
#if defined(__SIZEOF_INT128__)
__extension__ typedef __int128 linetrace_floor_int128;
LINETRACE_ATOMICS(128, linetrace_floor_int128, LINETRACE_FLOOR_NOTE)
#endif

// clang 16 and later leave a copy or a fill to these hooks, which make
// it; the plain calls GCC leaves are the C library's, the floor's link
// renaming none of them.
void *
__tsan_memcpy(void *to, const void *from, std::size_t n)
{
	return std::memcpy(to, from, n);
}

void *
__tsan_memmove(void *to, const void *from, std::size_t n)
{
	return std::memmove(to, from, n);
}

void *
__tsan_memset(void *to, int c, std::size_t n)
{
	return std::memset(to, c, n);
}

}  // extern "C"
// NOLINTEND(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp,bugprone-easily-swappable-parameters,readability-named-parameter,bugprone-macro-parentheses)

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
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <type_traits>

namespace {

enum class Op { load, store, update };

// An order as the compiler gave it, made valid for the operation: a load
// cannot release, a store cannot acquire (as the runtime does).
constexpr int
valid(int mo, Op op)
{
	if (op == Op::load)
		return mo == __ATOMIC_RELEASE ? __ATOMIC_RELAXED
		    : mo == __ATOMIC_ACQ_REL  ? __ATOMIC_ACQUIRE
					      : mo;
	if (op == Op::store)
		return mo == __ATOMIC_CONSUME || mo == __ATOMIC_ACQUIRE
		    ? __ATOMIC_RELAXED
		    : mo == __ATOMIC_ACQ_REL ? __ATOMIC_RELEASE
					     : mo;
	return mo;
}

template <int M> using Order = std::integral_constant<int, M>;

// Calls f with the memory order as a constant, which the builtins need to
// perform it as asked rather than as sequentially consistent.
template <Op op, typename F>
inline auto
ordered(int mo, F f)
{
	switch (mo) {
	case __ATOMIC_RELAXED:
		return f(Order<valid(__ATOMIC_RELAXED, op)>{});
	case __ATOMIC_CONSUME:
		return f(Order<valid(__ATOMIC_CONSUME, op)>{});
	case __ATOMIC_ACQUIRE:
		return f(Order<valid(__ATOMIC_ACQUIRE, op)>{});
	case __ATOMIC_RELEASE:
		return f(Order<valid(__ATOMIC_RELEASE, op)>{});
	case __ATOMIC_ACQ_REL:
		return f(Order<valid(__ATOMIC_ACQ_REL, op)>{});
	default:
		return f(Order<__ATOMIC_SEQ_CST>{});
	}
}

// A compare-exchange whose failure order is the one asked, made no
// stronger than the success order's load, and never a release.
template <typename T>
bool
compare_exchange(
    // NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
    volatile T *a, T *expected, T desired, bool weak, int mo, int fail)
{
	return ordered<Op::update>(mo, [&](auto s) {
		constexpr int S = decltype(s)::value;
		return ordered<Op::load>(fail, [&](auto f) {
			constexpr int F =
			    std::min(decltype(f)::value, valid(S, Op::load));
			return __atomic_compare_exchange_n(
			    a, expected, desired, weak, S, F);
		});
	});
}

}  // namespace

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

void
__tsan_atomic_thread_fence(int mo)
{
	ordered<Op::update>(mo, [](auto m) {
		__atomic_thread_fence(decltype(m)::value);
		return 0;
	});
}

void
__tsan_atomic_signal_fence(int mo)
{
	ordered<Op::update>(mo, [](auto m) {
		__atomic_signal_fence(decltype(m)::value);
		return 0;
	});
}

#define LINETRACE_FLOOR_ATOMIC(bits, T)                                        \
	T __tsan_atomic##bits##_load(const volatile T *a, int mo)              \
	{                                                                      \
		return ordered<Op::load>(mo, [&](auto m) {                     \
			return __atomic_load_n(a, decltype(m)::value);         \
		});                                                            \
	}                                                                      \
	void __tsan_atomic##bits##_store(volatile T *a, T v, int mo)           \
	{                                                                      \
		ordered<Op::store>(mo, [&](auto m) {                           \
			__atomic_store_n(a, v, decltype(m)::value);            \
			return 0;                                              \
		});                                                            \
	}                                                                      \
	T __tsan_atomic##bits##_exchange(volatile T *a, T v, int mo)           \
	{                                                                      \
		return ordered<Op::update>(mo, [&](auto m) {                   \
			return __atomic_exchange_n(a, v, decltype(m)::value);  \
		});                                                            \
	}                                                                      \
	LINETRACE_FLOOR_FETCH(bits, T, add)                                    \
	LINETRACE_FLOOR_FETCH(bits, T, sub)                                    \
	LINETRACE_FLOOR_FETCH(bits, T, and)                                    \
	LINETRACE_FLOOR_FETCH(bits, T, or)                                     \
	LINETRACE_FLOOR_FETCH(bits, T, xor)                                    \
	LINETRACE_FLOOR_FETCH(bits, T, nand)                                   \
	int __tsan_atomic##bits##_compare_exchange_strong(                     \
	    volatile T *a, T *c, T v, int mo, int fail)                        \
	{                                                                      \
		return compare_exchange(a, c, v, false, mo, fail);             \
	}                                                                      \
	int __tsan_atomic##bits##_compare_exchange_weak(                       \
	    volatile T *a, T *c, T v, int mo, int fail)                        \
	{                                                                      \
		return compare_exchange(a, c, v, true, mo, fail);              \
	}                                                                      \
	T __tsan_atomic##bits##_compare_exchange_val(                          \
	    volatile T *a, T c, T v, int mo, int fail)                         \
	{                                                                      \
		compare_exchange(a, &c, v, false, mo, fail);                   \
		return c;                                                      \
	}

#define LINETRACE_FLOOR_FETCH(bits, T, op)                                     \
	T __tsan_atomic##bits##_fetch_##op(volatile T *a, T v, int mo)         \
	{                                                                      \
		return ordered<Op::update>(mo, [&](auto m) {                   \
			return __atomic_fetch_##op(a, v, decltype(m)::value);  \
		});                                                            \
	}

LINETRACE_FLOOR_ATOMIC(8, char)
LINETRACE_FLOOR_ATOMIC(16, short)
LINETRACE_FLOOR_ATOMIC(32, int)
LINETRACE_FLOOR_ATOMIC(64, long long)
#if defined(__SIZEOF_INT128__)
__extension__ typedef __int128 linetrace_floor_int128;
LINETRACE_FLOOR_ATOMIC(128, linetrace_floor_int128)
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

// The thread sanitizer's atomic hooks, made as the program asked: the
// runtime notes each as an access first, the cost benchmark's floor does
// nothing else.  One definition for both, so that the floor performs
// every operation as the runtime does.
#pragma once

#include <algorithm>
#include <type_traits>

namespace linetrace::atomics {

enum class Op { load, store, update };

// An order as the compiler gave it, made valid for the operation: a load
// cannot release, a store cannot acquire.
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

template <Op op, int M, typename F>
inline auto
as(F f)
{
	return f(Order<valid(M, op)>{});
}

// Calls f with the memory order as a constant, which the builtins need to
// perform it as asked rather than as sequentially consistent.  The one
// switch of orders in the runtime.
template <Op op, typename F>
inline auto
ordered(int mo, F f)
{
	switch (mo) {
	case __ATOMIC_RELAXED:
		return as<op, __ATOMIC_RELAXED>(f);
	case __ATOMIC_CONSUME:
		return as<op, __ATOMIC_CONSUME>(f);
	case __ATOMIC_ACQUIRE:
		return as<op, __ATOMIC_ACQUIRE>(f);
	case __ATOMIC_RELEASE:
		return as<op, __ATOMIC_RELEASE>(f);
	case __ATOMIC_ACQ_REL:
		return as<op, __ATOMIC_ACQ_REL>(f);
	default:
		return as<op, __ATOMIC_SEQ_CST>(f);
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

}  // namespace linetrace::atomics

// Defines the hooks of the fences, which no runtime notes.
#define LINETRACE_FENCES                                                       \
	void __tsan_atomic_thread_fence(int mo)                                \
	{                                                                      \
		linetrace::atomics::ordered<linetrace::atomics::Op::update>(   \
		    mo, [](auto m) {                                           \
			    __atomic_thread_fence(decltype(m)::value);         \
			    return 0;                                          \
		    });                                                        \
	}                                                                      \
	void __tsan_atomic_signal_fence(int mo)                                \
	{                                                                      \
		linetrace::atomics::ordered<linetrace::atomics::Op::update>(   \
		    mo, [](auto m) {                                           \
			    __atomic_signal_fence(decltype(m)::value);         \
			    return 0;                                          \
		    });                                                        \
	}

// Defines the hooks of the atomic operations on T, each calling
// NOTE(address, whether it writes) before it performs the operation.  In
// the global namespace, extern "C", where the hooks are.
#define LINETRACE_ATOMICS(bits, T, NOTE)                                       \
	T __tsan_atomic##bits##_load(const volatile T *a, int mo)              \
	{                                                                      \
		NOTE(a, false);                                                \
		return linetrace::atomics::ordered<                            \
		    linetrace::atomics::Op::load>(mo, [&](auto m) {            \
			return __atomic_load_n(a, decltype(m)::value);         \
		});                                                            \
	}                                                                      \
	void __tsan_atomic##bits##_store(volatile T *a, T v, int mo)           \
	{                                                                      \
		NOTE(a, true);                                                 \
		linetrace::atomics::ordered<linetrace::atomics::Op::store>(    \
		    mo, [&](auto m) {                                          \
			    __atomic_store_n(a, v, decltype(m)::value);        \
			    return 0;                                          \
		    });                                                        \
	}                                                                      \
	T __tsan_atomic##bits##_exchange(volatile T *a, T v, int mo)           \
	{                                                                      \
		NOTE(a, true);                                                 \
		return linetrace::atomics::ordered<                            \
		    linetrace::atomics::Op::update>(mo, [&](auto m) {          \
			return __atomic_exchange_n(a, v, decltype(m)::value);  \
		});                                                            \
	}                                                                      \
	LINETRACE_ATOMIC_FETCH(bits, T, add, NOTE)                             \
	LINETRACE_ATOMIC_FETCH(bits, T, sub, NOTE)                             \
	LINETRACE_ATOMIC_FETCH(bits, T, and, NOTE)                             \
	LINETRACE_ATOMIC_FETCH(bits, T, or, NOTE)                              \
	LINETRACE_ATOMIC_FETCH(bits, T, xor, NOTE)                             \
	LINETRACE_ATOMIC_FETCH(bits, T, nand, NOTE)                            \
	int __tsan_atomic##bits##_compare_exchange_strong(                     \
	    volatile T *a, T *c, T v, int mo, int fail)                        \
	{                                                                      \
		NOTE(a, true);                                                 \
		return linetrace::atomics::compare_exchange(                   \
		    a, c, v, false, mo, fail);                                 \
	}                                                                      \
	int __tsan_atomic##bits##_compare_exchange_weak(                       \
	    volatile T *a, T *c, T v, int mo, int fail)                        \
	{                                                                      \
		NOTE(a, true);                                                 \
		return linetrace::atomics::compare_exchange(                   \
		    a, c, v, true, mo, fail);                                  \
	}                                                                      \
	T __tsan_atomic##bits##_compare_exchange_val(                          \
	    volatile T *a, T c, T v, int mo, int fail)                         \
	{                                                                      \
		NOTE(a, true);                                                 \
		linetrace::atomics::compare_exchange(                          \
		    a, &c, v, false, mo, fail);                                \
		return c;                                                      \
	}

#define LINETRACE_ATOMIC_FETCH(bits, T, op, NOTE)                              \
	T __tsan_atomic##bits##_fetch_##op(volatile T *a, T v, int mo)         \
	{                                                                      \
		NOTE(a, true);                                                 \
		return linetrace::atomics::ordered<                            \
		    linetrace::atomics::Op::update>(mo, [&](auto m) {          \
			return __atomic_fetch_##op(a, v, decltype(m)::value);  \
		});                                                            \
	}

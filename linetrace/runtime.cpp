// linetrace's runtime: the entry points a compiler's thread-sanitizer
// instrumentation calls (GCC 12 and clang 14 emit them for -fsanitize=thread;
// libtsan2 is the runtime they were made for), put to another use: each
// access is counted against the 64-byte line it falls in, and a line that
// changes hands between threads is told apart as falsely or truly shared.
// The program's atomic operations are performed here, with the order asked.
//
// Compiled without instrumentation.  The compiler wrappers link it whole
// and wrap memcpy, memmove, memset and the allocator's calls, which the
// instrumented code makes as plain calls (linetrace-c++).

#include "trace.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>

using namespace linetrace;

// The names of the entry points, ours and the ones we stand in for, are
// the compiler's and the linker's (__tsan_*, __wrap_*, __real_*), and so
// are their parameters: pairs of one type in the order the instrumentation
// passes them, unnamed where a call has no use for one.
// NOLINTBEGIN(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
extern "C" {
void *__real_malloc(std::size_t);
void *__real_calloc(std::size_t, std::size_t);
void *__real_realloc(void *, std::size_t);
void __real_free(void *);
void *__real_aligned_alloc(std::size_t, std::size_t);
int __real_posix_memalign(void **, std::size_t, std::size_t);
void *__real_memcpy(void *, const void *, std::size_t);
void *__real_memmove(void *, const void *, std::size_t);
void *__real_memset(void *, int, std::size_t);
}
// NOLINTEND(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)

namespace {

Shared shared_lines[max_lines];
Thread *threads[max_threads];
std::atomic<int> thread_count{0};
std::atomic<std::uint64_t> dropped_threads{0}, dropped_shared{0};

Block blocks[max_blocks];
std::atomic<std::size_t> block_count{0};
std::atomic<std::uint64_t> dropped_blocks{0};
std::atomic<bool> blocks_locked{false};

bool traced = false;  // set once any access was seen
bool reported = false;

// Within the runtime's own work (a thread's registration, the report): the
// allocator's calls are not the program's.
thread_local bool busy __attribute__((tls_model("local-exec"))) = false;
thread_local Thread *self_ __attribute__((tls_model("local-exec"))) = nullptr;
// The line a thread touched last; until its first access, a record no
// line matches.
Private idle = [] {
	Private p;
	p.line = 1;
	return p;
}();
thread_local Private *last_ __attribute__((tls_model("local-exec"))) = &idle;
thread_local bool refused __attribute__((tls_model("local-exec"))) = false;

void
lock(std::atomic<bool> &l)
{
	while (l.exchange(true, std::memory_order_acquire))
		while (l.load(std::memory_order_relaxed))
			;
}

void
unlock(std::atomic<bool> &l)
{
	l.store(false, std::memory_order_release);
}

// Memory of the runtime's own, from the system, not the program's heap.
void *
pages(std::size_t size)
{
	void *p = mmap(nullptr, size, PROT_READ | PROT_WRITE,
	    MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	return p == MAP_FAILED ? nullptr : p;
}

__attribute__((noinline, cold)) Thread *
register_thread()
{
	busy = true;
	const int id = thread_count.fetch_add(1, std::memory_order_relaxed);
	Thread *t = nullptr;
	if (id < max_threads) {
		t = static_cast<Thread *>(pages(sizeof(Thread)));
		void *lines = pages(sizeof(Private) * thread_lines);
		if (t != nullptr && lines != nullptr) {
			new (t) Thread;
			t->id = id;
			t->lines = new (lines) Private[thread_lines];
			pthread_attr_t attr;
			if (pthread_getattr_np(pthread_self(), &attr) == 0) {
				void *low = nullptr;
				std::size_t size = 0;
				if (pthread_attr_getstack(&attr, &low, &size) ==
				    0) {
					t->stack_low =
					    reinterpret_cast<std::uintptr_t>(
						low);
					t->stack_high = t->stack_low + size;
				}
				pthread_attr_destroy(&attr);
			}
			threads[id] = t;
		} else {
			t = nullptr;
		}
	}
	busy = false;
	return t;
}

inline Thread *
self()
{
	if (self_ == nullptr && !refused) {
		self_ = register_thread();
		refused = self_ == nullptr;
	}
	return self_;
}

inline std::size_t
hash(std::uintptr_t line)
{
	return static_cast<std::size_t>(
	    (line / line_size) * 0x9E3779B97F4A7C15ULL >> 20);
}

Shared *
shared_of(std::uintptr_t line)
{
	const std::uintptr_t key = line + 1;
	for (std::size_t i = 0, h = hash(line); i < 64; i++) {
		Shared &s = shared_lines[(h + i) % max_lines];
		std::uintptr_t seen = s.line.load(std::memory_order_acquire);
		if (seen == key)
			return &s;
		if (seen == 0 &&
		    s.line.compare_exchange_strong(
			seen, key, std::memory_order_acq_rel))
			return &s;
		if (seen == key)
			return &s;
	}
	return nullptr;
}

__attribute__((noinline, cold)) Private *
private_of(Thread &t, std::uintptr_t line)
{
	for (std::size_t i = 0, h = hash(line); i < 64; i++) {
		Private &p = t.lines[(h + i) % thread_lines];
		if (p.line == line)
			return &p;
		if (p.line == 0) {
			// Once per thread and line, not per access: a flag
			// every thread wrote at every step would be a falsely
			// shared line of the tracer's own.  The test is the
			// point: only the first thread here writes it.
			// cppcheck-suppress duplicateConditionalAssign
			if (!traced)
				traced = true;
			p.line = line;
			p.shared = shared_of(line);
			if (p.shared == nullptr)
				dropped_shared.fetch_add(
				    1, std::memory_order_relaxed);
			return &p;
		}
	}
	return nullptr;
}

// The owner word of a line: the changes of writer, the readers noted in
// this writer's tenure, and the writer.  A thread that finds it as it left
// it has nothing to tell anyone.
constexpr std::uint64_t writer_bits = 0xffff;
constexpr std::uint64_t reader_bits = 0xffff0000;
constexpr std::uint64_t one_reader = 0x10000;
constexpr int change_shift = 32;

inline bool
writes_it(std::uint64_t owner, int id)
{
	return (owner & writer_bits) == static_cast<std::uint64_t>(id) + 1;
}

inline bool
same_tenure(std::uint64_t a, std::uint64_t b)
{
	return ((a ^ b) & ~reader_bits) == 0;
}

// The tenure is written through the reference returned, so `s` cannot be
// const, whatever cppcheck finds.
inline Tenure &
// cppcheck-suppress constParameter
tenure_of(Shared &s, std::uint64_t owner)
{
	return s.tenure[(owner >> change_shift) % tenures];
}

bool
other_readers(const Tenure &t, int id)
{
	for (int w = 0; w < max_threads / 64; w++) {
		std::uint64_t r = t.readers[w].load(std::memory_order_acquire);
		if (w == id / 64)
			r &= ~(std::uint64_t{1} << (id % 64));
		if (r != 0)
			return true;
	}
	return false;
}

// A write that finds the line written by another, or read by others since
// this thread took it: the line changes hands.  It is false sharing if the
// write touches no byte the writer before it wrote, or the readers read.
// The next tenure is made ready before the owner changes, so that a
// reader of the new owner finds it whole.
__attribute__((noinline, cold)) void
take_for_write(Private &p, Shared &s, std::uint64_t bytes)
{
	const int id = self_->id;
	lock(s.locked);
	const std::uint64_t owner = s.owner.load(std::memory_order_acquire);
	Tenure &now = tenure_of(s, owner);
	const bool writer = owner != 0 && !writes_it(owner, id);
	const bool readers = owner != 0 && other_readers(now, id);
	if (owner != 0 && !writer && !readers) {
		now.written.fetch_or(bytes, std::memory_order_relaxed);
		unlock(s.locked);
		p.seen_owner = owner;
		p.can_write = true;
		p.published |= bytes;
		return;
	}
	if (writer || readers) {
		const std::uint64_t theirs =
		    (writer ? now.written.load(std::memory_order_relaxed) : 0) |
		    (readers ? now.read.load(std::memory_order_relaxed) : 0);
		p.transfers++;
		if ((bytes & theirs) == 0)
			p.false_transfers++;
	}
	const std::uint64_t next =
	    (((owner >> change_shift) + 1) << change_shift) |
	    (static_cast<std::uint64_t>(id) + 1);
	Tenure &mine = tenure_of(s, next);
	mine.written.store(bytes, std::memory_order_relaxed);
	mine.read.store(0, std::memory_order_relaxed);
	for (auto &r : mine.readers)
		r.store(0, std::memory_order_relaxed);
	s.owner.store(next, std::memory_order_release);
	unlock(s.locked);
	p.seen_owner = next;
	p.can_write = true;
	p.published = bytes;
}

// A read that finds the line written by another since this thread last
// looked: the line changes hands, falsely if the read touches no byte the
// writer wrote.  The reader is noted in the writer's tenure and in the
// owner word, so that the writer's next write is a change of hands too.
__attribute__((noinline, cold)) void
take_for_read(Private &p, Shared &s, std::uint64_t bytes)
{
	const int id = self_->id;
	const std::uint64_t bit = std::uint64_t{1} << (id % 64);
	std::uint64_t owner = s.owner.load(std::memory_order_acquire);
	for (;;) {
		p.can_write = false;
		if (owner == 0 || writes_it(owner, id)) {
			p.seen_owner = owner;
			return;
		}
		Tenure &now = tenure_of(s, owner);
		const bool noted = (now.readers[id / 64].fetch_or(
					bit, std::memory_order_acq_rel) &
				       bit) != 0;
		now.read.fetch_or(bytes, std::memory_order_relaxed);
		if (noted) {
			p.seen_owner = owner;
			return;
		}
		const std::uint64_t written =
		    now.written.load(std::memory_order_relaxed);
		// Another reader may note itself meanwhile; a new writer ends
		// the tenure, and judges its own write.
		const std::uint64_t seen = owner;
		while (!s.owner.compare_exchange_weak(owner, owner + one_reader,
		    std::memory_order_acq_rel, std::memory_order_acquire))
			if (!same_tenure(owner, seen))
				break;
		p.transfers++;
		if ((bytes & written) == 0)
			p.false_transfers++;
		p.seen_owner = s.owner.load(std::memory_order_acquire);
		return;
	}
}

__attribute__((noinline)) void
count_site(Private &p, std::uintptr_t pc)
{
	for (Site &site : p.sites) {
		if (site.pc == pc) {
			site.count++;
			return;
		}
		if (site.pc == 0) {
			site.pc = pc;
			site.count = 1;
			return;
		}
	}
	p.other_sites++;
}

// The line's record of this thread, first met: the thread is registered
// on its first access, and the line in its table.
__attribute__((noinline, cold)) Private *
find_line(std::uintptr_t line)
{
	Thread *t = self();
	if (t == nullptr) {
		dropped_threads.fetch_add(1, std::memory_order_relaxed);
		return nullptr;
	}
	Private *p = private_of(*t, line);
	if (p == nullptr) {
		t->dropped_accesses++;
		return nullptr;
	}
	last_ = p;
	return p;
}

// An access as the counting loop makes it: the same line as the last one,
// from the same code, finding the line as this thread left it.
// Offset and size are a byte range in the line, as every caller has it.
__attribute__((always_inline)) inline void
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
access_line(std::uintptr_t line, unsigned offset, unsigned size, bool write,
    std::uintptr_t pc)
{
	Private *p = last_;
	if (p->line != line) [[unlikely]] {
		p = find_line(line);
		if (p == nullptr)
			return;
	}
	const std::uint64_t bytes = size >= 64
	    ? ~std::uint64_t{0}
	    : ((std::uint64_t{1} << size) - 1) << offset;
	if (write) {
		p->writes++;
		p->write_mask |= bytes;
	} else {
		p->reads++;
		p->read_mask |= bytes;
	}
	if (p->sites[0].pc == pc) [[likely]]
		p->sites[0].count++;
	else
		count_site(*p, pc);
	Shared *s = p->shared;
	if (s == nullptr)
		return;
	const std::uint64_t owner = s->owner.load(std::memory_order_relaxed);
	if (!write) {
		if (!same_tenure(owner, p->seen_owner)) [[unlikely]]
			take_for_read(*p, *s, bytes);
		return;
	}
	if (owner == p->seen_owner && p->can_write &&
	    (bytes & ~p->published) == 0) [[likely]]
		return;
	take_for_write(*p, *s, bytes);
}

__attribute__((always_inline)) inline void
access(const volatile void *a, std::size_t size, bool write, void *pc)
{
	if (busy || size == 0)
		return;
	auto addr = reinterpret_cast<std::uintptr_t>(a);
	const std::uintptr_t end = addr + size;
	const auto where = reinterpret_cast<std::uintptr_t>(pc);
	const std::uintptr_t first = addr & ~(line_size - 1);
	if (end - first <= line_size) {
		access_line(first, static_cast<unsigned>(addr - first),
		    static_cast<unsigned>(size), write, where);
		return;
	}
	while (addr < end) {
		const std::uintptr_t line = addr & ~(line_size - 1);
		const std::uintptr_t stop = std::min(end, line + line_size);
		access_line(line, static_cast<unsigned>(addr - line),
		    static_cast<unsigned>(stop - addr), write, where);
		addr = stop;
	}
}

void
note_block(void *p, std::size_t size, void *pc)
{
	if (p == nullptr || busy)
		return;
	lock(blocks_locked);
	const std::size_t n = block_count.load(std::memory_order_relaxed);
	if (n < max_blocks) {
		blocks[n] = {reinterpret_cast<std::uintptr_t>(p), size,
		    reinterpret_cast<std::uintptr_t>(pc), true};
		block_count.store(n + 1, std::memory_order_relaxed);
	} else {
		dropped_blocks.fetch_add(1, std::memory_order_relaxed);
	}
	unlock(blocks_locked);
}

void
forget_block(void *p)
{
	if (p == nullptr || busy)
		return;
	const auto at = reinterpret_cast<std::uintptr_t>(p);
	lock(blocks_locked);
	for (std::size_t i = block_count.load(std::memory_order_relaxed);
	     i-- > 0;)
		if (blocks[i].live && blocks[i].start == at) {
			blocks[i].live = false;
			break;
		}
	unlock(blocks_locked);
}

Records
records()
{
	std::uint64_t accesses = 0;
	const int n = std::min(thread_count.load(), max_threads);
	for (int i = 0; i < n; i++)
		if (threads[i] != nullptr)
			for (std::size_t j = 0; j < thread_lines; j++)
				accesses += threads[i]->lines[j].reads +
				    threads[i]->lines[j].writes;
	return {threads, n, thread_count.load(), dropped_threads.load(),
	    dropped_shared.load(), blocks, block_count.load(),
	    dropped_blocks.load(), accesses};
}

// At exit, with the status the program gave: a report that cannot be
// written turns a status of 0 into 1, and leaves any other.
void
at_exit(int status, void * /*unused*/)
{
	if (reported)
		return;
	reported = true;
	busy = true;
	if (!traced) {
		std::fputs("linetrace: nothing was traced: no code of this "
			   "program was compiled with linetrace-c++ or "
			   "linetrace-cc (-fsanitize=thread)\n",
		    stderr);
		return;
	}
	if (!report(records()) && status == 0)
		_exit(1);
}

void
start()
{
	static std::atomic<bool> started{false};
	if (!started.exchange(true))
		on_exit(at_exit, nullptr);
}

// Before main, whether or not any code was instrumented.
// The main thread is thread 0, whatever touches memory first.
__attribute__((constructor)) void
constructed()
{
	start();
	self();
}

// An order as the compiler gave it, made valid for a load, a store or
// the failure of a compare-exchange.
constexpr int
for_load(int mo)
{
	return mo == __ATOMIC_RELEASE ? __ATOMIC_RELAXED
	    : mo == __ATOMIC_ACQ_REL  ? __ATOMIC_ACQUIRE
				      : mo;
}

constexpr int
for_store(int mo)
{
	return mo == __ATOMIC_CONSUME || mo == __ATOMIC_ACQUIRE
	    ? __ATOMIC_RELAXED
	    : mo == __ATOMIC_ACQ_REL ? __ATOMIC_RELEASE
				     : mo;
}

// Calls f with the memory order as a constant, which the builtins need to
// perform it as asked rather than as sequentially consistent; only the
// orders valid for the operation are made (for_load, for_store first).
template <typename F>
inline auto
ordered(int mo, F f)
{
	switch (mo) {
	case __ATOMIC_RELAXED:
		return f(std::integral_constant<int, __ATOMIC_RELAXED>{});
	case __ATOMIC_CONSUME:
		return f(std::integral_constant<int, __ATOMIC_CONSUME>{});
	case __ATOMIC_ACQUIRE:
		return f(std::integral_constant<int, __ATOMIC_ACQUIRE>{});
	case __ATOMIC_RELEASE:
		return f(std::integral_constant<int, __ATOMIC_RELEASE>{});
	case __ATOMIC_ACQ_REL:
		return f(std::integral_constant<int, __ATOMIC_ACQ_REL>{});
	default:
		return f(std::integral_constant<int, __ATOMIC_SEQ_CST>{});
	}
}

template <typename F>
inline auto
load_ordered(int mo, F f)
{
	switch (for_load(mo)) {
	case __ATOMIC_RELAXED:
		return f(std::integral_constant<int, __ATOMIC_RELAXED>{});
	case __ATOMIC_CONSUME:
		return f(std::integral_constant<int, __ATOMIC_CONSUME>{});
	case __ATOMIC_ACQUIRE:
		return f(std::integral_constant<int, __ATOMIC_ACQUIRE>{});
	default:
		return f(std::integral_constant<int, __ATOMIC_SEQ_CST>{});
	}
}

template <typename F>
inline auto
store_ordered(int mo, F f)
{
	switch (for_store(mo)) {
	case __ATOMIC_RELAXED:
		return f(std::integral_constant<int, __ATOMIC_RELAXED>{});
	case __ATOMIC_RELEASE:
		return f(std::integral_constant<int, __ATOMIC_RELEASE>{});
	default:
		return f(std::integral_constant<int, __ATOMIC_SEQ_CST>{});
	}
}

// A compare-exchange whose failure order is the one asked, made no
// stronger than the success order's load part, and never a release.
template <int S, typename T>
bool
compare_exchange_as(volatile T *a, T *expected, T desired, bool weak, int fail)
{
	constexpr int cap = for_load(S);
	fail = std::min(for_load(fail), cap);
	switch (fail) {
	case __ATOMIC_SEQ_CST:
		if constexpr (cap >= __ATOMIC_SEQ_CST)
			return __atomic_compare_exchange_n(
			    a, expected, desired, weak, S, __ATOMIC_SEQ_CST);
		break;
	case __ATOMIC_ACQUIRE:
		if constexpr (cap >= __ATOMIC_ACQUIRE)
			return __atomic_compare_exchange_n(
			    a, expected, desired, weak, S, __ATOMIC_ACQUIRE);
		break;
	case __ATOMIC_CONSUME:
		if constexpr (cap >= __ATOMIC_CONSUME)
			return __atomic_compare_exchange_n(
			    a, expected, desired, weak, S, __ATOMIC_CONSUME);
		break;
	default:
		break;
	}
	return __atomic_compare_exchange_n(
	    a, expected, desired, weak, S, __ATOMIC_RELAXED);
}

// The two memory orders in the order the instrumentation passes them.
template <typename T>
bool
compare_exchange(
    // NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
    volatile T *a, T *expected, T desired, bool weak, int mo, int fail)
{
	return ordered(mo, [&](auto m) {
		return compare_exchange_as<decltype(m)::value>(
		    a, expected, desired, weak, fail);
	});
}

}  // namespace

#define PC __builtin_return_address(0)

// Named, typed and ordered by the compiler and the linker (see the top);
// a type in a macro cannot be parenthesized.
// NOLINTBEGIN(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp,bugprone-easily-swappable-parameters,readability-named-parameter,bugprone-macro-parentheses)
extern "C" {

void
__tsan_init()
{
	start();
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

#define LINETRACE_ACCESS(n)                                                    \
	void __tsan_read##n(void *a)                                           \
	{                                                                      \
		access(a, n, false, PC);                                       \
	}                                                                      \
	void __tsan_write##n(void *a)                                          \
	{                                                                      \
		access(a, n, true, PC);                                        \
	}                                                                      \
	void __tsan_read##n##_pc(void *a, void *pc)                            \
	{                                                                      \
		access(a, n, false, pc);                                       \
	}                                                                      \
	void __tsan_write##n##_pc(void *a, void *pc)                           \
	{                                                                      \
		access(a, n, true, pc);                                        \
	}                                                                      \
	void __tsan_volatile_read##n(void *a)                                  \
	{                                                                      \
		access(a, n, false, PC);                                       \
	}                                                                      \
	void __tsan_volatile_write##n(void *a)                                 \
	{                                                                      \
		access(a, n, true, PC);                                        \
	}                                                                      \
	void __tsan_unaligned_read##n(const void *a)                           \
	{                                                                      \
		access(a, n, false, PC);                                       \
	}                                                                      \
	void __tsan_unaligned_write##n(void *a)                                \
	{                                                                      \
		access(a, n, true, PC);                                        \
	}                                                                      \
	void __tsan_unaligned_volatile_read##n(const void *a)                  \
	{                                                                      \
		access(a, n, false, PC);                                       \
	}                                                                      \
	void __tsan_unaligned_volatile_write##n(void *a)                       \
	{                                                                      \
		access(a, n, true, PC);                                        \
	}

LINETRACE_ACCESS(1)
LINETRACE_ACCESS(2)
LINETRACE_ACCESS(4)
LINETRACE_ACCESS(8)
LINETRACE_ACCESS(16)

void
__tsan_read_range(void *a, unsigned long size)
{
	access(a, size, false, PC);
}

void
__tsan_write_range(void *a, unsigned long size)
{
	access(a, size, true, PC);
}

void
__tsan_read_range_pc(void *a, unsigned long size, void *pc)
{
	access(a, size, false, pc);
}

void
__tsan_write_range_pc(void *a, unsigned long size, void *pc)
{
	access(a, size, true, pc);
}

// A virtual pointer is read and written as the object's first word.
void
__tsan_vptr_update(void **vptr, void *)
{
	access(vptr, sizeof(void *), true, PC);
}

void
__tsan_vptr_read(void **vptr)
{
	access(vptr, sizeof(void *), false, PC);
}

void
__tsan_atomic_thread_fence(int mo)
{
	ordered(mo, [](auto m) {
		__atomic_thread_fence(decltype(m)::value);
		return 0;
	});
}

void
__tsan_atomic_signal_fence(int mo)
{
	ordered(mo, [](auto m) {
		__atomic_signal_fence(decltype(m)::value);
		return 0;
	});
}

#define LINETRACE_ATOMIC(bits, T)                                              \
	T __tsan_atomic##bits##_load(const volatile T *a, int mo)              \
	{                                                                      \
		access(a, sizeof(T), false, PC);                               \
		return load_ordered(mo, [&](auto m) {                          \
			return __atomic_load_n(a, decltype(m)::value);         \
		});                                                            \
	}                                                                      \
	void __tsan_atomic##bits##_store(volatile T *a, T v, int mo)           \
	{                                                                      \
		access(a, sizeof(T), true, PC);                                \
		store_ordered(mo, [&](auto m) {                                \
			__atomic_store_n(a, v, decltype(m)::value);            \
			return 0;                                              \
		});                                                            \
	}                                                                      \
	T __tsan_atomic##bits##_exchange(volatile T *a, T v, int mo)           \
	{                                                                      \
		access(a, sizeof(T), true, PC);                                \
		return ordered(mo, [&](auto m) {                               \
			return __atomic_exchange_n(a, v, decltype(m)::value);  \
		});                                                            \
	}                                                                      \
	LINETRACE_FETCH(bits, T, add)                                          \
	LINETRACE_FETCH(bits, T, sub)                                          \
	LINETRACE_FETCH(bits, T, and)                                          \
	LINETRACE_FETCH(bits, T, or)                                           \
	LINETRACE_FETCH(bits, T, xor)                                          \
	LINETRACE_FETCH(bits, T, nand)                                         \
	int __tsan_atomic##bits##_compare_exchange_strong(                     \
	    volatile T *a, T *c, T v, int mo, int fail)                        \
	{                                                                      \
		access(a, sizeof(T), true, PC);                                \
		return compare_exchange(a, c, v, false, mo, fail);             \
	}                                                                      \
	int __tsan_atomic##bits##_compare_exchange_weak(                       \
	    volatile T *a, T *c, T v, int mo, int fail)                        \
	{                                                                      \
		access(a, sizeof(T), true, PC);                                \
		return compare_exchange(a, c, v, true, mo, fail);              \
	}                                                                      \
	T __tsan_atomic##bits##_compare_exchange_val(                          \
	    volatile T *a, T c, T v, int mo, int fail)                         \
	{                                                                      \
		access(a, sizeof(T), true, PC);                                \
		compare_exchange(a, &c, v, false, mo, fail);                   \
		return c;                                                      \
	}

#define LINETRACE_FETCH(bits, T, op)                                           \
	T __tsan_atomic##bits##_fetch_##op(volatile T *a, T v, int mo)         \
	{                                                                      \
		access(a, sizeof(T), true, PC);                                \
		return ordered(mo, [&](auto m) {                               \
			return __atomic_fetch_##op(a, v, decltype(m)::value);  \
		});                                                            \
	}

LINETRACE_ATOMIC(8, char)
LINETRACE_ATOMIC(16, short)
LINETRACE_ATOMIC(32, int)
LINETRACE_ATOMIC(64, long long)
#if defined(__SIZEOF_INT128__)
__extension__ typedef __int128 linetrace_int128;
LINETRACE_ATOMIC(128, linetrace_int128)
#endif

// The plain calls the instrumentation leaves for copies and fills, and the
// allocator's, wrapped at link time (ld --wrap).
void *
__wrap_memcpy(void *to, const void *from, std::size_t n)
{
	access(from, n, false, PC);
	access(to, n, true, PC);
	return __real_memcpy(to, from, n);
}

void *
__wrap_memmove(void *to, const void *from, std::size_t n)
{
	access(from, n, false, PC);
	access(to, n, true, PC);
	return __real_memmove(to, from, n);
}

void *
__wrap_memset(void *to, int c, std::size_t n)
{
	access(to, n, true, PC);
	return __real_memset(to, c, n);
}

void *
__wrap_malloc(std::size_t n)
{
	void *p = __real_malloc(n);
	note_block(p, n, PC);
	return p;
}

void *
__wrap_calloc(std::size_t count, std::size_t n)
{
	void *p = __real_calloc(count, n);
	note_block(p, count * n, PC);
	return p;
}

void *
__wrap_realloc(void *old, std::size_t n)
{
	forget_block(old);
	void *p = __real_realloc(old, n);
	note_block(p, n, PC);
	return p;
}

void
__wrap_free(void *p)
{
	forget_block(p);
	__real_free(p);
}

void *
__wrap_aligned_alloc(std::size_t align, std::size_t n)
{
	void *p = __real_aligned_alloc(align, n);
	note_block(p, n, PC);
	return p;
}

int
__wrap_posix_memalign(void **p, std::size_t align, std::size_t n)
{
	const int error = __real_posix_memalign(p, align, n);
	if (error == 0)
		note_block(*p, n, PC);
	return error;
}

}  // extern "C"

// The program's new and delete, so that a heap block is named by the code
// that allocated it.
namespace {

void *
allocate(std::size_t n, void *pc)
{
	void *p = __real_malloc(n == 0 ? 1 : n);
	if (p == nullptr)
		throw std::bad_alloc();
	note_block(p, n, pc);
	return p;
}

void *
allocate_aligned(std::size_t n, std::align_val_t align, void *pc)
{
	void *p = nullptr;
	if (__real_posix_memalign(&p,
		std::max(sizeof(void *), static_cast<std::size_t>(align)),
		n == 0 ? 1 : n) != 0)
		throw std::bad_alloc();
	note_block(p, n, pc);
	return p;
}

void
release(void *p) noexcept
{
	forget_block(p);
	__real_free(p);
}

}  // namespace

void *
operator new(std::size_t n)
{
	return allocate(n, PC);
}

void *
operator new[](std::size_t n)
{
	return allocate(n, PC);
}

void *
operator new(std::size_t n, std::align_val_t a)
{
	return allocate_aligned(n, a, PC);
}

void *
operator new[](std::size_t n, std::align_val_t a)
{
	return allocate_aligned(n, a, PC);
}

void *
operator new(std::size_t n, const std::nothrow_t &) noexcept
{
	void *p = __real_malloc(n == 0 ? 1 : n);
	note_block(p, n, PC);
	return p;
}

void *
operator new[](std::size_t n, const std::nothrow_t &) noexcept
{
	void *p = __real_malloc(n == 0 ? 1 : n);
	note_block(p, n, PC);
	return p;
}

void
operator delete(void *p) noexcept
{
	release(p);
}

void
operator delete[](void *p) noexcept
{
	release(p);
}

void
operator delete(void *p, std::size_t) noexcept
{
	release(p);
}

void
operator delete[](void *p, std::size_t) noexcept
{
	release(p);
}

void
operator delete(void *p, std::align_val_t) noexcept
{
	release(p);
}

void
operator delete[](void *p, std::align_val_t) noexcept
{
	release(p);
}

void
operator delete(void *p, std::size_t, std::align_val_t) noexcept
{
	release(p);
}

void
operator delete[](void *p, std::size_t, std::align_val_t) noexcept
{
	release(p);
}
// NOLINTEND(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp,bugprone-easily-swappable-parameters,readability-named-parameter,bugprone-macro-parentheses)

// The runtime's own heap (internal_allocator.h).  Address space is
// reserved in ranges as the heap grows, inaccessible, and made usable 64
// KiB span by span as it fills, so that it costs what is used and holds
// under any overcommit setting.  A range is 8 MiB at first, then as large
// as those before it together, up to 4 GiB, so that about twice what is
// used is reserved at most, and 8 MiB at least: a program that limits its
// address space keeps its room, and an emulator that keeps a record of
// each reserved page (qemu's user mode) is not made to keep eight million.
// A span holds blocks of one size class; a block of more than 32 KiB takes
// whole spans.  Freed blocks go on their class's free list, never back to
// the system, but the pages of a large one are given back.
#include "internal_allocator.h"

#include "platform.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>

namespace linetrace::internal {
namespace {

constexpr std::size_t granule = 16;
constexpr int span_shift = 16;
constexpr std::size_t span_bytes = std::size_t{1} << span_shift;
// The largest block of the size classes a span is cut into.
constexpr std::size_t largest_small = span_bytes / 2;
constexpr std::size_t first_range = std::size_t{1} << 23;
constexpr std::size_t largest_range = std::size_t{1} << 32;
// Enough for far more than the memory of any machine that runs it.
constexpr int most_ranges = 64;
// The largest block asked for that is tried at all.
constexpr std::size_t largest_block = std::size_t{1} << 35;
// Spans made usable at a time, and the largest block whose pages stay
// when it is freed.
constexpr std::size_t commit_bytes = std::size_t{1} << 22;
constexpr std::size_t kept_pages = std::size_t{1} << 20;

// Small classes: 16 to 128 by 16, then four to each doubling up to
// 32 KiB, 40 in all.  Large ones: 1, 2, 3, 4, 6, 8, 12 ... spans.
constexpr int small_classes = 40;
constexpr int classes = small_classes + 40;

int
floor_log2(std::size_t n)
{
	return 63 - __builtin_clzll(n);
}

int
class_of(std::size_t size)
{
	if (size <= 128)
		return static_cast<int>(
			   (std::max<std::size_t>(size, 1) + 15) / 16) -
		    1;
	if (size <= largest_small) {
		const int p = floor_log2(size - 1);
		return 8 + (p - 7) * 4 +
		    static_cast<int>(((size - 1) >> (p - 2)) - 4);
	}
	const std::size_t spans = (size + span_bytes - 1) / span_bytes;
	if (spans <= 2)
		return small_classes + static_cast<int>(spans) - 1;
	const int q = floor_log2(spans - 1);
	const std::size_t middle = std::size_t{3} << (q - 1);
	return small_classes + 2 * q + (spans <= middle ? 0 : 1);
}

std::size_t
size_of_class(int c)
{
	if (c < 8)
		return static_cast<std::size_t>(c + 1) * 16;
	if (c < small_classes) {
		const int p = 7 + (c - 8) / 4;
		return static_cast<std::size_t>(4 + (c - 8) % 4 + 1) << (p - 2);
	}
	const int k = c - small_classes;
	if (k < 2)
		return static_cast<std::size_t>(k + 1) * span_bytes;
	const int q = (k - 2) / 2 + 1;
	const std::size_t spans = (k - 2) % 2 == 0 ? std::size_t{3} << (q - 1)
						   : std::size_t{1} << (q + 1);
	return spans * span_bytes;
}

struct FreeBlock {
	FreeBlock *next;
};

// A reserved range: its first spans hold a byte for each of its spans, that
// span's class + 1 where a block starts in it, 0 for the spans a large
// block runs on into; blocks are cut from the spans after.
struct Range {
	std::uintptr_t base, end;
};

Lock lock_;
// The ranges, read without the lock by owns(): each set once, under it,
// before range_count counts it; lowest and highest bound them all.
Range ranges_[most_ranges];
std::atomic<int> range_count{0};
std::atomic<std::uintptr_t> lowest{0}, highest{0};
// The range spans are cut from, how many of its spans are used and how
// many of its bytes are usable; and the bytes of every range together.
Range *current = nullptr;
std::size_t spans_used = 0, committed = 0;
std::size_t reserved = 0;
FreeBlock *free_[classes];
char *cut_next[small_classes], *cut_end[small_classes];

// The spans a range of `size` bytes keeps its classes in.
std::size_t
class_spans(std::size_t size)
{
	return (size / span_bytes + span_bytes - 1) / span_bytes;
}

// Counts range `r`, made current, for owns() to find.
void
publish(Range r)
{
	const int n = range_count.load(std::memory_order_relaxed);
	ranges_[n] = r;
	if (n == 0 || r.base < lowest.load(std::memory_order_relaxed))
		lowest.store(r.base, std::memory_order_relaxed);
	if (r.end > highest.load(std::memory_order_relaxed))
		highest.store(r.end, std::memory_order_relaxed);
	range_count.store(n + 1, std::memory_order_release);
	current = &ranges_[n];
	spans_used = class_spans(r.end - r.base);
	committed = 0;
	reserved += r.end - r.base;
}

// A new range with room for `count` spans after its classes, the lock
// held; false where the system gives no address space for it.
bool
reserve(std::size_t count)
{
	if (range_count.load(std::memory_order_relaxed) == most_ranges)
		return false;
	const std::size_t spans = count + count / span_bytes + 2;
	const std::size_t least =
	    (count + class_spans(spans * span_bytes)) * span_bytes;
	std::size_t size =
	    std::max(least, std::clamp(reserved, first_range, largest_range));
	for (;;) {
		void *p = mmap(nullptr, size + span_bytes, PROT_NONE,
		    MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
		if (p != MAP_FAILED) {
			const std::uintptr_t base =
			    (reinterpret_cast<std::uintptr_t>(p) + span_bytes -
				1) &
			    ~(span_bytes - 1);
			publish({base, base + size});
			return true;
		}
		if (size == least)
			return false;
		size = std::max((size / 2) & ~(span_bytes - 1), least);
	}
}

// `count` fresh spans, made usable; nullptr where the system has no more.
char *
take_spans(std::size_t count)
{
	const ErrnoKept kept;
	if (current == nullptr ||
	    count > (current->end - current->base) / span_bytes - spans_used) {
		if (!reserve(count))
			return nullptr;
	}
	const std::uintptr_t base = current->base;
	const std::size_t size = current->end - base;
	const std::size_t from = spans_used * span_bytes;
	const std::size_t to = from + count * span_bytes;
	if (to > committed) {
		const std::size_t grown = std::min(
		    size, (to + commit_bytes - 1) & ~(commit_bytes - 1));
		if (mprotect(reinterpret_cast<void *>(base + committed),
			grown - committed, PROT_READ | PROT_WRITE) != 0)
			return nullptr;
		committed = grown;
	}
	spans_used += count;
	return reinterpret_cast<char *>(base + from);
}

// The range `p` lies in, or nullptr.
const Range *
range_of(const void *p)
{
	const auto a = reinterpret_cast<std::uintptr_t>(p);
	const int n = range_count.load(std::memory_order_acquire);
	if (n == 0 || a < lowest.load(std::memory_order_relaxed) ||
	    a >= highest.load(std::memory_order_relaxed))
		return nullptr;
	for (int i = n - 1; i >= 0; i--)
		if (a >= ranges_[i].base && a < ranges_[i].end)
			return &ranges_[i];
	return nullptr;
}

// The class byte of the span `p` lies in, in range `r`.
std::uint8_t &
span_class(const Range &r, const void *p)
{
	return reinterpret_cast<std::uint8_t *>(
	    r.base)[(reinterpret_cast<std::uintptr_t>(p) - r.base) >>
	    span_shift];
}

// A block of class `c`, the lock held.
void *
take(int c)
{
	if (FreeBlock *b = free_[c]) {
		free_[c] = b->next;
		return b;
	}
	const std::size_t size = size_of_class(c);
	if (c >= small_classes) {
		char *p = take_spans(size / span_bytes);
		if (p != nullptr)
			span_class(*current, p) =
			    static_cast<std::uint8_t>(c + 1);
		return p;
	}
	if (cut_next[c] == nullptr ||
	    static_cast<std::size_t>(cut_end[c] - cut_next[c]) < size) {
		char *p = take_spans(1);
		if (p == nullptr)
			return nullptr;
		span_class(*current, p) = static_cast<std::uint8_t>(c + 1);
		cut_next[c] = p;
		// Blocks of a class that does not divide the span leave its
		// end unused.
		cut_end[c] = p + span_bytes / size * size;
	}
	void *p = cut_next[c];
	cut_next[c] += size;
	return p;
}

}  // namespace

void *
allocate(std::size_t size, std::size_t align)
{
	if (align > granule) {
		if (align > span_bytes || (align & (align - 1)) != 0)
			return nullptr;
		// A class of a power of two is cut from the span's start, and
		// so aligned to its size; spans are aligned to theirs.
		size = std::max(size, align);
		if (size <= largest_small)
			size = std::size_t{1} << (floor_log2(size - 1) + 1);
	}
	if (size > largest_block)
		return nullptr;
	const int c = class_of(size);
	lock_.lock();
	void *p = take(c);
	lock_.unlock();
	return p;
}

void *
allocate_zeroed(std::size_t count, std::size_t size)
{
	std::size_t total = 0;
	if (__builtin_mul_overflow(count, size, &total))
		return nullptr;
	void *p = allocate(total);
	if (p != nullptr)
		std::memset(p, 0, total);
	return p;
}

bool
owns(const void *p)
{
	return range_of(p) != nullptr;
}

std::size_t
usable_size(const void *p)
{
	const Range *r = range_of(p);
	if (r == nullptr)
		return 0;
	// A small block's span says its class; a large block starts a span
	// of its own, which says it.
	const int c = span_class(*r, p) - 1;
	return c < 0 ? 0 : size_of_class(c);
}

void
release(void *p)
{
	const Range *r = range_of(p);
	if (r == nullptr)
		return;
	const int c = span_class(*r, p) - 1;
	if (c < 0)
		return;
	const std::size_t size = size_of_class(c);
	if (size > kept_pages) {
		const ErrnoKept kept;
		madvise(p, size, MADV_DONTNEED);
	}
	auto *b = static_cast<FreeBlock *>(p);
	lock_.lock();
	b->next = free_[c];
	free_[c] = b;
	lock_.unlock();
}

void *
reallocate(void *p, std::size_t size)
{
	if (p == nullptr)
		return allocate(size);
	const std::size_t have = usable_size(p);
	if (size <= have && size > have / 2)
		return p;
	void *fresh = allocate(size);
	if (fresh == nullptr)
		return nullptr;
	std::memcpy(fresh, p, std::min(have, size));
	release(p);
	return fresh;
}

void
lock()
{
	lock_.lock();
}

void
unlock()
{
	lock_.unlock();
}

void
reset_lock()
{
	lock_.reset();
}

}  // namespace linetrace::internal

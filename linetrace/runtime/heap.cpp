// The heap: the allocator's calls, wrapped at link time (ld --wrap), and
// operator new and delete, so that each block is known with the code that
// asked for it.  Blocks are kept by address in shards, each under a lock
// of its own, so that threads allocating at once seldom wait for each
// other; a block's call stack is kept once however many blocks share it.
#include "heap.h"

#include "thread.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <new>

// The names are the linker's (see interface.cpp).
// NOLINTBEGIN(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
extern "C" {
void *__real_malloc(std::size_t);
void *__real_calloc(std::size_t, std::size_t);
void *__real_realloc(void *, std::size_t);
void __real_free(void *);
void *__real_aligned_alloc(std::size_t, std::size_t);
int __real_posix_memalign(void **, std::size_t, std::size_t);
}
// NOLINTEND(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)

namespace linetrace {
namespace {

thread_local bool in_allocator_ __attribute__((tls_model("initial-exec")));

// The tables' own memory, from the allocator itself, never noted.
template <typename T> struct Real {
	using value_type = T;
	Real() = default;
	template <typename U> explicit Real(const Real<U> & /*unused*/)
	{
	}
	T *
	allocate(std::size_t n)
	{
		void *p = __real_malloc(n * sizeof(T));
		if (p == nullptr)
			throw std::bad_alloc();
		return static_cast<T *>(p);
	}
	void
	deallocate(T *p, std::size_t /*unused*/)
	{
		__real_free(p);
	}
	bool
	operator==(const Real & /*unused*/) const
	{
		return true;
	}
};

// Read through the map's iterators, where cppcheck does not follow.
struct Block {
	// cppcheck-suppress unusedStructMember
	std::size_t size;
	// cppcheck-suppress unusedStructMember
	const CallStack *site;
	// cppcheck-suppress unusedStructMember
	std::size_t align;  // asked, 0 for the allocator's own
	Asked by;
};
using Blocks = std::map<std::uintptr_t, Block, std::less<>,
    Real<std::pair<const std::uintptr_t, Block>>>;

constexpr int shards = 64;
struct alignas(64) Shard {
	SpinLock lock;
	Blocks *blocks = nullptr;
};
Shard heap[shards];

Shard &
shard_of(std::uintptr_t start)
{
	return heap[(start >> 4 ^ start >> 12) % shards];
}

constexpr std::size_t buckets = std::size_t{1} << 16;
std::atomic<CallStack *> depot[buckets];

// The call stack of the allocation made at `pc`, kept once.
const CallStack *
stack_here(std::uintptr_t pc)
{
	CallStack s;
	s.pcs[s.depth++] = pc;
	if (const Thread *t = self()) {
		const int depth = std::min(t->depth, max_frames);
		if (depth > 0)
			s.within = t->frames[depth - 1].pc;
		for (int i = depth; i-- > 0 && s.depth < stack_depth;)
			s.pcs[s.depth++] = t->frames[i].call;
	}
	std::uint64_t h = 0xcbf29ce484222325ULL;
	for (int i = 0; i < s.depth; i++)
		h = (h ^ s.pcs[i]) * 0x100000001b3ULL;
	s.hash = h;
	std::atomic<CallStack *> &bucket = depot[h % buckets];
	CallStack *head = bucket.load(std::memory_order_acquire);
	for (CallStack *c = head; c != nullptr; c = c->next)
		if (c->hash == h && c->depth == s.depth &&
		    c->within == s.within &&
		    std::equal(c->pcs, c->pcs + c->depth, s.pcs))
			return c;
	auto *kept = make_lasting<CallStack>();
	if (kept == nullptr)
		return nullptr;
	*kept = s;
	do
		kept->next = head;
	while (!bucket.compare_exchange_weak(
	    head, kept, std::memory_order_acq_rel, std::memory_order_acquire));
	return kept;
}

void
note_block(void *p, std::size_t size, void *pc, Asked by, std::size_t align = 0)
{
	if (p == nullptr)
		return;
	const Busy busy;
	if (!busy.entered)
		return;
	const auto start = reinterpret_cast<std::uintptr_t>(p);
	const CallStack *site =
	    stack_here(reinterpret_cast<std::uintptr_t>(pc));
	Shard &s = shard_of(start);
	s.lock.lock();
	try {
		if (s.blocks == nullptr)
			s.blocks = new (__real_malloc(sizeof(Blocks))) Blocks;
		(*s.blocks)[start] = {size, site, align, by};
	} catch (const std::bad_alloc &) {
		// The block goes unnamed: the program's own allocation
		// succeeded, and is what matters.
	}
	s.lock.unlock();
}

void
forget_block(void *p)
{
	if (p == nullptr)
		return;
	const Busy busy;
	if (!busy.entered)
		return;
	const auto start = reinterpret_cast<std::uintptr_t>(p);
	Shard &s = shard_of(start);
	s.lock.lock();
	if (s.blocks != nullptr)
		s.blocks->erase(start);
	s.lock.unlock();
}

// In the allocator: a signal that ends the run now cannot report.
struct Allocating {
	Allocating()
	{
		in_allocator_ = true;
	}
	~Allocating()
	{
		in_allocator_ = false;
	}
	Allocating(const Allocating &) = delete;
	Allocating &operator=(const Allocating &) = delete;
};

void *
allocate(std::size_t n, void *pc)
{
	void *p = nullptr;
	{
		const Allocating in;
		p = __real_malloc(n == 0 ? 1 : n);
	}
	if (p == nullptr)
		throw std::bad_alloc();
	note_block(p, n, pc, Asked::new_);
	return p;
}

void *
allocate_aligned(std::size_t n, std::align_val_t align, void *pc)
{
	void *p = nullptr;
	int error = 0;
	{
		const Allocating in;
		error = __real_posix_memalign(&p,
		    std::max(sizeof(void *), static_cast<std::size_t>(align)),
		    n == 0 ? 1 : n);
	}
	if (error != 0)
		throw std::bad_alloc();
	note_block(
	    p, n, pc, Asked::new_aligned, static_cast<std::size_t>(align));
	return p;
}

void *
allocate_nothrow(std::size_t n, void *pc) noexcept
{
	void *p = nullptr;
	{
		const Allocating in;
		p = __real_malloc(n == 0 ? 1 : n);
	}
	note_block(p, n, pc, Asked::new_);
	return p;
}

void
release(void *p) noexcept
{
	forget_block(p);
	const Allocating in;
	__real_free(p);
}

}  // namespace

int
heap_blocks_in(std::uintptr_t line, Held *out, int most)
{
	int n = 0;
	for (Shard &s : heap) {
		s.lock.lock();
		if (s.blocks != nullptr) {
			// Those that start before the line's end, going down
			// until one ends before the line: live blocks do not
			// overlap.
			auto it = s.blocks->lower_bound(line + line_size);
			while (it != s.blocks->begin() && n < most) {
				--it;
				const std::size_t size =
				    std::max<std::size_t>(it->second.size, 1);
				if (it->first + size <= line)
					break;
				out[n++] = {it->first, it->second.size,
				    it->second.site};
			}
		}
		s.lock.unlock();
	}
	return n;
}

Alignment
heap_alignment(std::uintptr_t start)
{
	Alignment a;
	Shard &s = shard_of(start);
	s.lock.lock();
	if (s.blocks != nullptr)
		if (auto it = s.blocks->find(start); it != s.blocks->end())
			a = {it->second.by, it->second.align};
	s.lock.unlock();
	return a;
}

std::vector<Held>
heap_blocks()
{
	std::vector<Held> all;
	for (Shard &s : heap) {
		s.lock.lock();
		if (s.blocks != nullptr)
			for (const auto &[start, b] : *s.blocks)
				all.push_back({start, b.size, b.site});
		s.lock.unlock();
	}
	std::sort(all.begin(), all.end(),
	    [](const Held &a, const Held &b) { return a.start < b.start; });
	return all;
}

void
lock_heap()
{
	for (Shard &s : heap)
		s.lock.lock();
}

void
unlock_heap()
{
	for (Shard &s : heap)
		s.lock.unlock();
}

void
reset_heap_locks()
{
	for (Shard &s : heap)
		s.lock.reset();
}

bool
in_allocator()
{
	return in_allocator_;
}

}  // namespace linetrace

using linetrace::allocate;
using linetrace::allocate_aligned;
using linetrace::allocate_nothrow;
using linetrace::Allocating;
using linetrace::Asked;
using linetrace::forget_block;
using linetrace::note_block;
using linetrace::release;

#define PC __builtin_return_address(0)

// Named and typed by the linker and the C++ library.
// NOLINTBEGIN(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp,readability-named-parameter)
extern "C" {

void *
__wrap_malloc(std::size_t n)
{
	void *p = nullptr;
	{
		const Allocating in;
		p = __real_malloc(n);
	}
	note_block(p, n, PC, Asked::malloc);
	return p;
}

void *
__wrap_calloc(std::size_t count, std::size_t n)
{
	void *p = nullptr;
	{
		const Allocating in;
		p = __real_calloc(count, n);
	}
	// calloc has checked that the product fits.
	note_block(p, count * n, PC, Asked::calloc);
	return p;
}

void *
__wrap_realloc(void *old, std::size_t n)
{
	void *p = nullptr;
	{
		const Allocating in;
		p = __real_realloc(old, n);
	}
	if (p != nullptr || n == 0)
		forget_block(old);
	note_block(p, n, PC, Asked::realloc);
	return p;
}

void
__wrap_free(void *p)
{
	forget_block(p);
	const Allocating in;
	__real_free(p);
}

void *
__wrap_aligned_alloc(std::size_t align, std::size_t n)
{
	void *p = nullptr;
	{
		const Allocating in;
		p = __real_aligned_alloc(align, n);
	}
	note_block(p, n, PC, Asked::aligned_alloc, align);
	return p;
}

int
__wrap_posix_memalign(void **p, std::size_t align, std::size_t n)
{
	int error = 0;
	{
		const Allocating in;
		error = __real_posix_memalign(p, align, n);
	}
	if (error == 0)
		note_block(*p, n, PC, Asked::posix_memalign, align);
	return error;
}

}  // extern "C"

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
	return allocate_nothrow(n, PC);
}

void *
operator new[](std::size_t n, const std::nothrow_t &) noexcept
{
	return allocate_nothrow(n, PC);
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
// NOLINTEND(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp,readability-named-parameter)

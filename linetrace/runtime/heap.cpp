// The heap: each block the program allocates is known with the code that
// asked for it, from the allocator's calls (heap.h says from where) and
// operator new and delete, defined here.
//
// A live block's record is two words, kept apart from the program's heap
// in pages of the runtime's own: a radix tree over the address space, with
// a place for every 32-byte granule, where a block's record sits at its
// start's granule, so that a block is found from its address at once and
// the program's calls touch no lock.  Its call stack is kept once in the
// depot however many blocks share it.  The blocks of a line are those
// starting in it, and the one before it that runs into it: no block of
// less than `large_block` bytes starts further back, and those larger are
// kept by address as well, few as they are.
#include "heap.h"

#include "internal_allocator.h"
#include "thread.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <new>

// The C library's allocator under its own names, which glibc exports for
// a replacement allocator to call: in a dynamic process ours are the
// program's malloc & co, in a static one the program's calls are renamed.
// NOLINTBEGIN(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
extern "C" {
void *__libc_malloc(std::size_t);
void *__libc_calloc(std::size_t, std::size_t);
void *__libc_realloc(void *, std::size_t);
void __libc_free(void *);
void *__libc_memalign(std::size_t, std::size_t);
void *__libc_valloc(std::size_t);
void *__libc_pvalloc(std::size_t);
}
// NOLINTEND(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)

namespace linetrace {
namespace {

// How deep in the allocator the thread is: a program's handler that
// allocates while the thread it stopped is inside leaves it inside.
thread_local int allocating_ __attribute__((tls_model("initial-exec")));

// In the allocator: a signal that ends the run now cannot report, and one
// sent from outside is held until the allocator is left.
struct Allocating {
	Allocating()
	{
		allocating_++;
	}
	~Allocating()
	{
		if (--allocating_ == 0)
			left_work();
	}
	Allocating(const Allocating &) = delete;
	Allocating &operator=(const Allocating &) = delete;
};

// A live block's record.  `word` packs how it was asked for, the low bits
// of its start, the alignment asked as a power of two + 1, and its size;
// 0 where no block starts.  glibc's blocks start at 16 bytes' alignment,
// each at least 32 bytes after the one before (its smallest chunk on a
// 64-bit target), so no two start in one granule of 32.  Written by the thread
// that allocates or frees the block, which the allocator orders; read by any,
// which may see a block being freed at that moment half gone, and name it by
// its old site.
struct Record {
	std::atomic<std::uint64_t> word{0};
	std::atomic<const CallStack *> site{nullptr};
};
constexpr int granule_shift = 5;
constexpr std::uintptr_t granule = std::uintptr_t{1} << granule_shift;
constexpr int by_bits = 4, offset_bits = 5, align_bits = 6;
constexpr int size_shift = by_bits + offset_bits + align_bits;

std::uint64_t
pack(std::uintptr_t start, std::size_t size, Asked by, std::size_t align)
{
	const std::uint64_t log2 = align == 0
	    ? 0
	    : static_cast<std::uint64_t>(__builtin_ctzll(align)) + 1;
	return static_cast<std::uint64_t>(by) |
	    (start & (granule - 1)) << by_bits |
	    log2 << (by_bits + offset_bits) |
	    static_cast<std::uint64_t>(size) << size_shift;
}

struct Unpacked {
	Asked by;
	std::uintptr_t start;
	std::size_t size, align;
};

Unpacked
unpack(std::uint64_t word, std::uintptr_t granule_start)
{
	const std::uint64_t log2 = word >> (by_bits + offset_bits) &
	    ((std::uint64_t{1} << align_bits) - 1);
	return {static_cast<Asked>(word & ((1U << by_bits) - 1)),
	    granule_start + (word >> by_bits & ((1U << offset_bits) - 1)),
	    static_cast<std::size_t>(word >> size_shift),
	    log2 == 0 ? 0 : std::size_t{1} << (log2 - 1)};
}

// The tree over the granules' numbers: a leaf holds the records of 2 MiB,
// and every node is made when a block first starts under it.
constexpr int leaf_bits = 16, third_bits = 16, second_bits = 14, top_bits = 14;
constexpr std::size_t leaf_records = std::size_t{1} << leaf_bits;
// Never constructed: its pages are zero, which is a record of no block.
class Leaf {
      public:
	// The record of the granule `address` is in.
	Record &
	at(std::uintptr_t address)
	{
		return records_[(address >> granule_shift) &
		    (leaf_records - 1)];
	}

      private:
	Record records_[leaf_records];
};
struct Third {
	std::atomic<Leaf *> leaves[std::size_t{1} << third_bits];
};
struct Second {
	std::atomic<Third *> thirds[std::size_t{1} << second_bits];
};
std::atomic<Second *> top[std::size_t{1} << top_bits];

// The leaf of the 2 MiB `address` is in, made if `make`.
Leaf *
leaf_of(std::uintptr_t address, bool make)
{
	const std::uint64_t key = address >> granule_shift;
	constexpr int below_top = leaf_bits + third_bits + second_bits;
	Second *s = directory::child(
	    top[(key >> below_top) & ((std::uint64_t{1} << top_bits) - 1)],
	    make);
	if (s == nullptr)
		return nullptr;
	Third *t =
	    directory::child(s->thirds[(key >> (leaf_bits + third_bits)) &
				 ((std::uint64_t{1} << second_bits) - 1)],
		make);
	if (t == nullptr)
		return nullptr;
	return directory::child(t->leaves[(key >> leaf_bits) &
				    ((std::uint64_t{1} << third_bits) - 1)],
	    make);
}

// Blocks of this size or more are kept by address too: a line's blocks
// are looked for this far back, no further.
constexpr std::size_t large_block = 4096;
template <typename T> struct Own {
	using value_type = T;
	Own() = default;
	template <typename U> explicit Own(const Own<U> & /*unused*/)
	{
	}
	T *
	allocate(std::size_t n)
	{
		void *p = internal::allocate(n * sizeof(T), alignof(T));
		if (p == nullptr)
			throw std::bad_alloc();
		return static_cast<T *>(p);
	}
	void
	deallocate(T *p, std::size_t /*unused*/)
	{
		internal::release(p);
	}
	bool
	operator==(const Own & /*unused*/) const
	{
		return true;
	}
};
using Large = std::map<std::uintptr_t, std::size_t, std::less<>,
    Own<std::pair<const std::uintptr_t, std::size_t>>>;
Lock large_lock;
Large *large = nullptr;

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
	Leaf *l = leaf_of(start, true);
	if (l == nullptr)
		return;	 // no pages: the block goes unnamed
	Record &r = l->at(start);
	r.site.store(stack_here(reinterpret_cast<std::uintptr_t>(pc)),
	    std::memory_order_relaxed);
	// A record left here is of a block freed where it was not seen.  No
	// other thread writes the record meanwhile: the allocator has given
	// the block to this one.
	const std::uint64_t was = r.word.load(std::memory_order_relaxed);
	r.word.store(pack(start, size, by, align), std::memory_order_release);
	if (size < large_block && was >> size_shift < large_block)
		return;
	large_lock.lock();
	try {
		if (large == nullptr) {
			void *memory = internal::allocate(sizeof(Large));
			if (memory == nullptr)
				throw std::bad_alloc();
			large = new (memory) Large;
		}
		if (size >= large_block)
			(*large)[start] = size;
		else
			large->erase(start);
	} catch (const std::bad_alloc &) {
		// Named where it starts, if not where it runs on.
	}
	large_lock.unlock();
}

// What was kept of the block at `p`, forgotten.  Before the allocator
// frees it, so that a block another thread is given at the same address
// meanwhile is not forgotten in its place.
std::uint64_t
forget_block(void *p)
{
	const auto start = reinterpret_cast<std::uintptr_t>(p);
	Leaf *l = p == nullptr ? nullptr : leaf_of(start, false);
	if (l == nullptr)
		return 0;
	Record &r = l->at(start);
	std::uint64_t word = r.word.load(std::memory_order_relaxed);
	if (word == 0 || unpack(word, start & ~(granule - 1)).start != start ||
	    !r.word.compare_exchange_strong(word, 0, std::memory_order_relaxed))
		return 0;
	if (word >> size_shift >= large_block) {
		large_lock.lock();
		if (large != nullptr)
			large->erase(start);
		large_lock.unlock();
	}
	return word;
}

// A block's record put back, where the allocator kept the block after all
// (a realloc that failed).
void
restore_block(void *p, std::uint64_t word, const CallStack *site)
{
	const auto start = reinterpret_cast<std::uintptr_t>(p);
	const Unpacked b = unpack(word, start & ~(granule - 1));
	note_block(p, b.size, nullptr, b.by, b.align);
	if (Leaf *l = leaf_of(start, false))
		l->at(start).site.store(site, std::memory_order_relaxed);
}

const CallStack *
site_of(void *p)
{
	const auto start = reinterpret_cast<std::uintptr_t>(p);
	Leaf *l = p == nullptr ? nullptr : leaf_of(start, false);
	return l == nullptr ? nullptr
			    : l->at(start).site.load(std::memory_order_relaxed);
}

std::size_t
page_size()
{
	return static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// operator new's way with a failure, as the C++ library's: the new
// handler until there is none, then bad_alloc.
bool
handled()
{
	const std::new_handler handler = std::get_new_handler();
	if (handler == nullptr)
		return false;
	handler();
	return true;
}

void *
allocate(std::size_t n, void *pc)
{
	// As libstdc++ asks: malloc of 1 for 0 bytes.
	const std::size_t asked = n == 0 ? 1 : n;
	for (;;) {
		void *p = in_runtime() ? internal::allocate(asked) : nullptr;
		if (p == nullptr) {
			{
				const Allocating in;
				p = __libc_malloc(asked);
			}
			note_block(p, n, pc, Asked::new_);
		}
		if (p != nullptr)
			return p;
		if (!handled())
			throw std::bad_alloc();
	}
}

void *
allocate_aligned(std::size_t n, std::align_val_t al, void *pc)
{
	// As libstdc++ asks: aligned_alloc, the size made a multiple of the
	// alignment, which must be a power of two.
	const auto align = static_cast<std::size_t>(al);
	if (align == 0 || (align & (align - 1)) != 0)
		throw std::bad_alloc();
	std::size_t asked = n == 0 ? 1 : n;
	asked = (asked + align - 1) & ~(align - 1);
	for (;;) {
		void *p =
		    in_runtime() ? internal::allocate(asked, align) : nullptr;
		if (p == nullptr) {
			{
				const Allocating in;
				p = __libc_memalign(align, asked);
			}
			note_block(p, n, pc, Asked::new_aligned, align);
		}
		if (p != nullptr)
			return p;
		if (!handled())
			throw std::bad_alloc();
	}
}

}  // namespace

// The runtime's own work is served from its own heap, or where that has
// no more room (a small RLIMIT_AS), from the C library's, unnoted: free()
// tells them apart by address either way.
void *
heap_malloc(std::size_t n, void *pc)
{
	if (in_runtime())
		if (void *own = internal::allocate(n))
			return own;
	void *p = nullptr;
	{
		const Allocating in;
		p = __libc_malloc(n);
	}
	note_block(p, n, pc, Asked::malloc);
	return p;
}

void *
heap_calloc(std::size_t count, std::size_t n, void *pc)
{
	if (in_runtime())
		if (void *own = internal::allocate_zeroed(count, n))
			return own;
	void *p = nullptr;
	{
		const Allocating in;
		p = __libc_calloc(count, n);
	}
	// calloc has checked that the product fits.
	note_block(p, count * n, pc, Asked::calloc);
	return p;
}

void *
heap_realloc(void *old, std::size_t n, void *pc)
{
	if (internal::owns(old) || (old == nullptr && in_runtime())) {
		// The runtime's own block stays the runtime's, whoever grows
		// it (the C library, a stream's buffer), and its copy is no
		// access of the program's.
		const Busy busy;
		if (n == 0 && old != nullptr) {
			internal::release(old);
			return nullptr;
		}
		return internal::reallocate(old, n);
	}
	const CallStack *site = nullptr;
	std::uint64_t was = 0;
	void *p = nullptr;
	{
		const Allocating in;
		site = site_of(old);
		was = forget_block(old);
		p = __libc_realloc(old, n);
	}
	if (p != nullptr)
		note_block(p, n, pc, Asked::realloc);
	else if (n != 0 && was != 0)
		restore_block(old, was, site);
	return p;
}

void *
heap_reallocarray(void *old, std::size_t count, std::size_t n, void *pc)
{
	std::size_t total = 0;
	if (__builtin_mul_overflow(count, n, &total)) {
		errno = ENOMEM;
		return nullptr;
	}
	return heap_realloc(old, total, pc);
}

void
heap_free(void *p)
{
	if (p == nullptr)
		return;
	if (internal::owns(p)) {
		internal::release(p);
		return;
	}
	// Forgotten inside the allocator too: a signal that ends the run
	// meanwhile cannot report while the large blocks' lock is held.
	const Allocating in;
	forget_block(p);
	__libc_free(p);
}

void *
heap_memalign(std::size_t align, std::size_t n, void *pc, Asked by)
{
	if (in_runtime())
		if (void *own = internal::allocate(n, align))
			return own;
	void *p = nullptr;
	{
		const Allocating in;
		p = __libc_memalign(align, n);
	}
	note_block(p, n, pc, by, align);
	return p;
}

int
heap_posix_memalign(void **p, std::size_t align, std::size_t n, void *pc)
{
	// glibc's checks, then its memalign, which posix_memalign is.
	if (align % sizeof(void *) != 0 || align == 0 ||
	    ((align / sizeof(void *)) & (align / sizeof(void *) - 1)) != 0)
		return EINVAL;
	const int saved = errno;
	void *block = heap_memalign(align, n, pc, Asked::posix_memalign);
	errno = saved;
	if (block == nullptr)
		return ENOMEM;
	*p = block;
	return 0;
}

void *
heap_valloc(std::size_t n, bool whole_pages, void *pc)
{
	if (in_runtime()) {
		const std::size_t page = page_size();
		if (void *own = internal::allocate(
			whole_pages ? (n + page - 1) & ~(page - 1) : n, page))
			return own;
	}
	void *p = nullptr;
	{
		const Allocating in;
		p = whole_pages ? __libc_pvalloc(n) : __libc_valloc(n);
	}
	note_block(p, n, pc, Asked::valloc, page_size());
	return p;
}

std::size_t
heap_own_usable_size(const void *p)
{
	return internal::usable_size(p);
}

namespace {

// The blocks of a range of addresses, as heap_blocks_between finds them:
// the leaf last looked at is kept, as the granules looked
// at are next to each other.
class BlockFinder {
      public:
	BlockFinder(HeldBlock *out, int most) : out_(out), most_(most)
	{
	}

	// The nearest block that starts before `from`, no further back than
	// a large block, if it runs into `from`: whether there was one.
	bool
	before(std::uintptr_t from)
	{
		const std::uintptr_t first = from & ~(granule - 1);
		const std::uintptr_t back =
		    first > large_block ? first - large_block : 0;
		for (std::uintptr_t g = first; g > back;) {
			g -= granule;
			const Record *r = record(g);
			const std::uint64_t w = word_of(r);
			if (w == 0)
				continue;
			const Unpacked b = unpack(w, g);
			if (b.start + std::max<std::size_t>(b.size, 1) > from)
				add(b.start, b.size, site_in(r));
			return true;
		}
		return false;
	}

	// Those that start in [from, to), or in from's granule and run into
	// it.
	void
	starting(std::uintptr_t from, std::uintptr_t to)
	{
		for (std::uintptr_t g = from & ~(granule - 1); g < to;
		     g += granule) {
			const Record *r = record(g);
			const std::uint64_t w = word_of(r);
			if (w == 0)
				continue;
			const Unpacked b = unpack(w, g);
			if (b.start < to &&
			    b.start + std::max<std::size_t>(b.size, 1) > from)
				add(b.start, b.size, site_in(r));
		}
	}

	// The large block that starts furthest back before `from`, if it
	// runs into it and is live.
	void
	large_before(std::uintptr_t from)
	{
		std::uintptr_t start = 0;
		std::size_t size = 0;
		large_lock.lock();
		if (large != nullptr) {
			auto it = large->lower_bound(from);
			if (it != large->begin()) {
				--it;
				start = it->first;
				size = it->second;
			}
		}
		large_lock.unlock();
		if (size == 0 || start + size <= from)
			return;
		const Record *r = record(start & ~(granule - 1));
		const std::uint64_t w = word_of(r);
		if (w != 0 && unpack(w, start & ~(granule - 1)).start == start)
			add(start, size, site_in(r));
	}

	int
	found()
	{
		std::sort(out_, out_ + n_,
		    [](const HeldBlock &a, const HeldBlock &b) {
			    return a.start < b.start;
		    });
		return n_;
	}

      private:
	const Record *
	record(std::uintptr_t g)
	{
		const std::uintptr_t mb = g &
		    ~((std::uintptr_t{1} << (leaf_bits + granule_shift)) - 1);
		if (mb != leaf_start_ || !looked_) {
			leaf_start_ = mb;
			looked_ = true;
			leaf_ = leaf_of(g, false);
		}
		return leaf_ == nullptr ? nullptr : &leaf_->at(g);
	}

	static std::uint64_t
	word_of(const Record *r)
	{
		return r == nullptr ? 0
				    : r->word.load(std::memory_order_acquire);
	}

	static const CallStack *
	site_in(const Record *r)
	{
		return r->site.load(std::memory_order_relaxed);
	}

	void
	add(std::uintptr_t start, std::size_t size, const CallStack *site)
	{
		for (int i = 0; i < n_; i++)
			if (out_[i].start == start)
				return;
		if (n_ < most_)
			out_[n_++] = {start, size, site};
	}

	HeldBlock *out_;
	int most_, n_ = 0;
	Leaf *leaf_ = nullptr;
	std::uintptr_t leaf_start_ = 0;
	bool looked_ = false;
};

}  // namespace

int
heap_blocks_between(
    std::uintptr_t from, std::uintptr_t to, HeldBlock *out, int most)
{
	if (most <= 0 || to <= from)
		return 0;
	BlockFinder find(out, most);
	// No block reaches the range from further back than the nearest
	// that starts before it: live blocks do not overlap.
	if (!find.before(from))
		find.large_before(from);
	find.starting(from, to);
	return find.found();
}

Alignment
heap_alignment(std::uintptr_t start)
{
	Leaf *l = leaf_of(start, false);
	if (l == nullptr)
		return {};
	const std::uint64_t w =
	    l->at(start).word.load(std::memory_order_acquire);
	const Unpacked b = unpack(w, start & ~(granule - 1));
	if (w == 0 || b.start != start)
		return {};
	return {b.by, b.align};
}

void
lock_heap()
{
	large_lock.lock();
	internal::lock();
}

void
unlock_heap()
{
	internal::unlock();
	large_lock.unlock();
}

void
reset_heap_locks()
{
	internal::reset_lock();
	large_lock.reset();
}

bool
in_allocator()
{
	return allocating_ != 0;
}

}  // namespace linetrace

using linetrace::allocate;
using linetrace::allocate_aligned;
using linetrace::heap_free;

#define PC __builtin_return_address(0)

// Named and typed by the C++ library.  The nothrow forms call the others,
// as the C++ library's do.
// NOLINTBEGIN(readability-named-parameter)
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
	try {
		return allocate(n, PC);
	} catch (...) {
		return nullptr;
	}
}

void *
operator new[](std::size_t n, const std::nothrow_t &) noexcept
{
	try {
		return allocate(n, PC);
	} catch (...) {
		return nullptr;
	}
}

void *
operator new(std::size_t n, std::align_val_t a, const std::nothrow_t &) noexcept
{
	try {
		return allocate_aligned(n, a, PC);
	} catch (...) {
		return nullptr;
	}
}

void *
operator new[](
    std::size_t n, std::align_val_t a, const std::nothrow_t &) noexcept
{
	try {
		return allocate_aligned(n, a, PC);
	} catch (...) {
		return nullptr;
	}
}

void
operator delete(void *p) noexcept
{
	heap_free(p);
}

void
operator delete[](void *p) noexcept
{
	heap_free(p);
}

void
operator delete(void *p, std::size_t) noexcept
{
	heap_free(p);
}

void
operator delete[](void *p, std::size_t) noexcept
{
	heap_free(p);
}

void
operator delete(void *p, std::align_val_t) noexcept
{
	heap_free(p);
}

void
operator delete[](void *p, std::align_val_t) noexcept
{
	heap_free(p);
}

void
operator delete(void *p, std::size_t, std::align_val_t) noexcept
{
	heap_free(p);
}

void
operator delete[](void *p, std::size_t, std::align_val_t) noexcept
{
	heap_free(p);
}

void
operator delete(void *p, const std::nothrow_t &) noexcept
{
	heap_free(p);
}

void
operator delete[](void *p, const std::nothrow_t &) noexcept
{
	heap_free(p);
}

void
operator delete(void *p, std::align_val_t, const std::nothrow_t &) noexcept
{
	heap_free(p);
}

void
operator delete[](void *p, std::align_val_t, const std::nothrow_t &) noexcept
{
	heap_free(p);
}
// NOLINTEND(readability-named-parameter)

// The directory's top level, the shared lines' list and the lasting
// memory: a chunk at a time from the system, handed out in turn under a
// lock held for a few instructions.
#include "table.h"

namespace linetrace {

namespace directory {
std::atomic<Second *> top[std::size_t{1} << top_bits];
}  // namespace directory

namespace near {
std::atomic<Block *> newest{nullptr};
}  // namespace near

namespace {

constexpr std::size_t lasting_chunk = std::size_t{1} << 22;

// Taken only by a thread already in the runtime's own work, which a
// signal handler never enters; a forked child makes it anew.
Lock arena_lock;
char *arena_next = nullptr, *arena_end = nullptr;
std::atomic<Line *> lines{nullptr};

}  // namespace

void *
lasting(std::size_t size, std::size_t align)
{
	if (size > lasting_chunk || align > line_size)
		return nullptr;
	const auto aligned = [align](char *p) {
		const auto a = reinterpret_cast<std::uintptr_t>(p);
		return p + ((align - a % align) % align);
	};
	arena_lock.lock();
	if (arena_next == nullptr ||
	    static_cast<std::size_t>(arena_end - aligned(arena_next)) < size) {
		auto *fresh = static_cast<char *>(map_pages(lasting_chunk));
		if (fresh == nullptr) {
			arena_lock.unlock();
			return nullptr;
		}
		arena_next = fresh;
		arena_end = fresh + lasting_chunk;
	}
	char *p = aligned(arena_next);
	arena_next = p + size;
	arena_lock.unlock();
	return p;
}

Line *
all_lines()
{
	return lines.load(std::memory_order_acquire);
}

void
add_line(Line *l)
{
	Line *head = lines.load(std::memory_order_relaxed);
	do
		l->next = head;
	while (!lines.compare_exchange_weak(
	    head, l, std::memory_order_release, std::memory_order_relaxed));
}

namespace {

void
note_near(std::uintptr_t line)
{
	near::Block *b = near::newest.load(std::memory_order_acquire);
	for (;;) {
		if (b != nullptr) {
			const std::size_t i =
			    b->used.fetch_add(1, std::memory_order_relaxed);
			if (i < near::block_lines) {
				b->lines[i].store(
				    line, std::memory_order_relaxed);
				return;
			}
		}
		// Full, or none yet: a fresh block, or the one another thread
		// put in first.
		auto *fresh =
		    static_cast<near::Block *>(map_pages(sizeof(near::Block)));
		if (fresh == nullptr)
			return;	 // the report's predictions may miss it
		new (fresh) near::Block;
		fresh->next = b;
		if (near::newest.compare_exchange_strong(
			b, fresh, std::memory_order_acq_rel))
			b = fresh;
		else
			unmap_pages(fresh, sizeof(near::Block));
	}
}

}  // namespace

void
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
note_if_near_others(const Entry &e, std::uintptr_t line, std::uint32_t thread)
{
	for (const int lines : {-1, 1, -2, 2}) {
		const Entry *beside = entry_beside(e, line, lines);
		const std::uintptr_t v = beside == nullptr
		    ? 0
		    : beside->load(std::memory_order_seq_cst);
		// A shared line is found by the report with its neighbours.
		if (v == 0 || (v & tag_bits) == 0)
			continue;
		if (reinterpret_cast<const ThreadLine *>(v & ~tag_bits)
			->thread != thread) {
			note_near(line);
			return;
		}
	}
}

void
reset_tables()
{
	// The parent's nodes stay in the child's memory, unreferenced: they
	// cost what the parent's pages cost, shared until written.
	for (auto &t : directory::top)
		t.store(nullptr, std::memory_order_relaxed);
	lines.store(nullptr, std::memory_order_relaxed);
	near::newest.store(nullptr, std::memory_order_relaxed);
	arena_lock.reset();
	arena_next = arena_end = nullptr;
}

}  // namespace linetrace

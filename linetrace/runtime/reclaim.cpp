// Chunks retired by era, kept until no reader announces an era as old,
// then used again; past the first few, with their pages left for the
// system to take back meanwhile.
#include "reclaim.h"

#include "platform.h"
#include "thread.h"

#include <unistd.h>

#include <limits>
#include <new>

namespace linetrace {

Announcement report_reading{0};

namespace {

std::atomic<std::uint64_t> era{1};
// Taken for a few instructions by a thread in the runtime's own work,
// never by a signal handler that interrupted one.
Lock lock;
Chunk *retired = nullptr;  // newest first, so by era, latest first
Chunk *spare = nullptr;	 // free for a thread's next records
std::size_t spares = 0;
// Whether there may be chunks in either list: read without the lock.
std::atomic<bool> any_kept{false};
// Beyond these the chunks' pages are the system's to take back when it
// needs them: as many as a few dozen threads ending at once leave.
constexpr std::size_t most_spares = 256;
// A chunk is whole pages of any size a processor linetrace is built for
// has, 64-bit ARM's largest, 64 KiB, included.
static_assert(chunk_bytes % (std::size_t{1} << 16) == 0 &&
	chunk_bytes > (std::size_t{1} << 16),
    "a chunk is whole pages, more than one");

// The era of the oldest reader still reading; one past every era if none.
std::uint64_t
oldest_reading()
{
	std::atomic_thread_fence(std::memory_order_seq_cst);
	std::uint64_t oldest = std::numeric_limits<std::uint64_t>::max();
	const auto consider = [&](const Announcement &a) {
		const std::uint64_t e = a.load(std::memory_order_seq_cst);
		if (e != 0 && e < oldest)
			oldest = e;
	};
	consider(report_reading);
	for (unsigned slot = 0, n = slots_used(); slot < n; slot++)
		if (const Thread *t = thread_in_slot(slot))
			consider(t->reading);
	return oldest;
}

// Under the lock: the retired chunks nobody can be reading made spare,
// but those beyond the few, returned, for keep_past.
Chunk *
collect()
{
	const std::uint64_t oldest = oldest_reading();
	Chunk **at = &retired;
	while (*at != nullptr && (*at)->retired >= oldest)
		at = &(*at)->next;
	Chunk *c = *at;
	*at = nullptr;
	Chunk *past = nullptr;
	while (c != nullptr) {
		Chunk *next = c->next;
		if (spares < most_spares) {
			c->next = spare;
			spare = c;
			spares++;
		} else {
			c->next = past;
			past = c;
		}
		c = next;
	}
	return past;
}

// Chunks beyond the few kept for the next thread's records all the same,
// their pages but the first (the chunk's own) left to the system to take
// back if it needs them: a thread that reads what others wrote, millions
// of lines, needs as many records as they had, and faulted each page in
// again.  Outside the lock, as it is a call for each.
void
keep_past(Chunk *past)
{
	if (past == nullptr)
		return;
	const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
	Chunk *last = past;
	std::size_t n = 0;
	for (Chunk *c = past; c != nullptr; c = c->next, n++) {
		let_pages_go(
		    reinterpret_cast<char *>(c) + page, chunk_bytes - page);
		last = c;
	}
	lock.lock();
	last->next = spare;
	spare = past;
	spares += n;
	any_kept.store(true, std::memory_order_relaxed);
	lock.unlock();
}

}  // namespace

Chunk *
new_chunk()
{
	Chunk *c = nullptr, *past = nullptr;
	// Where no thread has given chunks back, as while the first threads
	// grow, fresh pages without the lock.
	if (any_kept.load(std::memory_order_relaxed)) {
		lock.lock();
		if (spare == nullptr && retired != nullptr)
			past = collect();
		c = spare;
		if (c != nullptr) {
			spare = c->next;
			spares--;
		}
		any_kept.store(spare != nullptr || retired != nullptr,
		    std::memory_order_relaxed);
		lock.unlock();
	}
	keep_past(past);
	void *p =
	    c != nullptr ? static_cast<void *>(c) : map_pages(chunk_bytes);
	return p == nullptr ? nullptr : new (p) Chunk;
}

void
retire_chunks(Chunk *list)
{
	if (list == nullptr)
		return;
	lock.lock();
	// Every reader that starts from here on announces a later era, and
	// finds none of these records: they were unlinked before.  Taken
	// under the lock, so that the list stays in the order of its eras.
	const std::uint64_t now = era.fetch_add(1, std::memory_order_seq_cst);
	while (list != nullptr) {
		Chunk *next = list->next;
		list->retired = now;
		list->next = retired;
		retired = list;
		list = next;
	}
	Chunk *past = collect();
	any_kept.store(true, std::memory_order_relaxed);
	lock.unlock();
	keep_past(past);
}

Reading::Reading(Announcement &a)
{
	if (a.load(std::memory_order_relaxed) != 0)
		return;
	a.store(era.load(std::memory_order_seq_cst), std::memory_order_seq_cst);
	// What it reads next is read after the announcement is seen.
	std::atomic_thread_fence(std::memory_order_seq_cst);
	announced_ = &a;
}

Reading::~Reading()
{
	if (announced_ != nullptr)
		announced_->store(0, std::memory_order_release);
}

void
reset_reclaim()
{
	lock.reset();
	retired = spare = nullptr;
	spares = 0;
	any_kept.store(false, std::memory_order_relaxed);
}

}  // namespace linetrace

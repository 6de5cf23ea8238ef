// What the process had loaded, and when: the executable and each shared
// library, read from the loader (dl_iterate_phdr) when the trace starts,
// again around each dlclose, and at the report, and kept in the runtime's
// own pages.  So the program is named by the file it was started from,
// though the main thread, whose /proc/self/exe told it, may have ended;
// and a library closed before exit by its own file at the address it
// had, never by one that took its place.
//
// Each change the loader's map is seen to have made is a generation: a
// module was mapped from the generation it was first seen in up to the
// one it was seen gone in.  A shared line notes the generation it was
// first shared in (Line::loads), and its addresses are named by the
// modules mapped then.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace linetrace {

// No generation known: what a line never shared was touched in.
constexpr std::uint64_t any_generation = ~std::uint64_t{0};

struct Module {
	std::size_t index = 0;	// in the order first seen
	const char *name = "";	// the loader's, "" for the executable
	const char *path = "";	// the file, absolute as seen
	std::uintptr_t bias = 0;  // added to its addresses (dlpi_addr)
	std::uintptr_t low = 0, high = 0;  // the span of its segments
	std::uint64_t seen = 0;	 // the first generation mapped in
	// The first generation seen not mapped in; any_generation while it is.
	std::atomic<std::uint64_t> gone{any_generation};
	// The file as it was then: one since replaced is not this module's.
	std::uint64_t device = 0, inode = 0, size = 0;
	std::int64_t modified_ns = 0;
	bool found = false;  // by the reading under way
};

// At the start of the trace: the executable's path and the loader's map.
void start_modules();
// The loader's map read again: modules new since, and modules gone.
void note_loads();
// The generation now.
std::uint64_t load_generation();
// The module whose segments' span holds `a` in `generation`, or, where
// none did, one first seen in the next: loaded by a dlopen after the last
// reading, which the next one saw.  In any_generation, the module ever
// mapped there, if every one that was is one file at one bias (a library
// closed and opened again).  nullptr for none.
const Module *module_at(std::uintptr_t a, std::uint64_t generation);
// Whether the file at `fd` is the one `m` was loaded from.
bool same_file(const Module &m, int fd);

}  // namespace linetrace

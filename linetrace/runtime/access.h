// The hot path: an access counted against its line by the thread's own
// record, and the line's owner word looked at, never written, unless the
// line changes hands.
#pragma once

#include "table.h"
#include "thread.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace linetrace {

// The record of the line the thread touched last; until its first access,
// or when it must not be traced, one that no line matches.
extern ThreadLine idle;
// constinit: known to need no constructor, so that every access reads it
// straight from the thread's block, with no call to make it first.
extern thread_local constinit ThreadLine *last_
    __attribute__((tls_model("initial-exec")));
// The records of the lines the thread touched lately, by the low bits of
// their numbers: a loop that reads one line and writes another (a sum into
// a slot, a stencil's rows) finds each again without the directory.  Small,
// since a shared library opened by dlopen has little static TLS to take.
constexpr std::size_t recent_lines = 64;
extern thread_local constinit std::array<ThreadLine *, recent_lines> recent_
    __attribute__((tls_model("initial-exec")));
// Both forgotten: the thread is ending, or in a child of fork.
void forget_recent();
// The lowest address of the thread's stack (0: unknown): an access made
// within stack_margin of it is not traced, so that the program's own
// frame, not the runtime's, finds the stack's end.
extern thread_local constinit std::uintptr_t stack_end_
    __attribute__((tls_model("initial-exec")));
// Far more than the deepest of the runtime's calls on an access takes.
constexpr std::uintptr_t stack_margin = 4096;

// Its place among the recent: neighbouring lines apart, and so are the
// rows of an array whose rows are a power of two of lines long (a stencil
// reads three at once), which the low bits alone would put in one place.
inline std::size_t
recent_place(std::uintptr_t line)
{
	const std::uintptr_t n = line / line_size;
	return (n ^ (n >> 6) ^ (n >> 12)) & (recent_lines - 1);
}

// A tenure as a part's touched_in keeps it: its remainder by
// tenure_cycle, plus 1, so that 0 stays for never and every tenure of the
// last 65,535 reads back as itself.
constexpr std::uint64_t tenure_cycle = 0xffff;

inline std::uint16_t
narrowed(std::uint64_t tenure)
{
	return static_cast<std::uint16_t>(tenure % tenure_cycle + 1);
}

// The tenure, of those up to `now`, that `kept` (from narrowed) is.
inline std::uint64_t
widened(std::uint16_t kept, std::uint64_t now)
{
	const std::uint64_t was = kept - 1U, is = now % tenure_cycle;
	return now - (is + tenure_cycle - was) % tenure_cycle;
}

// The record of `line` for the calling thread, made if needed, and made
// the thread's last; nullptr where the access is not traced.
ThreadLine *find_line(std::uintptr_t line);
// The line changes hands, or may: told under its owner word.  `fresh`:
// those of the bytes the thread touches for the first time.
void take(ThreadLine &p, Line &s, Mask bytes, Mask fresh, bool write);
void count_site(ThreadLine &p, std::uintptr_t pc);
// Bytes a thread of the line's readers now (`read`) and of its touchers
// (`touched`), each of them new to it.
void count_touches(Line &s, Mask read, Mask touched);
// p's thread's bytes counted among the line's readers and touchers: the
// bytes its masks hold that were not yet; and no longer, once it ends.
void count_record(ThreadLine &p, Line &s);
void uncount_record(const ThreadLine &p, Line &s);
// An access over more than one line, counted against each.
void access_lines(
    std::uintptr_t addr, std::uintptr_t end, bool write, std::uintptr_t pc);

__attribute__((always_inline)) inline void
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
access_line(std::uintptr_t line, unsigned offset, unsigned size, bool write,
    std::uintptr_t pc)
{
	ThreadLine *p = last_;
	if (p->line != line) [[unlikely]] {
		p = recent_[recent_place(line)];
		if (p->line != line) {
			p = find_line(line);
			if (p == nullptr)
				return;
		}
		last_ = p;
	}
	const Mask bytes = bytes_of(offset, size);
	// Only this thread writes its masks; others read them as they judge
	// their changes of hands.
	Mask fresh = 0;
	Mask read_first = 0;  // bytes the thread reads for the first time
	if (write) {
		p->writes++;
		const Mask m = p->write_mask.load(std::memory_order_relaxed);
		if ((bytes & ~m) != 0) [[unlikely]] {
			fresh = bytes & ~m &
			    ~p->read_mask.load(std::memory_order_relaxed);
			p->write_mask.store(
			    m | bytes, std::memory_order_relaxed);
		}
	} else {
		p->reads++;
		const Mask m = p->read_mask.load(std::memory_order_relaxed);
		if ((bytes & ~m) != 0) [[unlikely]] {
			read_first = bytes & ~m;
			fresh = bytes & ~m &
			    ~p->write_mask.load(std::memory_order_relaxed);
			p->read_mask.store(
			    m | bytes, std::memory_order_relaxed);
		}
	}
	bool counted = false;
	for (Site &site : p->sites) {
		if (site.pc == pc) [[likely]] {
			site.count++;
			counted = true;
			break;
		}
	}
	if (!counted) [[unlikely]]
		count_site(*p, pc);
	Line *s = p->shared.load(std::memory_order_acquire);
	if (s == nullptr)
		return;
	if ((read_first | fresh) != 0 && p->counted) [[unlikely]]
		count_touches(*s, read_first, fresh);
	const std::uint64_t owner = s->owner.load(std::memory_order_relaxed);
	if (owner == p->seen &&
	    (bytes & ~(write ? p->write_ok : p->read_ok)) == 0) [[likely]]
		return;
	take(*p, *s, bytes, fresh, write);
}

__attribute__((always_inline)) inline void
access(const volatile void *a, std::size_t size, bool write, void *pc)
{
	const auto addr = reinterpret_cast<std::uintptr_t>(a);
	const std::uintptr_t end = addr + size;
	const auto where = reinterpret_cast<std::uintptr_t>(pc);
	const std::uintptr_t first = addr & ~(line_size - 1);
	// The one-line case alone inline, so that the hot path saves no
	// registers for the loop over several.
	if (end - first <= line_size && size != 0) [[likely]]
		access_line(first, static_cast<unsigned>(addr - first),
		    static_cast<unsigned>(size), write, where);
	else if (size != 0)
		access_lines(addr, end, write, where);
}

}  // namespace linetrace

// Names for the report (report_namer.h): a static by its symbol, a heap
// block by the call in the program that wanted it, a stack line by the
// variable and function of the frame that held it, and memory none of
// those holds by its kind.
#include "report_namer.h"

#include "heap.h"
#include "report_text.h"
#include "thread.h"

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

namespace linetrace {
namespace {

// The assumptions names rest on, said in the report's JSON.
constexpr const char *helper_assumed =
    "a function of the program's that returns a pointer returns the block "
    "it allocated";
constexpr const char *frame_assumed =
    "the frame is the one its thread's function entries held when the "
    "line was first shared";

}  // namespace
// The object of the byte at `a`; without its name, where `named` is
// false, for what needs only its bounds.  Named as what was loaded
// when `s` was first shared.
Holder
Namer::holder(std::uintptr_t a, const Line *s, bool named)
{
	const std::uint64_t loads = s != nullptr ? s->loads : any_generation;
	if (s != nullptr)
		for (const HeldBlock &h : s->held)
			if (h.size != 0 && a - h.start < h.size)
				return block(h, named, loads);
	// The live block that holds it, or the next in its line.
	HeldBlock live{};
	const std::uintptr_t line_end = (a | (line_size - 1)) + 1;
	const bool found = heap_blocks_between(a, line_end, &live, 1) == 1;
	if (found && live.start <= a)
		return block(live, named, loads);
	if (s != nullptr && s->frame_pc != 0 && a >= s->frame_low &&
	    a < s->frame_high) {
		if (!named)
			return {"", s->frame_low, s->frame_high, true,
			    Holder::What::stack};
		// At the frame's pc itself, where the function went on
		// after the hook: clang's location of a variable may
		// begin there, not in the call before it.
		const Named v = symbols_.stack_variable(
		    s->frame_pc, s->frame_low, s->frame_fp, a, loads);
		if (!v.name.empty())
			return {v.name, v.start, v.start + v.size, true,
			    Holder::What::stack, frame_assumed};
		const Code &c = symbols_.code(s->frame_pc - 1, loads);
		return {"stack of " +
			(c.function.empty() ? std::string("a function")
					    : c.function),
		    s->frame_low, s->frame_high, true, Holder::What::stack};
	}
	for (unsigned i = 0, n = slots_used(); i < n; i++) {
		const Thread *t = thread_in_slot(i);
		if (t != nullptr && a >= t->stack_low && a < t->stack_high)
			return {"stack of thread " + std::to_string(t->id),
			    t->stack_low, t->stack_high, false,
			    Holder::What::stack};
	}
	const Named &n = symbols_.object(a, loads);
	if (!n.name.empty())
		return {n.name, n.start,
		    n.start + std::max<std::uintptr_t>(n.size, 1), true,
		    Holder::What::symbol};
	// Up to the next block: memory freed before the report, say.
	return {"unknown memory at " + hex(a), a, found ? live.start : line_end,
	    false};
}

// Where the code at a site is: in the program's own code, out
// through what a system header inlined there (an atomic's
// fetch_add), where it can be told; as loaded in generation `loads`.
const Code *
Namer::place(std::uintptr_t pc, std::uint64_t loads)
{
	if (pc == 0)
		return nullptr;
	const auto [known, fresh] = places_.try_emplace({pc, loads}, nullptr);
	if (!fresh)
		return known->second;
	const Code *own = symbols_.own_code(pc - 1, loads);
	known->second = own != nullptr ? own : &symbols_.code(pc - 1, loads);
	return known->second;
}

Holder
Namer::block(const HeldBlock &h, bool named, std::uint64_t loads)
{
	if (!named)
		return {"", h.start,
		    h.start + std::max<std::uintptr_t>(h.size, 1), true,
		    Holder::What::heap};
	auto known = sites_.find({h.site, loads});
	if (known == sites_.end())
		known = sites_
			    .emplace(std::pair(h.site, loads),
				allocated(h.site, loads))
			    .first;
	const BlockPlace &asked = known->second;
	const auto [name, fresh] = block_names_.try_emplace({&asked, h.size});
	if (fresh)
		name->second = "heap block of " + std::to_string(h.size) +
		    " bytes allocated " + asked.where;
	return {name->second, h.start,
	    h.start + std::max<std::uintptr_t>(h.size, 1), true,
	    Holder::What::heap,
	    asked.through_helper ? helper_assumed : nullptr};
}

// Where a block was asked for: the call in the program that wanted
// it, out through the program's allocation helpers, and the helper's
// call as well where one was.  The places of the stack kept, innermost
// first, the calls inlined at each included; the first of the
// program's own is where the allocator was called (past the system's
// headers: std::vector's, operator new's).  Then a function of the
// program's that returns a pointer is taken for a helper, which
// returns what it allocated (Phoenix's MALLOC, xmalloc, a node's
// make function), and the block is named at its caller, as long as
// that is the program's own code too: the rule the debug information
// can tell, where what is returned cannot be seen.
BlockPlace
Namer::allocated(const CallStack *site, std::uint64_t loads)
{
	if (site == nullptr)
		return {"unknown code"};
	// Each call's places read only as far as they are looked at: the
	// calls further out (main's in the C library's start) are mostly
	// not, and reading their module's debug information would be most
	// of a small program's report.
	std::vector<Place> places;
	int read = 0;  // of the stack's calls
	const auto has = [&](std::size_t i) {
		while (i >= places.size() && read < site->depth) {
			std::vector<Place> more =
			    symbols_.places(site->pcs[read++] - 1, loads);
			places.insert(places.end(),
			    std::make_move_iterator(more.begin()),
			    std::make_move_iterator(more.end()));
		}
		return i < places.size();
	};
	std::size_t first = 0;
	while (has(first) && !places[first].own)
		first++;
	if (first < places.size()) {
		std::size_t wanted = first;
		while (places[wanted].returns_pointer && has(wanted + 1) &&
		    places[wanted + 1].own)
			++wanted;
		const auto at = [](const Place &p) {
			return base_name(p.code.file) + ":" +
			    std::to_string(p.code.line);
		};
		if (wanted == first)
			return {"at " + at(places[wanted])};
		return {"at " + at(places[wanted]) + " (through " +
			at(places[first]) + ")",
		    true};
	}
	if (site->within != 0 &&
	    !symbols_.code(site->within - 1, loads).function.empty())
		// Asked for inside a library of the system's, called
		// from this function of the program's.
		return {
		    "in " + symbols_.code(site->within - 1, loads).function};
	const Code &c = symbols_.code(site->pcs[0] - 1, loads);
	return {"at " + base_name(c.file) + ":" + std::to_string(c.line)};
}

}  // namespace linetrace

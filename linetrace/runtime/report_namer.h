// Names for the report: what a byte of the program's memory belongs to (a
// static, a heap block by the call that wanted it, a frame's variable, a
// thread's stack), and where the code at a site is.
#pragma once

#include "report_data.h"
#include "symbols.h"
#include "table.h"

#include <cstdint>
#include <map>
#include <functional>
#include <string>
#include <unordered_map>
#include <utility>

namespace linetrace {

struct CallStack;

// Where a heap block was asked for, as the report says it, and whether
// through an allocation helper.
struct BlockPlace {
	std::string where;
	bool through_helper = false;
};

class Namer {
      public:
	Namer() = default;

	// The object of the byte at `a`; without its name, where `named` is
	// false, for what needs only its bounds.  Named as what was loaded
	// when `s` was first shared.
	Holder holder(std::uintptr_t a, const Line *s, bool named = true);

	// Where the code at a site is: in the program's own code, out
	// through what a system header inlined there (an atomic's
	// fetch_add), where it can be told; as loaded in generation `loads`.
	const Code *place(std::uintptr_t pc, std::uint64_t loads);

      private:
	Holder block(const HeldBlock &h, bool named, std::uint64_t loads);
	BlockPlace allocated(const CallStack *site, std::uint64_t loads);

	Symbols symbols_;
	std::map<std::pair<const CallStack *, std::uint64_t>, BlockPlace>
	    sites_;
	// A block's name by its size, for each place: thousands of lines
	// hold blocks of one size from one place.
	std::map<std::pair<const BlockPlace *, std::uintptr_t>, std::string>
	    block_names_;
	// The place of each site's code, by its pc and load generation: the
	// same few sites stand at thousands of lines.
	struct PcHash {
		std::size_t
		operator()(
		    const std::pair<std::uintptr_t, std::uint64_t> &k) const
		{
			return std::hash<std::uintptr_t>()(
			    k.first ^ (k.second * 0x9E3779B97F4A7C15ULL));
		}
	};
	std::unordered_map<std::pair<std::uintptr_t, std::uint64_t>,
	    const Code *, PcHash>
	    places_;
};

}  // namespace linetrace

// Names from the program's symbol tables and debug information, through
// elfutils' libdwfl: each answer kept, so that each code address and each
// object is looked up once however often the report names it.  An address
// is named by the module mapped there in the load map's generation given
// (modules.h), a library closed since included; any_generation, by the
// one mapped now.
#pragma once

#include "modules.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace linetrace {

struct Code {
	std::string file;  // as the debug information has it
	int line = 0;
	std::string function;
};

// A place in the code and the function it is in: the code at an address,
// or a call inlined there.
struct Place {
	Code code;
	bool own = false;  // the program's code, not the system's
	bool returns_pointer = false;  // the function's type says so
};

struct Named {
	std::string name;  // "" if none
	std::uintptr_t start = 0, size = 0;
};

class Symbols {
      public:
	Symbols();
	Symbols(const Symbols &) = delete;
	Symbols &operator=(const Symbols &) = delete;
	~Symbols();

	// The variable or function whose storage holds `a`.
	const Named &object(
	    std::uintptr_t a, std::uint64_t generation = any_generation);
	// Where the code at `pc` is: the innermost inlined call's place.
	const Code &code(
	    std::uintptr_t pc, std::uint64_t generation = any_generation);
	// The first place, going out through the calls inlined at `pc`,
	// that is the program's own code rather than a system header's;
	// nullptr if every one is the system's.
	const Code *own_code(
	    std::uintptr_t pc, std::uint64_t generation = any_generation);
	// The code at `pc` and each call inlined there, innermost first.
	std::vector<Place> places(
	    std::uintptr_t pc, std::uint64_t generation = any_generation);
	// The local variable that holds `a` in the frame of the function at
	// `pc`, whose stack and frame pointers were `sp` and `fp` there.
	Named stack_variable(std::uintptr_t pc, std::uintptr_t sp,
	    std::uintptr_t fp, std::uintptr_t a,
	    std::uint64_t generation = any_generation);

	struct Impl;

      private:
	std::unique_ptr<Impl> impl_;
};

// A C++ name demangled; any other name as it is.
std::string demangled(const char *name);
// Whether `file` is a header or source of the system's, not the program's.
bool system_file(const std::string &file);

}  // namespace linetrace

// The program's names, through libdwfl.  libdwfl looks a symbol up by
// scanning the whole symbol table; a report that names thousands of
// objects reads each module's table once into a sorted list instead.
#include "symbols.h"

#include <cxxabi.h>
#include <dwarf.h>
#include <elfutils/libdw.h>
#include <elfutils/libdwfl.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace linetrace {

std::string
demangled(const char *name)
{
	// Only a mangled name is demangled: a C variable `i` is not `int`.
	if (name[0] != '_' || name[1] != 'Z')
		return name;
	int status = 0;
	char *d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
	// A variable's name with what the compiler added after a dot, as
	// LTO does to a static it makes global (`.0`, `.llvm.N`) and clang to
	// a block it makes a static of (`.body`), which the demangler does
	// not take: the name in the source is before it.
	if (const char *dot = std::strchr(name, '.');
	    d == nullptr && dot != nullptr) {
		const std::string before(name, dot);
		d = abi::__cxa_demangle(
		    before.c_str(), nullptr, nullptr, &status);
	}
	if (d == nullptr)
		return name;
	std::string s = d;
	std::free(d);
	return s;
}

bool
system_file(const std::string &file)
{
	return file.starts_with("/usr/") || file.starts_with("/lib/") ||
	    file.find("/c++/") != std::string::npos ||
	    file.find("/bits/") != std::string::npos;
}

namespace {

// A module as libdwfl reads it, each in a session of its own: a library
// closed and another mapped at its addresses since are both named, each
// at its own bias.
struct Loaded {
	const Module *module = nullptr;
	Dwfl *dwfl = nullptr;
	Dwfl_Module *dw = nullptr;
	bool table_read = false;
	std::vector<Named> table;  // its objects and functions by address
	std::unordered_map<std::uintptr_t, Named> objects;
	std::unordered_map<std::uintptr_t, Code> codes;
	std::unordered_map<std::uintptr_t, std::unique_ptr<Code>> own;
};

}  // namespace

struct Symbols::Impl {
	Dwfl_Callbacks callbacks{};
	std::unordered_map<std::size_t, Loaded> loaded;	 // by Module::index
	// The answers for an address no module holds.
	Named no_object;
	Code no_code;
};

namespace {

// The module at `a` in `generation`, read from its file on first use;
// nullptr where there is none, or its file is no longer the one loaded.
Loaded *
module_of(Symbols::Impl &s, std::uintptr_t a, std::uint64_t generation)
{
	const Module *m = module_at(a, generation);
	if (m == nullptr)
		return nullptr;
	auto [it, fresh] = s.loaded.try_emplace(m->index);
	Loaded &l = it->second;
	if (fresh) {
		l.module = m;
		const int fd = open(m->path, O_RDONLY | O_CLOEXEC);
		if (fd < 0)
			return nullptr;
		if (!same_file(*m, fd) ||
		    (l.dwfl = dwfl_begin(&s.callbacks)) == nullptr) {
			close(fd);
			return nullptr;
		}
		dwfl_report_begin(l.dwfl);
		// libdwfl keeps the descriptor, and closes it at dwfl_end.
		l.dw = dwfl_report_elf(
		    l.dwfl, m->path, m->path, fd, m->bias, false);
		dwfl_report_end(l.dwfl, nullptr, nullptr);
	}
	return l.dw != nullptr ? &l : nullptr;
}

const std::vector<Named> &
table_of(Loaded &l)
{
	if (l.table_read)
		return l.table;
	l.table_read = true;
	Dwfl_Module *m = l.dw;
	const int n = dwfl_module_getsymtab(m);
	for (int i = 1; i < n; i++) {
		GElf_Sym sym;
		GElf_Addr value = 0;
		const char *name = dwfl_module_getsym_info(
		    m, i, &sym, &value, nullptr, nullptr, nullptr);
		const int type = GELF_ST_TYPE(sym.st_info);
		// 64-bit ARM's mapping symbols ($d, $x and their numbered
		// kinds) mark where data and code begin, and name nothing.
		if (name == nullptr || name[0] == '\0' ||
		    (type == STT_NOTYPE && name[0] == '$') ||
		    sym.st_shndx == SHN_UNDEF ||
		    (type != STT_OBJECT && type != STT_FUNC &&
			type != STT_TLS && type != STT_NOTYPE))
			continue;
		l.table.push_back({name, value, sym.st_size});
	}
	std::sort(
	    l.table.begin(), l.table.end(), [](const Named &a, const Named &b) {
		    return a.start != b.start ? a.start < b.start
					      : a.size > b.size;
	    });
	return l.table;
}

// The name of the function a scope is, or was inlined from.
std::string
function_of(Dwarf_Die *scope)
{
	Dwarf_Attribute attr;
	Dwarf_Die origin;
	Dwarf_Die *named = scope;
	if (dwarf_attr_integrate(scope, DW_AT_abstract_origin, &attr) !=
		nullptr &&
	    dwarf_formref_die(&attr, &origin) != nullptr)
		named = &origin;
	const char *f = nullptr;
	if (dwarf_attr_integrate(named, DW_AT_linkage_name, &attr) != nullptr)
		f = dwarf_formstring(&attr);
	if (f == nullptr)
		f = dwarf_diename(named);
	return f != nullptr ? demangled(f) : "";
}

// Where an inlined call was made: a place in the function it was inlined
// into, the next function or inlined call out of `scopes[i]`.
// Scope i of the n in `scopes`.
bool
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
call_site(Dwarf_Die *scopes, int n, int i, Dwarf_Files *files, Code &c)
{
	Dwarf_Attribute attr;
	Dwarf_Word file = 0, line = 0;
	if (dwarf_formudata(
		dwarf_attr(&scopes[i], DW_AT_call_file, &attr), &file) != 0 ||
	    dwarf_formudata(
		dwarf_attr(&scopes[i], DW_AT_call_line, &attr), &line) != 0)
		return false;
	const char *name = dwarf_filesrc(files, file, nullptr, nullptr);
	if (name == nullptr || system_file(name))
		return false;
	c.file = name;
	c.line = static_cast<int>(line);
	for (int j = i + 1; j < n; j++) {
		const int tag = dwarf_tag(&scopes[j]);
		if (tag == DW_TAG_subprogram ||
		    tag == DW_TAG_inlined_subroutine) {
			c.function = function_of(&scopes[j]);
			break;
		}
	}
	return true;
}

// The innermost function, block or inlined call under `parent` that holds
// pc, found by walking the tree, as deep as its nesting of scopes.
bool
// NOLINTNEXTLINE(misc-no-recursion)
innermost_at(Dwarf_Die *parent, Dwarf_Addr pc, Dwarf_Die &out)
{
	Dwarf_Die c;
	if (dwarf_child(parent, &c) != 0)
		return false;
	do {
		const int tag = dwarf_tag(&c);
		if (tag == DW_TAG_subprogram || tag == DW_TAG_lexical_block ||
		    tag == DW_TAG_inlined_subroutine) {
			if (dwarf_haspc(&c, pc) > 0) {
				out = c;
				innermost_at(&c, pc, out);
				return true;
			}
		} else if (tag == DW_TAG_namespace ||
		    tag == DW_TAG_class_type || tag == DW_TAG_structure_type ||
		    tag == DW_TAG_union_type) {
			if (innermost_at(&c, pc, out))
				return true;
		}
	} while (dwarf_siblingof(&c, &c) == 0);
	return false;
}

// The scopes at pc of a compile unit, innermost first, each holding the
// one before, as the DIE tree has them (dwarf_getscopes alone goes from
// an inlined call straight to its compile unit); their number, and in
// *scopes a malloc'd array.  Where libdw cannot read the unit's address
// ranges (elfutils 0.188 with clang's DWARF 5), the tree is walked.
int
scopes_at(Dwarf_Die *cu, Dwarf_Addr pc, Dwarf_Die **scopes)
{
	*scopes = nullptr;
	Dwarf_Die *found = nullptr;
	Dwarf_Die innermost;
	if (dwarf_getscopes(cu, pc, &found) > 0)
		innermost = found[0];
	else if (!innermost_at(cu, pc, innermost)) {
		std::free(found);
		return 0;
	}
	std::free(found);
	const int n = dwarf_getscopes_die(&innermost, scopes);
	return n > 0 ? n : 0;
}

// The first call inlined at `pc`, going out, made from the program's own
// code.
std::unique_ptr<Code>
inlined_own_call(Dwfl_Module *m, std::uintptr_t pc)
{
	Dwarf_Addr bias = 0;
	Dwarf_Die *cu = dwfl_module_addrdie(m, pc, &bias);
	if (cu == nullptr)
		return nullptr;
	Dwarf_Die *scopes = nullptr;
	const int n = scopes_at(cu, pc - bias, &scopes);
	Dwarf_Files *files = nullptr;
	std::unique_ptr<Code> found;
	if (dwarf_getsrcfiles(cu, &files, nullptr) == 0)
		for (int i = 0; i < n && found == nullptr; i++) {
			auto c = std::make_unique<Code>();
			if (dwarf_tag(&scopes[i]) ==
				DW_TAG_inlined_subroutine &&
			    call_site(scopes, n, i, files, *c))
				found = std::move(c);
		}
	std::free(scopes);
	return found;
}

// Whether the function a scope is, or was inlined from, returns a pointer
// (through its typedefs and qualifiers).
bool
returns_pointer(Dwarf_Die *scope)
{
	Dwarf_Attribute attr;
	Dwarf_Die type;
	if (dwarf_attr_integrate(scope, DW_AT_type, &attr) == nullptr ||
	    dwarf_formref_die(&attr, &type) == nullptr)
		return false;
	// A chain of qualifiers is short; the bound keeps a cycle in bad
	// debug information from running on.
	for (int i = 0; i < 16; i++) {
		const int tag = dwarf_tag(&type);
		if (tag == DW_TAG_pointer_type)
			return true;
		if (tag != DW_TAG_typedef && tag != DW_TAG_const_type &&
		    tag != DW_TAG_volatile_type && tag != DW_TAG_restrict_type)
			return false;
		if (dwarf_attr_integrate(&type, DW_AT_type, &attr) == nullptr ||
		    dwarf_formref_die(&attr, &type) == nullptr)
			return false;
	}
	return false;
}

// The DWARF numbers of the stack and frame pointers, the registers
// __tsan_func_entry records (interface.cpp).
#if defined(__x86_64__)
constexpr unsigned sp_register = 7, fp_register = 6;  // rsp, rbp
#elif defined(__aarch64__)
constexpr unsigned sp_register = 31, fp_register = 29;	// sp, x29
#elif defined(__s390x__)
constexpr unsigned sp_register = 15, fp_register = 11;	// r15, r11
#else
#error "linetrace knows no frame registers for this processor"
#endif

// Where a frame's variables are reckoned from: its frame base (the
// canonical frame address for GCC, a register for clang), and the stack
// and frame pointers in its body.
struct FrameBase {
	std::uintptr_t base = 0, sp = 0, fp = 0;
};

// The canonical frame address of the function at `pc`, from its call
// frame information and its stack and frame pointers there; 0 if unknown.
std::uintptr_t
frame_address(Dwfl_Module *m, std::uintptr_t pc, const FrameBase &regs)
{
	const std::uintptr_t sp = regs.sp, fp = regs.fp;
	Dwarf_Addr bias = 0;
	Dwarf_CFI *cfi = dwfl_module_eh_cfi(m, &bias);
	if (cfi == nullptr)
		cfi = dwfl_module_dwarf_cfi(m, &bias);
	Dwarf_Frame *frame = nullptr;
	if (cfi == nullptr || dwarf_cfi_addrframe(cfi, pc - bias, &frame) != 0)
		return 0;
	Dwarf_Op *ops = nullptr;
	std::size_t n = 0;
	std::uintptr_t cfa = 0;
	if (dwarf_frame_cfa(frame, &ops, &n) == 0 && n == 1) {
		// A register and an offset, as DW_OP_bregx gives them.
		Dwarf_Word reg = ops[0].number, offset = ops[0].number2;
		if (ops[0].atom >= DW_OP_breg0 && ops[0].atom <= DW_OP_breg31) {
			reg = ops[0].atom - DW_OP_breg0;
			offset = ops[0].number;
		} else if (ops[0].atom != DW_OP_bregx) {
			reg = ~Dwarf_Word{0};
		}
		if (reg == sp_register)
			cfa = sp + offset;
		else if (reg == fp_register && fp != 0)
			cfa = fp + offset;
	}
	std::free(frame);
	return cfa;
}

// The frame base of a function at pc: DW_AT_frame_base, which GCC makes
// the canonical frame address and clang a register.
std::uintptr_t
frame_base(Dwarf_Die *function, std::uintptr_t pc, const FrameBase &regs)
{
	Dwarf_Attribute attr;
	Dwarf_Op *expr = nullptr;
	std::size_t len = 0;
	if (dwarf_attr_integrate(function, DW_AT_frame_base, &attr) ==
		nullptr ||
	    dwarf_getlocation_addr(&attr, pc, &expr, &len, 1) != 1 || len != 1)
		return 0;
	const unsigned atom = expr[0].atom;
	if (atom == DW_OP_call_frame_cfa)
		return regs.base;
	if (atom == DW_OP_reg0 + sp_register)
		return regs.sp;
	if (atom == DW_OP_reg0 + fp_register)
		return regs.fp;
	return 0;
}

// The variable among the children of `scope` that lies at `a`.

// Where a location of one operation puts a variable, or 0.
std::uintptr_t
located(const Dwarf_Op &op, const FrameBase &f)
{
	const auto offset = static_cast<std::intptr_t>(op.number);
	if (op.atom == DW_OP_fbreg)
		return f.base != 0 ? f.base + offset : 0;
	if (op.atom == DW_OP_breg0 + sp_register)
		return f.sp + offset;
	if (op.atom == DW_OP_breg0 + fp_register && f.fp != 0)
		return f.fp + offset;
	return 0;
}

bool
variable_at(Dwarf_Die *scope, std::uintptr_t pc, const FrameBase &base,
    std::uintptr_t a, Named &found)
{
	Dwarf_Die child;
	if (dwarf_child(scope, &child) != 0)
		return false;
	do {
		const int tag = dwarf_tag(&child);
		if (tag != DW_TAG_variable && tag != DW_TAG_formal_parameter)
			continue;
		Dwarf_Attribute attr;
		Dwarf_Op *expr = nullptr;
		std::size_t len = 0;
		if (dwarf_attr_integrate(&child, DW_AT_location, &attr) ==
			nullptr ||
		    dwarf_getlocation_addr(&attr, pc, &expr, &len, 1) != 1 ||
		    len != 1 || located(expr[0], base) == 0)
			continue;
		Dwarf_Die type;
		Dwarf_Word size = 0;
		if (dwarf_attr_integrate(&child, DW_AT_type, &attr) ==
			nullptr ||
		    dwarf_formref_die(&attr, &type) == nullptr ||
		    dwarf_aggregate_size(&type, &size) != 0)
			continue;
		const std::uintptr_t start = located(expr[0], base);
		if (a - start < size) {
			const char *name = dwarf_diename(&child);
			found = {name != nullptr ? name : "", start, size};
			return name != nullptr;
		}
	} while (dwarf_siblingof(&child, &child) == 0);
	return false;
}

}  // namespace

Symbols::Symbols() : impl_(std::make_unique<Impl>())
{
	impl_->callbacks.find_elf = dwfl_build_id_find_elf;
	impl_->callbacks.find_debuginfo = dwfl_standard_find_debuginfo;
	impl_->callbacks.section_address = dwfl_offline_section_address;
	// What was loaded since the last reading, which the lines shared
	// since were touched in.
	note_loads();
}

Symbols::~Symbols()
{
	for (auto &[index, l] : impl_->loaded)
		if (l.dwfl != nullptr)
			dwfl_end(l.dwfl);
}

const Named &
Symbols::object(std::uintptr_t a, std::uint64_t generation)
{
	Loaded *l = module_of(*impl_, a, generation);
	if (l == nullptr)
		return impl_->no_object;
	auto [it, fresh] = l->objects.try_emplace(a);
	if (!fresh)
		return it->second;
	const std::vector<Named> &t = table_of(*l);
	auto at = std::upper_bound(t.begin(), t.end(), a,
	    [](std::uintptr_t v, const Named &n) { return v < n.start; });
	// The nearest symbol at or below, or one that holds it among those
	// of one address (a symbol of size 0 is a label, not storage).
	while (at != t.begin()) {
		--at;
		if (a - at->start < std::max<std::uintptr_t>(at->size, 1)) {
			it->second = {
			    demangled(at->name.c_str()), at->start, at->size};
			break;
		}
		if (at->size != 0 && at->start + at->size <= a &&
		    a - at->start > (std::uintptr_t{1} << 20))
			break;
	}
	return it->second;
}

const Code &
Symbols::code(std::uintptr_t pc, std::uint64_t generation)
{
	Loaded *l = module_of(*impl_, pc, generation);
	if (l == nullptr)
		return impl_->no_code;
	auto [it, fresh] = l->codes.try_emplace(pc);
	if (!fresh)
		return it->second;
	Code &c = it->second;
	if (const char *name = dwfl_module_addrname(l->dw, pc))
		c.function = demangled(name);
	if (Dwfl_Line *line = dwfl_module_getsrc(l->dw, pc)) {
		if (const char *f = dwfl_lineinfo(
			line, nullptr, &c.line, nullptr, nullptr, nullptr))
			c.file = f;
	}
	return c;
}

const Code *
Symbols::own_code(std::uintptr_t pc, std::uint64_t generation)
{
	Loaded *l = module_of(*impl_, pc, generation);
	// The system's libraries are not the program's code, whatever their
	// debug information says of their sources.
	if (l == nullptr || system_file(l->module->path))
		return nullptr;
	auto [it, fresh] = l->own.try_emplace(pc);
	if (!fresh)
		return it->second.get();
	const Code &inner = code(pc, generation);
	if (!inner.file.empty() && !system_file(inner.file))
		it->second = std::make_unique<Code>(inner);
	else
		it->second = inlined_own_call(l->dw, pc);
	return it->second.get();
}

std::vector<Place>
Symbols::places(std::uintptr_t pc, std::uint64_t generation)
{
	std::vector<Place> out;
	Loaded *l = module_of(*impl_, pc, generation);
	if (l == nullptr)
		return out;
	Dwfl_Module *m = l->dw;
	const bool own_module = !system_file(l->module->path);
	Place place{code(pc, generation)};
	const auto done = [&] {
		place.own = own_module && !place.code.file.empty() &&
		    !system_file(place.code.file);
		out.push_back(place);
	};
	Dwarf_Addr bias = 0;
	Dwarf_Die *cu = dwfl_module_addrdie(m, pc, &bias);
	Dwarf_Die *scopes = nullptr;
	const int n = cu != nullptr ? scopes_at(cu, pc - bias, &scopes) : 0;
	Dwarf_Files *files = nullptr;
	if (n == 0 || dwarf_getsrcfiles(cu, &files, nullptr) != 0) {
		std::free(scopes);
		done();
		return out;
	}
	// Each place's function is the next function or inlined call out;
	// an inlined call's own place is where it was made, in the next.
	for (int i = 0; i < n; i++) {
		const int tag = dwarf_tag(&scopes[i]);
		if (tag != DW_TAG_subprogram &&
		    tag != DW_TAG_inlined_subroutine)
			continue;
		place.returns_pointer = returns_pointer(&scopes[i]);
		if (tag == DW_TAG_subprogram)
			break;
		place.code.function = function_of(&scopes[i]);
		done();
		Dwarf_Attribute attr;
		Dwarf_Word file = 0, line = 0;
		if (dwarf_formudata(
			dwarf_attr(&scopes[i], DW_AT_call_file, &attr),
			&file) != 0 ||
		    dwarf_formudata(
			dwarf_attr(&scopes[i], DW_AT_call_line, &attr),
			&line) != 0) {
			std::free(scopes);
			return out;
		}
		const char *name = dwarf_filesrc(files, file, nullptr, nullptr);
		place = Place{};
		place.code.file = name != nullptr ? name : "";
		place.code.line = static_cast<int>(line);
		// The function the symbol table names, unless a call inlined
		// further out names it.
		place.code.function = code(pc, generation).function;
	}
	std::free(scopes);
	done();
	return out;
}

// A frame's pc and registers, and an address in it.
// NOLINTBEGIN(bugprone-easily-swappable-parameters)
Named
Symbols::stack_variable(std::uintptr_t pc, std::uintptr_t sp, std::uintptr_t fp,
    std::uintptr_t a, std::uint64_t generation)
// NOLINTEND(bugprone-easily-swappable-parameters)
{
	Named found;
	Loaded *l = module_of(*impl_, pc, generation);
	if (l == nullptr || sp == 0)
		return found;
	Dwfl_Module *m = l->dw;
	const std::uintptr_t cfa = frame_address(m, pc, {0, sp, fp});
	Dwarf_Addr bias = 0;
	Dwarf_Die *cu = dwfl_module_addrdie(m, pc, &bias);
	if (cfa == 0 || cu == nullptr)
		return found;
	Dwarf_Die *scopes = nullptr;
	const int n = scopes_at(cu, pc - bias, &scopes);
	// The variables of the blocks and inlined calls at pc are in the
	// function's one frame.
	FrameBase frame{0, sp, fp};
	for (int i = 0; i < n; i++)
		if (dwarf_tag(&scopes[i]) == DW_TAG_subprogram) {
			frame.base =
			    frame_base(&scopes[i], pc - bias, {cfa, sp, fp});
			break;
		}
	// The function is the one inlined there, if any, else the one the
	// symbol table names.
	std::string function;
	for (int i = 0; i < n; i++) {
		if (variable_at(&scopes[i], pc - bias, frame, a, found)) {
			for (int j = i; j < n && function.empty(); j++)
				if (dwarf_tag(&scopes[j]) ==
				    DW_TAG_inlined_subroutine)
					function = function_of(&scopes[j]);
			if (function.empty())
				function = code(pc, generation).function;
			break;
		}
		if (dwarf_tag(&scopes[i]) == DW_TAG_subprogram)
			break;
	}
	std::free(scopes);
	if (!found.name.empty() && !function.empty())
		found.name += " in " + function;
	return found;
}

}  // namespace linetrace

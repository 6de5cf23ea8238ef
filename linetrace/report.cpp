// linetrace's report at exit: each line that changed hands between
// threads, falsely or truly shared, ranked by changes of hands, with the
// objects in it, each thread's bytes and the code that touched it; and the
// pairs of lines an adjacent-line prefetcher would move together.  Names
// come from the program's symbol table and debug information, through
// elfutils' libdwfl.

#include "trace.h"

#include <cxxabi.h>
#include <elfutils/libdwfl.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace linetrace {
namespace {

// The program's modules, as libdwfl reads them.
class Symbols {
      public:
	Symbols()
	{
		callbacks_.find_elf = dwfl_build_id_find_elf;
		callbacks_.find_debuginfo = dwfl_standard_find_debuginfo;
		callbacks_.section_address = dwfl_offline_section_address;
		dwfl_ = dwfl_begin(&callbacks_);
		if (dwfl_ == nullptr)
			return;
		dwfl_report_begin(dwfl_);
		dl_iterate_phdr(add, this);
		dwfl_report_end(dwfl_, nullptr, nullptr);
	}
	Symbols(const Symbols &) = delete;
	Symbols &operator=(const Symbols &) = delete;
	~Symbols()
	{
		if (dwfl_ != nullptr)
			dwfl_end(dwfl_);
	}

	// The symbol holding `a`, and `a`'s offset in it; "" if none.
	std::pair<std::string, std::uintptr_t>
	object(std::uintptr_t a) const
	{
		Dwfl_Module *m = module(a);
		if (m == nullptr)
			return {"", 0};
		GElf_Off offset = 0;
		GElf_Sym sym;
		const char *name = dwfl_module_addrinfo(
		    m, a, &offset, &sym, nullptr, nullptr, nullptr);
		if (name == nullptr)
			return {"", 0};
		return {demangle(name), static_cast<std::uintptr_t>(offset)};
	}

	// The source file, line and function of the code at `pc`.
	void
	code(std::uintptr_t pc, std::string &file, int &line,
	    std::string &function) const
	{
		file.clear();
		function.clear();
		line = 0;
		Dwfl_Module *m = module(pc);
		if (m == nullptr)
			return;
		if (const char *name = dwfl_module_addrname(m, pc))
			function = demangle(name);
		if (Dwfl_Line *l = dwfl_module_getsrc(m, pc)) {
			if (const char *f = dwfl_lineinfo(
				l, nullptr, &line, nullptr, nullptr, nullptr))
				file = f;
		}
	}

      private:
	static int
	add(dl_phdr_info *info, std::size_t /*size*/, void *self)
	{
		auto *s = static_cast<Symbols *>(self);
		const bool main =
		    info->dlpi_name == nullptr || info->dlpi_name[0] == '\0';
		// The program itself, the vDSO aside, and what it loaded.
		if (main && s->seen_main_)
			return 0;
		std::string path = main ? "/proc/self/exe" : info->dlpi_name;
		if (main)
			s->seen_main_ = true;
		if (access(path.c_str(), R_OK) != 0)
			return 0;
		dwfl_report_elf(s->dwfl_, path.c_str(), path.c_str(), -1,
		    info->dlpi_addr, false);
		return 0;
	}

	Dwfl_Module *
	module(std::uintptr_t a) const
	{
		return dwfl_ == nullptr ? nullptr : dwfl_addrmodule(dwfl_, a);
	}

	static std::string
	demangle(const char *name)
	{
		int status = 0;
		char *d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
		if (d == nullptr)
			return name;
		std::string s = d;
		std::free(d);
		return s;
	}

	Dwfl_Callbacks callbacks_{};
	Dwfl *dwfl_ = nullptr;
	bool seen_main_ = false;
};

struct Touch {
	int thread;
	const Private *p;
};

struct Object {
	std::string symbol;
	std::uintptr_t offset = 0, size = 0;
	int thread = 0;
	std::uint64_t reads = 0, writes = 0;
	unsigned first = 0, last = 0;  // bytes of the line
};

struct SiteOut {
	std::string file, function;
	int line = 0;
	std::uint64_t count = 0;
};

struct LineOut {
	std::uintptr_t line = 0;
	std::string kind;
	std::set<int> threads;
	std::uint64_t transfers = 0, false_transfers = 0;
	std::vector<Object> objects;
	std::vector<SiteOut> sites;
	std::string padding;  // what would separate the threads
	std::uintptr_t padding_bytes = 0;
};

// What holds `a`: a heap block by the code that allocated it, a thread's
// stack, or the symbol of static storage.
std::pair<std::string, std::uintptr_t>
name_of(std::uintptr_t a, const Records &r, const Symbols &symbols)
{
	const Block *found = nullptr;
	for (std::size_t i = r.block_count; i-- > 0;) {
		const Block &b = r.blocks[i];
		if (a >= b.start &&
		    a < b.start + std::max<std::uintptr_t>(b.size, 1) &&
		    (found == nullptr || (b.live && !found->live)))
			found = &b;
	}
	if (found != nullptr) {
		std::string file, function;
		int line = 0;
		symbols.code(found->pc - 1, file, line, function);
		std::string where = file.empty()
		    ? function
		    : file.substr(file.rfind('/') + 1) + ":" +
			std::to_string(line);
		if (where.empty())
			where = "unknown code";
		return {"heap block of " + std::to_string(found->size) +
			" bytes allocated at " + where,
		    a - found->start};
	}
	for (int i = 0; i < r.thread_count; i++) {
		const Thread *t = r.threads[i];
		if (t != nullptr && a >= t->stack_low && a < t->stack_high)
			return {"stack of thread " + std::to_string(i),
			    t->stack_high - a};
	}
	auto named = symbols.object(a);
	if (named.first.empty())
		return {"unknown", a};
	return named;
}

std::string
hex(std::uintptr_t v)
{
	char s[32];
	std::snprintf(s, sizeof s, "0x%" PRIxPTR, v);
	return s;
}

std::string
quoted(const std::string &s)
{
	std::string q = "\"";
	for (const char c : s) {
		if (c == '"' || c == '\\') {
			q += '\\';
			q += c;
		} else if (static_cast<unsigned char>(c) < 0x20) {
			char e[8];
			std::snprintf(e, sizeof e, "\\u%04x", c);
			q += e;
		} else {
			q += c;
		}
	}
	return q + "\"";
}

LineOut
describe(std::uintptr_t line, const std::vector<Touch> &touches,
    const Records &r, const Symbols &symbols)
{
	LineOut out;
	out.line = line;
	for (const Touch &t : touches) {
		out.transfers += t.p->transfers;
		out.false_transfers += t.p->false_transfers;
	}
	// A line is what most of its changes of hands were.
	out.kind = out.false_transfers * 2 > out.transfers ? "false" : "true";
	std::map<std::uintptr_t, SiteOut> sites;
	for (const Touch &t : touches) {
		out.threads.insert(t.thread);
		// Each run of bytes of one object, by what holds each byte.
		const std::uint64_t bytes = t.p->read_mask | t.p->write_mask;
		Object *o = nullptr;
		for (unsigned b = 0; b < line_size; b++) {
			if ((bytes >> b & 1) == 0) {
				o = nullptr;
				continue;
			}
			const auto [symbol, offset] =
			    name_of(line + b, r, symbols);
			if (o != nullptr && o->symbol == symbol &&
			    o->offset + o->size == offset) {
				o->size++;
				o->last = b;
				continue;
			}
			out.objects.push_back({symbol, offset, 1, t.thread,
			    t.p->reads, t.p->writes, b, b});
			o = &out.objects.back();
		}
		for (const Site &s : t.p->sites)
			if (s.pc != 0)
				sites[s.pc].count += s.count;
	}
	std::sort(out.objects.begin(), out.objects.end(),
	    [](const Object &a, const Object &b) {
		    return a.first != b.first ? a.first < b.first
					      : a.thread < b.thread;
	    });
	// Sites by source line: a load and a store of one statement are one.
	std::map<std::tuple<std::string, int, std::string>, std::uint64_t> by;
	for (auto &[pc, s] : sites) {
		symbols.code(pc - 1, s.file, s.line, s.function);
		by[{s.file, s.line, s.function}] += s.count;
	}
	for (const auto &[where, count] : by)
		out.sites.push_back({std::get<0>(where), std::get<2>(where),
		    std::get<1>(where), count});
	std::sort(out.sites.begin(), out.sites.end(),
	    [](const SiteOut &a, const SiteOut &b) {
		    return a.count > b.count;
	    });
	// Where the first thread's bytes end and another's begin, the bytes
	// that would put the other in a line of its own.
	for (std::size_t i = 1; i < out.objects.size(); i++) {
		const Object &a = out.objects[0], &b = out.objects[i];
		if (b.thread != a.thread && b.first > a.first) {
			out.padding_bytes = line_size - (b.first - a.first);
			out.padding = std::to_string(out.padding_bytes) +
			    " bytes between " + a.symbol + "+" +
			    std::to_string(a.offset) + " and " + b.symbol +
			    "+" + std::to_string(b.offset) +
			    ", or each thread's part aligned to 64 bytes (128 "
			    "where lines are fetched in pairs)";
			break;
		}
	}
	return out;
}

std::string
json_line(const LineOut &l)
{
	std::string s = "{\"kind\": " + quoted(l.kind) +
	    ", \"line\": " + quoted(hex(l.line)) + ", \"threads\": [";
	bool first = true;
	for (int t : l.threads) {
		s += (first ? "" : ", ") + std::to_string(t);
		first = false;
	}
	s += "], \"transfers\": " + std::to_string(l.transfers) +
	    ", \"false_transfers\": " + std::to_string(l.false_transfers) +
	    ", \"objects\": [";
	first = true;
	for (const Object &o : l.objects) {
		s += std::string(first ? "" : ", ") +
		    "{\"symbol\": " + quoted(o.symbol) +
		    ", \"offset\": " + std::to_string(o.offset) +
		    ", \"size\": " + std::to_string(o.size) +
		    ", \"thread\": " + std::to_string(o.thread) +
		    ", \"reads\": " + std::to_string(o.reads) +
		    ", \"writes\": " + std::to_string(o.writes) +
		    ", \"bytes\": [" + std::to_string(o.first) + ", " +
		    std::to_string(o.last) + "]}";
		first = false;
	}
	s += "], \"sites\": [";
	first = true;
	for (const SiteOut &site : l.sites) {
		s += std::string(first ? "" : ", ") +
		    "{\"file\": " + quoted(site.file) +
		    ", \"line\": " + std::to_string(site.line) +
		    ", \"function\": " + quoted(site.function) +
		    ", \"count\": " + std::to_string(site.count) + "}";
		first = false;
	}
	s += "], \"padding\": " + std::to_string(l.padding_bytes) +
	    ", \"padding_advice\": " + quoted(l.padding) + "}";
	return s;
}

// "count+0 (thread 1, bytes 0-3, 10000000 writes)".
std::string
said(const LineOut &l)
{
	std::string s;
	for (const Object &o : l.objects) {
		s += (s.empty() ? "" : ", ") + o.symbol + "+" +
		    std::to_string(o.offset) + " (thread " +
		    std::to_string(o.thread) + ", bytes " +
		    std::to_string(o.first) + "-" + std::to_string(o.last) +
		    ", " + std::to_string(o.reads) + " reads, " +
		    std::to_string(o.writes) + " writes)";
	}
	if (!l.sites.empty()) {
		const SiteOut &top = l.sites.front();
		s += "; mostly";
		if (!top.file.empty())
			s += " at " + top.file.substr(top.file.rfind('/') + 1) +
			    ":" + std::to_string(top.line);
		if (!top.function.empty())
			s += " in " + top.function;
	}
	return s;
}

bool
write_file(const char *path, const std::string &text)
{
	const std::string partial =
	    std::string(path) + "." + std::to_string(getpid()) + ".partial";
	FILE *f = std::fopen(partial.c_str(), "w");
	const char *why = nullptr;
	int error = 0;
	if (f == nullptr) {
		error = errno;
	} else {
		const bool ok =
		    std::fwrite(text.data(), 1, text.size(), f) == text.size();
		error = errno;
		if (std::fclose(f) != 0 || !ok) {
			error = error != 0 ? error : errno;
			std::remove(partial.c_str());
			why = "cannot write it";
		} else if (std::rename(partial.c_str(), path) != 0) {
			error = errno;
			std::remove(partial.c_str());
		} else {
			return true;
		}
	}
	std::fprintf(stderr, "linetrace: %s: %s\n", path,
	    error != 0 ? std::strerror(error) : why);
	return false;
}

}  // namespace

// The report's parts in the order they are written.
// NOLINTBEGIN(readability-function-cognitive-complexity)
bool
report(const Records &r)
{
	// Every thread's view of every line, by line.
	std::map<std::uintptr_t, std::vector<Touch>> touched;
	std::uint64_t dropped_accesses = 0;
	for (int i = 0; i < r.thread_count; i++) {
		const Thread *t = r.threads[i];
		if (t == nullptr)
			continue;
		dropped_accesses += t->dropped_accesses;
		for (std::size_t j = 0; j < thread_lines; j++)
			if (t->lines[j].line != 0)
				touched[t->lines[j].line].push_back(
				    {i, &t->lines[j]});
	}
	const Symbols symbols;
	std::vector<LineOut> lines, predicted;
	for (const auto &[line, touches] : touched) {
		std::uint64_t transfers = 0;
		for (const Touch &t : touches)
			transfers += t.p->transfers;
		if (transfers > 0)
			lines.push_back(describe(line, touches, r, symbols));
	}
	std::stable_sort(
	    lines.begin(), lines.end(), [](const LineOut &a, const LineOut &b) {
		    return a.transfers > b.transfers;
	    });
	// Two lines of one 128-byte block, written by different threads.
	const auto writers = [&](std::uintptr_t line) {
		std::set<int> w;
		for (const Touch &t : touched[line])
			if (t.p->writes > 0)
				w.insert(t.thread);
		return w;
	};
	for (const auto &[line, t] : touched) {
		if (line % (2 * line_size) != 0 ||
		    !touched.contains(line + line_size))
			continue;
		const std::set<int> a = writers(line),
				    b = writers(line + line_size);
		std::vector<int> both;
		std::set_intersection(a.begin(), a.end(), b.begin(), b.end(),
		    std::back_inserter(both));
		if (a.empty() || b.empty() || !both.empty())
			continue;
		LineOut first = describe(line, touched[line], r, symbols);
		LineOut second = describe(
		    line + line_size, touched[line + line_size], r, symbols);
		first.kind = "adjacent";
		first.threads.insert(
		    second.threads.begin(), second.threads.end());
		first.transfers += second.transfers;
		first.false_transfers += second.false_transfers;
		first.objects.insert(first.objects.end(),
		    second.objects.begin(), second.objects.end());
		first.sites.insert(first.sites.end(), second.sites.begin(),
		    second.sites.end());
		first.padding = "the two lines are fetched as a pair by an "
				"adjacent-line prefetcher: 128 bytes apart "
				"would part them";
		first.padding_bytes = line_size;
		predicted.push_back(first);
	}

	std::fprintf(stderr,
	    "linetrace: %" PRIu64 " accesses by %d threads; %zu line%s changed "
	    "hands between threads\n",
	    r.accesses, r.threads_seen, lines.size(),
	    lines.size() == 1 ? "" : "s");
	// A line that changed hands a few times only, as when the driver
	// reads each worker's result after joining it, is in the file but not
	// worth a line here.
	constexpr std::uint64_t few = 16;
	std::size_t shown = 0, quiet = 0;
	for (const LineOut &l : lines) {
		if (l.transfers <= few || shown == 3) {
			quiet++;
			continue;
		}
		shown++;
		std::fprintf(stderr,
		    "linetrace: %s sharing, %" PRIu64
		    " changes of hands (%" PRIu64 " false): %s\n",
		    l.kind.c_str(), l.transfers, l.false_transfers,
		    said(l).c_str());
		if (l.kind == "false" && !l.padding.empty())
			std::fprintf(stderr, "linetrace: to part them: %s\n",
			    l.padding.c_str());
	}
	if (quiet > 0)
		std::fprintf(stderr,
		    "linetrace: %zu more line%s changed hands%s%s\n", quiet,
		    quiet == 1 ? "" : "s",
		    shown == 3 ? ""
			       : (" " + std::to_string(few) +
				     " times or fewer each, as a line read "
				     "once after a join does")
				     .c_str(),
		    std::getenv("LINETRACE_OUT") != nullptr
			? "; all are in LINETRACE_OUT"
			: "; LINETRACE_OUT=FILE lists them");
	for (const LineOut &p : predicted)
		std::fprintf(stderr,
		    "linetrace: predicted: lines %s and %s, one 128-byte "
		    "block, written by different threads: %s\n",
		    hex(p.line).c_str(), hex(p.line + line_size).c_str(),
		    said(p).c_str());
	const std::uint64_t dropped = r.dropped_threads + r.dropped_shared +
	    r.dropped_blocks + dropped_accesses;
	if (dropped != 0)
		std::fprintf(stderr,
		    "linetrace: the tables were full: dropped %" PRIu64
		    " accesses of threads beyond %d, %" PRIu64
		    " lines beyond the shared table, %" PRIu64
		    " accesses beyond a thread's table, %" PRIu64
		    " heap blocks; what is reported is counted whole\n",
		    r.dropped_threads, max_threads, r.dropped_shared,
		    dropped_accesses, r.dropped_blocks);

	const char *path = std::getenv("LINETRACE_OUT");
	if (path == nullptr || path[0] == '\0')
		return true;
	std::string json = "{\"accesses\": " + std::to_string(r.accesses) +
	    ", \"threads\": " + std::to_string(r.threads_seen) +
	    ", \"dropped\": {\"thread_accesses\": " +
	    std::to_string(r.dropped_threads) +
	    ", \"lines\": " + std::to_string(r.dropped_shared) +
	    ", \"line_accesses\": " + std::to_string(dropped_accesses) +
	    ", \"blocks\": " + std::to_string(r.dropped_blocks) +
	    "},\n \"lines\": [";
	for (std::size_t i = 0; i < lines.size(); i++)
		json += (i > 0 ? ",\n  " : "\n  ") + json_line(lines[i]);
	json += "],\n \"predicted\": [";
	for (std::size_t i = 0; i < predicted.size(); i++)
		json += (i > 0 ? ",\n  " : "\n  ") + json_line(predicted[i]);
	json += "]}\n";
	return write_file(path, json);
}
// NOLINTEND(readability-function-cognitive-complexity)

}  // namespace linetrace

#include "contract.h"

#include <cstdint>
#include <optional>
#include <string>

namespace contract {
namespace {

constexpr int nworkers = 2;
constexpr int line_size = 64;

// Line numbers (0-based) at which each of a worker's lines appeared.
struct Seen {
	std::optional<size_t> start, report, count, res;
	std::uintmax_t address = 0;
};

std::string
at(size_t line)
{
	return "line " + std::to_string(line + 1) + ": ";
}

// Splits on the target's line ending and reports any other line ending
// found inside a line: on Windows a bare LF is as wrong as a CRLF elsewhere.
std::vector<std::string>
split(std::string_view out, std::string_view eol, std::vector<std::string> &bad)
{
	std::vector<std::string> lines;
	size_t pos = 0;
	while (pos < out.size()) {
		size_t end = out.find(eol, pos);
		if (end == std::string_view::npos) {
			bad.push_back(at(lines.size()) +
			    "output ends without a line ending");
			end = out.size();
		}
		std::string line(out.substr(pos, end - pos));
		if (line.find_first_of("\r\n") != std::string::npos)
			bad.push_back(at(lines.size()) +
			    "stray line ending inside the line");
		lines.push_back(std::move(line));
		pos = end + eol.size();
	}
	return lines;
}

void
once(std::optional<size_t> &slot, size_t line, const std::string &what,
    std::vector<std::string> &bad)
{
	if (slot)
		bad.push_back(at(line) + what + " again");
	else
		slot = line;
}

void
check_report(const std::string &hex, const std::string &value, size_t line,
    const Target &target, Seen seen[], std::vector<std::string> &bad)
{
	const bool lower_hex = !hex.empty() && hex[0] != '0' &&
	    hex.find_first_not_of("0123456789abcdef") == std::string::npos;
	if (!lower_hex) {
		bad.push_back(at(line) + "address \"" + hex +
		    "\" is not lowercase hex without leading zeros");
		return;
	}
	if (hex.size() > static_cast<size_t>(target.address_bits / 4)) {
		bad.push_back(at(line) + "address \"" + hex +
		    "\" is wider than " + std::to_string(target.address_bits) +
		    " bits");
		return;
	}
	if (value != "10000000")
		bad.push_back(
		    at(line) + "count is " + value + ", not 10000000");
	const std::uintmax_t address = std::stoull(hex, nullptr, 16);
	// The table starts a cache line, so the offset in the line names the
	// worker: slot 0 at 0, slot 1 four bytes on.
	const std::uintmax_t offset = address % line_size;
	if (offset != 0 && offset != 4) {
		bad.push_back(at(line) + "address " + hex +
		    " is neither the start of a 64-byte line nor 4 bytes into "
		    "one");
		return;
	}
	Seen &w = seen[offset / 4];
	once(w.report, line, "report of worker " + std::to_string(offset / 4),
	    bad);
	w.address = address;
}

// Splits "thread [HEX] [VALUE]" into its two bracketed fields.
bool
report_fields(const std::string &line, std::string &hex, std::string &value)
{
	const std::string head = "thread [", middle = "] [";
	if (line.rfind(head, 0) != 0 || line.back() != ']')
		return false;
	const size_t mid = line.find(middle, head.size());
	if (mid == std::string::npos)
		return false;
	hex = line.substr(head.size(), mid - head.size());
	value = line.substr(
	    mid + middle.size(), line.size() - 1 - mid - middle.size());
	return hex.find(']') == std::string::npos &&
	    value.find(']') == std::string::npos;
}

const char *
fate_name(Fate fate)
{
	switch (fate) {
	case Fate::reported:
		return "reported";
	case Fate::not_joined:
		return "not joined";
	case Fate::not_started:
		return "not started";
	}
	return "?";
}

void
check_presence(const Seen &w, int n, Fate fate, std::vector<std::string> &bad)
{
	const bool ran = fate != Fate::not_started;
	const bool joined = fate == Fate::reported;
	const struct {
		const char *what;
		bool present, wanted;
	} lines[] = {
	    {"start line", w.start.has_value(), ran},
	    {"report line", w.report.has_value(), ran},
	    {"\"count\" result line", w.count.has_value(), joined},
	    {"\"res\" result line", w.res.has_value(), joined},
	};
	for (const auto &l : lines) {
		if (l.present == l.wanted)
			continue;
		bad.push_back("worker " + std::to_string(n) + " (" +
		    fate_name(fate) + "): " + l.what +
		    (l.wanted ? " is missing" : " must not appear"));
	}
}

void
before(const std::optional<size_t> &first, const std::optional<size_t> &then,
    const std::string &rule, std::vector<std::string> &bad)
{
	if (first && then && *first > *then)
		bad.push_back(at(*then) + rule);
}

}  // namespace

std::vector<std::string>
violations(std::string_view out, const Target &target, const Expect &expect)
{
	std::vector<std::string> bad;
	const std::vector<std::string> lines = split(out, target.eol, bad);
	Seen seen[nworkers];

	for (size_t i = 0; i < lines.size(); i++) {
		const std::string &line = lines[i];
		std::string hex, value;
		bool known = false;
		for (int n = 0; n < nworkers && !known; n++) {
			const std::string num = std::to_string(n);
			if (line == num) {
				once(
				    seen[n].start, i, "start line " + num, bad);
				known = true;
			} else if (line == "count" + num + "= 10000000") {
				once(seen[n].count, i,
				    "\"count\" line of " + num, bad);
				known = true;
			}
		}
		if (known)
			continue;
		if (line == "res [989680]") {
			// Both "res" lines read the same: each belongs to the
			// "count" line nearest before it.
			Seen *owner = nullptr;
			for (Seen &w : seen)
				if (w.count &&
				    (!owner || *w.count > *owner->count))
					owner = &w;
			if (owner == nullptr || owner->res)
				bad.push_back(at(i) +
				    "\"res\" line without its \"count\" line "
				    "before it");
			else
				owner->res = i;
		} else if (report_fields(line, hex, value)) {
			check_report(hex, value, i, target, seen, bad);
			if (i + 1 >= lines.size() || !lines[i + 1].empty())
				bad.push_back(at(i) +
				    "report line is not followed by an empty "
				    "line");
			else
				i++;
		} else {
			bad.push_back(
			    at(i) + "unexpected line \"" + line + "\"");
		}
	}

	for (int n = 0; n < nworkers; n++) {
		const Seen &w = seen[n];
		const std::string num = std::to_string(n);
		check_presence(w, n, expect.worker[n], bad);
		before(w.start, w.report,
		    "report of worker " + num + " before its start line", bad);
		before(w.report, w.count,
		    "result of worker " + num + " before its report line", bad);
	}
	before(seen[0].count, seen[1].count,
	    "result of worker 1 before that of worker 0", bad);
	before(seen[0].res, seen[1].count,
	    "result of worker 1 before worker 0's \"res\" line", bad);
	if (seen[0].report && seen[1].report &&
	    seen[1].address != seen[0].address + 4)
		bad.push_back("the two slots are not 4 bytes apart");
	return bad;
}

std::string
join_lines(const std::vector<std::string> &lines, std::string_view eol)
{
	std::string s;
	for (const std::string &l : lines)
		s.append(l).append(eol);
	return s;
}

}  // namespace contract

#include "contract.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace contract {
namespace {

constexpr int nworkers = 2;
constexpr int line_size = 64;
const std::string total = "10000000", total_hex = "989680";

// Line numbers (0-based) at which each of a worker's lines appeared.
struct Seen {
	std::optional<size_t> start, report, count, res;
};

// A report line, before it is known whose it is.
struct Report {
	size_t line;
	std::uintmax_t address;
};

std::string
at(size_t line)
{
	return "line " + std::to_string(line + 1) + ": ";
}

// Splits after each LF, which ends a line on every target, and holds the
// CR before it to the target: Windows writes CRLF, everything else LF.
// The output and the line ending it is held to, in the order read.
// NOLINTBEGIN(bugprone-easily-swappable-parameters)
std::vector<std::string>
split(std::string_view out, std::string_view eol, std::vector<std::string> &bad)
// NOLINTEND(bugprone-easily-swappable-parameters)
{
	const bool crlf = eol == "\r\n";
	std::vector<std::string> lines;
	size_t pos = 0;
	while (pos < out.size()) {
		size_t end = out.find('\n', pos);
		if (end == std::string_view::npos) {
			bad.push_back(at(lines.size()) +
			    "output ends without a line ending");
			end = out.size();
		} else {
			const bool cr = end > pos && out[end - 1] == '\r';
			if (cr != crlf)
				bad.push_back(at(lines.size()) +
				    (crlf ? "ends in a bare LF, not CRLF"
					  : "ends in CRLF, not LF"));
		}
		size_t stop = end;
		if (stop > pos && out[stop - 1] == '\r')
			stop--;
		lines.emplace_back(out.substr(pos, stop - pos));
		pos = end + 1;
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

// Holds a report line's fields to their form; an address that is hex at
// all is kept even when its form is wrong, so that the one fault is the
// one reported.
void
check_report(const std::string &hex, const std::string &value, size_t line,
    const Target &target, std::vector<Report> &reports,
    std::vector<std::string> &bad)
{
	const bool lower_hex = !hex.empty() && hex[0] != '0' &&
	    hex.find_first_not_of("0123456789abcdef") == std::string::npos;
	if (!lower_hex)
		bad.push_back(at(line) + "address \"" + hex +
		    "\" is not lowercase hex without leading zeros");
	else if (hex.size() > static_cast<size_t>(target.address_bits / 4))
		bad.push_back(at(line) + "address \"" + hex +
		    "\" is wider than " + std::to_string(target.address_bits) +
		    " bits");
	if (value != total)
		bad.push_back(
		    at(line) + "count is " + value + ", not " + total);
	try {
		size_t used = 0;
		const std::uintmax_t address = std::stoull(hex, &used, 16);
		if (used == hex.size())
			reports.push_back({line, address});
	} catch (const std::exception &) {
		// Not hex at all: said above, and the report is nobody's.
	}
}

// Gives each report to its worker.  Slot 1 is 4 bytes after slot 0 at
// the start of a 64-byte line: with both reports, the lower address is
// worker 0's; with one, the offset in the line tells whose it is.
void
assign_reports(const std::vector<Report> &reports, Seen seen[],
    std::vector<std::string> &bad)
{
	for (size_t i = nworkers; i < reports.size(); i++)
		bad.push_back(at(reports[i].line) + "a third report line");
	if (reports.size() >= 2) {
		Report low = reports[0], high = reports[1];
		if (high.address < low.address)
			std::swap(low, high);
		seen[0].report = low.line;
		seen[1].report = high.line;
		if (high.address != low.address + 4)
			bad.push_back("the two slots are not 4 bytes apart");
		else if (low.address % line_size != 0)
			bad.push_back("slot 0 does not start a 64-byte line");
	} else if (reports.size() == 1) {
		const std::uintmax_t offset = reports[0].address % line_size;
		if (offset == 0 || offset == 4)
			seen[offset / 4].report = reports[0].line;
		else
			bad.push_back(at(reports[0].line) +
			    "address is neither the start of a 64-byte line "
			    "nor 4 bytes into one");
	}
}

// "count1= 10000000" and "res [989680]": the driver's result lines, whose
// values are checked here so that a wrong one is a wrong value, not an
// unknown line.  Returns the worker of a "count" line, -1 for "res", and
// -2 for a line of neither kind.
int
result_line(const std::string &line, size_t i, std::vector<std::string> &bad)
{
	if (line.starts_with("res [") && line.ends_with("]")) {
		const std::string v = line.substr(5, line.size() - 6);
		if (v != total_hex)
			bad.push_back(at(i) + "\"res\" line shows " + v +
			    ", not " + total_hex);
		return -1;
	}
	for (int n = 0; n < nworkers; n++) {
		const std::string head = "count" + std::to_string(n) + "= ";
		if (!line.starts_with(head))
			continue;
		const std::string v = line.substr(head.size());
		if (v != total) {
			std::string why = at(i);
			why += "\"count\" line of worker " + std::to_string(n);
			why += " shows " + v + ", not ";
			why += total;
			bad.push_back(why);
		}
		return n;
	}
	return -2;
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

// Every rule of the contract, named where it is checked, in one pass.
// NOLINTBEGIN(readability-function-cognitive-complexity)
std::vector<std::string>
violations(std::string_view out, const Target &target, const Expect &expect)
{
	std::vector<std::string> bad;
	const std::vector<std::string> lines = split(out, target.eol, bad);
	Seen seen[nworkers];
	std::vector<Report> reports;

	for (size_t i = 0; i < lines.size(); i++) {
		const std::string &line = lines[i];
		std::string hex, value;
		bool start = false;
		for (int n = 0; n < nworkers && !start; n++) {
			const std::string num = std::to_string(n);
			if (line == num) {
				once(
				    seen[n].start, i, "start line " + num, bad);
				start = true;
			}
		}
		if (start)
			continue;
		const int result = result_line(line, i, bad);
		if (result >= 0) {
			once(seen[result].count, i,
			    "\"count\" line of worker " +
				std::to_string(result),
			    bad);
		} else if (result == -1) {
			// Both "res" lines read the same.  The driver prints
			// worker 0's pair, then worker 1's: a "res" line is
			// the first worker's whose "count" came and whose "res"
			// has not.
			Seen *owner = nullptr;
			for (Seen &w : seen)
				if (w.count && *w.count < i && !w.res &&
				    (owner == nullptr ||
					*w.count < *owner->count))
					owner = &w;
			if (owner == nullptr)
				bad.push_back(at(i) +
				    "\"res\" line without its \"count\" line "
				    "before it");
			else
				owner->res = i;
		} else if (report_fields(line, hex, value)) {
			check_report(hex, value, i, target, reports, bad);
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
	assign_reports(reports, seen, bad);

	for (int n = 0; n < nworkers; n++) {
		const Seen &w = seen[n];
		const std::string num = std::to_string(n);
		check_presence(w, n, expect.worker[n], bad);
		before(w.start, w.report,
		    "report of worker " + num + " before its start line", bad);
		before(w.report, w.count,
		    "result of worker " + num + " before its report line", bad);
	}
	// Worker 0's pair comes whole before worker 1's.  Where worker 1's
	// "count" line came first of all, the rule above says so already.
	before(seen[0].count, seen[1].count,
	    "result of worker 1 before that of worker 0", bad);
	if (seen[0].count && seen[1].count && *seen[0].count < *seen[1].count)
		before(seen[0].res, seen[1].count,
		    "\"count\" line of worker 1 before worker 0's \"res\" line",
		    bad);
	return bad;
}
// NOLINTEND(readability-function-cognitive-complexity)

std::string
join_lines(const std::vector<std::string> &lines, std::string_view eol)
{
	std::string s;
	for (const std::string &l : lines)
		s.append(l).append(eol);
	return s;
}

}  // namespace contract

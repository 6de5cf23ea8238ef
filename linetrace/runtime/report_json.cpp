// The report as JSON (report_json.h), made a megabyte at a time as it is
// written, each line described in turn: a program may have hundreds of
// thousands, whose descriptions at once would take more memory than the
// trace did.
#include "report_json.h"

#include "platform.h"
#include "report_text.h"
#include "table.h"

#include <array>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace linetrace {
namespace {

// The length of the UTF-8 character that starts s[i], or 0 where none
// does: a byte of no character, one cut short, or one written longer than
// it needs or as a surrogate, none of which a JSON reader takes.
std::size_t
utf8_length(std::string_view s, std::size_t i)
{
	const auto at = [&](std::size_t k) {
		return i + k < s.size() ? static_cast<unsigned char>(s[i + k])
					: 0U;
	};
	const unsigned lead = at(0);
	std::size_t n = 0;
	unsigned low = 0x80, high = 0xbf;  // the second byte's range
	if (lead >= 0xc2 && lead <= 0xdf) {
		n = 2;
	} else if (lead >= 0xe0 && lead <= 0xef) {
		n = 3;
		low = lead == 0xe0 ? 0xa0 : low;
		high = lead == 0xed ? 0x9f : high;
	} else if (lead >= 0xf0 && lead <= 0xf4) {
		n = 4;
		low = lead == 0xf0 ? 0x90 : low;
		high = lead == 0xf4 ? 0x8f : high;
	} else {
		return 0;
	}
	if (at(1) < low || at(1) > high)
		return 0;
	for (std::size_t k = 2; k < n; k++)
		if (at(k) < 0x80 || at(k) > 0xbf)
			return 0;
	return n;
}

// Where the first byte from `i` on stands that a JSON string cannot hold
// as it is (a control, '"', '\\') or that begins a character beyond
// ASCII, or `s.size()`: eight bytes at a time, since nearly every string
// of a report has none, and a byte at a time took a tenth of the run of
// a program with tens of thousands of lines to report.
std::size_t
plain_until(std::string_view s, std::size_t i)
{
	constexpr std::uint64_t ones = 0x0101010101010101U;
	constexpr std::uint64_t highs = 0x8080808080808080U;
	// Some byte of `v` is 0; a byte after a 0 may be taken for one too,
	// which the byte-wise look that follows puts right.
	const auto has_zero = [](std::uint64_t v) {
		return ((v - ones) & ~v & highs) != 0;
	};
	for (; i + sizeof(std::uint64_t) <= s.size();
	     i += sizeof(std::uint64_t)) {
		std::uint64_t w = 0;
		std::memcpy(&w, s.data() + i, sizeof w);
		// Bytes of 0x80 and more; below 0x20; '"'; '\\'.
		if ((w & highs) != 0 || ((w - 0x20 * ones) & ~w & highs) != 0 ||
		    has_zero(w ^ ('"' * ones)) || has_zero(w ^ ('\\' * ones)))
			break;
	}
	return i;
}

// `s` as a JSON string, added to `json`: in place, since a report of many
// lines is tens of megabytes of them.  A byte that is no part of a UTF-8
// character (an argument, a file's name, may hold any) is written as the
// replacement character, U+FFFD, where it would make the file no JSON.
void
add_quoted(std::string &json, std::string_view s)
{
	// Characters a JSON string escapes (1): the controls, '"' and '\\';
	// and the bytes of characters beyond ASCII, which are looked at (2).
	static constexpr auto escaped = [] {
		std::array<unsigned char, 256> e{};
		for (int c = 0; c < 0x20; c++)
			e[c] = 1;
		e['"'] = e['\\'] = 1;
		for (int c = 0x80; c < 0x100; c++)
			e[c] = 2;
		return e;
	}();
	json += '"';
	std::size_t plain = 0;	// from here to the character at hand
	for (std::size_t i = plain_until(s, 0); i < s.size(); i++) {
		const auto c = static_cast<unsigned char>(s[i]);
		if (escaped[c] == 0)
			continue;
		if (escaped[c] == 2) {
			if (const std::size_t n = utf8_length(s, i); n != 0) {
				i += n - 1;
				continue;
			}
		}
		json.append(s, plain, i - plain);
		plain = i + 1;
		if (c == '"' || c == '\\') {
			json += '\\';
			json += static_cast<char>(c);
		} else if (c >= 0x80) {
			json += "\\ufffd";
		} else {
			char e[8];
			std::snprintf(e, sizeof e, "\\u%04x", c);
			json += e;
		}
	}
	json.append(s, plain, s.size() - plain);
	json += '"';
}

std::string
quoted(std::string_view s)
{
	std::string q;
	add_quoted(q, s);
	return q;
}

// `n` in decimal, added to `json`.
void
add_number(std::string &json, std::uint64_t n)
{
	char digits[24];
	const auto [end, error] =
	    std::to_chars(digits, digits + sizeof digits, n);
	json.append(digits, end);
}

// The functions the sites name, each said once in the file: a template's
// name runs to thousands of characters, and the same few stand at the
// sites of thousands of lines.
class FunctionNames {
      public:
	std::size_t
	of(const std::string &name)
	{
		const auto [seen, first] = known_.try_emplace(&name);
		if (!first)
			return seen->second;
		const auto [at, fresh] =
		    index_.try_emplace(name, names_.size());
		if (fresh)
			names_.push_back(name);
		seen->second = at->second;
		return at->second;
	}

	const std::vector<std::string_view> &
	names() const
	{
		return names_;
	}

      private:
	std::unordered_map<std::string_view, std::size_t> index_;
	// By the symbols' own string, so that a name is hashed once for each
	// code address, not for each site it stands at.
	std::unordered_map<const std::string *, std::size_t> known_;
	std::vector<std::string_view> names_;
};

// `[1, 2, 3]`, added to `json`.
void
add_numbers(std::string &json, const std::set<std::uint32_t> &numbers)
{
	json += "[";
	const char *comma = "";
	for (const std::uint32_t n : numbers) {
		json += comma;
		add_number(json, n);
		comma = ", ";
	}
	json += "]";
}

// The line as JSON, added to `json`: appended in place, since a report of
// many lines is tens of megabytes.
void
add_json(std::string &json, const ReportedLine &l, FunctionNames &functions,
    const Estimate *estimate)
{
	// The keys' lengths are the compiler's, not counted at each line.
	const auto field = [&](std::string_view key, std::uint64_t n) {
		json += key;
		add_number(json, n);
	};
	const auto text = [&](std::string_view key, std::string_view value) {
		json += key;
		add_quoted(json, value);
	};
	const auto flag = [&](std::string_view key, bool value) {
		json += key;
		json += value ? std::string_view("true")
			      : std::string_view("false");
	};
	text("{\"kind\": ", l.kind);
	text(", \"line\": ", hex(l.line));
	json += ", \"threads\": ";
	add_numbers(json, l.threads);
	field(", \"more_threads\": ", l.more_threads);
	field(", \"transfers\": ", l.transfers);
	field(", \"false_transfers\": ", l.false_transfers);
	json += ", \"counts\": [";
	const char *comma = "";
	for (const ThreadCounts &c : l.counts) {
		json += comma;
		field("{\"thread\": ", c.thread);
		field(", \"reads\": ", c.reads);
		field(", \"writes\": ", c.writes);
		json += "}";
		comma = ", ";
	}
	json += "], \"objects\": [";
	comma = "";
	const auto count = [&](std::string_view key, bool counted,
			       std::uint64_t n) {
		if (counted)
			field(key, n);
		else
			(json += key) += "null";
	};
	for (const ReportedObject &o : l.objects) {
		json += comma;
		text("{\"symbol\": ", o.symbol);
		field(", \"offset\": ", o.offset);
		field(", \"size\": ", o.size);
		field(", \"thread\": ", o.thread);
		count(", \"reads\": ", o.counted, o.reads);
		count(", \"writes\": ", o.counted, o.writes);
		json += o.counted ? ", \"counted\": \"object\""
				  : ", \"counted\": \"line\"";
		flag(", \"read\": ", o.read);
		flag(", \"written\": ", o.written);
		field(", \"bytes\": [", o.first);
		field(", ", o.last);
		if (o.assumed != nullptr)
			text("], \"assumed\": ", o.assumed);
		else
			json += "], \"assumed\": null";
		json += "}";
		comma = ", ";
	}
	json += "], \"sites\": [";
	comma = "";
	for (const ReportedSite &site : l.sites) {
		json += comma;
		text("{\"file\": ", site.code->file);
		field(", \"line\": ",
		    static_cast<std::uint64_t>(site.code->line));
		field(", \"function\": ", functions.of(site.code->function));
		field(", \"count\": ", site.count);
		json += "}";
		comma = ", ";
	}
	field("], \"padding\": ", l.padding_bytes);
	text(", \"padding_advice\": ", l.padding);
	json += ", \"padding_gaps\": [";
	comma = "";
	for (const PaddingGap &g : l.gaps) {
		json += comma;
		text("{\"after\": {\"symbol\": ", g.after_symbol);
		field(", \"offset\": ", g.after_offset);
		text("}, \"before\": {\"symbol\": ", g.before_symbol);
		field(", \"offset\": ", g.before_offset);
		field("}, \"bytes\": ", g.bytes);
		json += "}";
		comma = ", ";
	}
	field("], \"part_alignment\": ", l.part_alignment);
	if (estimate != nullptr && l.kind != "adjacent") {
		const LineCost e = cost_of(*estimate, writes_of(l));
		char numbers[160];
		std::snprintf(numbers, sizeof numbers,
		    ", \"cost_seconds\": {\"estimate\": %.6g, \"low\": %.6g, "
		    "\"high\": %.6g, \"share_of_run\": %.4g}",
		    e.median, e.low, e.high, e.share);
		json += numbers;
	}
	json += "}";
}
void
add_json(std::string &json, const LayoutPrediction &l)
{
	const auto numbers = [&](const std::vector<std::uintptr_t> &v) {
		json += "[";
		for (std::size_t i = 0; i < v.size(); i++)
			json += (i == 0 ? "" : ", ") + std::to_string(v[i]);
		json += "]";
	};
	const auto ranges = [&](const auto &v) {
		json += "[";
		for (std::size_t i = 0; i < v.size(); i++)
			json += (i == 0 ? "[" : ", [") +
			    std::to_string(v[i].first) + ", " +
			    std::to_string(v[i].second) + "]";
		json += "]";
	};
	json +=
	    "{\"kind\": \"layout\", \"symbol\": " + quoted(l.holder.symbol) +
	    ", \"address\": " + quoted(hex(l.holder.start)) +
	    ", \"size\": " + std::to_string(l.size) +
	    ", \"alignment\": " + std::to_string(l.align) +
	    ", \"alignment_from\": " + quoted(l.from) +
	    ", \"alignment_asked\": " + (l.asked ? "true" : "false") +
	    ", \"offset\": " + std::to_string(l.offset) +
	    ", \"sharing_offsets\": ";
	numbers(l.sharing);
	json += ", \"offset_128\": " + std::to_string(l.offset_128) +
	    ", \"sharing_offsets_128\": ";
	numbers(l.sharing_128);
	json += ", \"shares_at_128\": ";
	json += l.sharing_128.empty() ? "false" : "true";
	json += ", \"threads\": ";
	add_numbers(json, l.threads);
	json += ", \"parts\": [";
	for (std::size_t i = 0; i < l.parts.size(); i++) {
		const LayoutPrediction::ThreadBytes &p = l.parts[i];
		json += (i == 0 ? "" : ", ");
		json +=
		    "{\"thread\": " + std::to_string(p.thread) + ", \"read\": ";
		ranges(p.read);
		json += ", \"written\": ";
		ranges(p.written);
		const auto count = [&](std::uint64_t n) {
			return p.counted ? std::to_string(n) : "null";
		};
		json += ", \"reads\": " + count(p.reads) +
		    ", \"writes\": " + count(p.writes) + ", \"counted\": " +
		    (p.counted ? "\"object\"" : "\"lines\"") +
		    ", \"line_reads\": " + std::to_string(p.line_reads) +
		    ", \"line_writes\": " + std::to_string(p.line_writes) + "}";
	}
	json += "]}";
}

std::string
seconds_since(std::chrono::steady_clock::time_point t)
{
	char s[32];
	std::snprintf(s, sizeof s, "%.3f",
	    std::chrono::duration<double>(std::chrono::steady_clock::now() - t)
		.count());
	return s;
}

// The arguments, each from the next by a '\0', as a JSON array.
std::string
command_json(const std::string &args)
{
	std::string s = "[";
	std::size_t at = 0;
	bool first = true;
	while (at <= args.size() && !args.empty()) {
		const std::size_t end = args.find('\0', at);
		const std::string arg = args.substr(at, end - at);
		s += (first ? "" : ", ") + quoted(arg);
		first = false;
		if (end == std::string::npos)
			break;
		at = end + 1;
	}
	return s + "]";
}
void
add_json(std::string &json, const HandedOnce &h)
{
	json += "{\"symbol\": " + quoted(h.symbol) +
	    ", \"lines\": " + std::to_string(h.lines) + ", \"threads\": ";
	add_numbers(json, h.threads);
	json += "}";
}
// The run: how it ended, its accesses and threads, what was not counted.
std::string
head_json(const ReportSummary &r)
{
	const std::string &ending = r.ending;
	const bool partial = !ending.empty() && ending != "exec";
	return std::string("{\"partial\": ") + (partial ? "true" : "false") +
	    ", \"signal\": " + (partial ? quoted(ending) : "null") +
	    ", \"end\": " + quoted(ending.empty() ? "exit" : ending) +
	    ", \"accesses\": " + std::to_string(r.accesses) +
	    ", \"threads\": " + std::to_string(r.threads) +
	    ", \"dropped\": {\"no_memory\": " +
	    std::to_string(r.not_counted.no_memory) +
	    ", \"in_handlers\": " + std::to_string(r.not_counted.in_handler) +
	    ", \"no_slot\": " + std::to_string(r.not_counted.no_slot) +
	    ", \"no_stack\": " + std::to_string(r.not_counted.no_stack) +
	    "},\n \"lines\": [";
}

// The process, last, to say how long all of the report took to make.
std::string
process_json(const ReportSummary &r)
{
	return "{\"pid\": " + std::to_string(r.pid) +
	    ", \"parent\": " + std::to_string(r.parent) +
	    ", \"command\": " + command_json(r.arguments) +
	    ", \"started\": " + quoted(r.started_at) +
	    ", \"ended\": " + quoted(utc_now()) +
	    ", \"report_seconds\": " + seconds_since(r.began) + "}}\n";
}

// The file in chunks of about a megabyte, each section's items in turn.
class JsonChunks {
      public:
	JsonChunks(const ReportSummary &r, const LineAt &line_at)
	    : r_(r), line_at_(line_at)
	{
	}

	std::string_view
	next()
	{
		chunk_.clear();
		constexpr std::size_t enough = std::size_t{1} << 20;
		while (chunk_.size() < enough && section_ != Section::done)
			add_next();
		return chunk_;
	}

      private:
	enum class Section {
		head,
		lines,
		predicted,
		handed,
		functions,
		process,
		done
	};

	// Whether the section has an item more, its separator added; if
	// not, `after` is, and the next section begins.
	bool
	next_item(std::size_t count, const char *after)
	{
		if (at_ == count) {
			chunk_ += after;
			section_ = static_cast<Section>(
			    static_cast<int>(section_) + 1);
			at_ = 0;
			return false;
		}
		chunk_ += at_++ > 0 ? ",\n  " : "\n  ";
		return true;
	}

	void
	add_next()
	{
		const std::size_t i = at_;  // the item, if there is one
		switch (section_) {
		case Section::head:
			chunk_ += head_json(r_);
			section_ = Section::lines;
			break;
		case Section::lines:
			if (next_item(r_.lines, "],\n \"predicted\": ["))
				add_json(chunk_,
				    i < r_.shown.size() ? r_.shown[i]
							: line_at_(i),
				    functions_, r_.estimate);
			break;
		case Section::predicted:
			if (!next_item(r_.predicted.size() + r_.layouts.size(),
				"],\n \"handed_once\": ["))
				break;
			if (i < r_.predicted.size())
				add_json(chunk_, r_.predicted[i], functions_,
				    r_.estimate);
			else
				add_json(chunk_,
				    r_.layouts[i - r_.predicted.size()]);
			break;
		case Section::handed:
			if (next_item(
				r_.handed.size(), "],\n \"functions\": ["))
				add_json(chunk_, r_.handed[i]);
			break;
		case Section::functions:
			if (next_item(functions_.names().size(),
				"],\n \"process\": "))
				chunk_ +=
				    quoted(std::string(functions_.names()[i]));
			break;
		case Section::process:
			chunk_ += process_json(r_);
			section_ = Section::done;
			break;
		case Section::done:
			break;
		}
	}

	const ReportSummary &r_;
	const LineAt &line_at_;
	FunctionNames functions_;
	std::string chunk_;
	Section section_ = Section::head;
	std::size_t at_ = 0;  // in the section
};

}  // namespace

std::string
write_json_report(const ReportSummary &r, const LineAt &line_at)
{
	JsonChunks chunks(r, line_at);
	return write_report_file(r.out_path, [&] { return chunks.next(); });
}

}  // namespace linetrace

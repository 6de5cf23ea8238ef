#include "cost.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

namespace linetrace {
namespace {

// No results file of the benchmark comes near this.
constexpr std::size_t most_bytes = std::size_t{64} << 20;
// The case whose repetitions give the cost, and how many workers it has.
const std::string shared_case = "BM_TwoWorkers/4";
constexpr double workers = 2;

// A JSON value, as much of one as the results need.  An array's items, or
// an object's values in the order of its keys: a vector may hold a type
// not yet complete, a pair may not.
struct Json {
	enum Type { null, boolean, number, string, array, object } type = null;
	bool truth = false;
	double value = 0;
	std::string text;
	std::vector<Json> items;
	std::vector<std::string> keys;
};

// The value of `key` in the object `o`, or null for none.
const Json *
member(const Json &o, const std::string &key)
{
	for (std::size_t i = 0; i < o.keys.size(); i++)
		if (o.keys[i] == key)
			return &o.items[i];
	return nullptr;
}

// A recursive descent over the text, which fails on anything that is not
// JSON, and on nesting deeper than any results file has: the depth is
// bounded, so the recursion is.
// NOLINTBEGIN(misc-no-recursion)
class Parser {
      public:
	explicit Parser(const std::string &s) : s_(s)
	{
	}

	bool
	parse(Json &out)
	{
		if (!value(out, 0))
			return false;
		space();
		return at_ == s_.size();
	}

      private:
	void
	space()
	{
		while (at_ < s_.size() &&
		    (s_[at_] == ' ' || s_[at_] == '\n' || s_[at_] == '\r' ||
			s_[at_] == '\t'))
			at_++;
	}

	bool
	word(const char *w)
	{
		const std::size_t n = std::strlen(w);
		if (s_.compare(at_, n, w) != 0)
			return false;
		at_ += n;
		return true;
	}

	// The character after a backslash, or 0 for none JSON has.
	static char
	escaped(char c)
	{
		switch (c) {
		case 'n':
			return '\n';
		case 't':
			return '\t';
		case 'r':
			return '\r';
		case 'b':
			return '\b';
		case 'f':
			return '\f';
		case '"':
		case '\\':
		case '/':
			return c;
		default:
			return 0;
		}
	}

	bool
	string(std::string &out)
	{
		if (at_ >= s_.size() || s_[at_] != '"')
			return false;
		for (at_++; at_ < s_.size(); at_++) {
			char c = s_[at_];
			if (c == '"') {
				at_++;
				return true;
			}
			if (static_cast<unsigned char>(c) < 0x20)
				return false;
			if (c == '\\') {
				if (++at_ >= s_.size())
					return false;
				if (s_[at_] == 'u') {
					// No name the estimate reads has one:
					// kept as one mark.
					if (at_ + 4 >= s_.size())
						return false;
					at_ += 4;
					c = '?';
				} else if ((c = escaped(s_[at_])) == 0) {
					return false;
				}
			}
			out += c;
		}
		return false;
	}

	bool
	members(Json &out, int depth)
	{
		out.type = Json::object;
		at_++;
		space();
		if (at_ < s_.size() && s_[at_] == '}') {
			at_++;
			return true;
		}
		for (;;) {
			std::string key;
			space();
			if (!string(key))
				return false;
			space();
			if (at_ >= s_.size() || s_[at_++] != ':')
				return false;
			Json v;
			if (!value(v, depth + 1))
				return false;
			out.keys.push_back(std::move(key));
			out.items.push_back(std::move(v));
			space();
			if (at_ < s_.size() && s_[at_] == ',') {
				at_++;
				continue;
			}
			return at_ < s_.size() && s_[at_++] == '}';
		}
	}

	bool
	items(Json &out, int depth)
	{
		out.type = Json::array;
		at_++;
		space();
		if (at_ < s_.size() && s_[at_] == ']') {
			at_++;
			return true;
		}
		for (;;) {
			Json v;
			if (!value(v, depth + 1))
				return false;
			out.items.push_back(std::move(v));
			space();
			if (at_ < s_.size() && s_[at_] == ',') {
				at_++;
				continue;
			}
			return at_ < s_.size() && s_[at_++] == ']';
		}
	}

	bool
	value(Json &out, int depth)
	{
		if (depth > 32)
			return false;
		space();
		if (at_ >= s_.size())
			return false;
		const char c = s_[at_];
		if (c == '{')
			return members(out, depth);
		if (c == '[')
			return items(out, depth);
		if (c == '"') {
			out.type = Json::string;
			return string(out.text);
		}
		if (word("true") || word("false")) {
			out.type = Json::boolean;
			out.truth = s_[at_ - 2] == 'u';
			return true;
		}
		if (word("null"))
			return true;
		const std::size_t end =
		    s_.find_first_not_of("0123456789+-.eE", at_);
		const std::string number = s_.substr(
		    at_, (end == std::string::npos ? s_.size() : end) - at_);
		if (number.empty() || number.size() > 64)
			return false;
		char *stop = nullptr;
		out.type = Json::number;
		out.value = std::strtod(number.c_str(), &stop);
		at_ += number.size();
		return stop == number.c_str() + number.size() &&
		    std::isfinite(out.value);
	}

	const std::string &s_;
	std::size_t at_ = 0;
};
// NOLINTEND(misc-no-recursion)

// The whole of a regular file of at most most_bytes; or nothing, and why
// not.
std::optional<std::string>
read_small_file(const std::string &path, std::string &why)
{
	std::string out;
	const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
	if (fd < 0) {
		why = std::strerror(errno);
		return std::nullopt;
	}
	struct stat st {};
	if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
		why = "not a regular file";
		close(fd);
		return std::nullopt;
	}
	const char *too_big = "larger than any results file of the benchmark";
	if (static_cast<std::size_t>(st.st_size) > most_bytes) {
		why = too_big;
		close(fd);
		return std::nullopt;
	}
	char buffer[65536];
	for (;;) {
		const ssize_t n = read(fd, buffer, sizeof buffer);
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0) {
			why = std::strerror(errno);
			close(fd);
			return std::nullopt;
		}
		if (n == 0)
			break;
		out.append(buffer, static_cast<std::size_t>(n));
		if (out.size() > most_bytes) {
			why = too_big;
			close(fd);
			return std::nullopt;
		}
	}
	close(fd);
	return out;
}

// Seconds in one of the library's time units, or 0 for none it writes.
double
unit_seconds(const std::string &unit)
{
	if (unit == "ns")
		return 1e-9;
	if (unit == "us")
		return 1e-6;
	if (unit == "ms")
		return 1e-3;
	if (unit == "s")
		return 1;
	return 0;
}

// The extra time of a write in each repetition of the shared case of
// `benchmarks`, with the steps a worker counts a round; or false with why.
bool
repetitions(const Json &benchmarks, double steps, std::vector<double> &each,
    std::string &why)
{
	for (const Json &b : benchmarks.items) {
		const Json *name = member(b, "run_name");
		const Json *type = member(b, "run_type");
		if (name == nullptr || name->type != Json::string ||
		    (name->text != shared_case &&
			!name->text.starts_with(shared_case + "/")) ||
		    type == nullptr || type->text != "iteration")
			continue;
		if (const Json *failed = member(b, "error_occurred");
		    failed != nullptr && failed->truth) {
			const Json *message = member(b, "error_message");
			why = "its run of " + shared_case + " failed" +
			    (message != nullptr && !message->text.empty()
				    ? ": " + message->text
				    : std::string());
			return false;
		}
		const Json *time = member(b, "real_time");
		const Json *unit = member(b, "time_unit");
		const Json *penalty = member(b, "penalty");
		if (time == nullptr || time->type != Json::number ||
		    unit == nullptr || unit_seconds(unit->text) == 0 ||
		    penalty == nullptr || penalty->type != Json::number ||
		    !(penalty->value > 0) || !(time->value >= 0))
			continue;
		// The measured round against its reference in the same
		// iteration: what the shared line added, a write at a time.
		const double round = time->value * unit_seconds(unit->text);
		each.push_back(std::max(
		    0.0, round * (1 - 1 / penalty->value) / (workers * steps)));
	}
	if (each.empty()) {
		why = "no repetition of " + shared_case +
		    " with its time and penalty";
		return false;
	}
	return true;
}

}  // namespace

bool
read_write_cost(const std::string &path, WriteCost &cost, std::string &why)
{
	const std::optional<std::string> text = read_small_file(path, why);
	if (!text)
		return false;
	Json top;
	if (!Parser(*text).parse(top) || top.type != Json::object) {
		why = "not JSON, so not a results file of bench_counting";
		return false;
	}
	const Json *context = member(top, "context");
	const Json *benchmarks = member(top, "benchmarks");
	const Json *steps =
	    context != nullptr ? member(*context, "worker_steps") : nullptr;
	if (benchmarks == nullptr || benchmarks->type != Json::array) {
		why = "no benchmarks: not a results file of Google Benchmark";
		return false;
	}
	if (steps == nullptr || steps->type != Json::string) {
		why = "no worker_steps in its context: not a results file of "
		      "bench_counting";
		return false;
	}
	char *stop = nullptr;
	const double per_worker = std::strtod(steps->text.c_str(), &stop);
	if (stop == steps->text.c_str() || *stop != '\0' ||
	    !(per_worker >= 1) || !std::isfinite(per_worker)) {
		why = "worker_steps is not a number of steps";
		return false;
	}
	std::vector<double> each;
	if (!repetitions(*benchmarks, per_worker, each, why))
		return false;
	std::sort(each.begin(), each.end());
	const std::size_t h = each.size() / 2;
	cost.median =
	    each.size() % 2 != 0 ? each[h] : (each[h - 1] + each[h]) / 2;
	cost.low = each.front();
	cost.high = each.back();
	cost.repetitions = each.size();
	cost.source = shared_case + " of " + path;
	return true;
}

}  // namespace linetrace

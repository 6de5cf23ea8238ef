#include "traffic.h"

#include <fstream>
#include <sstream>

namespace traffic {
namespace {

// "1,234,567" to 1234567.
unsigned long long
number(std::string s)
{
	std::erase(s, ',');
	return std::stoull(s);
}

}  // namespace

Totals
measure(const std::string &valgrind, const std::vector<std::string> &argv)
{
	const std::string log = subprocess::scratch_path("lackey");
	std::vector<std::string> cmd = {valgrind, "--tool=lackey",
	    "--detailed-counts=yes", "--log-file=" + log};
	cmd.insert(cmd.end(), argv.begin(), argv.end());

	Totals t;
	t.run = subprocess::run(cmd);
	// Lines of the report start with "==PID==": "guest instrs: N" once,
	// then a table of "TYPE LOADS STORES ALUOPS", a row per value type.
	std::ifstream in(log);
	const bool written = in.is_open();
	bool table = false;
	for (std::string line; std::getline(in, line);) {
		t.log += line + '\n';
		std::istringstream words(line);
		std::string pid, first, second;
		words >> pid >> first;
		if (first == "guest" && words >> second &&
		    second == "instrs:") {
			words >> second;
			t.instructions = number(second);
		} else if (first == "Type") {
			table = true;
		} else if (table && first.empty()) {
			table = false;
		} else if (table && first[0] != '-') {
			std::string loads, stores;
			words >> loads >> stores;
			t.loads += number(loads);
			t.stores += number(stores);
		}
	}
	in.close();
	if (written)
		subprocess::remove_file(log);
	return t;
}

}  // namespace traffic

/*
 * Runs a program under valgrind's cachegrind and reads the event totals back from a scratch file,
 * deleted afterwards.
 */
#include "cachegrind.h"

#include <cstdio>
#include <fstream>
#include <sstream>

namespace cachegrind {

Totals
measure(const std::string &valgrind, const std::vector<std::string> &argv)
{
	const std::string out = subprocess::scratch_path("cachegrind");
	std::vector<std::string> cmd = {valgrind, "--tool=cachegrind",
	    "--cache-sim=yes", "--cachegrind-out-file=" + out};
	cmd.insert(cmd.end(), argv.begin(), argv.end());

	Totals t;
	t.run = subprocess::run(cmd);
	// The file names its events once, then totals them on one line.
	std::ifstream in(out);
	std::vector<std::string> names;
	for (std::string line; std::getline(in, line);) {
		std::istringstream words(line);
		std::string key;
		words >> key;
		// Names and totals pair by position: "events: Ir Dr", then "summary: 90 20", gives Ir 90
		// and Dr 20.
		if (key == "events:")
			for (std::string n; words >> n;)
				names.push_back(n);
		else if (key == "summary:")
			for (const std::string &n : names)
				words >> t.events[n];
	}
	// Windows would refuse to delete the file while it is open.
	in.close();
	std::remove(out.c_str());
	return t;
}

}  // namespace cachegrind

// What the benchmark's output tests share: running bench_counting (its
// file name is BENCH_COUNTING, the tests start in its folder), reading
// what it wrote, and a scratch folder for its files.
#pragma once

#include "subprocess.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace bench_test {

using subprocess::describe;

inline const std::string bench = BENCH_COUNTING;
// The nearest and the farthest distance, once each: enough for a verdict.
inline const std::string quick = "--benchmark_filter=BM_TwoWorkers/(4|256)/";
inline const std::string once = "--benchmark_min_time=0.001";

inline subprocess::Result
bench_run(
    const std::vector<std::string> &args, const subprocess::Options &opt = {})
{
	std::vector<std::string> argv = {bench};
	argv.insert(argv.end(), args.begin(), args.end());
	return subprocess::run(argv, opt);
}

inline std::string
read(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	std::ostringstream s;
	s << in.rdbuf();
	return s.str();
}

// Windows writes standard error in text mode, so its lines end in CRLF.
#ifdef _WIN32
inline const std::string eol = "\r\n";
#else
inline const std::string eol = "\n";
#endif

inline std::string
last_line(const std::string &text)
{
	const size_t end = text.find_last_not_of(eol);
	if (end == std::string::npos)
		return "";
	const size_t start = text.rfind('\n', end);
	return text.substr(
	    start == std::string::npos ? 0 : start + 1, end - start);
}

// The cases as the library lists them, each as a report names it.
inline std::vector<std::string>
all_cases()
{
	const subprocess::Result r = bench_run({"--benchmark_list_tests=true"});
	EXPECT_EQ(r.status, 0) << describe(r);
	std::vector<std::string> names;
	std::istringstream in(r.out);
	for (std::string line; std::getline(in, line);)
		names.push_back(line.substr(0, line.find('\r')));
	return names;
}

// A scratch directory of the test's own, gone with it.
class Scratch {
      public:
	Scratch() : dir_(subprocess::scratch_path("dir"))
	{
		std::filesystem::create_directory(dir_);
	}
	Scratch(const Scratch &) = delete;
	Scratch &operator=(const Scratch &) = delete;
	~Scratch()
	{
		std::filesystem::remove_all(dir_);
	}
	const std::string &
	dir() const
	{
		return dir_;
	}
	std::string
	path(const std::string &name) const
	{
		return dir_ + "/" + name;
	}
	// Everything in it, by name.
	std::vector<std::string>
	names() const
	{
		std::vector<std::string> n;
		for (const auto &e : std::filesystem::directory_iterator(dir_))
			n.push_back(e.path().filename().string());
		return n;
	}

      private:
	std::string dir_;
};

}  // namespace bench_test

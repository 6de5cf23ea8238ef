// What a shared line costs on this machine, from the counting benchmark's
// results (LINETRACE_COST=FILE, what `bench_counting --benchmark_out=FILE`
// wrote): the time one write to a line costs while another thread writes
// it too, measured as two workers 4 bytes apart against 256 apart, from
// which each reported line's writes become an estimate of the time they
// took in a plain run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace linetrace {

// The extra time of one write to a line another thread is writing: the
// median over the results' repetitions, and their least and most.
struct WriteCost {
	double median = 0, low = 0, high = 0;  // seconds a write
	std::size_t repetitions = 0;
	std::string source;  // "BM_TwoWorkers/4 of FILE"
};

// Reads the results file `path`: true with `cost` filled, or false with
// `why` saying in a few words what is missing ("no repetition of
// BM_TwoWorkers/4 with a penalty").  Reads nothing but the file; bounded
// in size, so that a device or a huge file is refused, not read.
bool read_write_cost(
    const std::string &path, WriteCost &cost, std::string &why);

}  // namespace linetrace

// The report as JSON, in LINETRACE_OUT: every line that changed hands, the
// predictions, the lines handed on once, the sites' functions and the
// process (docs/linetrace.md says each field).
#pragma once

#include "report_data.h"

#include <cstddef>
#include <functional>
#include <string>

namespace linetrace {

// The line that changed hands more than once of rank `i`, described when
// it is written.
using LineAt = std::function<ReportedLine(std::size_t i)>;

// Writes the report to `r.out_path`: "" or why it could not be written.
std::string write_json_report(const ReportSummary &r, const LineAt &line_at);

}  // namespace linetrace

// The report on standard error: the process, its accesses and threads,
// the first three lines that changed hands often, with their advice and
// cost, the lines handed on once, and the first few predictions.
#pragma once

#include "report_data.h"

#include <string>

namespace linetrace {

// The report's text, every line of it "linetrace: ..." and a newline.
std::string console_report(const ReportSummary &r);

}  // namespace linetrace

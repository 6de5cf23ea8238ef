// The report: a few lines on standard error, and the whole of it as JSON
// in LINETRACE_OUT, made at exit, before an exec, or when a signal ends
// the run (then said to be partial).
#pragma once

namespace linetrace {

// Whether the LINETRACE_* settings are good; if not, one line has said
// which is wrong, and the program is to run untraced.
bool settings_ok();
// Notes the start of the trace: its time, the process, and where the
// report goes; a forked child's report goes to LINETRACE_OUT.PID.
void start_report();
void start_child_report();

// False if LINETRACE_OUT could not be written (said on standard error).
bool report_at_exit();
void report_at_end(int signal);
void report_at_exec();
// The exec's report stands for nothing: the exec failed, and the run goes
// on, or (`signalled`) a signal came that untraced would have ended the
// program before it.  The run is reported again at its end.
void report_again(bool signalled);

}  // namespace linetrace

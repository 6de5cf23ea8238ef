#include "output.h"

#include "output_system.h"

#include <csignal>
#include <cstring>
#include <utility>

namespace {

// The file being written, for the signal handler to remove: a run that is
// interrupted leaves no half-written file beside the results.
char pending[4096];

extern "C" void
interrupted(int sig)
{
	if (pending[0] != '\0')
		output_system::remove_now(pending);
	std::signal(sig, SIG_DFL);
	std::raise(sig);
}

}  // namespace

ResultsFile::ResultsFile(std::string path, std::string &why)
    : path_(std::move(path))
{
	beside_ = output_system::replaceable(path_);
	writing_ = beside_ ? path_ + "." +
		std::to_string(output_system::process_id()) + ".partial"
			   : path_;
	if (beside_ && writing_.size() >= sizeof pending) {
		why = path_ + ": name too long";
		beside_ = false;
		return;
	}
	if (!beside_)
		return;
	// Made here, so that a file that cannot be written is said before
	// anything is measured; the library opens it again to write.
	if (const std::string error = output_system::create_new(writing_);
	    !error.empty()) {
		why = path_ + ": " + error;
		beside_ = false;
		return;
	}
	std::memcpy(pending, writing_.c_str(), writing_.size() + 1);
	// A signal ignored at the start (a run in the background of a shell,
	// or under nohup) stays ignored.
	for (const int sig : {SIGINT, SIGTERM})
		if (std::signal(sig, interrupted) == SIG_IGN)
			std::signal(sig, SIG_IGN);
}

ResultsFile::~ResultsFile()
{
	if (!beside_)
		return;
	pending[0] = '\0';
	output_system::remove_now(writing_.c_str());
}

bool
ResultsFile::commit(std::string &why)
{
	if (!beside_)
		return true;
	pending[0] = '\0';
	if (const std::string error = output_system::replace(writing_, path_);
	    !error.empty()) {
		why = path_ + ": " + error;
		return false;
	}
	beside_ = false;
	return true;
}

#include "results_file.h"

#include "process.h"

#include <cerrno>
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
		files::remove_now(pending);
	std::signal(sig, SIG_DFL);
	std::raise(sig);
}

}  // namespace

ResultsFile::ResultsFile(std::string path, std::string &why)
    : path_(std::move(path)), pending_(path_)
{
	if (!pending_.why().empty()) {
		why = path_ + ": " + pending_.why();
		return;
	}
	if (!pending_.beside())
		return;
	if (pending_.writing().size() >= sizeof pending) {
		why = path_ + ": " + std::strerror(ENAMETOOLONG);
		return;
	}
	// The handlers first, and the name they remove before the file is
	// made, so that no signal can come between and leave it behind.  One
	// ignored at the start (a run in the background of a shell, or under
	// nohup) stays ignored.
	std::memcpy(
	    pending, pending_.writing().c_str(), pending_.writing().size() + 1);
	for (const int sig : process::fatal_signals())
		if (std::signal(sig, interrupted) == SIG_IGN)
			std::signal(sig, SIG_IGN);
	// Made here, so that a file that cannot be written is said before
	// anything is measured; the library opens it again to write.
	if (const std::string error = pending_.create(); !error.empty()) {
		pending[0] = '\0';
		why = path_ + ": " + error;
	}
}

ResultsFile::~ResultsFile()
{
	// Removed before the handlers forget it, so that no signal between
	// leaves it behind.
	pending_.discard();
	pending[0] = '\0';
}

bool
ResultsFile::commit(std::string &why)
{
	// Named to the handlers until it is renamed: a signal before that
	// still removes it, and one after finds nothing there by the name.
	const std::string error = pending_.commit();
	pending[0] = '\0';
	if (!error.empty()) {
		why = path_ + ": " + error;
		return false;
	}
	return true;
}

// Runs a program as a child process and collects what it wrote and how it
// ended, on POSIX systems and on Windows alike.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace subprocess {

struct Options {
	// The child's whole environment; unset, it inherits ours.
	std::optional<std::map<std::string, std::string>> env;
	// Added to the environment, inherited or not.
	std::map<std::string, std::string> extra_env;
	bool stdin_closed = false;
	bool stdout_closed = false;  // nothing captured then
	// Where standard output goes instead of being captured.
	std::optional<std::string> stdout_path;
	// The same for standard error.
	bool stderr_closed = false;
	std::optional<std::string> stderr_path;
	// How long wait() lets the child run, from its start: past it the
	// child is killed, and the test fails with a message that names it.
	std::chrono::seconds deadline{120};
};

struct Result {
	std::string out, err;
	int status = -1;  // exit status; -1 if the child did not exit normally
	int signal = 0;	 // the signal that ended it, where one did
	std::string how;  // how the child ended, for failure messages
	bool overran = false;  // killed at its deadline
};

// A child that runs while its starter goes on, until wait() collects it.
// Its captured streams are scratch files, removed by wait(); a child never
// collected is killed when it is destroyed (a test that gave up on it
// wants nothing more of it), waited for, and its files removed.
class Child {
      public:
	Child() = default;
	Child(Child &&other) noexcept;
	Child &operator=(Child &&other) noexcept;
	Child(const Child &) = delete;
	Child &operator=(const Child &) = delete;
	~Child();

      private:
	friend Child spawn(
	    const std::vector<std::string> &argv, const Options &opt);
	friend Result wait(Child &child);
	friend bool send_signal(Child &child, int sig);
	void remove_files() noexcept;

#ifdef _WIN32
	void *process = nullptr;
#else
	int pid = -1;
#endif
	std::string out_path, err_path;	 // empty once removed
	bool captured = true;  // false if stdout went elsewhere, or nowhere
	std::string command;  // for the message at a deadline
	std::chrono::steady_clock::time_point deadline;
	std::chrono::seconds limit{0};
};

// Starts argv (argv[0] the program's path) in our directory, and returns
// without waiting.  Throws if it cannot be started, leaving no file.
Child spawn(const std::vector<std::string> &argv, const Options &opt = {});

// Waits for the child to end and collects what it wrote.  A child still
// running at its deadline (Options::deadline) is killed and the test
// fails, naming the command; the result says so.
Result wait(Child &child);

// Sends `sig` to a child not yet collected; false where it cannot (on
// Windows, which has no signals to send).
bool send_signal(Child &child, int sig);

// spawn, then wait.
Result run(const std::vector<std::string> &argv, const Options &opt = {});

// How r ended and what it wrote, for failure messages.
std::string describe(const Result &r);

// A fresh file name in the test's temporary directory, ending in .what.
std::string scratch_path(const char *what);

// The scratch files of this process still there: none once every child
// has been collected.
std::vector<std::string> scratch_left();

// Removes a file of ours, and throws if it cannot.
void remove_file(const std::string &path);

// A device that fails every write, where the system has one: a node of
// /dev/full's device in a scratch folder on POSIX systems (/dev/full
// itself where this process may make no node), and /dev/full under Wine,
// which maps drive Z: to the host's root.  Windows itself has none, and a
// full disk cannot be had for a test.
std::optional<std::string> full_device();

// Our own environment, to start a modified copy from.
std::map<std::string, std::string> environment();

}  // namespace subprocess

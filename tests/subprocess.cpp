#include "subprocess.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#endif

namespace subprocess {
namespace {

long
our_pid()
{
#ifdef _WIN32
	return static_cast<long>(GetCurrentProcessId());
#else
	return static_cast<long>(getpid());
#endif
}

std::string
scratch_prefix()
{
	return "run-" + std::to_string(our_pid()) + "-";
}

std::string
slurp(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	if (!in)
		throw std::runtime_error("cannot read " + path);
	std::ostringstream s;
	s << in.rdbuf();
	return s.str();
}

std::map<std::string, std::string>
child_env(const Options &opt)
{
	std::map<std::string, std::string> env =
	    opt.env ? *opt.env : environment();
	for (const auto &[k, v] : opt.extra_env)
		env[k] = v;
	return env;
}

#ifdef _WIN32

// Quotes one argument so that the C runtime's parser gives it back intact.
std::string
quote(const std::string &arg)
{
	if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos)
		return arg;
	std::string q = "\"";
	size_t slashes = 0;
	for (char c : arg) {
		if (c == '\\') {
			slashes++;
			continue;
		}
		q.append(c == '"' ? slashes * 2 + 1 : slashes, '\\');
		slashes = 0;
		q += c;
	}
	q.append(slashes * 2, '\\');
	return q + '"';
}

// Closes itself, so that no path out of spawn() leaks a handle.
class Handle {
      public:
	explicit Handle(HANDLE h = INVALID_HANDLE_VALUE) : h_(h)
	{
	}
	Handle(const Handle &) = delete;
	Handle &operator=(const Handle &) = delete;
	~Handle()
	{
		if (h_ != INVALID_HANDLE_VALUE && h_ != nullptr)
			CloseHandle(h_);
	}
	HANDLE
	get() const
	{
		return h_;
	}

      private:
	HANDLE h_;
};

// Inheritable, but a child gets only the handles its start names.
HANDLE
open_for_child(const std::string &path, bool write)
{
	SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
	HANDLE h =
	    CreateFileA(path.c_str(), write ? GENERIC_WRITE : GENERIC_READ,
		FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
		write ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
		nullptr);
	if (h == INVALID_HANDLE_VALUE)
		throw std::runtime_error("cannot open " + path + ": error " +
		    std::to_string(GetLastError()));
	return h;
}

// Lists the handles a child inherits: only its own three, so that children
// started one after another never hold each other's files open.
class HandleList {
      public:
	explicit HandleList(std::vector<HANDLE> handles)
	    : handles_(std::move(handles))
	{
		SIZE_T size = 0;
		InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
		storage_.resize(size);
		list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(
		    storage_.data());
		if (!InitializeProcThreadAttributeList(list_, 1, 0, &size))
			throw std::runtime_error(
			    "InitializeProcThreadAttributeList: error " +
			    std::to_string(GetLastError()));
		if (!UpdateProcThreadAttribute(list_, 0,
			PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
			handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
			DeleteProcThreadAttributeList(list_);
			throw std::runtime_error(
			    "UpdateProcThreadAttribute: error " +
			    std::to_string(GetLastError()));
		}
	}
	HandleList(const HandleList &) = delete;
	HandleList &operator=(const HandleList &) = delete;
	~HandleList()
	{
		DeleteProcThreadAttributeList(list_);
	}
	LPPROC_THREAD_ATTRIBUTE_LIST
	get() const
	{
		return list_;
	}

      private:
	std::vector<HANDLE> handles_;
	std::vector<char> storage_;
	LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

#endif

}  // namespace

Child::Child(Child &&other) noexcept
{
	*this = std::move(other);
}

Child &
Child::operator=(Child &&other) noexcept
{
	std::swap(out_path, other.out_path);
	std::swap(err_path, other.err_path);
	std::swap(captured, other.captured);
	std::swap(command, other.command);
	std::swap(deadline, other.deadline);
	std::swap(limit, other.limit);
#ifdef _WIN32
	std::swap(process, other.process);
#else
	std::swap(pid, other.pid);
#endif
	return *this;
}

// A child never collected is killed, since the test that started it has
// given up on it, and waited for all the same: until it ends it holds its
// files open, and Windows would not let them go.
Child::~Child()
{
#ifdef _WIN32
	if (process != nullptr) {
		TerminateProcess(process, 1);
		WaitForSingleObject(process, INFINITE);
		CloseHandle(process);
	}
#else
	if (pid > 0) {
		kill(pid, SIGKILL);
		while (waitpid(pid, nullptr, 0) == -1 && errno == EINTR)
			;
	}
#endif
	remove_files();
}

void
Child::remove_files() noexcept
{
	for (std::string *path : {&out_path, &err_path})
		if (!path->empty()) {
			std::remove(path->c_str());
			path->clear();
		}
}

std::string
describe(const Result &r)
{
	return r.how + "\n--- stdout ---\n" + r.out + "--- stderr ---\n" +
	    r.err;
}

// Unique among the test processes ctest runs at once, and their threads.
// Captured streams go to such files rather than pipes: nothing to drain
// while the child runs, and the bytes arrive exactly as the child wrote.
std::string
scratch_path(const char *what)
{
	static std::atomic<unsigned> serial{0};
	return testing::TempDir() + scratch_prefix() +
	    std::to_string(serial++) + '.' + what;
}

std::vector<std::string>
scratch_left()
{
	std::vector<std::string> left;
	const std::string prefix = scratch_prefix();
	for (const auto &entry :
	    std::filesystem::directory_iterator(testing::TempDir())) {
		const std::string name = entry.path().filename().string();
		if (name.starts_with(prefix))
			left.push_back(entry.path().string());
	}
	return left;
}

void
remove_file(const std::string &path)
{
	if (std::remove(path.c_str()) != 0)
		throw std::runtime_error(
		    "cannot remove " + path + ": " + std::strerror(errno));
}

namespace {

// The time left until `deadline`, in whole milliseconds, 0 once past.
long long
left_ms(std::chrono::steady_clock::time_point deadline)
{
	const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
	    deadline - std::chrono::steady_clock::now());
	return left.count() > 0 ? left.count() : 0;
}

#ifndef _WIN32
// Waits for the child to end, killing it at its deadline: its wait status.
// Polled, since a wait for one child cannot be given a time limit; a
// child that ends is seen within a few milliseconds.
int
reap(pid_t pid, std::chrono::steady_clock::time_point deadline, bool &overran)
{
	int ws = 0;
	for (;;) {
		const pid_t got = waitpid(pid, &ws, WNOHANG);
		if (got == pid)
			return ws;
		if (got == -1 && errno != EINTR)
			throw std::runtime_error(
			    "waitpid: " + std::string(strerror(errno)));
		if (got == 0 && left_ms(deadline) == 0)
			break;
		if (got == 0) {
			const timespec pause{0, 2L * 1000 * 1000};
			nanosleep(&pause, nullptr);
		}
	}
	overran = true;
	kill(pid, SIGKILL);
	while (waitpid(pid, &ws, 0) == -1)
		if (errno != EINTR)
			throw std::runtime_error(
			    "waitpid: " + std::string(strerror(errno)));
	return ws;
}
#endif

}  // namespace

Result
wait(Child &child)
{
	Result r;
#ifdef _WIN32
	for (;;) {
		const long long ms = left_ms(child.deadline);
		if (WaitForSingleObject(child.process,
			static_cast<DWORD>(std::min<long long>(ms, 1000))) !=
		    WAIT_TIMEOUT)
			break;
		if (ms == 0) {
			r.overran = true;
			TerminateProcess(child.process, 1);
			WaitForSingleObject(child.process, INFINITE);
			break;
		}
	}
	DWORD code = 0;
	GetExitCodeProcess(child.process, &code);
	CloseHandle(child.process);
	child.process = nullptr;
	r.status = static_cast<int>(code);
	r.how = "exited with status " + std::to_string(code);
#else
	bool overran = false;
	const int ws = reap(child.pid, child.deadline, overran);
	r.overran = overran;
	child.pid = -1;
	if (WIFEXITED(ws)) {
		r.status = WEXITSTATUS(ws);
		r.how = "exited with status " + std::to_string(r.status);
	} else {
		r.signal = WTERMSIG(ws);
		r.how = "killed by signal " + std::to_string(r.signal);
	}
#endif
	if (r.overran) {
		r.how = "still running after " +
		    std::to_string(child.limit.count()) +
		    " s, so killed at its deadline";
		ADD_FAILURE() << child.command << ": " << r.how;
	}
	if (child.captured)
		r.out = slurp(child.out_path);
	if (!child.err_path.empty())
		r.err = slurp(child.err_path);
	// Each is removed once read, and a file that will not go is a
	// failure: it would be left behind.
	for (std::string *path : {&child.out_path, &child.err_path})
		if (!path->empty()) {
			const std::string p = std::move(*path);
			path->clear();
			remove_file(p);
		}
	return r;
}

bool
send_signal(Child &child, int sig)
{
#ifdef _WIN32
	(void)child;
	(void)sig;
	return false;
#else
	return child.pid > 0 && kill(child.pid, sig) == 0;
#endif
}

Result
run(const std::vector<std::string> &argv, const Options &opt)
{
	Child child = spawn(argv, opt);
	return wait(child);
}

std::optional<std::string>
full_device()
{
#ifdef _WIN32
	const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
	if (ntdll == nullptr ||
	    GetProcAddress(ntdll, "wine_get_version") == nullptr)
		return std::nullopt;
	return "Z:\\dev\\full";
#else
	// A node of that device in a folder of this test's own, so that no
	// test of a root's writes to the system's /dev; made once, and removed
	// at exit.  Where nodes cannot be made (a user's run), /dev/full.
	static const std::string node = [] {
		static char dir[] = "/tmp/count-full-XXXXXX";
		if (mkdtemp(dir) == nullptr)
			return std::string("/dev/full");
		std::string path = std::string(dir) + "/full";
		if (mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 7)) != 0) {
			rmdir(dir);
			return std::string("/dev/full");
		}
		std::atexit([] {
			unlink((std::string(dir) + "/full").c_str());
			rmdir(dir);
		});
		return path;
	}();
	return node;
#endif
}

#ifdef _WIN32

std::map<std::string, std::string>
environment()
{
	std::map<std::string, std::string> env;
	char *block = GetEnvironmentStringsA();
	for (const char *p = block; *p != '\0'; p += strlen(p) + 1) {
		const std::string entry(p);
		// Skips the per-drive "=C:=C:\dir" entries, which have no name.
		const size_t eq = entry.find('=', 1);
		if (eq != std::string::npos)
			env[entry.substr(0, eq)] = entry.substr(eq + 1);
	}
	FreeEnvironmentStringsA(block);
	return env;
}

Child
spawn(const std::vector<std::string> &argv, const Options &opt)
{
	std::string cmdline;
	for (const std::string &a : argv) {
		if (!cmdline.empty())
			cmdline += ' ';
		cmdline += quote(a);
	}
	std::string block;
	for (const auto &[k, v] : child_env(opt))
		block += k + '=' + v + '\0';
	block += '\0';
	if (block.size() == 1)
		block += '\0';

	Child child;
	child.captured = !opt.stdout_path && !opt.stdout_closed;
	if (child.captured)
		child.out_path = scratch_path("out");
	const bool err_captured = !opt.stderr_path && !opt.stderr_closed;
	if (err_captured)
		child.err_path = scratch_path("err");
	// Any throw from here on removes the files the child would have had.
	const Handle out(opt.stdout_closed
		? INVALID_HANDLE_VALUE
		: open_for_child(
		      child.captured ? child.out_path : *opt.stdout_path,
		      true));
	const Handle err(opt.stderr_closed
		? INVALID_HANDLE_VALUE
		: open_for_child(
		      err_captured ? child.err_path : *opt.stderr_path, true));
	const Handle in(opt.stdin_closed ? INVALID_HANDLE_VALUE
					 : open_for_child("NUL", false));
	std::vector<HANDLE> inherited;
	if (!opt.stderr_closed)
		inherited.push_back(err.get());
	if (!opt.stdout_closed)
		inherited.push_back(out.get());
	if (!opt.stdin_closed)
		inherited.push_back(in.get());
	const HandleList list(inherited);

	STARTUPINFOEXA si{};
	si.StartupInfo.cb = sizeof si;
	si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
	si.StartupInfo.hStdInput = in.get();
	si.StartupInfo.hStdOutput = out.get();
	si.StartupInfo.hStdError = err.get();
	si.lpAttributeList = list.get();
	PROCESS_INFORMATION pi{};
	if (!CreateProcessA(argv[0].c_str(), cmdline.data(), nullptr, nullptr,
		TRUE, EXTENDED_STARTUPINFO_PRESENT, block.data(), nullptr,
		&si.StartupInfo, &pi))
		throw std::runtime_error("cannot start " + argv[0] +
		    ": error " + std::to_string(GetLastError()));
	CloseHandle(pi.hThread);
	child.process = pi.hProcess;
	child.command = cmdline;
	child.limit = opt.deadline;
	child.deadline = std::chrono::steady_clock::now() + opt.deadline;
	return child;
}

#else

std::map<std::string, std::string>
environment()
{
	std::map<std::string, std::string> env;
	for (char **e = environ; *e != nullptr; e++) {
		const std::string entry(*e);
		const size_t eq = entry.find('=');
		if (eq != std::string::npos)
			env[entry.substr(0, eq)] = entry.substr(eq + 1);
	}
	return env;
}

Child
spawn(const std::vector<std::string> &argv, const Options &opt)
{
	std::vector<char *> args;
	args.reserve(argv.size() + 1);
	for (const std::string &a : argv)
		args.push_back(const_cast<char *>(a.c_str()));
	args.push_back(nullptr);
	std::vector<std::string> entries;
	for (const auto &[k, v] : child_env(opt)) {
		std::string entry = k;
		entry += '=';
		entry += v;
		entries.push_back(entry);
	}
	std::vector<char *> envp;
	envp.reserve(entries.size() + 1);
	for (std::string &e : entries)
		envp.push_back(e.data());
	envp.push_back(nullptr);

	Child child;
	child.captured = !opt.stdout_path && !opt.stdout_closed;
	if (child.captured)
		child.out_path = scratch_path("out");
	const bool err_captured = !opt.stderr_path && !opt.stderr_closed;
	if (err_captured)
		child.err_path = scratch_path("err");
	posix_spawn_file_actions_t fa;
	posix_spawn_file_actions_init(&fa);
	if (opt.stdin_closed)
		posix_spawn_file_actions_addclose(&fa, 0);
	else
		posix_spawn_file_actions_addopen(
		    &fa, 0, "/dev/null", O_RDONLY, 0);
	if (opt.stdout_closed)
		posix_spawn_file_actions_addclose(&fa, 1);
	else
		posix_spawn_file_actions_addopen(&fa, 1,
		    (child.captured ? child.out_path : *opt.stdout_path)
			.c_str(),
		    O_WRONLY | O_CREAT | O_TRUNC, 0600);
	if (opt.stderr_closed)
		posix_spawn_file_actions_addclose(&fa, 2);
	else
		posix_spawn_file_actions_addopen(&fa, 2,
		    (err_captured ? child.err_path : *opt.stderr_path).c_str(),
		    O_WRONLY | O_CREAT | O_TRUNC, 0600);

	pid_t pid = -1;
	const int error = posix_spawn(
	    &pid, argv[0].c_str(), &fa, nullptr, args.data(), envp.data());
	posix_spawn_file_actions_destroy(&fa);
	// On failure the child may have made its files before exec failed:
	// the throw destroys it, and with it them.
	if (error != 0)
		throw std::runtime_error(
		    "cannot start " + argv[0] + ": " + strerror(error));
	child.pid = pid;
	for (const std::string &a : argv)
		child.command += (child.command.empty() ? "" : " ") + a;
	child.limit = opt.deadline;
	child.deadline = std::chrono::steady_clock::now() + opt.deadline;
	return child;
}

#endif

}  // namespace subprocess

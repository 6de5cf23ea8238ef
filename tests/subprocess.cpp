#include "subprocess.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;
#endif

namespace subprocess {
namespace {

std::string
slurp(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	std::ostringstream s;
	s << in.rdbuf();
	in.close();
	std::remove(path.c_str());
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

HANDLE
open_for_child(const std::string &path)
{
	SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
	HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE,
	    FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, CREATE_ALWAYS,
	    FILE_ATTRIBUTE_NORMAL, nullptr);
	if (h == INVALID_HANDLE_VALUE)
		throw std::runtime_error("cannot create " + path);
	return h;
}

#endif

}  // namespace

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
	std::ostringstream name;
	name << testing::TempDir() << "run-"
#ifdef _WIN32
	     << GetCurrentProcessId()
#else
	     << getpid()
#endif
	     << '-' << serial++ << '.' << what;
	return name.str();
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

Result
run(const std::vector<std::string> &argv, const Options &opt)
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

	const std::string out_path = scratch_path("out");
	const std::string err_path = scratch_path("err");
	HANDLE out = open_for_child(opt.stdout_path.value_or(out_path));
	HANDLE err = open_for_child(err_path);

	STARTUPINFOA si{};
	si.cb = sizeof si;
	si.dwFlags = STARTF_USESTDHANDLES;
	si.hStdInput = opt.stdin_closed ? INVALID_HANDLE_VALUE
					: GetStdHandle(STD_INPUT_HANDLE);
	si.hStdOutput = out;
	si.hStdError = err;
	PROCESS_INFORMATION pi{};
	const BOOL ok = CreateProcessA(argv[0].c_str(), cmdline.data(), nullptr,
	    nullptr, TRUE, 0, block.data(), nullptr, &si, &pi);
	CloseHandle(out);
	CloseHandle(err);
	if (!ok)
		throw std::runtime_error("cannot start " + argv[0] +
		    ": error " + std::to_string(GetLastError()));
	WaitForSingleObject(pi.hProcess, INFINITE);
	DWORD code = 0;
	GetExitCodeProcess(pi.hProcess, &code);
	CloseHandle(pi.hThread);
	CloseHandle(pi.hProcess);

	Result r;
	r.status = static_cast<int>(code);
	r.how = "exited with status " + std::to_string(code);
	r.out = opt.stdout_path ? "" : slurp(out_path);
	r.err = slurp(err_path);
	return r;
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

Result
run(const std::vector<std::string> &argv, const Options &opt)
{
	std::vector<char *> args;
	for (const std::string &a : argv)
		args.push_back(const_cast<char *>(a.c_str()));
	args.push_back(nullptr);
	std::vector<std::string> entries;
	for (const auto &[k, v] : child_env(opt))
		entries.push_back(k + '=' + v);
	std::vector<char *> envp;
	for (std::string &e : entries)
		envp.push_back(e.data());
	envp.push_back(nullptr);

	const std::string out_path = scratch_path("out");
	const std::string err_path = scratch_path("err");
	posix_spawn_file_actions_t fa;
	posix_spawn_file_actions_init(&fa);
	if (opt.stdin_closed)
		posix_spawn_file_actions_addclose(&fa, 0);
	else
		posix_spawn_file_actions_addopen(
		    &fa, 0, "/dev/null", O_RDONLY, 0);
	const std::string &out = opt.stdout_path ? *opt.stdout_path : out_path;
	posix_spawn_file_actions_addopen(
	    &fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
	posix_spawn_file_actions_addopen(
	    &fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);

	pid_t pid;
	const int error = posix_spawn(
	    &pid, argv[0].c_str(), &fa, nullptr, args.data(), envp.data());
	posix_spawn_file_actions_destroy(&fa);
	if (error != 0)
		throw std::runtime_error(
		    "cannot start " + argv[0] + ": " + strerror(error));
	int ws;
	while (waitpid(pid, &ws, 0) == -1)
		if (errno != EINTR)
			throw std::runtime_error(
			    "waitpid: " + std::string(strerror(errno)));

	Result r;
	if (WIFEXITED(ws)) {
		r.status = WEXITSTATUS(ws);
		r.how = "exited with status " + std::to_string(r.status);
	} else {
		r.how = "killed by signal " + std::to_string(WTERMSIG(ws));
	}
	r.out = opt.stdout_path ? "" : slurp(out_path);
	r.err = slurp(err_path);
	return r;
}

#endif

}  // namespace subprocess

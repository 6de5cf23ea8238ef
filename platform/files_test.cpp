// Writing a file whole: what each kind of path becomes, what is left
// beside it, and the reason of each failure.  Devices are nodes made in a
// scratch folder with the numbers of the system's own, never the system's.

#include "files.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <thread>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// A folder of the test's own, gone with it, with whatever was made in it.
class Scratch {
      public:
	Scratch() : dir_(fresh_name())
	{
		std::filesystem::create_directory(dir_);
	}
	Scratch(const Scratch &) = delete;
	Scratch &operator=(const Scratch &) = delete;
	~Scratch()
	{
		std::error_code ignored;
		std::filesystem::remove_all(dir_, ignored);
	}
	std::string
	path(const std::string &name) const
	{
		return dir_ + "/" + name;
	}
	// Everything in the folder `sub` of it, by name, sorted.
	std::vector<std::string>
	names(const std::string &sub = "") const
	{
		std::vector<std::string> n;
		for (const auto &e :
		    std::filesystem::directory_iterator(dir_ + "/" + sub))
			n.push_back(e.path().filename().string());
		std::sort(n.begin(), n.end());
		return n;
	}

      private:
	static std::string
	fresh_name()
	{
		static std::atomic<unsigned> serial{0};
#ifdef _WIN32
		const long pid = static_cast<long>(GetCurrentProcessId());
#else
		const long pid = static_cast<long>(getpid());
#endif
		return testing::TempDir() + "files_test." +
		    std::to_string(pid) + "." + std::to_string(serial++);
	}
	std::string dir_;
};

std::string
read(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	std::ostringstream s;
	s << in.rdbuf();
	return s.str();
}

void
write(const std::string &path, const std::string &text)
{
	std::ofstream(path, std::ios::binary) << text;
}

// More than a pipe holds, so that writing one waits on its reader.
std::string
report()
{
	std::string text;
	for (int i = 0; text.size() < 200000; i++)
		text += "line " + std::to_string(i) + " of the report\n";
	return text;
}

using Names = std::vector<std::string>;

#ifndef _WIN32

struct stat
status(const std::string &path)
{
	struct stat st {};
	EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
	return st;
}

mode_t
mode_of(const std::string &path)
{
	return status(path).st_mode & 07777;
}

mode_t
umask_now()
{
	const mode_t mask = umask(0);
	umask(mask);
	return mask;
}

// Makes a device node of the numbers given, or says why the test cannot.
bool
make_device(const std::string &path, unsigned major, unsigned minor)
{
	if (mknod(path.c_str(), S_IFCHR | 0666, makedev(major, minor)) == 0)
		return true;
	ADD_FAILURE() << "mknod " << path << ": " << std::strerror(errno)
		      << " (the tests run as root)";
	return false;
}

std::string
link_text(const std::string &path)
{
	std::error_code error;
	return std::filesystem::read_symlink(path, error).string();
}

// A chain of `n` links, l1 to l2 and on, the last to the file "target":
// the path of its first.
std::string
chain_of_links(const Scratch &s, int n)
{
	// Appended rather than added to a literal, which g++ 12 misreads as
	// an overlapping copy (its bug 105329).
	const auto link = [](int i) {
		std::string name = "l";
		name += std::to_string(i);
		return name;
	};
	write(s.path("target"), "old results\n");
	for (int i = 1; i <= n; i++)
		symlink(i == n ? "target" : link(i + 1).c_str(),
		    s.path(link(i)).c_str());
	return s.path(link(1));
}

// The shim's (tests/fault_shim.cpp): the time the waits it did not wait
// were asked for, since it was last asked.
extern "C" long long count_fault_waited();

// COUNT_FAULT for the shim, while it lasts.
class Fault {
      public:
	explicit Fault(const char *setting)
	{
		setenv("COUNT_FAULT", setting, 1);
		count_fault_waited();
	}
	Fault(const Fault &) = delete;
	Fault &operator=(const Fault &) = delete;
	~Fault()
	{
		unsetenv("COUNT_FAULT");
	}
};

#endif

// One kind of path: what the folder holds before, what writing the report
// to it says, and what must hold after.
struct Case {
	const char *name;
	// Makes the case's files, and gives the path to write.
	std::string (*setup)(const Scratch &);
	std::string why;  // "" where it succeeds
	void (*check)(const Scratch &);
};

void
PrintTo(const Case &c, std::ostream *os)
{
	*os << c.name;
}

class WriteWhole : public testing::TestWithParam<Case> {};

TEST_P(WriteWhole, GivesTheFileOrTheReason)
{
	const Case &c = GetParam();
	const Scratch scratch;
	const std::string path = c.setup(scratch);
	if (HasFailure())
		return;
	EXPECT_EQ(files::write_whole(path, report()), c.why);
	c.check(scratch);
}

const std::vector<Case> cases = {
    {"regular_file",
	[](const Scratch &s) {
		write(s.path("r.json"), "old results\n");
#ifndef _WIN32
		chmod(s.path("r.json").c_str(), 0640);
#endif
		return s.path("r.json");
	},
	"",
	[](const Scratch &s) {
		EXPECT_EQ(read(s.path("r.json")), report());
		EXPECT_EQ(s.names(), Names{"r.json"});
#ifndef _WIN32
		EXPECT_EQ(mode_of(s.path("r.json")), 0640U);
#endif
	}},
    {"new_file", [](const Scratch &s) { return s.path("r.json"); }, "",
	[](const Scratch &s) {
		EXPECT_EQ(read(s.path("r.json")), report());
		EXPECT_EQ(s.names(), Names{"r.json"});
#ifndef _WIN32
		EXPECT_EQ(mode_of(s.path("r.json")), 0666 & ~umask_now());
#endif
	}},
    {"folder",
	[](const Scratch &s) {
		std::filesystem::create_directory(s.path("d"));
		return s.path("d");
	},
	"Is a directory",
	[](const Scratch &s) {
		EXPECT_EQ(s.names(), Names{"d"});
		EXPECT_EQ(s.names("d"), Names{});
	}},
    {"missing_folder",
	[](const Scratch &s) { return s.path("missing/r.json"); },
	"No such file or directory",
	[](const Scratch &s) { EXPECT_EQ(s.names(), Names{}); }},
    {"name_too_long",
	[](const Scratch &s) { return s.path(std::string(300, 'x')); },
#ifdef _WIN32
	// The C runtime's words, which are not Wine's and Windows' alike.
	std::strerror(ENAMETOOLONG),
#else
	"File name too long",
#endif
	[](const Scratch &s) { EXPECT_EQ(s.names(), Names{}); }},
#ifdef _WIN32
    {"null_device", [](const Scratch &) { return std::string("NUL"); }, "",
	[](const Scratch &s) { EXPECT_EQ(s.names(), Names{}); }},
#else
    // Each link read from its own folder; the end of the chain replaced,
    // every link left as it was.
    {"chain_of_links",
	[](const Scratch &s) {
		std::filesystem::create_directory(s.path("sub"));
		write(s.path("target"), "old results\n");
		chmod(s.path("target").c_str(), 0604);
		symlink("link2", s.path("link1").c_str());
		symlink("sub/link3", s.path("link2").c_str());
		symlink("../target", s.path("sub/link3").c_str());
		return s.path("link1");
	},
	"",
	[](const Scratch &s) {
		EXPECT_EQ(read(s.path("target")), report());
		EXPECT_EQ(mode_of(s.path("target")), 0604U);
		EXPECT_EQ(link_text(s.path("link1")), "link2");
		EXPECT_EQ(link_text(s.path("link2")), "sub/link3");
		EXPECT_EQ(link_text(s.path("sub/link3")), "../target");
		EXPECT_EQ(
		    s.names(), (Names{"link1", "link2", "sub", "target"}));
		EXPECT_EQ(s.names("sub"), Names{"link3"});
	}},
    {"link_to_nothing",
	[](const Scratch &s) {
		symlink("r.json", s.path("link").c_str());
		return s.path("link");
	},
	"",
	[](const Scratch &s) {
		EXPECT_EQ(read(s.path("r.json")), report());
		EXPECT_EQ(link_text(s.path("link")), "r.json");
		EXPECT_EQ(s.names(), (Names{"link", "r.json"}));
	}},
    {"loop_of_links",
	[](const Scratch &s) {
		symlink("b", s.path("a").c_str());
		symlink("a", s.path("b").c_str());
		return s.path("a");
	},
	"Too many levels of symbolic links",
	[](const Scratch &s) {
		EXPECT_EQ(s.names(), (Names{"a", "b"}));
	}},
    {"null_device",
	[](const Scratch &s) {
		make_device(s.path("null"), 1, 3);
		return s.path("null");
	},
	"",
	[](const Scratch &s) {
		const struct stat st = status(s.path("null"));
		EXPECT_TRUE(S_ISCHR(st.st_mode));
		EXPECT_EQ(st.st_rdev, makedev(1, 3));
		EXPECT_EQ(s.names(), Names{"null"});
	}},
    {"full_device",
	[](const Scratch &s) {
		make_device(s.path("full"), 1, 7);
		return s.path("full");
	},
	"No space left on device",
	[](const Scratch &s) {
		EXPECT_TRUE(S_ISCHR(status(s.path("full")).st_mode));
		EXPECT_EQ(s.names(), Names{"full"});
	}},
    {"link_to_a_device",
	[](const Scratch &s) {
		make_device(s.path("full"), 1, 7);
		symlink("full", s.path("link").c_str());
		return s.path("link");
	},
	"No space left on device",
	[](const Scratch &s) {
		EXPECT_TRUE(S_ISCHR(status(s.path("full")).st_mode));
		EXPECT_EQ(s.names(), (Names{"full", "link"}));
	}},
    {"socket",
	[](const Scratch &s) {
		mknod(s.path("socket").c_str(), S_IFSOCK | 0666, 0);
		return s.path("socket");
	},
	"No such device or address",
	[](const Scratch &s) {
		EXPECT_TRUE(S_ISSOCK(status(s.path("socket")).st_mode));
		EXPECT_EQ(s.names(), Names{"socket"});
	}},
    // As many links as Linux follows in one lookup, and one more.
    {"forty_links", [](const Scratch &s) { return chain_of_links(s, 40); }, "",
	[](const Scratch &s) {
		EXPECT_EQ(read(s.path("target")), report());
		EXPECT_EQ(link_text(s.path("l40")), "target");
		EXPECT_EQ(s.names().size(), 41U);
	}},
    {"forty_one_links", [](const Scratch &s) { return chain_of_links(s, 41); },
	"Too many levels of symbolic links",
	[](const Scratch &s) {
		EXPECT_EQ(read(s.path("target")), "old results\n");
		EXPECT_EQ(s.names().size(), 42U);
	}},
    {"file_for_a_folder",
	[](const Scratch &s) {
		write(s.path("f"), "old\n");
		return s.path("f/r.json");
	},
	"Not a directory",
	[](const Scratch &s) {
		EXPECT_EQ(read(s.path("f")), "old\n");
		EXPECT_EQ(s.names(), Names{"f"});
	}},
#endif
};

INSTANTIATE_TEST_SUITE_P(Kinds, WriteWhole, testing::ValuesIn(cases),
    [](const auto &info) { return std::string(info.param.name); });

// The end of a Pending's life: committed, or not.
TEST(Pending, CommitReplacesTheFile)
{
	const Scratch scratch;
	const std::string path = scratch.path("r.json");
	write(path, "old results\n");
#ifndef _WIN32
	chmod(path.c_str(), 0640);
#endif
	files::Pending p(path);
	ASSERT_EQ(p.why(), "");
	ASSERT_TRUE(p.beside());
	EXPECT_TRUE(p.writing().starts_with(path + "."));
	EXPECT_TRUE(p.writing().ends_with(".partial"));
	ASSERT_EQ(p.create(), "");
	EXPECT_EQ(read(p.writing()), "");
	// As the library writes it: opened anew, truncated.
	write(p.writing(), "new results\n");
	EXPECT_EQ(read(path), "old results\n");
	EXPECT_EQ(p.commit(), "");
	EXPECT_EQ(read(path), "new results\n");
	EXPECT_EQ(scratch.names(), Names{"r.json"});
#ifndef _WIN32
	EXPECT_EQ(mode_of(path), 0640U);
#endif
}

TEST(Pending, UncommittedLeavesTheOldFile)
{
	const Scratch scratch;
	const std::string path = scratch.path("r.json");
	write(path, "old results\n");
	{
		files::Pending p(path);
		ASSERT_EQ(p.create(), "");
		write(p.writing(), "half of the new");
	}
	EXPECT_EQ(read(path), "old results\n");
	EXPECT_EQ(scratch.names(), Names{"r.json"});
}

// What a signal handler does with the name it kept.
TEST(Pending, RemovedByNameAlone)
{
	const Scratch scratch;
	files::Pending p(scratch.path("r.json"));
	ASSERT_EQ(p.create(), "");
	EXPECT_EQ(scratch.names().size(), 1U);
	files::remove_now(p.writing().c_str());
	EXPECT_EQ(scratch.names(), Names{});
}

TEST(Pending, SaysAFolderAtOnce)
{
	const Scratch scratch;
	files::Pending p(scratch.path(""));
	EXPECT_EQ(p.why(), "Is a directory");
	EXPECT_FALSE(p.beside());
	EXPECT_EQ(p.create(), "Is a directory");
}

TEST(Pending, SaysAMissingFolderWhenCreated)
{
	const Scratch scratch;
	files::Pending p(scratch.path("missing/r.json"));
	EXPECT_EQ(p.create(), "No such file or directory");
	EXPECT_EQ(scratch.names(), Names{});
}

#ifndef _WIN32

// Owners are for root to give: the tests run as root.
TEST(WriteWhole, KeepsTheOwnerAndTheSetIdBits)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "only root gives a file to another owner";
	const Scratch scratch;
	const std::string path = scratch.path("r.json");
	write(path, "old results\n");
	ASSERT_EQ(chown(path.c_str(), 1234, 5678), 0);
	ASSERT_EQ(chmod(path.c_str(), 06750), 0);
	EXPECT_EQ(files::write_whole(path, "new results\n"), "");
	const struct stat st = status(path);
	EXPECT_EQ(st.st_uid, 1234U);
	EXPECT_EQ(st.st_gid, 5678U);
	EXPECT_EQ(st.st_mode & 07777, 06750U);
	EXPECT_EQ(read(path), "new results\n");
}

TEST(Pending, CommitKeepsTheOwner)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "only root gives a file to another owner";
	const Scratch scratch;
	const std::string path = scratch.path("r.json");
	write(path, "old results\n");
	ASSERT_EQ(chown(path.c_str(), 1234, 5678), 0);
	files::Pending p(path);
	ASSERT_EQ(p.create(), "");
	write(p.writing(), "new results\n");
	EXPECT_EQ(p.commit(), "");
	const struct stat st = status(path);
	EXPECT_EQ(st.st_uid, 1234U);
	EXPECT_EQ(st.st_gid, 5678U);
	EXPECT_EQ(read(path), "new results\n");
}

// The file is replaced, not written over: a reader that had the old one
// open still reads the old one whole.
TEST(WriteWhole, ReplacesRatherThanOverwrites)
{
	const Scratch scratch;
	const std::string path = scratch.path("r.json");
	write(path, "old results\n");
	const ino_t before = status(path).st_ino;
	std::ifstream reader(path, std::ios::binary);
	EXPECT_EQ(files::write_whole(path, "new results\n"), "");
	EXPECT_NE(status(path).st_ino, before);
	std::ostringstream old;
	old << reader.rdbuf();
	EXPECT_EQ(old.str(), "old results\n");
}

TEST(Pending, FollowsALinkAndWritesBesideItsEnd)
{
	const Scratch scratch;
	std::filesystem::create_directory(scratch.path("sub"));
	write(scratch.path("sub/target"), "old results\n");
	symlink("sub/target", scratch.path("link").c_str());
	files::Pending p(scratch.path("link"));
	ASSERT_EQ(p.create(), "");
	EXPECT_TRUE(p.writing().starts_with(scratch.path("sub/target.")));
	write(p.writing(), "new results\n");
	EXPECT_EQ(p.commit(), "");
	EXPECT_EQ(read(scratch.path("sub/target")), "new results\n");
	EXPECT_EQ(link_text(scratch.path("link")), "sub/target");
	EXPECT_EQ(scratch.names("sub"), Names{"target"});
}

TEST(Pending, WritesADeviceWhereItStands)
{
	const Scratch scratch;
	const std::string path = scratch.path("null");
	if (!make_device(path, 1, 3))
		return;
	files::Pending p(path);
	EXPECT_EQ(p.why(), "");
	EXPECT_FALSE(p.beside());
	EXPECT_EQ(p.writing(), path);
	EXPECT_EQ(p.create(), "");
	EXPECT_EQ(p.commit(), "");
	EXPECT_TRUE(S_ISCHR(status(path).st_mode));
	EXPECT_EQ(scratch.names(), Names{"null"});
}

// A pipe is written as it is, its reader getting every byte; the writer
// waits for it, both to open and to write more than the pipe holds.
TEST(WriteWhole, PipeWrittenToItsReader)
{
	const Scratch scratch;
	const std::string path = scratch.path("fifo");
	ASSERT_EQ(mkfifo(path.c_str(), 0600), 0) << std::strerror(errno);
	std::string got;
	std::thread reader([&] { got = read(path); });
	const std::string why = files::write_whole(path, report());
	if (!why.empty()) {
		// Lets the reader go, as a writer that opens and closes.
		const int fd = open(path.c_str(), O_WRONLY);
		if (fd != -1)
			close(fd);
	}
	reader.join();
	EXPECT_EQ(why, "");
	EXPECT_EQ(got, report());
	EXPECT_TRUE(S_ISFIFO(status(path).st_mode));
	EXPECT_EQ(scratch.names(), Names{"fifo"});
}

// A reader that has gone is a reason, and this process goes on.
TEST(WriteWhole, PipeWithoutItsReaderIsAReason)
{
	const Scratch scratch;
	const std::string path = scratch.path("fifo");
	ASSERT_EQ(mkfifo(path.c_str(), 0600), 0) << std::strerror(errno);
	// Opened and closed by a reader that reads nothing.
	std::thread reader([&] {
		const int fd = open(path.c_str(), O_RDONLY);
		if (fd != -1)
			close(fd);
	});
	const std::string why = files::write_whole(path, report());
	reader.join();
	// Whether the reader closed before the first write or while the
	// writer waited for room, more was left to write.
	EXPECT_EQ(why, "Broken pipe");
	sigset_t pending;
	sigemptyset(&pending);
	ASSERT_EQ(sigpending(&pending), 0);
	EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

// A pipe nobody opens to read is a reason, after a reader has had ten
// seconds to come, never a writer that waits for ever.  The waits are the
// shim's, which adds them up and returns at once.
TEST(WriteWhole, PipeNobodyReadsIsAReason)
{
	static_assert(files::reader_wait == std::chrono::seconds(10));
	const Scratch scratch;
	const std::string path = scratch.path("fifo");
	ASSERT_EQ(mkfifo(path.c_str(), 0600), 0) << std::strerror(errno);
	{
		const Fault instant("nanosleep:*");
		EXPECT_EQ(files::write_whole(path, report()),
		    "no reader on the pipe");
		EXPECT_EQ(count_fault_waited(), 10LL * 1000 * 1000 * 1000);
	}
	EXPECT_TRUE(S_ISFIFO(status(path).st_mode));
	EXPECT_EQ(scratch.names(), Names{"fifo"});
}

// /dev/stdout and /dev/fd/N name an open file through /proc: what the
// descriptor has open is written, never a file put at the name it reads
// as.
TEST(WriteWhole, DescriptorLinkWritesWhatItHasOpen)
{
	int ends[2];
	ASSERT_EQ(pipe(ends), 0);
	const std::string path = "/proc/self/fd/" + std::to_string(ends[1]);
	EXPECT_EQ(files::write_whole(path, "to the pipe\n"), "");
	close(ends[1]);
	std::string got(64, '\0');
	const ssize_t n = ::read(ends[0], got.data(), got.size());
	close(ends[0]);
	EXPECT_EQ(
	    got.substr(0, n > 0 ? static_cast<size_t>(n) : 0), "to the pipe\n");
}

// Standard output sent to a file keeps what the program wrote there; the
// report comes after it, in the same file.
TEST(WriteWhole, DescriptorLinkToAFileAddsToIt)
{
	const Scratch scratch;
	const std::string log = scratch.path("log");
	write(log, "the program's own output\n");
	const ino_t before = status(log).st_ino;
	const int fd = open(log.c_str(), O_WRONLY);
	ASSERT_NE(fd, -1);
	const std::string path = "/proc/self/fd/" + std::to_string(fd);
	EXPECT_EQ(files::write_whole(path, "the report\n"), "");
	close(fd);
	EXPECT_EQ(read(log), "the program's own output\nthe report\n");
	EXPECT_EQ(status(log).st_ino, before);
	EXPECT_EQ(scratch.names(), Names{"log"});
}

// A write that fails part way, here at a file size limit, leaves the
// old file and nothing beside it.
TEST(WriteWhole, FailedWriteLeavesTheOldFile)
{
	const Scratch scratch;
	const std::string path = scratch.path("r.json");
	write(path, "old results\n");
	rlimit saved{};
	ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
	const auto before = std::signal(SIGXFSZ, SIG_IGN);
	rlimit small = saved;
	small.rlim_cur = 4096;
	ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
	const std::string why = files::write_whole(path, report());
	setrlimit(RLIMIT_FSIZE, &saved);
	std::signal(SIGXFSZ, before);
	EXPECT_EQ(why, "File too large");
	EXPECT_EQ(read(path), "old results\n");
	EXPECT_EQ(scratch.names(), Names{"r.json"});
}

// What is written beside an old file is its successor, private until it
// takes the old one's mode at the end; beside a new one, the umask's mode
// from the first.
TEST(WriteWhole, BesideFileIsPrivateWhileWritten)
{
	// No umask, so that a mode wider than 0600 shows whole.
	class NoUmask {
	      public:
		NoUmask() = default;
		NoUmask(const NoUmask &) = delete;
		NoUmask &operator=(const NoUmask &) = delete;
		~NoUmask()
		{
			umask(saved_);
		}

	      private:
		mode_t saved_ = umask(0);
	} no_umask;
	for (const bool replacing : {true, false}) {
		for (const bool whole : {true, false}) {
			SCOPED_TRACE(
			    std::string(replacing ? "replacing" : "new") +
			    (whole ? ", write_whole" : ", Pending"));
			const Scratch scratch;
			const std::string path = scratch.path("r.json");
			if (replacing) {
				write(path, "old results\n");
				chmod(path.c_str(), 0644);
			}
			const mode_t meanwhile = replacing ? 0600 : 0666;
			if (whole) {
				const std::string beside = path + "." +
				    std::to_string(
					static_cast<long>(getpid())) +
				    ".partial";
				EXPECT_EQ(
				    files::write_whole(path,
					[&, given = false]() mutable {
						EXPECT_EQ(
						    mode_of(beside), meanwhile);
						const char *piece =
						    given ? "" : "new\n";
						given = true;
						return std::string_view(piece);
					}),
				    "");
			} else {
				files::Pending p(path);
				ASSERT_EQ(p.create(), "");
				EXPECT_EQ(mode_of(p.writing()), meanwhile);
				write(p.writing(), "new\n");
				EXPECT_EQ(p.commit(), "");
			}
			EXPECT_EQ(read(path), "new\n");
			EXPECT_EQ(mode_of(path), replacing ? 0644U : 0666U);
		}
	}
}

// A file not synced before the rename could be left empty by a crash after
// it: a sync that fails (the shim's, EIO) fails the write, the old file
// whole and nothing beside it.
TEST(WriteWhole, UnsyncedWriteLeavesTheOldFile)
{
	for (const bool whole : {true, false}) {
		SCOPED_TRACE(whole ? "write_whole" : "Pending");
		const Scratch scratch;
		const std::string path = scratch.path("r.json");
		write(path, "old results\n");
		const Fault unsynced("fsync:*");
		if (whole) {
			EXPECT_EQ(files::write_whole(path, report()),
			    "Input/output error");
		} else {
			files::Pending p(path);
			ASSERT_EQ(p.create(), "");
			write(p.writing(), report());
			EXPECT_EQ(p.commit(), "Input/output error");
		}
		EXPECT_EQ(read(path), "old results\n");
		EXPECT_EQ(scratch.names(), Names{"r.json"});
	}
}

// A name as long as a folder takes still gets a file beside it.
TEST(WriteWhole, LongestNameStillReplaced)
{
	const Scratch scratch;
	const std::string name(255, 'x');
	write(scratch.path(name), "old results\n");
	EXPECT_EQ(files::write_whole(scratch.path(name), "new results\n"), "");
	EXPECT_EQ(read(scratch.path(name)), "new results\n");
	EXPECT_EQ(scratch.names(), Names{name});
}

// Another user's view: a file this process could not open for writing is
// not replaced, and a file given to its new owner carries over no set-ID
// bit of an owner it could not keep.  Run in a child that takes the ids
// of `nobody`, or of a set-user-ID program, since the tests run as root.

// The ids a child writes with: real and effective (saved as effective,
// as exec of a set-ID program leaves them), and no supplementary groups.
struct Ids {
	uid_t real_uid, effective_uid;
	gid_t real_gid, effective_gid;
};

// nobody's user and group, as the system names them.
std::pair<uid_t, gid_t>
nobody()
{
	const passwd *pw = getpwnam("nobody");
	return pw != nullptr ? std::pair{pw->pw_uid, pw->pw_gid}
			     : std::pair{uid_t{65534}, gid_t{65534}};
}

// What `body` returned in a child of ids `ids`, or, where it could not
// run, the reason after "!".
std::string
as(const Ids &ids, const std::function<std::string()> &body)
{
	int ends[2];
	if (pipe(ends) != 0)
		return std::string("!pipe: ") + std::strerror(errno);
	const pid_t child = fork();
	if (child == 0) {
		close(ends[0]);
		std::string said;
		if (setgroups(0, nullptr) != 0 ||
		    setresgid(ids.real_gid, ids.effective_gid,
			ids.effective_gid) != 0 ||
		    setresuid(ids.real_uid, ids.effective_uid,
			ids.effective_uid) != 0)
			said = std::string("!cannot take the ids: ") +
			    std::strerror(errno);
		else
			said = body();
		const bool sent =
		    files::write_all(ends[1], said.data(), said.size()) == 0;
		_exit(sent ? 0 : 1);
	}
	close(ends[1]);
	if (child == -1) {
		close(ends[0]);
		return std::string("!fork: ") + std::strerror(errno);
	}
	std::string said;
	char buffer[256];
	for (ssize_t n = 0; (n = ::read(ends[0], buffer, sizeof buffer)) != 0;)
		if (n > 0)
			said.append(buffer, static_cast<std::size_t>(n));
		else if (errno != EINTR)
			break;
	close(ends[0]);
	int ended = 0;
	while (waitpid(child, &ended, 0) == -1 && errno == EINTR)
		;
	if (!WIFEXITED(ended) || WEXITSTATUS(ended) != 0)
		return "!the child ended with status " + std::to_string(ended);
	return said;
}

// Who writes, the old file's owner and mode, and what writing it says
// and leaves.
struct Replacing {
	const char *name;
	enum Who { root, nobody_, set_uid_root, set_uid_nobody } who;
	bool nobody_owns, nogroup_owns;	 // the old file's, else root's
	mode_t old_mode;
	std::string why;  // "" where it is replaced
	// The new file's, where it is replaced.
	bool nobody_owns_after, nogroup_owns_after;
	mode_t mode_after;
};

void
PrintTo(const Replacing &c, std::ostream *os)
{
	*os << c.name;
}

class AnotherUser : public testing::TestWithParam<Replacing> {};

// Each case both ways a file is written: whole, and by a writer that
// opens it itself (the benchmark's results).
TEST_P(AnotherUser, ReplacesOnlyWhatItCouldWrite)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "only root can take another user's ids, to "
				"write as they would";
	const Replacing &c = GetParam();
	const auto [uid, gid] = nobody();
	const Ids ids = c.who == Replacing::root ? Ids{0, 0, 0, 0}
	    : c.who == Replacing::nobody_	 ? Ids{uid, uid, gid, gid}
	    // A set-user-ID root program that nobody runs.
	    : c.who == Replacing::set_uid_root ? Ids{uid, 0, gid, gid}
					       // And nobody's, that root runs.
					       : Ids{0, uid, gid, gid};
	for (const bool whole : {true, false}) {
		SCOPED_TRACE(whole ? "write_whole" : "Pending");
		const Scratch scratch;
		const std::string folder = scratch.path("");
		ASSERT_EQ(chmod(folder.c_str(), 0777), 0);
		const std::string path = scratch.path("r.json");
		write(path, "old results\n");
		ASSERT_EQ(chown(path.c_str(), c.nobody_owns ? uid : 0,
			      c.nogroup_owns ? gid : 0),
		    0);
		ASSERT_EQ(chmod(path.c_str(), c.old_mode), 0);
		const struct stat before = status(path);
		const std::string why = as(ids, [&]() -> std::string {
			if (access(folder.c_str(), W_OK | X_OK) != 0)
				return "!the scratch folder is out of reach";
			if (whole)
				return files::write_whole(
				    path, "new results\n");
			files::Pending p(path);
			if (std::string error = p.create(); !error.empty())
				return error;
			std::ofstream(p.writing(), std::ios::binary)
			    << "new results\n";
			return p.commit();
		});
		EXPECT_EQ(why, c.why);
		EXPECT_EQ(scratch.names(), Names{"r.json"});
		const struct stat after = status(path);
		if (!c.why.empty()) {
			EXPECT_EQ(read(path), "old results\n");
			EXPECT_EQ(after.st_ino, before.st_ino);
			EXPECT_EQ(after.st_uid, before.st_uid);
			EXPECT_EQ(after.st_gid, before.st_gid);
			EXPECT_EQ(after.st_mode & 07777, c.old_mode);
			continue;
		}
		EXPECT_EQ(read(path), "new results\n");
		EXPECT_EQ(after.st_uid, c.nobody_owns_after ? uid : 0);
		EXPECT_EQ(after.st_gid, c.nogroup_owns_after ? gid : 0);
		EXPECT_EQ(after.st_mode & 07777, c.mode_after)
		    << std::oct << after.st_mode;
	}
}

constexpr mode_t set_ids = S_ISUID | S_ISGID;

const std::vector<Replacing> replacings = {
    // What the shell's `>` says of root's file to anyone else.
    {"nobody_and_roots_file", Replacing::nobody_, false, false, 0644,
	"Permission denied", false, false, 0},
    {"nobody_and_a_file_all_may_write", Replacing::nobody_, false, false, 0666,
	"", true, true, 0666},
    // Root may open any file for writing.
    {"root_and_a_read_only_file", Replacing::root, false, false, 0444, "",
	false, false, 0444},
    // Judged by the ids a writer opens with, the effective ones.
    {"set_user_id_root_program_run_by_nobody", Replacing::set_uid_root, false,
	false, 0644, "", false, false, 0644},
    {"set_user_id_nobody_program_run_by_root", Replacing::set_uid_nobody, false,
	false, 0644, "Permission denied", false, false, 0},
    // A set-ID bit comes over only with its owner: the user's with the
    // user and group both kept, the group's with the group.
    {"set_ids_with_the_owner_kept", Replacing::nobody_, true, true,
	set_ids | 0777, "", true, true, set_ids | 0777},
    {"set_ids_with_the_group_kept_only", Replacing::nobody_, false, true,
	set_ids | 0777, "", true, true, S_ISGID | 0777},
    {"set_ids_with_neither_kept", Replacing::nobody_, false, false,
	set_ids | 0777, "", true, true, 0777},
    {"set_ids_given_away_by_root", Replacing::root, true, true, set_ids | 0755,
	"", true, true, set_ids | 0755},
};

INSTANTIATE_TEST_SUITE_P(Cases, AnotherUser, testing::ValuesIn(replacings),
    [](const auto &info) { return std::string(info.param.name); });

#endif

}  // namespace

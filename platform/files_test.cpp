// Writing a file whole: what each kind of path becomes, what is left
// beside it, and the reason of each failure.  Devices are nodes made in a
// scratch folder with the numbers of the system's own, never the system's.

#include "files.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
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

// A pipe nobody opens to read is a reason, after a reader has had its
// time to come (ten seconds unless the caller says), never a writer that
// waits for ever.  No reader can come here: the test gives it a tenth of
// a second, not ten.
TEST(WriteWhole, PipeNobodyReadsIsAReason)
{
	static_assert(files::reader_wait == std::chrono::seconds(10));
	const Scratch scratch;
	const std::string path = scratch.path("fifo");
	ASSERT_EQ(mkfifo(path.c_str(), 0600), 0) << std::strerror(errno);
	EXPECT_EQ(
	    files::write_whole(path, report(), std::chrono::milliseconds(100)),
	    "no reader on the pipe");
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

#endif

}  // namespace

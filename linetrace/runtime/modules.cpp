// The loader's map as it changes.  Written under one lock, by the start,
// each dlclose and the report; read by the report without it: a module's
// record is made whole before the count that shows it, and never moves
// or goes away.
#include "modules.h"

#include "platform.h"
#include "thread.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <link.h>
#include <new>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

namespace linetrace {
namespace {

constexpr std::size_t modules_per_chunk = 128;
constexpr std::size_t most_chunks = 8192;
std::atomic<Module *> chunks[most_chunks];
std::atomic<std::size_t> module_count{0};
std::atomic<std::uint64_t> generation{0};
Lock map_lock;	// the writers' above, and all below
// The modules mapped as last read, by index: a reading looks among these
// alone, however many a program that opens and closes a library again
// and again has had.
constexpr std::size_t most_mapped = 8192;
std::size_t mapped[most_mapped];
std::size_t mapped_count = 0;
// The loader's counts of the objects it has added and removed, as the
// last reading saw them: where neither has moved, nothing has changed.
unsigned long long last_adds = 0, last_subs = 0;
bool read_before = false;

// The names and paths, in pages of the runtime's own.
constexpr std::size_t name_page_bytes = std::size_t{1} << 16;
char *name_page = nullptr;
std::size_t name_page_used = name_page_bytes;

// The executable's path, read at the start: once the main thread has
// ended (pthread_exit from main), /proc/self/exe is no longer readable.
const char *program_path = "";

const char *
kept(const char *s)
{
	const std::size_t n = std::strlen(s) + 1;
	if (n > name_page_bytes - name_page_used) {
		const std::size_t size = std::max(n, name_page_bytes);
		auto *p = static_cast<char *>(map_pages(size));
		if (p == nullptr)
			return "";
		if (size > name_page_bytes) {
			std::memcpy(p, s, n);
			return p;
		}
		name_page = p;
		name_page_used = 0;
	}
	char *at = name_page + name_page_used;
	std::memcpy(at, s, n);
	name_page_used += n;
	return at;
}

Module &
module(std::size_t i)
{
	return chunks[i / modules_per_chunk].load(
	    std::memory_order_acquire)[i % modules_per_chunk];
}

// A record for a module first seen now, shown to readers once whole by
// the count.
Module *
new_module()
{
	const std::size_t i = module_count.load(std::memory_order_relaxed);
	const std::size_t c = i / modules_per_chunk;
	if (c >= most_chunks)
		return nullptr;
	if (chunks[c].load(std::memory_order_relaxed) == nullptr) {
		auto *p = static_cast<Module *>(
		    map_pages(sizeof(Module) * modules_per_chunk));
		if (p == nullptr)
			return nullptr;
		for (std::size_t j = 0; j < modules_per_chunk; j++)
			new (&p[j]) Module;
		chunks[c].store(p, std::memory_order_release);
	}
	Module *m = &module(i);
	m->index = i;
	return m;
}

struct Reading {
	std::uint64_t next;  // the generation a change makes
	bool changed = false;
	bool seen_program = false;
	bool first = true, unchanged = false;
};

int
read_module(dl_phdr_info *info, std::size_t /*size*/, void *arg)
{
	auto &r = *static_cast<Reading *>(arg);
	if (r.first) {
		r.first = false;
		if (read_before && info->dlpi_adds == last_adds &&
		    info->dlpi_subs == last_subs) {
			r.unchanged = true;
			return 1;
		}
		read_before = true;
		last_adds = info->dlpi_adds;
		last_subs = info->dlpi_subs;
	}
	const char *name = info->dlpi_name != nullptr ? info->dlpi_name : "";
	// The program itself comes first with no name; another without one
	// is the vDSO, which has no file.
	const bool program = name[0] == '\0';
	if (program && r.seen_program)
		return 0;
	r.seen_program = r.seen_program || program;
	std::uintptr_t low = UINTPTR_MAX, high = 0;
	for (int i = 0; i < info->dlpi_phnum; i++) {
		const ElfW(Phdr) &p = info->dlpi_phdr[i];
		if (p.p_type != PT_LOAD)
			continue;
		low =
		    std::min<std::uintptr_t>(low, info->dlpi_addr + p.p_vaddr);
		high = std::max<std::uintptr_t>(
		    high, info->dlpi_addr + p.p_vaddr + p.p_memsz);
	}
	if (low >= high)
		return 0;
	for (std::size_t i = 0; i < mapped_count; i++) {
		Module &m = module(mapped[i]);
		if (m.bias == info->dlpi_addr && m.low == low &&
		    m.high == high && std::strcmp(m.name, name) == 0) {
			m.found = true;
			return 0;
		}
	}
	if (mapped_count == most_mapped)
		return 0;
	// The file's absolute path now, while the working folder is the one
	// the loader was given a relative name in.
	char absolute[PATH_MAX];
	const char *path = program ? program_path : realpath(name, absolute);
	if (path == nullptr)
		path = name;
	struct stat st {};
	if (path[0] == '\0' || stat(path, &st) != 0)
		return 0;  // no file to name it by: the vDSO, say
	Module *m = new_module();
	if (m == nullptr)
		return 0;
	m->name = kept(name);
	m->path = kept(path);
	m->bias = info->dlpi_addr;
	m->low = low;
	m->high = high;
	m->seen = r.next;
	m->gone.store(any_generation, std::memory_order_relaxed);
	m->device = st.st_dev;
	m->inode = st.st_ino;
	m->size = static_cast<std::uint64_t>(st.st_size);
	m->modified_ns = st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
	m->found = true;
	module_count.fetch_add(1, std::memory_order_release);
	mapped[mapped_count++] = m->index;
	r.changed = true;
	return 0;
}

// Read with the lock held: the modules the loader has now, those new
// first seen, those missing gone, in the generation after this one if
// anything changed.
void
read_map()
{
	const std::uint64_t now = generation.load(std::memory_order_relaxed);
	for (std::size_t i = 0; i < mapped_count; i++)
		module(mapped[i]).found = false;
	// The first reading is generation 0's.
	Reading r{
	    module_count.load(std::memory_order_relaxed) == 0 ? now : now + 1};
	dl_iterate_phdr(read_module, &r);
	if (r.unchanged)
		return;
	std::size_t kept_count = 0;
	for (std::size_t i = 0; i < mapped_count; i++) {
		Module &m = module(mapped[i]);
		if (m.found) {
			mapped[kept_count++] = mapped[i];
		} else {
			m.gone.store(r.next, std::memory_order_release);
			r.changed = true;
		}
	}
	mapped_count = kept_count;
	if (r.changed && r.next != now)
		generation.store(r.next, std::memory_order_release);
}

void
before_fork()
{
	map_lock.lock();
}

void
after_fork_parent()
{
	map_lock.unlock();
}

void
after_fork_child()
{
	map_lock.reset();
}

bool
holds(const Module &m, std::uintptr_t a)
{
	return a >= m.low && a < m.high;
}

}  // namespace

void
start_modules()
{
	const Busy busy;
	char path[PATH_MAX];
	const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
	map_lock.lock();
	if (n > 0) {
		path[n] = '\0';
		program_path = kept(path);
	}
	// A reading before (a dlclose before the constructors) had no
	// path for the program.
	read_before = false;
	read_map();
	map_lock.unlock();
	pthread_atfork(before_fork, after_fork_parent, after_fork_child);
}

void
note_loads()
{
	// Its own copies are not the program's accesses.
	const Busy busy;
	map_lock.lock();
	read_map();
	map_lock.unlock();
}

std::uint64_t
load_generation()
{
	return generation.load(std::memory_order_acquire);
}

const Module *
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
module_at(std::uintptr_t a, std::uint64_t g)
{
	const std::size_t n = module_count.load(std::memory_order_acquire);
	const Module *next = nullptr, *any = nullptr;
	bool alike = true;  // every module ever there one file at one bias
	for (std::size_t i = n; i-- > 0;) {
		const Module &m = module(i);
		if (!holds(m, a))
			continue;
		const std::uint64_t gone =
		    m.gone.load(std::memory_order_acquire);
		if (g != any_generation && m.seen <= g && g < gone)
			return &m;
		if (g != any_generation && m.seen == g + 1 && next == nullptr)
			next = &m;
		if (any != nullptr)
			alike = alike && any->device == m.device &&
			    any->inode == m.inode && any->bias == m.bias;
		any = &m;
	}
	if (g != any_generation)
		return next;
	return alike ? any : nullptr;
}

bool
same_file(const Module &m, int fd)
{
	struct stat st {};
	return fstat(fd, &st) == 0 && st.st_dev == m.device &&
	    st.st_ino == m.inode &&
	    static_cast<std::uint64_t>(st.st_size) == m.size &&
	    st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec ==
	    m.modified_ns;
}

}  // namespace linetrace

// dlclose, as the compiler wrappers wrap it at link time (ld --wrap): the
// map read before, for what dlopen brought since, and after, for what
// went.  dlopen itself is left alone: the loader searches the run path of
// the object that calls it, which a wrapper here would make the
// runtime's; what it loads is seen at the next reading, and a line shared
// before then is named by the module first seen there (module_at).
// NOLINTBEGIN(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
extern "C" {
int __real_dlclose(void *);

int
__wrap_dlclose(void *handle)
{
	linetrace::note_loads();
	const int status = __real_dlclose(handle);
	linetrace::note_loads();
	return status;
}
}
// NOLINTEND(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)

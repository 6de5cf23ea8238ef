// The entry points a compiler's thread-sanitizer instrumentation calls
// (GCC 12 and clang 14 to 19 emit them for -fsanitize=thread; libtsan is
// the runtime they were made for), put to another use: each access is
// counted against its 64-byte line (access.h), and the program's atomic
// operations are performed here, with the order asked.  And the plain
// calls the instrumentation leaves for copies and fills, and exec, which
// the compiler wrappers wrap at link time (ld --wrap).
//
// Compiled without instrumentation.
#include "access.h"
#include "atomics.h"
#include "thread.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <type_traits>

// The names of the entry points, ours and the ones we stand in for, are
// the compiler's and the linker's (__tsan_*, __wrap_*, __real_*), and so
// are their parameters: pairs of one type in the order the instrumentation
// passes them, unnamed where a call has no use for one.
// NOLINTBEGIN(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
extern "C" {
void *__real_memcpy(void *, const void *, std::size_t);
void *__real_memmove(void *, const void *, std::size_t);
void *__real_memset(void *, int, std::size_t);
int __real_execve(const char *, char *const[], char *const[]);
int __real_execv(const char *, char *const[]);
int __real_execvp(const char *, char *const[]);
int __real_execvpe(const char *, char *const[], char *const[]);
[[noreturn]] void __real_exit(int);
}
namespace {
// How many arguments an execl call has, from `first` to the null that
// ends them, read from a copy of `ap`.
// NOLINTBEGIN(cppcoreguidelines-pro-type-vararg,hicpp-vararg)
std::size_t
arguments_of(const char *first, va_list &ap)
{
	va_list count;
	va_copy(count, ap);
	std::size_t n = 0;
	for (const char *a = first; a != nullptr;
	     a = va_arg(count, const char *))
		n++;
	va_end(count);
	return n;
}

// Gathers the arguments from `first` to the null that ends them into
// `argv`, which has room for them and the null, leaving `ap` just past it
// (where execle's environment is).
void
gather(char **argv, const char *first, va_list &ap)
{
	std::size_t n = 0;
	for (const char *a = first; a != nullptr; a = va_arg(ap, const char *))
		argv[n++] = const_cast<char *>(a);
	argv[n] = nullptr;
}

// exec(argv) with the arguments from `first` on gathered: on this stack,
// as the C library's own execl keeps them, since a thread of a small
// stack has room for the arguments it passes, not for an array of the
// most there may be.
template <typename F>
int
exec_gathered(const char *first, va_list &ap, F exec)
{
	auto **argv = static_cast<char **>(
	    __builtin_alloca((arguments_of(first, ap) + 1) * sizeof(char *)));
	gather(argv, first, ap);
	return exec(argv);
}
// NOLINTEND(cppcoreguidelines-pro-type-vararg,hicpp-vararg)
}  // namespace
// NOLINTEND(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)

namespace {

using linetrace::access;

// Before main, whether or not any code was instrumented; the main thread
// is thread 0, whatever touches memory first.
__attribute__((constructor)) void
constructed()
{
	linetrace::start_trace();
	const linetrace::Busy busy;
	linetrace::self();
}

// A copy or a fill, as the program made it.  The runtime's own are wrapped
// as well, being linked with the program's objects: they are no access of
// the program's.
inline void
copied(void *to, const void *from, std::size_t n, void *pc)
{
	if (linetrace::in_runtime())
		return;
	access(from, n, false, pc);
	access(to, n, true, pc);
}

inline void
filled(void *to, std::size_t n, void *pc)
{
	if (!linetrace::in_runtime())
		access(to, n, true, pc);
}

template <typename F>
int
exec_traced(F exec)
{
	linetrace::report_before_exec();
	const int status = exec();
	const int error = errno;
	linetrace::exec_failed();
	errno = error;
	return status;
}

}  // namespace

#define PC __builtin_return_address(0)

// Named, typed and ordered by the compiler and the linker (see the top);
// a type in a macro cannot be parenthesized.
// NOLINTBEGIN(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp,bugprone-easily-swappable-parameters,readability-named-parameter,bugprone-macro-parentheses)
extern "C" {

// Called by the constructor of every module compiled for the sanitizer.
void
__tsan_init()
{
	linetrace::note_instrumented();
	linetrace::start_trace();
}

// The function entries are the trace's call stacks: a heap block is named
// by the program's own code that asked for it, a stack line by its frame.
#if defined(__x86_64__)
void
__tsan_func_entry(void *call)
{
	linetrace::Frame f;
	f.call = reinterpret_cast<std::uintptr_t>(call);
	f.pc = reinterpret_cast<std::uintptr_t>(PC);
	auto *frame = static_cast<std::uintptr_t *>(__builtin_frame_address(0));
	// This hook's frame: its caller's frame pointer, saved, then the
	// return address, above which is the caller's stack as it called.
	f.sp = reinterpret_cast<std::uintptr_t>(frame + 2);
	f.fp = frame[0];
	linetrace::enter_function(f);
}
#else
// Where a call leaves the stack pointer as it was (64-bit ARM, IBM Z), the
// caller's stack and frame pointers as it called are the hook's registers
// on entry, before any frame of its own, which no C++ function can read:
// a few instructions pass them on, with the return address, to this one.
__attribute__((visibility("hidden"), used)) void
linetrace_func_entry(void *call, void *pc, std::uintptr_t sp, std::uintptr_t fp)
{
	linetrace::Frame f;
	f.call = reinterpret_cast<std::uintptr_t>(call);
	f.pc = reinterpret_cast<std::uintptr_t>(pc);
	f.sp = sp;
	f.fp = fp;
	linetrace::enter_function(f);
}
#if defined(__aarch64__)
// The return address in x30, the stack pointer, the frame pointer x29.
#define LINETRACE_FUNC_ENTRY                                                   \
	"mov x1, x30\n\tmov x2, sp\n\tmov x3, x29\n\tb linetrace_func_entry"
#define LINETRACE_FUNCTION "%function"
#elif defined(__s390x__)
// The return address in r14, the stack pointer r15, the frame pointer r11
// (where a function keeps one).
#define LINETRACE_FUNC_ENTRY                                                   \
	"lgr %r3, %r14\n\tlgr %r4, %r15\n\tlgr %r5, %r11\n\t"                  \
	"jg linetrace_func_entry"
#define LINETRACE_FUNCTION "@function"
#else
#error "linetrace knows no frame layout for this processor"
#endif
__asm__(".pushsection .text\n"
	".globl __tsan_func_entry\n"
	".type __tsan_func_entry, " LINETRACE_FUNCTION "\n"
	".p2align 3\n"
	"__tsan_func_entry:\n\t" LINETRACE_FUNC_ENTRY "\n"
	".size __tsan_func_entry, . - __tsan_func_entry\n"
	".popsection\n");
#endif

void
__tsan_func_exit()
{
	linetrace::leave_function();
}

void
__tsan_ignore_thread_begin()
{
}

void
__tsan_ignore_thread_end()
{
}

void
__tsan_acquire(void *)
{
}

void
__tsan_release(void *)
{
}

#define LINETRACE_ACCESS(n)                                                    \
	void __tsan_read##n(void *a)                                           \
	{                                                                      \
		access(a, n, false, PC);                                       \
	}                                                                      \
	void __tsan_write##n(void *a)                                          \
	{                                                                      \
		access(a, n, true, PC);                                        \
	}                                                                      \
	void __tsan_read##n##_pc(void *a, void *pc)                            \
	{                                                                      \
		access(a, n, false, pc);                                       \
	}                                                                      \
	void __tsan_write##n##_pc(void *a, void *pc)                           \
	{                                                                      \
		access(a, n, true, pc);                                        \
	}                                                                      \
	void __tsan_volatile_read##n(void *a)                                  \
	{                                                                      \
		access(a, n, false, PC);                                       \
	}                                                                      \
	void __tsan_volatile_write##n(void *a)                                 \
	{                                                                      \
		access(a, n, true, PC);                                        \
	}                                                                      \
	void __tsan_unaligned_read##n(const void *a)                           \
	{                                                                      \
		access(a, n, false, PC);                                       \
	}                                                                      \
	void __tsan_unaligned_write##n(void *a)                                \
	{                                                                      \
		access(a, n, true, PC);                                        \
	}                                                                      \
	void __tsan_unaligned_volatile_read##n(const void *a)                  \
	{                                                                      \
		access(a, n, false, PC);                                       \
	}                                                                      \
	void __tsan_unaligned_volatile_write##n(void *a)                       \
	{                                                                      \
		access(a, n, true, PC);                                        \
	}

LINETRACE_ACCESS(1)
LINETRACE_ACCESS(2)
LINETRACE_ACCESS(4)
LINETRACE_ACCESS(8)
LINETRACE_ACCESS(16)

void
__tsan_read_range(void *a, unsigned long size)
{
	access(a, size, false, PC);
}

void
__tsan_write_range(void *a, unsigned long size)
{
	access(a, size, true, PC);
}

void
__tsan_read_range_pc(void *a, unsigned long size, void *pc)
{
	access(a, size, false, pc);
}

void
__tsan_write_range_pc(void *a, unsigned long size, void *pc)
{
	access(a, size, true, pc);
}

// A virtual pointer is read and written as the object's first word.
void
__tsan_vptr_update(void **vptr, void *)
{
	access(vptr, sizeof(void *), true, PC);
}

void
__tsan_vptr_read(void **vptr)
{
	access(vptr, sizeof(void *), false, PC);
}

LINETRACE_FENCES

// Noted as the access it is, then performed as asked.
#define LINETRACE_NOTE_ATOMIC(a, write) access(a, sizeof(*(a)), write, PC)

LINETRACE_ATOMICS(8, char, LINETRACE_NOTE_ATOMIC)
LINETRACE_ATOMICS(16, short, LINETRACE_NOTE_ATOMIC)
LINETRACE_ATOMICS(32, int, LINETRACE_NOTE_ATOMIC)
LINETRACE_ATOMICS(64, long long, LINETRACE_NOTE_ATOMIC)
#if defined(__SIZEOF_INT128__)
__extension__ typedef __int128 linetrace_int128;
LINETRACE_ATOMICS(128, linetrace_int128, LINETRACE_NOTE_ATOMIC)
#endif

// Copies and fills: as clang 16 and later call them, and as the plain
// calls GCC and older clang leave, wrapped.
void *
__tsan_memcpy(void *to, const void *from, std::size_t n)
{
	copied(to, from, n, PC);
	return __real_memcpy(to, from, n);
}

void *
__tsan_memmove(void *to, const void *from, std::size_t n)
{
	copied(to, from, n, PC);
	return __real_memmove(to, from, n);
}

void *
__tsan_memset(void *to, int c, std::size_t n)
{
	filled(to, n, PC);
	return __real_memset(to, c, n);
}

void *
__wrap_memcpy(void *to, const void *from, std::size_t n)
{
	copied(to, from, n, PC);
	return __real_memcpy(to, from, n);
}

void *
__wrap_memmove(void *to, const void *from, std::size_t n)
{
	copied(to, from, n, PC);
	return __real_memmove(to, from, n);
}

void *
__wrap_memset(void *to, int c, std::size_t n)
{
	filled(to, n, PC);
	return __real_memset(to, c, n);
}

// exec ends the process image without its exit handlers: what was traced
// is reported first.  An exec that fails returns, and the trace goes on,
// to be reported again at the end.
int
__wrap_execve(const char *path, char *const argv[], char *const envp[])
{
	return exec_traced([&] { return __real_execve(path, argv, envp); });
}

int
__wrap_execv(const char *path, char *const argv[])
{
	return exec_traced([&] { return __real_execv(path, argv); });
}

int
__wrap_execvp(const char *file, char *const argv[])
{
	return exec_traced([&] { return __real_execvp(file, argv); });
}

int
__wrap_execvpe(const char *file, char *const argv[], char *const envp[])
{
	return exec_traced([&] { return __real_execvpe(file, argv, envp); });
}

void
__wrap_exit(int status)
{
	linetrace::before_exit(status);
	__real_exit(status);
}

// The execl forms, whose arguments are the call's own: gathered into the
// array their execv forms take.
// NOLINTBEGIN(cppcoreguidelines-pro-type-vararg,hicpp-vararg,cert-dcl50-cpp)
int
__wrap_execl(const char *path, const char *arg, ...)
{
	va_list ap;
	va_start(ap, arg);
	const int failed = exec_gathered(arg, ap, [&](char **argv) {
		return exec_traced([&] { return __real_execv(path, argv); });
	});
	va_end(ap);
	return failed;
}

int
__wrap_execlp(const char *file, const char *arg, ...)
{
	va_list ap;
	va_start(ap, arg);
	const int failed = exec_gathered(arg, ap, [&](char **argv) {
		return exec_traced([&] { return __real_execvp(file, argv); });
	});
	va_end(ap);
	return failed;
}

int
__wrap_execle(const char *path, const char *arg, ...)
{
	va_list ap;
	va_start(ap, arg);
	const int failed = exec_gathered(arg, ap, [&](char **argv) {
		// The environment follows the null that ends the arguments.
		char *const *envp = va_arg(ap, char *const *);
		return exec_traced(
		    [&] { return __real_execve(path, argv, envp); });
	});
	va_end(ap);
	return failed;
}
// NOLINTEND(cppcoreguidelines-pro-type-vararg,hicpp-vararg,cert-dcl50-cpp)

}  // extern "C"
// NOLINTEND(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp,bugprone-easily-swappable-parameters,readability-named-parameter,bugprone-macro-parentheses)

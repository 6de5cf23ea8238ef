#!/usr/bin/python3
"""Holds linetrace's compiler wrappers to ordinary command lines: -x,
-flto, -fPIC -shared, -static and -MD, each as the compiler itself takes
it.  Every program built has two threads take turns at counting, each in
its own slot of one line; each case checks that the program ran, that it
was traced (its report names the line), and that one runtime reported it,
not two, wherever the traced code was linked.

    wrapper_test.py --cxx WRAPPER --cc WRAPPER --compiler CXX
        --c-compiler CC [Options | Static | Options.test_... ...]
    wrapper_test.py --list Options|Static

CXX and CC are the compilers the wrappers are to call; they also build
the plain programs that load a traced shared library.  Options holds the
cases of a dynamic link, Static those of -static.
"""

import argparse
import os
import re
import signal
import subprocess
import sys
import tempfile
import unittest

ARGS = None  # set from the command line

# C and C++ alike, so that one text is compiled as either by -x.
TWO = r"""
#include <pthread.h>
#include <sched.h>

/* Each in a line of its own: passing the turn shares no line with the
   slots. */
volatile int slots[16] __attribute__((aligned(64)));
int turn __attribute__((aligned(64)));

static void *
count(void *arg)
{
	volatile int *slot = (volatile int *)arg;
	int me = slot != &slots[0];
	for (int round = 0; round < 100; round++) {
		while (__atomic_load_n(&turn, __ATOMIC_ACQUIRE) != me)
			sched_yield();
		for (int i = 0; i < 1000; i++)
			*slot = *slot + 1;
		__atomic_store_n(&turn, 1 - me, __ATOMIC_RELEASE);
	}
	return 0;
}

#ifdef __cplusplus
extern "C"
#endif
int
two_threads(void)
{
	pthread_t a, b;
	pthread_create(&a, 0, count, (void *)&slots[0]);
	pthread_create(&b, 0, count, (void *)&slots[1]);
	pthread_join(a, 0);
	pthread_join(b, 0);
	return slots[0] + slots[1];
}
"""

MAIN = r"""
#include <stdio.h>
#include "rounds.h"

#ifdef __cplusplus
extern "C"
#endif
int two_threads(void);

int
main(void)
{
	printf("%d\n", two_threads() / ROUNDS);
	return 0;
}
"""

# What -MD lists beside the source.
ROUNDS_H = "#define ROUNDS 1000\n"

DLOPEN = r"""
#include <dlfcn.h>
#include <stdio.h>

int
main(int argc, char **argv)
{
	void *library = argc == 2 ? dlopen(argv[1], RTLD_NOW) : 0;
	if (!library) {
		fprintf(stderr, "cannot load %s\n", argc == 2 ? argv[1] : "");
		return 2;
	}
	int (*two_threads)(void) = (int (*)(void))dlsym(library, "two_threads");
	printf("%d\n", two_threads() / 1000);
	return 0;
}
"""

# The first line of a report.
HEADLINE = re.compile(r"^linetrace: .*\b\d+ accesses by \d+ threads?;",
                      re.MULTILINE)

# Two threads that count in adjacent slots, then a destructor that says so
# and waits: long enough for a signal, which ends the wait.
DESTRUCTOR_C = """\
#include <pthread.h>
#include <stdio.h>
#include <time.h>
static int counts[2];
static void *count(void *slot)
{
	for (int i = 0; i < 100000; i++)
		++*(volatile int *)slot;
	return NULL;
}
__attribute__((destructor)) static void waiting(void)
{
	fputs("destructor\\n", stderr);
	struct timespec t = {30, 0};
	nanosleep(&t, NULL);
}
int main(void)
{
	pthread_t a, b;
	pthread_create(&a, NULL, count, &counts[0]);
	pthread_create(&b, NULL, count, &counts[1]);
	pthread_join(a, NULL);
	pthread_join(b, NULL);
	return 0;
}
"""

TIMEOUT = 120  # a build; the runtime compiled as a source took minutes


def is_clang():
    return "clang" in os.path.basename(ARGS.compiler)


class Case(unittest.TestCase):
    def setUp(self):
        scratch = tempfile.TemporaryDirectory()
        self.addCleanup(scratch.cleanup)
        self.dir = scratch.name

    def write(self, name, text):
        path = os.path.join(self.dir, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        return path

    def env(self):
        env = dict(os.environ)
        env.pop("LINETRACE_OUT", None)
        env["LINETRACE_CXX"] = ARGS.compiler
        env["LINETRACE_CC"] = ARGS.c_compiler
        return env

    def build(self, *command, cwd=None):
        done = subprocess.run(list(command), cwd=cwd or self.dir,
                              env=self.env(), capture_output=True, text=True,
                              timeout=TIMEOUT)
        self.assertEqual(done.returncode, 0,
                         f"{' '.join(command)}:\n{done.stderr}")
        return done

    def program(self, name="prog.cpp"):
        """The one-file program, TWO and MAIN, as `name`."""
        self.write("rounds.h", ROUNDS_H)
        return self.write(name, TWO + MAIN)

    def run_traced(self, *command):
        """Runs a program; checks it counted, and that its report, one,
        names the shared line.  Returns that line of the report."""
        done = subprocess.run(list(command), cwd=self.dir, env=self.env(),
                              capture_output=True, text=True, timeout=120)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout, "200\n", done.stderr)
        self.assertTrue(done.stderr.startswith("linetrace: "), done.stderr)
        # A runtime in the program and another in the library would each
        # report, the one of them that saw the threads naming the line.
        self.assertEqual(len(HEADLINE.findall(done.stderr)), 1, done.stderr)
        found = [line for line in done.stderr.splitlines()
                 if "false sharing" in line and "slots" in line]
        self.assertEqual(len(found), 1, done.stderr)
        return found[0]

    def same_deps(self, compiler, wrapper, *args, sources=("prog.cpp",)):
        """Builds with `args` in two folders alike, by the compiler and by
        the wrapper, and checks that the wrapper leaves the dependency
        files the compiler does, where it does."""
        made = {}
        for who, command in (("plain", compiler), ("traced", wrapper)):
            top = os.path.join(self.dir, who)
            self.write(os.path.join(who, "src", "rounds.h"), ROUNDS_H)
            for source in sources:
                text = TWO + MAIN if source == "prog.cpp" else (
                    MAIN if source == "main.cpp" else TWO)
                self.write(os.path.join(who, "src", source), text)
            os.makedirs(os.path.join(top, "out"), exist_ok=True)
            self.build(command, "-pthread", *args,
                       *(os.path.join("src", s) for s in sources), cwd=top)
            made[who] = {}
            for folder, _, files in os.walk(top):
                for name in files:
                    if name.endswith(".d"):
                        path = os.path.join(folder, name)
                        with open(path, encoding="utf-8") as f:
                            made[who][os.path.relpath(path, top)] = f.read()
        self.assertTrue(made["plain"], args)
        self.assertEqual(made["traced"], made["plain"], args)


class Options(Case):
    def test_x_cxx_compiles_any_name_as_cxx(self):
        self.program("prog.txt")
        self.build(ARGS.cxx, "-O2", "-pthread", "-x", "c++", "prog.txt",
                   "-o", "prog")
        self.run_traced("./prog")

    def test_x_c_by_the_c_wrapper(self):
        self.program("prog.txt")
        self.build(ARGS.cc, "-O2", "-pthread", "-xc", "prog.txt", "-o", "prog")
        self.run_traced("./prog")

    def test_x_none_ends_it(self):
        self.write("rounds.h", ROUNDS_H)
        self.write("main.txt", MAIN)
        self.write("two.cpp", TWO)
        self.build(ARGS.cxx, "-O2", "-c", "two.cpp", "-o", "two.o")
        self.build(ARGS.cxx, "-pthread", "-x", "c++", "main.txt", "-x", "none",
                   "two.o", "-o", "prog")
        self.run_traced("./prog")

    def test_flto_in_one_step(self):
        self.program()
        self.build(ARGS.cxx, "-O2", "-flto", "-pthread", "prog.cpp", "-o",
                   "prog")
        # Named down to its source line, from the debug information of the
        # code generated at link time.
        self.assertIn("prog.cpp:", self.run_traced("./prog"))

    def test_flto_compiled_then_linked(self):
        self.program()
        self.build(ARGS.cxx, "-O2", "-flto", "-c", "prog.cpp", "-o", "prog.o")
        self.build(ARGS.cxx, "-O2", "-flto", "-pthread", "prog.o", "-o",
                   "prog")
        self.assertIn("prog.cpp:", self.run_traced("./prog"))

    def test_flto_objects_linked_without_it(self):
        # GCC's linker plugin optimizes -flto objects at any link; clang's
        # is only loaded for -flto.
        if is_clang():
            self.skipTest("clang links bitcode only with -flto")
        self.program()
        self.build(ARGS.cxx, "-O2", "-flto", "-c", "prog.cpp", "-o", "prog.o")
        self.build(ARGS.cxx, "-pthread", "prog.o", "-o", "prog")
        self.assertIn("prog.cpp:", self.run_traced("./prog"))

    def shared_library(self):
        self.write("rounds.h", ROUNDS_H)
        self.write("two.cpp", TWO)
        self.build(ARGS.cxx, "-O2", "-fPIC", "-shared", "two.cpp", "-o",
                   "libtwo.so")
        self.write("main.cpp", MAIN)
        self.write("dlopen.cpp", DLOPEN)
        return os.path.join(self.dir, "libtwo.so")

    def test_shared_library_linked_to_a_traced_program(self):
        self.shared_library()
        self.build(ARGS.cxx, "-O2", "main.cpp", "-L.", "-ltwo",
                   f"-Wl,-rpath,{self.dir}", "-o", "prog")
        self.run_traced("./prog")

    def test_shared_library_opened_by_a_traced_program(self):
        library = self.shared_library()
        self.build(ARGS.cxx, "-O2", "dlopen.cpp", "-o", "prog")
        self.run_traced("./prog", library)

    def test_shared_library_linked_to_a_plain_program(self):
        self.shared_library()
        self.build(ARGS.compiler, "-O2", "main.cpp", "-L.", "-ltwo",
                   f"-Wl,-rpath,{self.dir}", "-o", "prog")
        self.run_traced("./prog")

    def test_shared_library_opened_by_a_plain_program(self):
        library = self.shared_library()
        self.build(ARGS.compiler, "-O2", "dlopen.cpp", "-o", "prog")
        self.run_traced("./prog", library)

    def test_md_beside_the_program(self):
        self.same_deps(ARGS.compiler, ARGS.cxx, "-MD", "-o", "out/prog")

    def test_md_without_an_output(self):
        self.same_deps(ARGS.compiler, ARGS.cxx, "-MD")

    def test_mmd_mf_mt(self):
        self.same_deps(ARGS.compiler, ARGS.cxx, "-MMD", "-MP", "-MF",
                       "deps.d", "-MT", "the target", "-o", "prog")

    def test_md_of_two_sources(self):
        self.same_deps(ARGS.compiler, ARGS.cxx, "-MD", "-o", "out/prog",
                       sources=("main.cpp", "two.cpp"))

    def test_md_of_two_sources_without_an_output(self):
        self.same_deps(ARGS.compiler, ARGS.cxx, "-MD",
                       sources=("main.cpp", "two.cpp"))

    def test_compiling_alone_is_left_as_it_was(self):
        self.program()
        self.build(ARGS.cxx, "-O2", "-MD", "-c", "prog.cpp")
        self.assertTrue(os.path.exists(os.path.join(self.dir, "prog.o")))
        self.assertTrue(os.path.exists(os.path.join(self.dir, "prog.d")))
        self.build(ARGS.cxx, "-pthread", "prog.o", "-o", "prog")
        self.run_traced("./prog")


    # Where a C program's first blocks lie in their lines, printed once
    # they are all made, as stdout's buffer is the next.
    LINE_PLACES = r"""
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

int
main(void)
{
	uintptr_t at[8];
	for (int i = 0; i < 8; i++)
		at[i] = (uintptr_t)malloc(8 + 8 * i) % 64;
	for (int i = 0; i < 8; i++)
		printf("%u\n", (unsigned)at[i]);
	return 0;
}
"""

    def test_a_c_programs_blocks_lie_in_their_lines_as_untraced(self):
        """A C program loads no C++ library untraced, and the traced one
        no other blocks in its heap: its blocks start where in their
        lines the plain build's do, which share a line as they did."""
        self.write("places.c", self.LINE_PLACES)
        printed = {}
        for who, compiler in (("plain", ARGS.c_compiler), ("traced", ARGS.cc)):
            self.build(compiler, "-O2", "places.c", "-o", who)
            done = subprocess.run([f"./{who}"], cwd=self.dir, env=self.env(),
                                  capture_output=True, text=True,
                                  timeout=TIMEOUT)
            self.assertEqual(done.returncode, 0, done.stderr)
            printed[who] = done.stdout
        self.assertEqual(len(printed["plain"].splitlines()), 8)
        self.assertEqual(printed["traced"], printed["plain"])


class Static(Case):
    def check_static(self, program):
        headers = subprocess.run(["readelf", "-lW", program],
                                 capture_output=True, text=True, check=True)
        self.assertNotIn("INTERP", headers.stdout)

    def test_static_program(self):
        self.program()
        self.build(ARGS.cxx, "-static", "-O2", "-pthread", "prog.cpp", "-o",
                   "prog")
        self.check_static(os.path.join(self.dir, "prog"))
        self.assertIn("prog.cpp:", self.run_traced("./prog"))

    def test_static_pie_program(self):
        self.program()
        self.build(ARGS.cxx, "-static-pie", "-O2", "-pthread", "prog.cpp",
                   "-o", "prog")
        self.check_static(os.path.join(self.dir, "prog"))
        self.run_traced("./prog")

    def test_static_c_program_of_any_name(self):
        self.program("prog.txt")
        self.build(ARGS.cc, "-static", "-O2", "-pthread", "-x", "c",
                   "prog.txt", "-o", "prog")
        self.check_static(os.path.join(self.dir, "prog"))
        self.run_traced("./prog")

    def test_static_of_objects(self):
        self.write("rounds.h", ROUNDS_H)
        self.write("main.cpp", MAIN)
        self.write("two.cpp", TWO)
        self.build(ARGS.cxx, "-O2", "-c", "two.cpp", "-o", "two.o")
        self.build(ARGS.cxx, "-static", "-pthread", "main.cpp", "two.o",
                   "-o", "prog")
        self.run_traced("./prog")

    def test_static_program_sees_the_c_librarys_allocations(self):
        """A block strdup made in libc.a, shared by two threads, is named
        as a heap block of its size (library_blocks.cpp), not as memory
        of no known object."""
        fixtures = os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "fixtures")
        self.build(ARGS.c_compiler, "-O2", "-c",
                   os.path.join(fixtures, "heap_library.c"), "-o", "lib.o")
        self.build(ARGS.cxx, "-static", "-std=c++20", "-O2", "-pthread",
                   "-I", fixtures, os.path.join(fixtures, "library_blocks.cpp"),
                   "lib.o", "-o", "prog")
        done = subprocess.run(["./prog", "strdup"], cwd=self.dir,
                              env=self.env(), capture_output=True, text=True,
                              timeout=TIMEOUT)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertRegex(done.stderr, r"\nlinetrace: false sharing, .*: "
                         r"heap block of 50 bytes allocated ")

    def test_static_programs_destructor_ends_by_a_signal_it_meets(self):
        """A static program's destructors run after exit's report, as
        they would untraced after the program's exit: a SIGTERM that comes
        to one ends the run at once, by the signal."""
        self.write("prog.c", DESTRUCTOR_C)
        self.build(ARGS.cc, "-static", "-O1", "-pthread", "prog.c", "-o",
                   "prog")
        self.check_static(os.path.join(self.dir, "prog"))
        with open(os.path.join(self.dir, "out"), "w",
                  encoding="utf-8") as out, \
                subprocess.Popen(["./prog"], cwd=self.dir, env=self.env(),
                                 stdout=out, stderr=subprocess.PIPE,
                                 text=True) as p:
            try:
                said = []
                for line in p.stderr:
                    said.append(line)
                    if line == "destructor\n":
                        p.send_signal(signal.SIGTERM)
                        break
                p.stderr.close()
                p.wait(timeout=TIMEOUT)
            finally:
                if p.poll() is None:
                    p.kill()
        self.assertEqual(said[-1:], ["destructor\n"], "".join(said))
        self.assertEqual(p.returncode, -signal.SIGTERM)

    def refused(self, *command):
        done = subprocess.run(list(command), cwd=self.dir, env=self.env(),
                              capture_output=True, text=True, timeout=TIMEOUT)
        self.assertNotEqual(done.returncode, 0)
        name = os.path.basename(command[0])
        self.assertRegex(done.stderr, f"^{re.escape(name)}: [^\n]+\n$")
        self.assertFalse(os.path.exists(os.path.join(self.dir, "prog")))

    def test_static_with_flto_is_refused(self):
        self.program()
        self.refused(ARGS.cxx, "-static", "-flto", "-pthread", "prog.cpp",
                     "-o", "prog")

    def test_static_of_flto_objects_is_refused(self):
        self.program()
        self.build(ARGS.cxx, "-O2", "-flto", "-c", "prog.cpp", "-o", "prog.o")
        self.refused(ARGS.cxx, "-static", "-pthread", "prog.o", "-o", "prog")

    def test_md_beside_the_program(self):
        self.same_deps(ARGS.compiler, ARGS.cxx, "-static", "-MD", "-o",
                       "out/prog.v1")

    def test_md_without_an_output(self):
        self.same_deps(ARGS.compiler, ARGS.cxx, "-static", "-MD")

    def test_mmd_mf_mt(self):
        self.same_deps(ARGS.compiler, ARGS.cxx, "-static", "-MMD", "-MP",
                       "-MF", "deps.d", "-MT", "the target", "-o", "prog")

    def test_md_of_two_sources(self):
        self.same_deps(ARGS.compiler, ARGS.cxx, "-static", "-MD", "-o",
                       "out/my prog", sources=("main.cpp", "two.cpp"))

    def test_md_of_two_sources_without_an_output(self):
        self.same_deps(ARGS.compiler, ARGS.cxx, "-static", "-MD",
                       sources=("main.cpp", "two.cpp"))


def main():
    global ARGS
    # Listing needs no compiler: read first, alone.
    lister = argparse.ArgumentParser(add_help=False)
    lister.add_argument("--list", choices=("Options", "Static"),
                        help="print the cases of Options or of Static, one "
                        "a line, for ctest to run each as a test of its own")
    listing = lister.parse_known_args()[0].list
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0],
                                     parents=[lister])
    parser.add_argument("--cxx", required=not listing, help="linetrace-c++")
    parser.add_argument("--cc", required=not listing, help="linetrace-cc")
    parser.add_argument("--compiler", required=not listing,
                        help="the C++ compiler")
    parser.add_argument("--c-compiler", required=not listing,
                        help="the C compiler")
    ARGS, rest = parser.parse_known_args()
    if listing:
        case = globals()[listing]
        for name in unittest.TestLoader().getTestCaseNames(case):
            print(f"{listing}.{name}")
        return
    unittest.main(argv=[sys.argv[0], "-v", *rest])


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Installs linetrace as a user would and traces projects of a user's own
with what was installed alone: builds just the runtime from SOURCE in a
scratch folder, installs it into a scratch prefix, removes the build, and
then builds, runs and reads the report of a CMake project that finds the
package (cmake_project) and of a Makefile one built with the wrappers
(make_project).

    install_test.py --source SOURCE --cmake CMAKE --generator GENERATOR
        --make-program PROGRAM --cxx CXX --make MAKE
        [--project-cxx COMPILER]...

GENERATOR, PROGRAM and CXX are those of the scratch builds; the CMake
project is built by CXX and by each --project-cxx (g++ and clang++, say),
its program plain and with INTERPROCEDURAL_OPTIMIZATION (-flto).  With
--install FOLDER, the script only builds and installs the runtime, into
FOLDER; with --installed FOLDER, the tests take that one rather than
building their own.
"""

import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

ARGS = None  # set from the command line
HERE = os.path.dirname(os.path.abspath(__file__))
BUILD_TIMEOUT = 600  # the runtime's build, on four CPUs of a busy machine
RUN_TIMEOUT = 120  # a traced run that takes longer has hung
# A line of the report on the console: the falsely shared line, its slots
# and its site.
FALSE_LINE = (r"^linetrace: false sharing, \d+ changes of hands \(\d+ "
              r"false\): (.*::)?slots\+0 \(.*\), (.*::)?slots\+4 \(.*\); "
              r"mostly at (.*/)?{file}:{line} in ")


def environment():
    """The environment of a user's build: none of linetrace's settings, and
    no DESTDIR, which would put what is installed elsewhere."""
    return {k: v for k, v in os.environ.items()
            if not k.startswith("LINETRACE_") and k != "DESTDIR"}


def run(command, cwd=None, timeout=BUILD_TIMEOUT):
    """Runs `command`, which is to succeed."""
    done = subprocess.run(command, cwd=cwd, env=environment(),
                          capture_output=True, text=True, timeout=timeout)
    if done.returncode != 0:
        raise AssertionError(f"{' '.join(command)} exited "
                             f"{done.returncode}:\n{done.stdout}{done.stderr}")
    return done


def marked_line(path):
    """The number of the line of `path` marked as the falsely shared one."""
    with open(path, encoding="utf-8") as f:
        numbers = [n for n, text in enumerate(f, 1)
                   if "the falsely shared line" in text]
    assert len(numbers) == 1, (path, numbers)
    return numbers[0]


def install(build, prefix):
    """Builds just the runtime from --source in the folder `build`, installs
    it into `prefix`, and removes the build."""
    run([ARGS.cmake, "-S", ARGS.source, "-B", build,
         "-G", ARGS.generator, f"-DCMAKE_MAKE_PROGRAM={ARGS.make_program}",
         f"-DCMAKE_CXX_COMPILER={ARGS.cxx}", "-DCMAKE_BUILD_TYPE=Release",
         "-DBUILD_TESTING=OFF", "-DCOUNT_CROSS=OFF"])
    run([ARGS.cmake, "--build", build, "--parallel", "4",
         "--target", "linetrace", "linetrace_shared"])
    run([ARGS.cmake, "--install", build, "--prefix", prefix])
    shutil.rmtree(build)


def install_once(folder):
    """--install: the runtime installed into `folder`/prefix from a build in
    a scratch folder, whose path is written to `folder`/build, for the
    tests to read (--installed)."""
    os.makedirs(folder, exist_ok=True)
    scratch = tempfile.mkdtemp(prefix="linetrace-install-")
    try:
        build = os.path.join(scratch, "build")
        prefix = os.path.join(folder, "prefix")
        if os.path.isdir(prefix):
            shutil.rmtree(prefix)
        install(build, prefix)
        with open(os.path.join(folder, "build"), "w",
                  encoding="utf-8") as f:
            f.write(build)
    finally:
        shutil.rmtree(scratch)


class Installed(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix="linetrace-install-")
        cls.addClassCleanup(shutil.rmtree, cls.scratch)
        if ARGS.installed:
            cls.prefix = os.path.join(ARGS.installed, "prefix")
            with open(os.path.join(ARGS.installed, "build"),
                      encoding="utf-8") as f:
                cls.build = f.read()
        else:
            cls.build = os.path.join(cls.scratch, "build")
            cls.prefix = os.path.join(cls.scratch, "prefix")
            install(cls.build, cls.prefix)

    def path(self, *parts):
        return os.path.join(self.prefix, *parts)

    def traced(self, program, source):
        """Runs `program`, built from `source`, and checks that its report,
        on the console and as JSON, names the falsely shared line."""
        name = os.path.basename(source)
        line = marked_line(source)
        out = os.path.join(os.path.dirname(program), "report.json")
        env = dict(environment(), LINETRACE_OUT=out)
        done = subprocess.run([program], env=env, capture_output=True,
                              text=True, timeout=RUN_TIMEOUT)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertRegex(done.stderr, re.compile(
            FALSE_LINE.format(file=re.escape(name), line=line),
            re.MULTILINE))
        with open(out, encoding="utf-8") as f:
            report = json.load(f)
        lines = [entry for entry in report["lines"]
                 if any(re.fullmatch(r"(.*::)?slots", o["symbol"])
                        for o in entry["objects"])]
        self.assertEqual([entry["kind"] for entry in lines], ["false"],
                         report["lines"])
        # Every object by the name in the source, under -flto too, which
        # makes a static global under a name of its own.
        mangled = [o["symbol"] for entry in report["lines"]
                   for o in entry["objects"] if o["symbol"].startswith("_Z")]
        self.assertEqual(mangled, [])
        top = lines[0]["sites"][0]
        self.assertEqual((os.path.basename(top["file"]), top["line"]),
                         (name, line), top)

    def test_what_is_installed(self):
        for parts in (("bin", "linetrace-c++"), ("bin", "linetrace-cc"),
                      ("lib", "liblinetrace.a"), ("lib", "liblinetrace.so"),
                      ("lib", "linetrace", "libtsan", "libtsan.so"),
                      ("lib", "linetrace", "libtsan", "libtsan_preinit.o"),
                      ("lib", "cmake", "linetrace", "linetrace-config.cmake"),
                      ("lib", "cmake", "linetrace",
                       "linetrace-config-version.cmake")):
            with self.subTest(os.path.join(*parts)):
                self.assertTrue(os.path.isfile(self.path(*parts)))
        for name in ("linetrace-c++", "linetrace-cc"):
            self.assertTrue(os.access(self.path("bin", name), os.X_OK))
        # g++'s -ltsan is the runtime installed beside it.
        self.assertTrue(os.path.samefile(
            self.path("lib", "linetrace", "libtsan", "libtsan.so"),
            self.path("lib", "liblinetrace.so")))

    def test_nothing_names_the_build(self):
        build = os.fsencode(self.build)
        named = []
        for folder, _, files in os.walk(self.prefix):
            for name in files:
                path = os.path.join(folder, name)
                if os.path.islink(path):
                    held = os.fsencode(os.readlink(path))
                else:
                    with open(path, "rb") as f:
                        held = f.read()
                if build in held:
                    named.append(os.path.relpath(path, self.prefix))
        self.assertEqual(named, [])

    def test_cmake_project(self):
        source = os.path.join(HERE, "cmake_project")
        for cxx in dict.fromkeys([ARGS.cxx, *ARGS.project_cxx]):
            with self.subTest(cxx):
                self.cmake_project(source, cxx)

    def cmake_project(self, source, cxx):
        """The CMake project built by `cxx` and its programs traced."""
        build = os.path.join(self.scratch, "cmake_project",
                             os.path.basename(cxx))
        run([ARGS.cmake, "-S", source, "-B", build, "-G", ARGS.generator,
             f"-DCMAKE_MAKE_PROGRAM={ARGS.make_program}",
             f"-DCMAKE_CXX_COMPILER={cxx}", "-DCMAKE_BUILD_TYPE=Release",
             f"-DCMAKE_PREFIX_PATH={self.prefix}"])
        run([ARGS.cmake, "--build", build, "--parallel", "2"])
        # Installed, the program keeps no path of its build, the runtime's
        # folder among them, but for the one linetrace_instrument gave it.
        installed = build + "_installed"
        run([ARGS.cmake, "--install", build, "--prefix", installed])
        programs = [os.path.join(build, "slots"),
                    os.path.join(installed, "bin", "slots"),
                    os.path.join(build, "slots_lto")]
        for program in programs:
            with self.subTest(program):
                self.traced(program, os.path.join(source, "slots.cpp"))

    def test_makefile_project(self):
        build = os.path.join(self.scratch, "make_project")
        shutil.copytree(os.path.join(HERE, "make_project"), build)
        run([ARGS.make, "-C", build,
             f"CC={self.path('bin', 'linetrace-cc')}",
             f"CXX={self.path('bin', 'linetrace-c++')}"])
        self.traced(os.path.join(build, "slots"),
                    os.path.join(build, "slots.c"))


def main():
    global ARGS
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--source", required=True,
                        help="the project's source folder")
    parser.add_argument("--cmake", required=True, help="cmake")
    parser.add_argument("--generator", required=True,
                        help="the scratch builds' CMake generator")
    parser.add_argument("--make-program", required=True,
                        help="that generator's build program")
    parser.add_argument("--cxx", required=True, help="the C++ compiler")
    parser.add_argument("--make", required=True,
                        help="make, for the Makefile project")
    parser.add_argument("--project-cxx", action="append", default=[],
                        help="another C++ compiler to build the CMake "
                        "project with")
    parser.add_argument("-k", dest="patterns", action="append", default=[],
                        help="run only the tests whose names hold this")
    parser.add_argument("--install", metavar="FOLDER",
                        help="only build the runtime in a scratch folder "
                        "and install it into FOLDER/prefix, for --installed")
    parser.add_argument("--installed", metavar="FOLDER",
                        help="test the runtime that --install FOLDER "
                        "installed, rather than building one")
    ARGS = parser.parse_args()
    ARGS.source = os.path.abspath(ARGS.source)
    if ARGS.install:
        try:
            install_once(os.path.abspath(ARGS.install))
        except (AssertionError, OSError, subprocess.SubprocessError) as e:
            # The command that failed, and the last line it wrote.
            lines = [line for line in str(e).splitlines() if line.strip()]
            why = " ".join(dict.fromkeys(lines[:1] + lines[-1:])) or repr(e)
            print(f"install_test.py: --install {ARGS.install}: {why}",
                  file=sys.stderr)
            return 1
        return 0
    loader = unittest.TestLoader()
    loader.testNamePatterns = [f"*{p}*" for p in ARGS.patterns] or None
    suite = loader.loadTestsFromTestCase(Installed)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())

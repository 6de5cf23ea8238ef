#!/usr/bin/python3
"""Holds linetrace's shared runtime to exporting what a traced process
calls in it and nothing else: the instrumentation's hooks, the calls a
traced link renames to __wrap_, the allocator's calls and operator new
and delete.  The rest, the C++ library code it instantiates included,
is its own, for no program's symbol to bind to.  And the cost
benchmark's floor (cost/floor.cpp) to defining every hook the runtime
defines, and nothing else: a hook added to one and not the other fails
here.

    exports_test.py --nm NM --library LIBLINETRACE_SO --floor FLOOR_SO
"""

import argparse
import re
import subprocess
import sys
import unittest

ARGS = None
ALLOWED = re.compile(r"__tsan_\w+|__wrap_\w+|_Z(nw|na|dl|da)\w*|malloc|free|"
                     r"calloc|realloc|reallocarray|memalign|aligned_alloc|"
                     r"posix_memalign|valloc|pvalloc|malloc_usable_size|"
                     r"sigaction|signal")


def exported(library):
    """The names a shared library defines for others, without versions."""
    run = subprocess.run([ARGS.nm, "-D", "--defined-only", library],
                         capture_output=True, text=True, check=False)
    if run.returncode != 0:
        raise AssertionError(f"{ARGS.nm} {library}: {run.stderr.strip()}")
    return {line.split()[-1].split("@")[0]
            for line in run.stdout.splitlines() if line.strip()}


class Exports(unittest.TestCase):
    def test_only_the_hooks_and_what_it_takes_the_place_of(self):
        names = exported(ARGS.library)
        self.assertEqual(sorted(n for n in names if not ALLOWED.fullmatch(n)),
                         [])
        for needed in ("__tsan_read4", "__tsan_func_entry", "__wrap_memcpy",
                       "malloc", "free", "_Znwm"):
            self.assertIn(needed, names)

    def test_the_floor_defines_the_runtimes_hooks_and_nothing_else(self):
        hooks = {n for n in exported(ARGS.library) if n.startswith("__tsan_")}
        floor = exported(ARGS.floor)
        self.assertEqual(sorted(hooks - floor), [], "hooks the floor lacks")
        self.assertEqual(sorted(floor - hooks), [],
                         "the floor's names the runtime has not")


def main():
    global ARGS
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--nm", required=True)
    parser.add_argument("--library", required=True)
    parser.add_argument("--floor", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0], *rest])


if __name__ == "__main__":
    main()

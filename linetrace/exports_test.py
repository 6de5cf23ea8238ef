#!/usr/bin/python3
"""Holds linetrace's shared runtime to exporting what a traced process
calls in it and nothing else: the instrumentation's hooks, the calls a
traced link renames to __wrap_, the allocator's calls and operator new
and delete.  The rest, the C++ library code it instantiates included,
is its own, for no program's symbol to bind to.

    exports_test.py --nm NM --library LIBLINETRACE_SO
"""

import argparse
import re
import subprocess
import sys
import unittest

ARGS = None
ALLOWED = re.compile(r"__tsan_\w+|__wrap_\w+|_Z(nw|na|dl|da)\w*|malloc|free|"
                     r"calloc|realloc|reallocarray|memalign|aligned_alloc|"
                     r"posix_memalign|valloc|pvalloc|malloc_usable_size")


class Exports(unittest.TestCase):
    def test_only_the_hooks_and_what_it_takes_the_place_of(self):
        run = subprocess.run([ARGS.nm, "-D", "--defined-only", ARGS.library],
                             capture_output=True, text=True, check=False)
        self.assertEqual(run.returncode, 0, run.stderr)
        names = {line.split()[-1].split("@")[0]
                 for line in run.stdout.splitlines() if line.strip()}
        self.assertEqual(sorted(n for n in names if not ALLOWED.fullmatch(n)),
                         [])
        for needed in ("__tsan_read4", "__tsan_func_entry", "__wrap_memcpy",
                       "malloc", "free", "_Znwm"):
            self.assertIn(needed, names)


def main():
    global ARGS
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--nm", required=True)
    parser.add_argument("--library", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0], *rest])


if __name__ == "__main__":
    main()

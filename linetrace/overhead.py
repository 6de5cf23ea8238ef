#!/usr/bin/python3
"""Time the counting program as it is, traced by linetrace, and under
valgrind, side by side in one run.

    linetrace/overhead.py build/main build/main_traced [--rounds N]

Each round runs the three once each, in turns, so that a slow stretch of a
shared machine falls on all three alike; each ratio is taken within a round,
and the report gives the median ratio over the rounds with its range.
valgrind runs with --tool=none, its instrumentation and nothing more: the
least any detector built on it costs. The goal of linetrace is at most 10x
the program's own time on this loop, every step a store to a shared line.
"""

import argparse
import shutil
import statistics
import subprocess
import sys
import time


class Bad(Exception):
    pass


def wall(command, env=None):
    """Seconds one run of `command` takes; Bad if it fails."""
    start = time.perf_counter()
    done = subprocess.run(command, stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE, text=True, env=env)
    took = time.perf_counter() - start
    if done.returncode != 0:
        last = (done.stderr.strip().splitlines() or [""])[-1]
        raise Bad(f"{command[0]}: exit status {done.returncode}: {last}")
    return took


def spread(values):
    return (f"{statistics.median(values):.1f}x "
            f"({min(values):.1f}x to {max(values):.1f}x)")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("program", help="the counting program")
    parser.add_argument("traced", help="the same, built with linetrace")
    parser.add_argument("--rounds", type=int, default=5,
                        help="rounds of the three runs (default 5)")
    args = parser.parse_args(argv)
    try:
        if args.rounds < 1:
            raise Bad(f"--rounds={args.rounds}: want 1 or more")
        valgrind = shutil.which("valgrind")
        if valgrind is None:
            raise Bad("valgrind: not found (valgrind)")
        runs = {"program": [], "traced": [], "valgrind": []}
        for _ in range(args.rounds):
            runs["program"].append(wall([args.program]))
            runs["traced"].append(wall([args.traced]))
            runs["valgrind"].append(wall([valgrind, "-q", "--tool=none",
                                          args.program]))
    except (Bad, OSError) as e:
        print(f"overhead.py: {e}", file=sys.stderr)
        return 1
    traced = [t / p for t, p in zip(runs["traced"], runs["program"])]
    valgrind = [v / p for v, p in zip(runs["valgrind"], runs["program"])]
    against = [t / v for t, v in zip(runs["traced"], runs["valgrind"])]
    print(f"{args.rounds} rounds; median time of a run, and its range:")
    for name, times in runs.items():
        print(f"  {name:9} {statistics.median(times):.3f} s "
              f"({min(times):.3f} s to {max(times):.3f} s)")
    print(f"traced against the program:   {spread(traced)}")
    print(f"valgrind against the program: {spread(valgrind)}")
    print(f"traced against valgrind:      {spread(against)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())

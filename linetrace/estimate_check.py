#!/usr/bin/python3
"""Checks linetrace's estimate of what the counting program's line costs
against the program measured beside its padded form.

    linetrace/estimate_check.py BUILD [--rounds N] [--repetitions N]
                                [--min-time SECONDS] [--results FILE]
                                [--timeout SECONDS]

BUILD is a built build folder with bench_counting, main, main_traced and
linetrace/main_padded (the program with each slot in a line of its own).
The check runs, in order:

  1. bench_counting on BM_TwoWorkers/4 and its reference, --repetitions
     times (default 12), each at least --min-time seconds (the library's
     --benchmark_min_time, its own 0.5 s by default), into a results file
     (or takes --results FILE);
  2. main_traced with LINETRACE_COST=that file: the report's estimate of
     the time the program's line took, with the repetitions' range;
  3. main and main_padded in turns, --rounds times each (default 12),
     pinned to the two CPUs the benchmark's workers ran on, each run's
     wall time taken: what padding saved is their difference in a round.

It prints the estimate and the measured saving, each with its range, and
whether the measured median lies within the estimate's range.  The figures
are measurements of a shared machine: run it several times before reading
anything into one.  A step that fails is one line and exit status 1.
"""

import argparse
import json
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import time


class Bad(Exception):
    """Why the check cannot go on, in one line."""


def interrupted(sig, _frame):
    raise Bad(f"stopped by {signal.Signals(sig).name}")


def run(argv, timeout, env=None, out=subprocess.DEVNULL):
    """Runs `argv` to its end, its standard output to `out`: its standard
    error, or Bad naming the command that failed or overran."""
    try:
        r = subprocess.run(argv, stdout=out, stderr=subprocess.PIPE,
                           text=True, timeout=timeout, env=env)
    except subprocess.TimeoutExpired:
        raise Bad(f"{argv[0]}: did not end in {timeout:g} s") from None
    except OSError as e:
        raise Bad(f"{argv[0]}: {e.strerror}") from None
    if r.returncode != 0:
        last = (r.stderr.strip().splitlines() or ["no message"])[-1]
        raise Bad(f"{argv[0]}: exit status {r.returncode}: {last}")
    return r.stderr


def program(build, name):
    path = os.path.join(build, name)
    if not os.access(path, os.X_OK):
        raise Bad(f"{path}: not built (cmake --build {build} --target "
                  f"{os.path.basename(name)})")
    return path


def first_two(cpus):
    """The first two CPUs of a list as the benchmark writes one, "0, 14,
    13" or "0-3, 8", as text; None where it names fewer or is none."""
    out = []
    for item in cpus.split(","):
        first, _, last = item.strip().partition("-")
        if not first.isdigit() or not (last or first).isdigit():
            return None
        out.extend(str(c) for c in range(int(first), int(last or first) + 1)
                   if len(out) < 2)
    return out if len(out) == 2 else None


def spread(values):
    return statistics.median(values), min(values), max(values)


def main(argv=None):
    parser = argparse.ArgumentParser(
        description=__doc__.splitlines()[0],
        formatter_class=argparse.RawDescriptionHelpFormatter,
        epilog="\n".join(__doc__.splitlines()[1:]))
    parser.add_argument("build", help="a built build folder")
    parser.add_argument("--rounds", type=int, default=12,
                        help="runs of each program (default 12)")
    parser.add_argument("--repetitions", type=int, default=12,
                        help="the benchmark's repetitions (default 12)")
    parser.add_argument("--min-time", type=float,
                        help="the benchmark's --benchmark_min_time, in "
                        "seconds (default the library's)")
    parser.add_argument("--results", help="a results file of bench_counting "
                        "to take instead of running it")
    parser.add_argument("--timeout", type=float, default=600,
                        help="seconds a run may take (default 600)")
    args = parser.parse_args(argv)
    signal.signal(signal.SIGTERM, interrupted)
    signal.signal(signal.SIGHUP, interrupted)
    try:
        if sys.stdout is None:
            raise Bad("standard output: closed")
        if args.rounds < 2 or args.repetitions < 2:
            raise Bad("--rounds and --repetitions: want 2 or more, for a "
                      "range")
        if not args.timeout > 0:
            raise Bad(f"--timeout={args.timeout:g}: want more than 0")
        if args.min_time is not None and not 0 < args.min_time < 1e6:
            raise Bad(f"--min-time={args.min_time:g}: want more than 0 "
                      "seconds")
        with tempfile.TemporaryDirectory() as scratch:
            check(args, scratch)
    except Bad as e:
        print(f"estimate_check.py: {e}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print("estimate_check.py: interrupted", file=sys.stderr)
        return 130
    try:
        sys.stdout.flush()
    except OSError as e:
        print(f"estimate_check.py: standard output: {e.strerror}",
              file=sys.stderr)
        return 1
    return 0


def check(args, scratch):
    build = args.build
    main_plain = program(build, "main")
    padded = program(build, os.path.join("linetrace", "main_padded"))
    traced = program(build, "main_traced")
    results = args.results
    if results is None:
        results = os.path.join(scratch, "results.json")
        min_time = ([] if args.min_time is None else
                    [f"--benchmark_min_time={args.min_time:g}"])
        run([program(build, "bench_counting"),
             "--benchmark_filter=BM_TwoWorkers/(4|256)/",
             f"--benchmark_repetitions={args.repetitions}", *min_time,
             "--benchmark_enable_random_interleaving=true",
             f"--benchmark_out={results}"], args.timeout)
    try:
        with open(results, encoding="utf-8") as f:
            cpus = json.load(f)["context"]["worker_cpus"]
    except (OSError, ValueError, KeyError, TypeError) as e:
        raise Bad(f"{results}: no worker_cpus in its context ({e})") from None
    pair = first_two(str(cpus))
    if pair is None:
        raise Bad(f"{results}: worker_cpus {cpus!r}: want two CPUs, as a "
                  "run on two CPUs or more writes")

    report = os.path.join(scratch, "report.json")
    err = run([traced], args.timeout, env=dict(
        os.environ, LINETRACE_COST=results, LINETRACE_OUT=report))
    try:
        with open(report, encoding="utf-8") as f:
            estimate = json.load(f)["lines"][0]["cost_seconds"]
    except (OSError, ValueError, KeyError, IndexError, TypeError):
        said = [line for line in err.splitlines() if "COST" in line]
        raise Bad("main_traced gave no estimate" +
                  (f": {said[0]}" if said else "")) from None

    # In turns, the order changing each round, each pinned to the pair.
    taskset = ["taskset", "-c", ",".join(pair)]
    saved, plain_times = [], []
    with open(os.path.join(scratch, "out.txt"), "w") as out:
        for i in range(args.rounds):
            times = {}
            for name in ([main_plain, padded] if i % 2 == 0
                         else [padded, main_plain]):
                start = time.monotonic()
                run(taskset + [name], args.timeout, out=out)
                times[name] = time.monotonic() - start
            saved.append(times[main_plain] - times[padded])
            plain_times.append(times[main_plain])

    median, low, high = spread(saved)
    print(f"linetrace's estimate of the line's cost: "
          f"{estimate['estimate']:.3f} s ({estimate['low']:.3f} to "
          f"{estimate['high']:.3f} s over the benchmark's repetitions)")
    print(f"measured, main less main_padded on CPUs {','.join(pair)}: "
          f"{median:.3f} s ({low:.3f} to {high:.3f} s over {args.rounds} "
          f"rounds; main itself {statistics.median(plain_times):.3f} s)")
    within = estimate["low"] <= median <= estimate["high"]
    print("the measured saving is " +
          ("within" if within else "outside") + " the estimate's range")


if __name__ == "__main__":
    sys.exit(main())

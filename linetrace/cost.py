#!/usr/bin/python3
"""Measures what linetrace costs against the thread sanitizer and valgrind.

On the counting program, every linetrace fixture and a set of kernels that
do what threaded programs do, side by side in one run:

    linetrace/cost.py BUILD [--rounds N] [--quick] [--scale | --sizes]
                      [--only NAME,...] [--json FILE] [--keep DIR]
                      [--build-only] [--timeout SECONDS]

BUILD is a built build folder: its linetrace-c++ and linetrace-cc wrappers,
the floor's library (linetrace/liblinetrace_floor.so) and its compilers
(CMakeCache.txt).  Each program is built into a scratch folder (DIR with
--keep) in five variants:

  plain     compiled as it is, -O2 -g;
  floor     the traced variant's objects linked with the floor
            (cost/floor.cpp) in the place of linetrace's runtime: hooks
            that return at once, but for performing the program's atomic
            operations, copies and fills, so that its cost is that of the
            instrumentation alone, the least any runtime behind it takes;
  traced    compiled with -fsanitize=thread -O2 -g by the wrapper, and
            linked by it with linetrace's runtime;
  tsan      the same instrumented objects linked with the compiler's own
            -fsanitize=thread, its runtime libtsan, run with
            TSAN_OPTIONS=report_bugs=0: it follows every access as
            always, but neither symbolizes nor prints the races it finds,
            so that its cost is that of the detection, as linetrace's is,
            and a race it finds does not fail the run;
  valgrind  the plain program under valgrind --tool=none, the least any
            valgrind tool costs.

Each round runs every program's variants once each, in turns whose order
changes from round to round, so that a slow stretch of a shared machine
falls on all alike; every ratio is taken within a round, and the table
gives the median over the rounds with its range.  A run counts only if it
exits 0 and prints what the plain run printed (some programs' output is
compared with addresses, process ids or times masked, or in sorted order).

The traced run's time includes its report; the report's own time is the
report's process.report_seconds (LINETRACE_OUT), and its share is of the
run without it.  Peak memory is the run's ru_maxrss, taken by a small
helper that forks it (cost/peak.c): the kernel keeps a process's largest
size across exec, so a run forked from here would count this interpreter's
pages, and from the helper counts about 1 MB of its own.  The goals, by
program: traced no slower than tsan and no more memory than tsan, the
report at most 10% of the run or 20 ms, whichever is more; over the set,
the median traced time at most 10x the plain one, and at most 2x the
floor's: what linetrace adds to what the instrumentation costs.  The table
gives each variant's time against the plain run's, traced against the
floor (traced/floor: linetrace's own cost) and against tsan, and the peak
memory of every variant but valgrind.

--quick runs one round at tiny sizes, to see that everything works;
--scale runs the fixtures of many threads and lines at their full sizes, as
fixtures_test.py --scale does (minutes); --sizes runs, in the place of the
set, programs at the sizes users reach (a million and ten million live
24-byte heap blocks written by four threads, 20,000 short threads 8 at a
time (the spawn kernel's, which each add up a range, and the short_threads
fixture's, which each write a slot and wait for their batch), 100,000 falsely shared lines for 200 passes, one thread streaming
through 2 GB: tens of minutes, and some 15 GB at once); --build-only
builds and stops.
"""

import argparse
import concurrent.futures
import glob
import json
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
FIXTURES = os.path.join(HERE, "fixtures")
KERNELS = os.path.join(HERE, "cost", "kernels")
VARIANTS = ("plain", "floor", "traced", "tsan", "valgrind")
MEMORY_VARIANTS = ("plain", "floor", "traced", "tsan")
GOAL_SET = 10.0  # the median traced time over the set, against plain
GOAL_FLOOR = 2.0  # the median traced time over the set, against the floor
GOAL_REPORT = 0.10  # the report's share of the traced run,
GOAL_REPORT_SECONDS = 0.020  # or its seconds, whichever is more

# The fixtures' arguments, as fixtures_test.py runs them: the small sizes,
# and the full ones of --scale.  A fixture not named takes none.
FIXTURE_ARGS = {
    "mixed": (["true"], None),
    "many_threads": (["300"], None),
    "fork_alloc": (["20"], None),
    "exec_after": (["/bin/echo", "after"], None),
    "exit_status": (["0"], None),
    "short_threads": (["2000", "50"], ["100000", "1000"]),
    "many_lines": (["20000"], ["100000"]),
    "endings": (["spawn"], None),
    "driver_reads": (["after_join"], None),
    "closes_stderr": (["data.out"], None),
}
# Fixtures that no command line alone runs to a normal end.
NOT_RUN = {
    "signals": "it waits for a signal, or crashes, as its test asks",
    "plugins": "it opens traced libraries that only the fixtures' build "
               "makes",
}
# The kernels' arguments under --quick; without it, their defaults.
QUICK_ARGS = {
    "histogram": ["200000"],
    "false_sums": ["2"],
    "word_count": ["20000"],
    "mutex_sum": ["20000"],
    "queue": ["20000"],
    "stencil": ["2"],
    "spawn": ["40"],
    "heap_blocks": ["20000"],
}
# --sizes: programs at the sizes users reach, each a kernel or a fixture
# with arguments: (name, group, source, arguments).
SIZES = [
    ("heap_blocks_1m", "kernel", "heap_blocks.c", ["1000000", "4"]),
    ("heap_blocks_10m", "kernel", "heap_blocks.c", ["10000000", "4"]),
    ("spawn_20k", "kernel", "spawn.cpp", ["20000", "8"]),
    ("short_threads_20k", "fixture", "short_threads.cpp", ["20000", "8"]),
    ("many_lines_200", "fixture", "many_lines.cpp", ["100000", "200"]),
    ("stream_2g", "fixture", "stream.cpp", ["2048"]),
]
# Output that differs from run to run however the program is built: what
# to mask, and whether the lines' order is the scheduler's.
NORMALIZE = {
    "main": ([(r"thread \[[0-9a-f]+\]", "thread [address]")], True),
    "fork_alloc": ([(r"\d+", "N")], False),
    "many_lines": ([(r"returning \S+", "returning (time)")], False),
    # The runtime's own copy of standard error, which it says is open.
    "closes_stderr": ([(r"(?m)^\d+ close-on-exec\n", "")], False),
}


class Bad(Exception):
    """A failure that ends the benchmark: one line."""


class Program:
    def __init__(self, name, group, source, flags=(), args=()):
        self.name, self.group, self.source = name, group, source
        # Its output is masked as its source's is.
        self.kind = os.path.splitext(os.path.basename(source))[0]
        self.flags, self.args = list(flags), list(args)
        self.c = source.endswith(".c")
        self.paths = {}  # variant: the program built
        self.problem = None  # why it is not measured
        self.rounds = []  # of {variant: Run}
        self.reference = None  # the plain run's output, normalized

    def normalize(self, text):
        masks, sort = NORMALIZE.get(self.name,
                                    NORMALIZE.get(self.kind, ([], False)))
        for pattern, replacement in masks:
            text = re.sub(pattern, replacement, text)
        return sorted(text.splitlines()) if sort else text.splitlines()


class Run:
    """One run to its end, through the peak helper (cost/peak.c): its
    status, seconds, peak memory in MB, output, and for a traced run, the
    report's seconds."""

    def __init__(self, peak, command, env, cwd, timeout):
        out_path, err_path, end_path = (os.path.join(cwd, f".{n}") for n in
                                        ("stdout", "stderr", "end"))
        with open(out_path, "wb") as out, open(err_path, "wb") as err:
            start = time.perf_counter()
            process = subprocess.Popen([peak, end_path, *command], env=env,
                                       cwd=cwd, stdin=subprocess.DEVNULL,
                                       stdout=out, stderr=err,
                                       start_new_session=True)
            hung = []

            def expire():
                hung.append(True)
                try:
                    os.killpg(process.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass

            watchdog = threading.Timer(timeout, expire)
            watchdog.start()
            try:
                process.wait()
            finally:
                watchdog.cancel()
            self.seconds = time.perf_counter() - start
        with open(out_path, encoding="utf-8", errors="replace") as f:
            self.stdout = f.read()
        # The last line only: a traced run's report can be long.
        with open(err_path, "rb") as f:
            f.seek(max(0, os.fstat(f.fileno()).st_size - 4096))
            tail = f.read().decode("utf-8", "replace").strip()
        last = (tail.splitlines() or [""])[-1]
        self.report_seconds = None
        self.why = None
        self.status, self.rss_mb = None, None
        try:
            with open(end_path, encoding="utf-8") as f:
                how, number, kb = f.read().split()
            self.status = int(number) if how == "exit" else -int(number)
            self.rss_mb = int(kb) / 1024
        except (OSError, ValueError):
            pass
        if hung:
            self.why = f"still ran after {timeout:g} s"
        elif self.status is None:
            self.why = f"did not run: {last}"
        elif self.status < 0:
            self.why = (f"ended by {signal.Signals(-self.status).name}: "
                        f"{last}").rstrip(": ")
        elif self.status != 0:
            self.why = f"exit status {self.status}: {last}".rstrip(": ")

    def fail(self, why):
        if self.why is None:
            self.why = why


def cache_value(build, name):
    """A CMakeCache.txt entry of the build folder, or None."""
    try:
        with open(os.path.join(build, "CMakeCache.txt"),
                  encoding="utf-8") as f:
            for line in f:
                key, _, value = line.rstrip("\n").partition("=")
                if key.split(":")[0] == name:
                    return value
    except OSError as e:
        raise Bad(f"{build}: not a build folder: {e.strerror}") from None
    return None


def programs(only, quick, scale, sizes=False):
    """The programs chosen; those no command line runs say why."""
    if sizes:
        return choose([Program(name, group, os.path.join(
            KERNELS if group == "kernel" else FIXTURES, source), args=args)
            for name, group, source, args in SIZES], only)
    found = [Program("main", "main", os.path.join(ROOT, "main.cpp"))]
    for path in sorted(glob.glob(os.path.join(KERNELS, "*.c*"))):
        name = os.path.splitext(os.path.basename(path))[0]
        found.append(Program(name, "kernel", path,
                             args=QUICK_ARGS.get(name, []) if quick else []))
    try:
        with open(os.path.join(FIXTURES, "fixtures.cmake"),
                  encoding="utf-8") as f:
            listing = f.read()
    except OSError as e:
        raise Bad(f"{FIXTURES}/fixtures.cmake: {e.strerror}") from None
    for variable, ext in (("_fixtures", ".cpp"), ("_c_fixtures", ".c")):
        listed = re.search(rf"set\({variable}\s([^)]*)\)", listing)
        if listed is None:
            raise Bad(f"fixtures.cmake: no list {variable}")
        for name in listed.group(1).split():
            source, flags = name + ext, []
            apart = re.fullmatch(r"apart(\d+)", name)
            if apart:
                source, flags = "apart.cpp", [f"-DAPART={apart.group(1)}"]
            small, full = FIXTURE_ARGS.get(name, ([], None))
            fixture = Program(name, "fixture", os.path.join(FIXTURES, source),
                              flags, full if scale and full else small)
            fixture.problem = NOT_RUN.get(name)
            found.append(fixture)
    return choose(found, only)


def choose(found, only):
    """The programs of `found` that --only names, by name or group."""
    if only:
        wanted = set(only)
        unknown = wanted - {p.name for p in found} - {"kernels", "fixtures"}
        if unknown:
            raise Bad(f"--only: no program {', '.join(sorted(unknown))}")
        found = [p for p in found
                 if p.name in wanted or p.group + "s" in wanted]
    return found


def command_output(command, env):
    """The compiler's result: None, or its last line of complaint."""
    try:
        done = subprocess.run(command, env=env, stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, errors="replace")
    except OSError as e:
        return f"{command[0]}: {e.strerror}"
    if done.returncode == 0:
        return None
    lines = [line for line in done.stderr.splitlines()
             if "error" in line] or done.stderr.strip().splitlines() or [""]
    return f"{os.path.basename(command[0])}: {lines[0]}"


class Tools:
    def __init__(self, build, env, scratch):
        self.wrapper = {lang: os.path.join(build, name) for lang, name in
                        (("c++", "linetrace-c++"), ("c", "linetrace-cc"))}
        self.floor = os.path.join(build, "linetrace",
                                  "liblinetrace_floor.so")
        for path in [*self.wrapper.values(), self.floor]:
            if not os.access(path, os.R_OK if path == self.floor
                             else os.X_OK):
                raise Bad(f"{path}: missing; build linetrace first "
                          f"(cmake --build {build} --target linetrace "
                          f"linetrace_shared linetrace_floor)")
        self.compiler = {"c++": cache_value(build, "CMAKE_CXX_COMPILER"),
                         "c": cache_value(build, "LINETRACE_C_COMPILER")}
        for lang, path in self.compiler.items():
            if not path or not os.access(path, os.X_OK):
                raise Bad(f"{build}/CMakeCache.txt: no {lang} compiler "
                          f"({path or 'not set'})")
        self.env = env
        self.peak = os.path.join(scratch, "peak")
        why = command_output([self.compiler["c"], "-O2",
                              os.path.join(HERE, "cost", "peak.c"),
                              "-o", self.peak], env)
        if why is not None:
            raise Bad(f"cannot build the peak helper: {why}")
        self.missing = {}  # variant: the line that says what is missing
        valgrind = shutil.which("valgrind")
        if valgrind is None:
            self.missing["valgrind"] = (
                "valgrind: not found, its column left out (valgrind)")
        self.valgrind = valgrind
        # The sanitizer's own runtime, where the compiler has it.
        probe = os.path.join(scratch, "probe.cpp")
        with open(probe, "w", encoding="utf-8") as f:
            f.write("int main() { return 0; }\n")
        cxx = self.compiler["c++"]
        why = command_output([cxx, "-fsanitize=thread", probe,
                              "-o", probe + ".out"], env)
        if why is not None:
            version = subprocess.run([cxx, "--version"], capture_output=True,
                                     text=True, env=env).stdout
            package = ("libclang-rt-dev" if "clang" in version
                       else "libtsan2 and libgcc-N-dev")
            self.missing["tsan"] = (f"tsan: {cxx} cannot link "
                                    f"-fsanitize=thread, its column left "
                                    f"out ({package})")

    def build(self, program, folder):
        """Builds the program's variants into folder; sets its problem if
        it cannot be built."""
        lang = "c" if program.c else "c++"
        std = "-std=gnu11" if program.c else "-std=c++20"
        compiler, wrapper = self.compiler[lang], self.wrapper[lang]
        base = os.path.join(folder, program.name)
        common = [std, "-O2", "-g", "-pthread", *program.flags]
        # As the wrapper links it, for the atomics the processor cannot
        # perform itself.
        atomic = "-latomic"
        steps = [("plain", [compiler, *common, program.source,
                            atomic, "-o", base + ".plain"]),
                 ("traced", [wrapper, *common, "-c", program.source,
                             "-o", base + ".o"]),
                 ("traced", [wrapper, "-pthread", base + ".o",
                             "-o", base + ".traced"]),
                 # The floor's link renames no call (no --wrap): the
                 # program's copies, fills and allocations are the C
                 # library's, as the instrumentation left them.
                 ("floor", [compiler, "-pthread", base + ".o", self.floor,
                            "-Wl,-rpath," + os.path.dirname(self.floor),
                            atomic, "-o", base + ".floor"])]
        if "tsan" not in self.missing:
            steps.append(("tsan", [compiler, "-fsanitize=thread", "-pthread",
                                   base + ".o", atomic, "-o", base + ".tsan"]))
        for variant, command in steps:
            why = command_output(command, self.env)
            if why is not None:
                program.problem = f"cannot build it {variant}: {why}"
                return
        program.paths = {v: f"{base}.{v}" for v in ("plain", "floor",
                                                      "traced")}
        if "tsan" not in self.missing:
            program.paths["tsan"] = base + ".tsan"
        if "valgrind" not in self.missing:
            program.paths["valgrind"] = base + ".plain"


def run_variant(program, variant, tools, folder, timeout):
    """One run of the program's variant, checked."""
    env = dict(tools.env)
    command = [program.paths[variant], *program.args]
    report = os.path.join(folder, "report.json")
    if variant == "traced":
        env["LINETRACE_OUT"] = report
    elif variant == "tsan":
        env["TSAN_OPTIONS"] = "report_bugs=0"
    elif variant == "valgrind":
        command = [tools.valgrind, "-q", "--tool=none", *command]
    run = Run(tools.peak, command, env, folder, timeout)
    output = program.normalize(run.stdout)
    if run.why is None:
        if program.reference is None and variant == "plain":
            program.reference = output
        elif program.reference is None:
            run.fail("no plain run to compare its output with")
        elif output != program.reference:
            run.fail("its output differs from the plain run's")
    if variant == "traced" and run.why is None:
        try:
            with open(report, encoding="utf-8") as f:
                run.report_seconds = float(
                    json.load(f)["process"]["report_seconds"])
        except (OSError, ValueError, KeyError, TypeError) as e:
            run.fail(f"no report_seconds in its report: {e}")
    # A forked child's report, and whatever the program left.
    for leftover in os.listdir(folder):
        path = os.path.join(folder, leftover)
        if os.path.isdir(path):
            shutil.rmtree(path)
        else:
            os.remove(path)
    return run


def median_range(values, form):
    if not values:
        return "-"
    if len(values) == 1:
        return form(values[0])
    return (f"{form(statistics.median(values))} "
            f"({form(min(values))}..{form(max(values))})")


def summary(program, variants):
    """The program's figures: per-round ratios, their medians, verdict."""
    ratios = {v: [] for v in variants if v != "plain"}
    ratios["traced/floor"], ratios["traced/tsan"] = [], []
    plain_s, report_s, report_share = [], [], []
    memory = {v: [] for v in MEMORY_VARIANTS if v in variants}
    for runs in program.rounds:
        good = {v: r for v, r in runs.items() if r.why is None}
        for v, r in good.items():
            if v in memory:
                memory[v].append(r.rss_mb)
        if "plain" in good:
            plain_s.append(good["plain"].seconds)
            for v in ratios:
                if v in good:
                    ratios[v].append(good[v].seconds / good["plain"].seconds)
        if "traced" in good:
            t = good["traced"]
            report_s.append(t.report_seconds)
            report_share.append(t.report_seconds /
                                max(t.seconds - t.report_seconds, 1e-9))
            for v in ("floor", "tsan"):
                if v in good:
                    ratios[f"traced/{v}"].append(t.seconds / good[v].seconds)
    figures = {
        "plain_seconds": plain_s, "report_seconds": report_s,
        "report_share": report_share, "ratios": ratios,
        "memory_mb": {v: statistics.median(m) if m else None
                      for v, m in memory.items()},
    }
    misses = []
    if not ratios["traced"]:
        figures["verdict"] = "no traced run to judge"
        return figures
    against = ratios["traced/tsan"]
    if against and statistics.median(against) > 1.0:
        misses.append(f"{statistics.median(against):.2f}x tsan's time")
    mb = figures["memory_mb"]
    if mb.get("tsan") and mb["traced"] > mb["tsan"]:
        misses.append(f"{mb['traced'] / mb['tsan']:.2f}x tsan's memory")
    if (statistics.median(report_share) > GOAL_REPORT and
            statistics.median(report_s) > GOAL_REPORT_SECONDS):
        misses.append(f"report {100 * statistics.median(report_share):.0f}% "
                      f"of the run")
    if not against:
        misses.append("no tsan run to compare with")
    figures["verdict"] = ("misses: " + "; ".join(misses)) if misses \
        else "meets"
    return figures


def table(measured, variants, rounds):
    """The markdown table, the set's medians and their verdicts."""
    def x(v):
        return f"{v:.1f}x" if v < 100 else f"{v:.0f}x"

    def xx(v):
        return f"{v:.2f}x"
    against = [f"traced/{v}" for v in ("floor", "tsan") if v in variants]
    memory = [v for v in MEMORY_VARIANTS if v in variants]
    heads = ["program", "plain s"]
    heads += [("traced x (run+report)" if v == "traced" else f"{v} x")
              for v in variants if v != "plain"]
    heads += [f"{a} x" for a in against]
    heads += ["report s", "report % of run",
              "peak MB " + " / ".join(memory), "verdict"]
    lines = [f"{rounds} round{'s' * (rounds != 1)}; each ratio taken within "
             f"a round, of the plain run's time unless named: median "
             f"(min..max)", "",
             "| " + " | ".join(heads) + " |",
             "|" + "|".join("---" for _ in heads) + "|"]
    for p in measured:
        f = p.figures
        row = [p.name + (" " + " ".join(p.args) if p.args else ""),
               median_range(f["plain_seconds"], lambda v: f"{v:.3f}")]
        row += [median_range(f["ratios"][v], x)
                for v in variants if v != "plain"]
        row += [median_range(f["ratios"][a], xx) for a in against]
        row += [median_range(f["report_seconds"], lambda v: f"{v:.3f}"),
                median_range(f["report_share"],
                             lambda v: f"{100 * v:.1f}%")]
        row += [" / ".join("-" if m is None else f"{m:.1f}"
                           for m in f["memory_mb"].values()), f["verdict"]]
        lines.append("| " + " | ".join(row) + " |")
    lines.append("")
    groups = [("the set", measured)] + [
        (f"the {g}s", [p for p in measured if p.group == g])
        for g in ("kernel", "fixture")]
    goals = [("traced", "plain", GOAL_SET)]
    if "floor" in variants:
        goals.append(("traced/floor", "the floor", GOAL_FLOOR))
    for label, members in groups:
        for ratio, base, goal in goals:
            medians = [statistics.median(p.figures["ratios"][ratio])
                       for p in members if p.figures["ratios"][ratio]]
            if not medians:
                continue
            m = statistics.median(medians)
            lines.append(f"traced against {base} over {label} of "
                         f"{len(medians)} program"
                         f"{'s' * (len(medians) != 1)}: median {x(m)}, "
                         f"{x(min(medians))} to {x(max(medians))} "
                         f"(goal at most {goal:g}x): "
                         f"{'meets' if m <= goal else 'misses'}")
    return "\n".join(lines)


def write_whole(path, text):
    """`text` as the whole of the file at `path`, or as it was: written
    beside the file a link ends at and renamed over it once complete, its
    mode kept; a device or a pipe is written where it stands."""
    target = os.path.realpath(path)
    if os.path.exists(target) and not os.path.isfile(target):
        with open(target, "w", encoding="utf-8") as f:
            f.write(text)
        return
    mode = os.stat(target).st_mode & 0o7777 if os.path.exists(target) \
        else None
    fd, partial = tempfile.mkstemp(dir=os.path.dirname(target),
                                   prefix=os.path.basename(target) + ".")
    try:
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            f.write(text)
            f.flush()
            os.fsync(f.fileno())
        os.chmod(partial, mode if mode is not None
                 else 0o666 & ~current_umask())
        os.replace(partial, target)
    except BaseException:
        os.unlink(partial)
        raise


def current_umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


def interrupted(signum, frame):
    raise KeyboardInterrupt


def main(argv=None):
    parser = argparse.ArgumentParser(
        description=__doc__.splitlines()[0],
        formatter_class=argparse.RawDescriptionHelpFormatter,
        epilog="\n".join(__doc__.splitlines()[1:]))
    parser.add_argument("build", help="a built build folder")
    parser.add_argument("--rounds", type=int, default=None,
                        help="rounds of runs (default 3; 1 with --quick)")
    parser.add_argument("--quick", action="store_true",
                        help="one round at tiny sizes, to see it works")
    parser.add_argument("--scale", action="store_true",
                        help="the fixtures of many threads and lines at "
                        "their full sizes")
    parser.add_argument("--sizes", action="store_true",
                        help="in the place of the set, programs at the "
                        "sizes users reach (tens of minutes)")
    parser.add_argument("--only", default="",
                        help="programs to measure, by name, comma-separated "
                        "(or kernels, fixtures)")
    parser.add_argument("--json", help="write every run and figure here")
    parser.add_argument("--keep", help="build into this folder, and keep it")
    parser.add_argument("--build-only", action="store_true",
                        help="build the programs and stop")
    parser.add_argument("--timeout", type=float, default=1800,
                        help="seconds a run may take (default 1800)")
    args = parser.parse_args(argv)
    rounds = args.rounds if args.rounds is not None else (
        1 if args.quick else 3)
    # Ended by a signal, a run cleans up as when interrupted.
    signal.signal(signal.SIGTERM, interrupted)
    signal.signal(signal.SIGHUP, interrupted)
    try:
        # Python runs with no standard output where it was closed, and
        # print() then writes nowhere: minutes of runs, and the table lost.
        if sys.stdout is None:
            raise Bad("standard output: closed")
        if rounds < 1:
            raise Bad(f"--rounds={rounds}: want 1 or more")
        if args.scale and args.sizes:
            raise Bad("--scale and --sizes: the set's sizes or the sizes "
                      "set, not both")
        if args.timeout <= 0:
            raise Bad(f"--timeout={args.timeout:g}: want more than 0")
        if args.keep:
            os.makedirs(args.keep, exist_ok=True)
            scratch = os.path.abspath(args.keep)
        else:
            scratch = tempfile.mkdtemp(prefix="linetrace-cost.")
        try:
            return measure(args, rounds, scratch)
        finally:
            if not args.keep:
                shutil.rmtree(scratch, ignore_errors=True)
    except (Bad, OSError) as e:
        print(f"cost.py: {e}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        # The scratch folder is gone, and a --json file as it was.
        print("cost.py: interrupted; no result written", file=sys.stderr)
        return 130


def measure(args, rounds, scratch):
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("LINETRACE_", "TSAN_OPTIONS"))}
    build = os.path.abspath(args.build)
    tools = Tools(build, env, scratch)
    chosen = programs([n for n in args.only.split(",") if n], args.quick,
                      args.scale, args.sizes)
    variants = [v for v in VARIANTS if v not in tools.missing]
    to_build = [p for p in chosen if p.problem is None]
    workers = max(1, min(len(to_build), os.cpu_count() or 1))
    with concurrent.futures.ThreadPoolExecutor(workers) as pool:
        for done in [pool.submit(tools.build, p, scratch) for p in to_build]:
            done.result()
    notes = list(tools.missing.values())
    notes += [f"{p.name}: not measured: {p.problem}" for p in chosen
              if p.problem is not None]
    if args.build_only:
        for line in notes:
            print(line)
        print(f"built in {scratch}")
        return 0 if all(p.problem is None or p.name in NOT_RUN
                        for p in chosen) else 1
    folder = os.path.join(scratch, "run")
    os.makedirs(folder, exist_ok=True)
    for r in range(rounds):
        turn = variants[r % len(variants):] + variants[:r % len(variants)]
        for p in chosen:
            if p.problem is not None:
                continue
            # plain first in the first round: the output it is held to.
            order = variants if r == 0 else turn
            p.rounds.append({v: run_variant(p, v, tools, folder,
                                            args.timeout) for v in order})
    failed = []
    for p in chosen:
        if p.problem is not None:
            continue
        plain = [runs["plain"] for runs in p.rounds]
        if all(run.why is not None for run in plain):
            p.problem = f"cannot run it: {plain[0].why}"
            failed.append(f"{p.name}: not measured: {p.problem}")
            continue
        # Each variant's failures, once for each reason.
        for v in variants:
            whys = [runs[v].why for runs in p.rounds
                    if runs[v].why is not None]
            for why in dict.fromkeys(whys):
                failed.append(f"{p.name}: {v} run failed in "
                              f"{whys.count(why)} of {rounds} rounds, "
                              f"no ratio taken from it: {why}")
    measured = [p for p in chosen if p.problem is None]
    for p in measured:
        p.figures = summary(p, variants)
    try:
        print(table(measured, variants, rounds))
        for line in notes + failed:
            print(line)
        sys.stdout.flush()
    except OSError as e:
        raise Bad(f"standard output: {e.strerror}") from e
    if args.json:
        results = {
            "rounds": rounds, "variants": variants,
            "notes": notes + failed,
            "programs": {p.name: {
                "group": p.group, "args": p.args, "problem": p.problem,
                "runs": [{v: {"seconds": run.seconds, "rss_mb": run.rss_mb,
                              "status": run.status, "failed": run.why,
                              "report_seconds": run.report_seconds}
                          for v, run in runs.items()} for runs in p.rounds],
                **getattr(p, "figures", {})} for p in chosen},
        }
        try:
            write_whole(args.json, json.dumps(results, indent=1) + "\n")
        except OSError as e:
            raise Bad(f"{args.json}: {e.strerror}") from e
    bad = {line.split(":")[0] for line in failed} | {
        p.name for p in chosen if p.problem and p.name not in NOT_RUN}
    if bad:
        print(f"cost.py: {len(bad)} program{'s' * (len(bad) != 1)} not "
              f"measured in full: {', '.join(sorted(bad))}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

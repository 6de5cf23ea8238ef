#!/usr/bin/python3
"""Draw what bench_counting measured, in the terms of its verdict.

    bench/plot.py RESULTS.json [MORE.json ...] -o CHART.svg [--label TEXT ...]

Each RESULTS.json is what `bench_counting --benchmark_out=FILE` wrote; all
runs are drawn on the same axes, each in its colour, named in the legend by
processor, system, date and time, or by its --label (one per file, in
order), with the verdict it reached. The panels show the penalty, a case's
time against its far-apart reference, on logarithmic axes with 1x marked,
so that a steady 1.2x and a 30x read on one chart: by slot distance, every
repetition a dot, the median a line and the run's verdict marked on its
own line; by the number of workers in one line; by kind of pair, bars
rising from 1x; then the time of one run by slot distance, for a reader
who needs the absolute figures; and, where a file has one, its pair map
as a heatmap with the groups the benchmark measured outlined. A panel
whose cases no file has is left out, with a note. The format follows the
extension of the output: .svg, .png or .pdf.

A file some of whose runs failed (error_occurred) is drawn from the runs
that did not, with the count and the first failure in its legend entry
and notes and as a line `plot.py: FILE: N of M runs failed, the first
NAME: why` on standard error; the exit status is 0 if a chart was
written. A file with nothing else to draw is refused like any bad input:
one line `plot.py: PATH: reason` and exit status 1. Every text from a file
or the command line is drawn as it reads, and every number of a file must
be one the benchmark could have written. An output that is a symbolic
link is written where it points, the link kept.
"""

import argparse
import json
import logging
import math
import os
import re
import stat
import statistics
import sys
import tempfile

LINE_SIZE = 64  # bytes; where the slots of two workers part
TO_MS = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}
FORMATS = {".svg": "svg", ".png": "png", ".pdf": "pdf"}
COLOURS = ["tab:blue", "tab:orange", "tab:green", "tab:red", "tab:purple",
           "tab:brown"]
# No results file of the benchmark comes near this; a larger one is not one.
MAX_BYTES = 64 << 20
# What the benchmark's cases can be: its nearest slot distance, at which
# the workers share one line, and the bounds of what a file may hold, well
# beyond what it writes (distances to 256, CPUs the system numbers, which
# Linux keeps below 8192), but small enough to draw.
NEAREST = 4
MAX_DISTANCE = 4 << 20  # bytes
MAX_CPUS = 8192
# A whole pair map of more CPUs does not fit in MAX_BYTES: n * (n - 1) / 2
# pairs of some 400 bytes each.
MAX_MAP_CPUS = 600
TIMES_MS = (1e-6, 1e7)  # a nanosecond to nearly three hours a run
PENALTIES = (1e-4, 1e4)
# The families whose arguments are numbers: what each is, and its bounds.
NUMBERS = {
    "BM_TwoWorkers": (("distance", 1, MAX_DISTANCE),),
    "BM_Workers": (("workers", 1, MAX_CPUS), ("distance", 1, MAX_DISTANCE)),
    "BM_PairMap": (("CPU", 0, MAX_CPUS - 1), ("CPU", 0, MAX_CPUS - 1)),
}

plt = None  # matplotlib.pyplot, once set_up() has made sure it works


class Bad(Exception):
    """A file that cannot be read or written as asked: its path and why."""

    def __init__(self, path, reason):
        super().__init__(f"{path}: {reason}")


def shown(text, most=120):
    """`text` as one line of at most about `most` characters, for a
    message: a name or a reason from a file may be any length and hold
    line breaks."""
    text = " ".join(str(text).splitlines())
    return text if len(text) <= most else text[:most] + "..."


def literal(text):
    """`text` as matplotlib draws it as it reads: a pair of $ would start
    its mathematics, which may fail to parse."""
    return str(text).replace("$", r"\$")


def set_up():
    """Imports matplotlib to draw without a display. Its warnings, that
    it could not write its cache or find its fonts, become one Bad: a
    chart made then may not be the one asked for."""
    global plt
    caught = []

    class Catch(logging.Handler):
        def emit(self, record):
            caught.append(record.getMessage())

    log = logging.getLogger("matplotlib")
    handler = Catch(logging.WARNING)
    log.addHandler(handler)
    log.propagate = False
    try:
        import matplotlib
        matplotlib.use("agg")
        import matplotlib.pyplot
        from matplotlib import font_manager
        font_manager.findfont(font_manager.FontProperties())
        plt = matplotlib.pyplot
    except (ImportError, OSError, RuntimeError, ValueError) as e:
        raise Bad("matplotlib", str(e).splitlines()[0])
    finally:
        log.removeHandler(handler)
    if caught:
        raise Bad("matplotlib", caught[0].splitlines()[0].split(";")[0]
                  + " (set MPLCONFIGDIR to a folder it may write)")


KINDS_OF_FILE = ((stat.S_ISDIR, "a folder"),
                 (stat.S_ISCHR, "a character device"),
                 (stat.S_ISBLK, "a block device"), (stat.S_ISFIFO, "a pipe"),
                 (stat.S_ISSOCK, "a socket"))


def regular(path, mode):
    if not stat.S_ISREG(mode):
        kind = next((name for test, name in KINDS_OF_FILE if test(mode)),
                    "a special file")
        raise Bad(path, f"{kind}, not a results file")


def load(path):
    """Returns the parsed JSON of a Google Benchmark run. Only a regular
    file is read, and never more than a byte past MAX_BYTES: a device or a
    pipe behind a .json name could be read forever."""
    try:
        info = os.stat(path)
        regular(path, info.st_mode)
        if info.st_size > MAX_BYTES:
            raise Bad(path, f"{info.st_size} bytes, more than a results "
                      f"file has ({MAX_BYTES} at most)")
        # Not blocking, should a pipe take the file's place before the
        # open; what was opened is looked at again.
        fd = os.open(path, os.O_RDONLY | getattr(os, "O_NONBLOCK", 0)
                     | getattr(os, "O_BINARY", 0))
        with os.fdopen(fd, "rb") as f:
            regular(path, os.fstat(f.fileno()).st_mode)
            raw = f.read(MAX_BYTES + 1)
        if len(raw) > MAX_BYTES:
            raise Bad(path, f"more than a results file has ({MAX_BYTES} "
                      "bytes at most)")
        data = json.loads(raw.decode("utf-8"))
    except OSError as e:
        raise Bad(path, e.strerror or str(e))
    except RecursionError:
        raise Bad(path, "not JSON of a results file: nested too deeply")
    except (ValueError, MemoryError) as e:
        raise Bad(path, f"not JSON ({shown(e)})")
    if (not isinstance(data, dict) or not isinstance(data.get("context"), dict)
            or not isinstance(data.get("benchmarks"), list)):
        raise Bad(path, "not Google Benchmark JSON: no context and benchmarks")
    if "worker_cpus" not in data["context"]:
        raise Bad(path, "not bench_counting's results: its context has no "
                  "worker_cpus")
    return data


def case_key(path, name):
    """("BM_Workers", (2, 4)) for "BM_Workers/2/4/manual_time", and
    ("BM_Pair", ("same_l3",)) for "BM_Pair/same_l3/manual_time"; Bad
    where a family of numbers has other arguments or numbers out of its
    bounds."""
    parts = [p for p in name.split("/") if p != "manual_time"]
    family, args = parts[0], parts[1:]
    kinds = NUMBERS.get(family)
    if kinds is None:
        return family, tuple(args)
    if len(args) != len(kinds):
        raise Bad(path, f"{shown(name)}: {len(args)} arguments, where "
                  f"{family} has {len(kinds)}")
    numbers = []
    for text, (what, low, high) in zip(args, kinds):
        value = int(text) if re.fullmatch("[0-9]{1,9}", text) else None
        if value is None or not low <= value <= high:
            raise Bad(path, f"{shown(name)}: {what} {shown(text)} is not a "
                      f"whole number from {low} to {high}")
        numbers.append(value)
    return family, tuple(numbers)


def number(path, name, what, value, bounds, unit=None):
    """`value`, in ms where it is a time in `unit`, if it is a number
    within `bounds`."""
    low, high = bounds
    scale = TO_MS[unit] if unit else 1.0
    if (not isinstance(value, (int, float)) or isinstance(value, bool)
            or not math.isfinite(value)
            or not low <= value * scale <= high):
        given = shown(repr(value)) + (f" {unit}" if unit else "")
        raise Bad(path, f"{shown(name)}: {what} {given} is not a finite "
                  f"number from {low:g} to {high:g}{' ms' if unit else ''}")
    return float(value) * scale


def measurements(path, data):
    """Maps each case to the times in ms and the penalties of its
    repetitions, and says whether they are repetitions or, in a file of
    aggregates only, the medians, and what failed, if any run did: how
    many of how many, and the first's name and why."""
    found = {True: ({}, {}), False: ({}, {})}
    failed, total, first = 0, 0, None
    for i, run in enumerate(data["benchmarks"]):
        if not isinstance(run, dict):
            raise Bad(path, f"benchmarks[{i}] is not an object")
        kind = run.get("run_type")
        if run.get("error_occurred"):
            failed, total = failed + 1, total + 1
            if first is None:
                name = run.get("run_name", run.get("name"))
                first = (name if isinstance(name, str)
                         else f"benchmarks[{i}]",
                         run.get("error_message") or "no reason given")
            continue
        total += kind == "iteration"
        if kind == "aggregate" and run.get("aggregate_name") == "median":
            times, penalties = found[True]
        elif kind == "iteration":
            times, penalties = found[False]
        else:
            continue
        name = run.get("run_name")
        if not isinstance(name, str):
            raise Bad(path, f"benchmarks[{i}] has no run_name")
        key = case_key(path, name)
        unit = run.get("time_unit")
        if not isinstance(unit, str) or unit not in TO_MS:
            raise Bad(path, f"{shown(name)}: no time or unit that can be "
                      "read")
        times.setdefault(key, []).append(number(
            path, name, "time", run.get("real_time"), TIMES_MS, unit))
        if "penalty" in run:
            penalties.setdefault(key, []).append(number(
                path, name, "penalty", run["penalty"], PENALTIES))
    why = None
    if failed:
        why = (f"{failed} of {total} run{'s' if total != 1 else ''} failed",
               f"{shown(first[0])}: {shown(first[1])}")
    times, penalties = found[False]
    if times:
        return times, penalties, False, why
    return found[True] + (True, why)


def text_of(path, context, key):
    """What the context says of `key`, "" if nothing: each of the keys
    read here the benchmark and the library write as text."""
    value = context.get(key, "")
    if not isinstance(value, str):
        raise Bad(path, f"context {shown(key)}: {shown(repr(value))} is not "
                  "text")
    return value


def label(path, context):
    """Names a run by its processor, system, date and time."""
    cpu = text_of(path, context, "cpu_model") or \
        text_of(path, context, "host_name") or "processor not recorded"
    system = text_of(path, context, "system") or "system not recorded"
    when = text_of(path, context, "date")[:16].replace("T", " ") or \
        os.path.basename(path)
    return f"{cpu}, {system}, {when}"


def verdict(path, text):
    """What the run's interference_distance says, and the distance from
    which the penalty is gone, where the mark goes. The benchmark writes
    "64" where the distances next to each other in the sweep bracket it
    (32 shares, 64 does not), "8..64" where those between were not
    measured or are undecided (8 shares), "<=64" where none nearer was
    measured, ">128" where 128 shares and nothing farther was found not
    to (no mark: where it is gone was not measured), "none" or "unknown";
    the far end is where sharing is gone."""
    fixed = {"": "no verdict recorded", "none": "no false sharing found",
             "unknown": "verdict unknown"}
    if text in fixed:
        return fixed[text], None
    beyond = re.fullmatch(r">([0-9]{1,9})", text)
    if beyond and 1 <= int(beyond[1]) <= MAX_DISTANCE:
        return f"shared at {int(beyond[1])} bytes and maybe beyond", None
    m = re.fullmatch(r"(?:([0-9]{1,9})\.\.|(<=))?([0-9]{1,9})", text)
    shared, gone = (int(m[1] or 0), int(m[3])) if m else (0, 0)
    if not m or not 1 <= gone <= MAX_DISTANCE or (m[1] and not
                                                  1 <= shared < gone):
        raise Bad(path, f"interference_distance {shown(repr(text))} is none "
                  "of a distance, a bracket such as 8..64, <=64 or >128, "
                  "none and "
                  f"unknown, with distances from 1 to {MAX_DISTANCE}")
    if m[1]:
        return f"gone from {gone} bytes, shared at {shared}", gone
    if m[2]:
        return f"gone from {gone} bytes or nearer", gone
    return f"gone from {gone} bytes", gone


def cpu_groups(path, text):
    """[("0-2,5", [0, 1, 2, 5]), ("6", [6])] for "0-2,5 and 6", as
    describe_group_list writes them; each CPU in one group at most."""
    groups, seen = [], set()
    for group in (g for part in text.split(" and ") for g in part.split(", ")
                  if g):
        cpus = []
        for part in group.split(","):
            m = re.fullmatch("([0-9]{1,9})(?:-([0-9]{1,9}))?", part)
            first, last = (int(m[1]), int(m[2] or m[1])) if m else (0, -1)
            if first > last or last >= MAX_CPUS:
                raise Bad(path, f"pair_map_groups: {shown(repr(part))} is "
                          "not a CPU or a range of them, first to last, "
                          f"from 0 to {MAX_CPUS - 1}")
            for c in range(first, last + 1):
                if c in seen:
                    raise Bad(path, f"pair_map_groups: CPU {c} is in it "
                              "twice")
                seen.add(c)
                cpus.append(c)
        groups.append((group, cpus))
    return groups


def failure(failed):
    """One line of what failed."""
    return f"{failed[0]}, the first {failed[1]}"


def series(path, data, name):
    """What one file gives each panel, or Bad if it gives none."""
    t, penalty, medians_only, failed = measurements(path, data)
    context = data["context"]
    two = {a[0]: v for (f, a), v in penalty.items() if f == "BM_TwoWorkers"}
    two_times = {a[0]: v for (f, a), v in t.items() if f == "BM_TwoWorkers"}
    # N workers in one line, not their control, N far apart.
    workers = {a[0]: v for (f, a), v in penalty.items()
               if f == "BM_Workers" and a[1] == NEAREST}
    pairs = {a[0]: v for (f, a), v in penalty.items()
             if f == "BM_Pair" and len(a) == 1}
    pair_map = {a: v for (f, a), v in penalty.items() if f == "BM_PairMap"}
    if not (two or workers or pairs or pair_map):
        raise Bad(path, (failure(failed) + ": nothing else" if failed else
                         f"no BM_TwoWorkers, BM_Workers/N/{NEAREST}, BM_Pair "
                         "or BM_PairMap case with a penalty: nothing")
                  + " to draw")
    map_cpus = {c for pair in pair_map for c in pair}
    if len(map_cpus) > MAX_MAP_CPUS:
        raise Bad(path, f"a pair map of {len(map_cpus)} CPUs, more than a "
                  f"results file holds the whole map of ({MAX_MAP_CPUS})")
    order = text_of(path, context, "kinds_of_pair").split(",")
    kinds = sorted(pairs, key=lambda k: (order.index(k) if k in order
                                         else len(order), k))
    said, gone = verdict(path, text_of(path, context,
                                       "interference_distance"))
    return {"label": name or label(path, context), "path": path,
            "two": two, "two_times": two_times, "workers": workers,
            "pairs": pairs, "kinds": kinds, "pair_map": pair_map,
            "groups": cpu_groups(path, text_of(path, context,
                                               "pair_map_groups")),
            "medians_only": medians_only, "failed": failed,
            "verdict": said, "gone": gone,
            "cpus": text_of(path, context, "worker_cpus"),
            "pair_cpus": {k: text_of(path, context, f"pair_{k}")
                          for k in pairs}}


def log_axis(ax, values, unit="", margin=1.4, one=True):
    """A log scale for `values`, with ticks labelled as plain numbers, at
    least a factor of 4 from bottom to top; with `one`, 1x is in it and
    marked."""
    low, high = min(values) / margin, max(values) * margin
    if one:
        low, high = min(low, 1 / margin), max(high, margin)
    if high / low < 4:
        widen = math.sqrt(4 * low / high)
        low, high = low / widen, high * widen
    from matplotlib.ticker import FuncFormatter, LogLocator, NullLocator
    decades = math.log10(high / low)
    subs = (1, 2, 5) if decades > 2 else (1, 1.5, 2, 3, 5, 7)
    ax.set_yscale("log")
    ax.yaxis.set_major_locator(LogLocator(base=10, subs=subs))
    ax.yaxis.set_major_formatter(FuncFormatter(lambda v, _: f"{v:g}{unit}"))
    ax.yaxis.set_minor_locator(NullLocator())
    ax.set_ylim(low, high)
    if one:
        ax.axhline(1.0, color="black", linestyle="--", linewidth=1,
                   gid="one-x")


def distance_axis(ax, distances):
    from matplotlib.ticker import NullLocator
    ax.set_xscale("log", base=2)
    ax.set_xticks(distances, [str(d) for d in distances])
    ax.xaxis.set_minor_locator(NullLocator())
    ax.set_xlim(distances[0] / 1.4, distances[-1] * 1.4)
    ax.axvline(LINE_SIZE, color="gray", linestyle=":", gid="cache-line")
    ax.set_xlabel("distance between the two workers' slots (bytes)")


def verdict_text(r):
    if not r["two"]:
        return "pair map only" if r["pair_map"] else "no distance measured"
    return r["verdict"]


def dots_and_median(ax, xs_values, colour, i, name):
    """Every value a dot at its x, the medians a line through them."""
    xs = sorted(xs_values)
    ax.plot([x for x in xs for _ in xs_values[x]],
            [v for x in xs for v in xs_values[x]], "o", color=colour,
            alpha=0.35, markersize=4, gid=f"{name}-repetitions-{i}")
    medians = [statistics.median(xs_values[x]) for x in xs]
    ax.plot(xs, medians, "-", color=colour, linewidth=2,
            gid=f"{name}-median-{i}")
    return dict(zip(xs, medians))


def draw_distance(ax, runs):
    values = []
    for i, r in enumerate(runs):
        if not r["two"]:
            continue
        colour = COLOURS[i % len(COLOURS)]
        values += [p for v in r["two"].values() for p in v]
        medians = dots_and_median(ax, r["two"], colour, i, "distance")
        end = r["gone"]
        if end in medians:
            ax.plot([end], [medians[end]], "D", markersize=11,
                    markerfacecolor="none", markeredgecolor=colour,
                    markeredgewidth=2, gid=f"verdict-{i}")
    distance_axis(ax, sorted({d for r in runs for d in r["two"]}))
    log_axis(ax, values, unit="x")
    ax.set_ylabel("penalty: time against 256 bytes apart (log scale)")
    ax.set_title("Two workers, by slot distance")
    ax.set_gid("distance")


def draw_workers(ax, runs):
    values = []
    counts = sorted({n for r in runs for n in r["workers"]})
    for i, r in enumerate(runs):
        if r["workers"]:
            values += [p for v in r["workers"].values() for p in v]
            dots_and_median(ax, r["workers"], COLOURS[i % len(COLOURS)], i,
                            "workers")
    from matplotlib.ticker import NullLocator
    ax.set_xscale("log", base=2)
    ax.set_xticks(counts, [str(n) for n in counts])
    ax.xaxis.set_minor_locator(NullLocator())
    ax.set_xlim(counts[0] / 1.3, counts[-1] * 1.3)
    log_axis(ax, values, unit="x")
    ax.set_xlabel("workers counting at once, all in one 64-byte line")
    ax.set_ylabel("penalty: time against as many apart (log scale)")
    ax.set_title("By the number of workers")
    ax.set_gid("workers")


def draw_pairs(ax, runs):
    kinds = []
    for r in runs:
        kinds += [k for k in r["kinds"] if k not in kinds]
    drawn = [(i, r) for i, r in enumerate(runs) if r["pairs"]]
    width = 0.8 / len(drawn)
    values = []
    for k, (i, r) in enumerate(drawn):
        colour = COLOURS[i % len(COLOURS)]
        shift = (k + 0.5) * width - 0.4
        mine = [kind for kind in kinds if kind in r["pairs"]]
        xs = [kinds.index(kind) + shift for kind in mine]
        medians = [statistics.median(r["pairs"][kind]) for kind in mine]
        # A bar of a ratio rises, or falls, from 1x.
        ax.bar(xs, [m - 1 for m in medians], width, bottom=1,
               color=colour, alpha=0.8, gid=f"pairs-{i}")
        for x, kind in zip(xs, mine):
            p = r["pairs"][kind]
            values += p
            ax.plot([x] * len(p), p, "o", color="black", alpha=0.35,
                    markersize=3, zorder=3)
    names = []
    for kind in kinds:
        cpus = sorted({r["pair_cpus"].get(kind) or "?" for r in runs
                       if kind in r["pairs"]})
        names.append(literal(f"{kind}\n(CPUs {' / '.join(cpus)})"))
    ax.set_xticks(range(len(kinds)), names, fontsize="small")
    log_axis(ax, values, unit="x")
    ax.set_xlabel("what the two CPUs share")
    ax.set_ylabel("penalty: 4 bytes apart against 256 (log scale)")
    ax.set_title("By kind of pair")
    ax.set_gid("pairs")


def draw_times(ax, runs):
    values = []
    for i, r in enumerate(runs):
        if r["two_times"]:
            values += [t for v in r["two_times"].values() for t in v]
            dots_and_median(ax, r["two_times"], COLOURS[i % len(COLOURS)],
                            i, "times")
    distance_axis(ax, sorted({d for r in runs for d in r["two_times"]}))
    log_axis(ax, values, unit=" ms", one=False)
    ax.set_ylabel("time of one run (log scale)")
    ax.set_title("Two workers, the absolute times")
    ax.set_gid("times")


def draw_pair_map(ax, r, i):
    from matplotlib.colors import LogNorm
    from matplotlib.patches import Rectangle
    cpus = sorted({c for pair in r["pair_map"] for c in pair})
    # The CPUs of each measured group next to each other, so that a group
    # is a block on the diagonal.
    groups = [g for _, g in r["groups"]]
    grouped = [c for g in groups for c in g if c in cpus]
    if sorted(grouped) == cpus:
        cpus = grouped
    else:
        groups = []
    n = len(cpus)
    place = {c: k for k, c in enumerate(cpus)}
    cell = [[math.nan] * n for _ in range(n)]
    for (a, b), v in r["pair_map"].items():
        m = statistics.median(v)
        cell[place[a]][place[b]] = m
        cell[place[b]][place[a]] = m
    finite = [v for row in cell for v in row if not math.isnan(v)]
    image = ax.imshow(cell, cmap="viridis", norm=LogNorm(
        vmin=min(min(finite), 1.0), vmax=max(max(finite), 1.01)))
    start = 0
    for g in groups:
        ax.add_patch(Rectangle((start - 0.5, start - 0.5), len(g), len(g),
                               fill=False, edgecolor="red", linewidth=2))
        start += len(g)
    ax.set_xticks(range(n), [str(c) for c in cpus], fontsize="x-small")
    ax.set_yticks(range(n), [str(c) for c in cpus], fontsize="x-small")
    ax.set_xlabel("CPU")
    ax.set_ylabel("CPU")
    from matplotlib.ticker import FuncFormatter
    times = FuncFormatter(lambda v, _: f"{v:g}x")
    bar = ax.figure.colorbar(image, ax=ax, shrink=0.8, format=times)
    bar.ax.yaxis.set_minor_formatter(times)
    bar.set_label("penalty: 4 bytes apart against 256 (log scale)")
    what = (f"measured groups {' | '.join(g for g, _ in r['groups'])}, "
            "outlined" if groups else "no groups")
    ax.set_title(literal(f"Pair map of {r['label']}\n{what}"),
                 fontsize="small")
    ax.set_gid(f"pair-map-{i}")


MARKS = 5  # entries of the legend besides the runs'
LINE = 0.18  # inches a line of small text takes


def legend(fig, runs, above):
    """One entry per run, in its colour with its verdict, and one per kind
    of mark, from `above` (a fraction of the figure's height) up."""
    from matplotlib.lines import Line2D
    # Each run's text is set once the legend is made: one beginning with
    # _ would leave the run out of it.
    handles = [Line2D([], [], color=COLOURS[i % len(COLOURS)], linewidth=6,
                      label=f"run {i}") for i, r in enumerate(runs)]
    grey = "dimgray"
    handles += [
        Line2D([], [], marker="o", linestyle="none", color=grey, alpha=0.5,
               label="one repetition"),
        Line2D([], [], color=grey, linewidth=2, label="median"),
        Line2D([], [], marker="D", linestyle="none", markerfacecolor="none",
               markeredgecolor=grey, markersize=9,
               label="verdict: the penalty gone from here"),
        Line2D([], [], color="black", linestyle="--", linewidth=1,
               label="1x: no penalty"),
        Line2D([], [], color="gray", linestyle=":",
               label=f"{LINE_SIZE}-byte cache line"),
    ]
    made = fig.legend(handles=handles, loc="lower center", ncol=2,
                      fontsize="small", frameon=False,
                      bbox_to_anchor=(0.5, above))
    for text, r in zip(made.get_texts(), runs):
        failed = f"; {r['failed'][0]}" if r["failed"] else ""
        text.set_text(literal(f"{r['label']}: {verdict_text(r)}{failed}"))


def plot(runs, out, fmt):
    """Draws the panels the runs have into `out`, a file object."""
    panels = [draw for draw, has in (
        (draw_distance, any(r["two"] for r in runs)),
        (draw_workers, any(r["workers"] for r in runs)),
        (draw_pairs, any(r["pairs"] for r in runs)),
        (draw_times, any(r["two_times"] for r in runs))) if has]
    maps = [(i, r) for i, r in enumerate(runs) if r["pair_map"]]
    count = len(panels) + len(maps)
    columns = min(3, count)
    rows = math.ceil(count / columns)
    plt.rcParams["svg.fonttype"] = "none"  # text stays text
    plt.rcParams["svg.hashsalt"] = "false-sharing"  # the same ids each time
    notes = []
    if not any(r["two"] for r in runs):
        notes.append("no BM_TwoWorkers cases: the distance panels are left "
                     "out")
    if not any(r["workers"] for r in runs):
        notes.append(f"no BM_Workers/N/{NEAREST}: the workers panel is left "
                     "out")
    if not any(r["pairs"] for r in runs):
        notes.append("no BM_Pair cases: the panel by kind of pair is left "
                     "out")
    if any(r["medians_only"] for r in runs):
        notes.append("a file of aggregates only: its points are the "
                     "medians of its cases")
    notes += [f"{r['label']}: {failure(r['failed'])}" for r in runs
              if r["failed"]]
    # The notes at the foot, the legend above them, the panels above it.
    notes_height = LINE * len(notes) + (0.1 if notes else 0)
    legend_height = LINE * math.ceil((len(runs) + MARKS) / 2) + 0.2
    height = 5.5 * rows + legend_height + notes_height
    fig = plt.figure(figsize=(6 * columns, height))
    for k, draw in enumerate(panels):
        draw(fig.add_subplot(rows, columns, k + 1), runs)
    for k, (i, r) in enumerate(maps):
        draw_pair_map(fig.add_subplot(rows, columns, len(panels) + k + 1),
                      r, i)
    title = "False sharing: what a shared line costs"
    if len(runs) == 1 and runs[0]["cpus"]:
        title += f", workers on CPUs {runs[0]['cpus']}"
    fig.suptitle(literal(title), wrap=True)
    legend(fig, runs, notes_height / height)
    if notes:
        fig.text(0.01, 0.05 / height, literal("\n".join(notes)),
                 fontsize="small", gid="notes")
    fig.tight_layout(rect=(0, (notes_height + legend_height) / height, 1,
                           1 - 0.5 / height))
    metadata = {"Date": None} if fmt == "svg" else None
    fig.savefig(out, format=fmt, metadata=metadata)
    plt.close(fig)


def write(path, draw):
    """Calls draw(file) to make `path` whole, or leaves it as it was: the
    chart goes beside it and is renamed over it at the end.  A symbolic
    link is followed, and what it points to written so, the link kept; one
    that points nowhere makes the file it names.  A path that is there and
    is not a regular file (a device, a pipe) is written as it is, since
    renaming over it would replace it."""
    target = path
    if os.path.islink(path):
        try:
            target = os.path.realpath(path, strict=True)
        except FileNotFoundError:
            target = os.path.realpath(path)
        except OSError as e:
            raise Bad(path, e.strerror or str(e))

    def fail(e):
        where = f" (the link's target {target})" if target != path else ""
        return Bad(path, (e.strerror or str(e)) + where)

    if os.path.exists(target) and not os.path.isfile(target):
        try:
            with open(target, "wb") as f:
                draw(f)
        except OSError as e:
            raise fail(e)
        return
    folder = os.path.dirname(target) or "."
    tmp = None
    try:
        if os.path.exists(target) and not os.access(target, os.W_OK):
            raise Bad(path, "Permission denied")
        with tempfile.NamedTemporaryFile(
                dir=folder, prefix=".plot-", delete=False) as f:
            tmp = f.name
            draw(f)
        # The mode a new file would have, or the one it had: not the
        # private one of a temporary file.
        if os.path.exists(target):
            mode = os.stat(target).st_mode & 0o7777
        else:
            umask = os.umask(0)
            os.umask(umask)
            mode = 0o666 & ~umask
        os.chmod(tmp, mode)
        os.replace(tmp, target)
        tmp = None
    except OSError as e:
        raise fail(e)
    finally:
        if tmp is not None:
            os.unlink(tmp)


def same_file(a, b):
    try:
        return os.path.samefile(a, b)
    except OSError:
        return os.path.realpath(a) == os.path.realpath(b)


def distinct(runs):
    """Runs of one machine on one day may share a name: the file's tells
    them apart."""
    names = [r["label"] for r in runs]
    for r in runs:
        if names.count(r["label"]) > 1:
            r["label"] += f" ({os.path.basename(r['path'])})"
    return runs


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("results", nargs="+", help="JSON from --benchmark_out")
    parser.add_argument("-o", "--output", action="append", required=True,
                        help="chart to write: .svg, .png or .pdf")
    parser.add_argument("--label", action="append", default=[],
                        help="name of a run in the legend, one per file")
    args = parser.parse_args(argv)
    try:
        if len(args.output) > 1:
            raise Bad(args.output[1], "-o given twice, after "
                      f"{args.output[0]}: want one chart")
        output = args.output[0]
        fmt = FORMATS.get(os.path.splitext(output)[1].lower())
        if fmt is None:
            raise Bad(output, "unknown format: want " + ", ".join(FORMATS))
        for k, r in enumerate(args.results):
            if same_file(r, output):
                raise Bad(output, "is also an input; it would be "
                          "overwritten")
            for earlier in args.results[:k]:
                if same_file(r, earlier):
                    raise Bad(r, "given twice: each run is drawn once")
        if args.label and len(args.label) != len(args.results):
            raise Bad(output, f"{len(args.label)} --label for "
                      f"{len(args.results)} files: want one each")
        names = args.label or [None] * len(args.results)
        runs = distinct([series(p, load(p), n)
                         for p, n in zip(args.results, names)])
        set_up()
        write(output, lambda f: plot(runs, f, fmt))
    except Bad as e:
        print("plot.py: " + " ".join(str(e).splitlines()), file=sys.stderr)
        return 1
    # Drawn from what did not fail, and said once the chart is there.
    for r in runs:
        if r["failed"]:
            print(f"plot.py: {r['path']}: {failure(r['failed'])}",
                  file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())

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
"""

import argparse
import json
import logging
import math
import os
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

plt = None  # matplotlib.pyplot, once set_up() has made sure it works


class Bad(Exception):
    """A file that cannot be read or written as asked: its path and why."""

    def __init__(self, path, reason):
        super().__init__(f"{path}: {reason}")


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


def load(path):
    """Returns the parsed JSON of a Google Benchmark run."""
    try:
        size = os.path.getsize(path)
        if size > MAX_BYTES:
            raise Bad(path, f"{size} bytes, more than a results file has "
                      f"({MAX_BYTES} at most)")
        with open(path, encoding="utf-8") as f:
            data = json.load(f)
    except OSError as e:
        raise Bad(path, e.strerror or str(e))
    except RecursionError:
        raise Bad(path, "not JSON of a results file: nested too deeply")
    except (ValueError, MemoryError) as e:
        raise Bad(path, f"not JSON ({e})")
    if (not isinstance(data, dict) or not isinstance(data.get("context"), dict)
            or not isinstance(data.get("benchmarks"), list)):
        raise Bad(path, "not Google Benchmark JSON: no context and benchmarks")
    if "worker_cpus" not in data["context"]:
        raise Bad(path, "not bench_counting's results: its context has no "
                  "worker_cpus")
    return data


def case_key(name):
    """("BM_Workers", (2, 4)) for "BM_Workers/2/4/manual_time", and
    ("BM_Pair", ("same_l3",)) for "BM_Pair/same_l3/manual_time"."""
    parts = name.split("/")
    args = tuple(int(p) if p.isdigit() else p
                 for p in parts[1:] if p != "manual_time")
    return parts[0], args


def positive(path, name, what, value):
    if (not isinstance(value, (int, float)) or isinstance(value, bool)
            or not math.isfinite(value) or value <= 0):
        raise Bad(path, f"{name}: {what} {value!r} is not a finite positive "
                  "number")
    return float(value)


def measurements(path, data):
    """Maps each case to the times in ms and the penalties of its
    repetitions, and says whether they are repetitions or, in a file of
    aggregates only, the medians."""
    found = {True: ({}, {}), False: ({}, {})}
    for i, run in enumerate(data["benchmarks"]):
        if not isinstance(run, dict):
            raise Bad(path, f"benchmarks[{i}] is not an object")
        if run.get("error_occurred"):
            continue
        kind = run.get("run_type")
        if kind == "aggregate" and run.get("aggregate_name") == "median":
            times, penalties = found[True]
        elif kind == "iteration":
            times, penalties = found[False]
        else:
            continue
        name = run.get("run_name")
        if not isinstance(name, str):
            raise Bad(path, f"benchmarks[{i}] has no run_name")
        try:
            key = case_key(name)
            unit = TO_MS[run["time_unit"]]
        except (KeyError, TypeError):
            raise Bad(path, f"{name}: no time or unit that can be read")
        times.setdefault(key, []).append(
            positive(path, name, "time", run.get("real_time")) * unit)
        if "penalty" in run:
            penalties.setdefault(key, []).append(
                positive(path, name, "penalty", run["penalty"]))
    times, penalties = found[False]
    if times:
        return times, penalties, False
    return found[True] + (True,)


def label(context, path):
    """Names a run by its processor, system, date and time."""
    cpu = context.get("cpu_model") or context.get("host_name") or \
        "processor not recorded"
    system = context.get("system") or "system not recorded"
    when = str(context.get("date", ""))[:16].replace("T", " ") or \
        os.path.basename(path)
    return f"{cpu}, {system}, {when}"


def findings(context, family):
    """What the benchmark found of each case of a family, by its
    arguments: "shares", "apart", "undecided" or "control"."""
    found = {}
    for key, value in context.items():
        if key.startswith("finding_") and isinstance(value, str):
            f, args = case_key(key[len("finding_"):])
            if f == family and value.split():
                found[args] = value.split()[-1]
    return found


def series(path, data, name):
    """What one file gives each panel, or Bad if it gives none."""
    t, penalty, medians_only = measurements(path, data)
    context = data["context"]
    two = {a[0]: v for (f, a), v in penalty.items()
           if f == "BM_TwoWorkers" and len(a) == 1 and isinstance(a[0], int)}
    two_times = {a[0]: v for (f, a), v in t.items()
                 if f == "BM_TwoWorkers" and len(a) == 1
                 and isinstance(a[0], int)}
    # N workers in one line, not their control, N far apart.
    sweep = {a: v for (f, a), v in penalty.items()
             if f == "BM_Workers" and len(a) == 2
             and all(isinstance(x, int) for x in a)}
    far = max((d for _, d in sweep), default=0)
    workers = {n: v for (n, d), v in sweep.items() if d != far}
    pairs = {a[0]: v for (f, a), v in penalty.items()
             if f == "BM_Pair" and len(a) == 1 and isinstance(a[0], str)}
    pair_map = {a: v for (f, a), v in penalty.items()
                if f == "BM_PairMap" and len(a) == 2}
    if not (two or workers or pairs or pair_map):
        raise Bad(path, "no BM_TwoWorkers, BM_Workers, BM_Pair or "
                  "BM_PairMap case with a penalty: nothing to draw")
    order = str(context.get("kinds_of_pair", "")).split(",")
    kinds = sorted(pairs, key=lambda k: (order.index(k) if k in order
                                         else len(order), k))
    groups = [g for g in str(context.get("pair_map_groups", "")).split(" and ")
              for g in g.split(", ") if g]
    return {"label": name or label(context, path), "path": path,
            "two": two, "two_times": two_times, "workers": workers,
            "pairs": pairs, "kinds": kinds, "pair_map": pair_map,
            "groups": groups, "medians_only": medians_only,
            "found": findings(context, "BM_TwoWorkers"),
            "verdict": str(context.get("interference_distance", "")),
            "cpus": context.get("worker_cpus"),
            "pair_cpus": {k: context.get(f"pair_{k}") for k in pairs}}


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


def gone_from(verdict):
    """The distance from which the run found the penalty gone, or None."""
    end = verdict.rpartition("..")[2].lstrip("<=")
    return int(end) if end.isdigit() else None


def verdict_text(r):
    v = r["verdict"]
    if not r["two"]:
        return "pair map only" if r["pair_map"] else "no distance measured"
    if not v:
        return "no verdict recorded"
    if v == "none":
        return "no false sharing found"
    if v == "unknown":
        return "verdict unknown"
    return f"gone from {gone_from(v)} bytes" if gone_from(v) else v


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
        end = gone_from(r["verdict"])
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
        names.append(f"{kind}\n(CPUs {' / '.join(cpus)})")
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


def cpu_list(text):
    """[0, 1, 2, 5] for "0-2,5"."""
    cpus = []
    for part in text.split(","):
        first, _, last = part.partition("-")
        if first.strip().isdigit():
            end = last if last.strip().isdigit() else first
            cpus += range(int(first), int(end) + 1)
    return cpus


def draw_pair_map(ax, r, i):
    from matplotlib.colors import LogNorm
    from matplotlib.patches import Rectangle
    cpus = sorted({c for pair in r["pair_map"] for c in pair})
    # The CPUs of each measured group next to each other, so that a group
    # is a block on the diagonal.
    groups = [cpu_list(g) for g in r["groups"]]
    grouped = [c for g in groups for c in g if c in cpus]
    if sorted(grouped) == cpus:
        cpus = grouped
    else:
        groups = []
    n = len(cpus)
    cell = [[math.nan] * n for _ in range(n)]
    for (a, b), v in r["pair_map"].items():
        m = statistics.median(v)
        cell[cpus.index(a)][cpus.index(b)] = m
        cell[cpus.index(b)][cpus.index(a)] = m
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
    what = (f"measured groups {' | '.join(r['groups'])}, outlined"
            if groups else "no groups")
    ax.set_title(f"Pair map of {r['label']}\n{what}", fontsize="small")
    ax.set_gid(f"pair-map-{i}")


def legend(fig, runs):
    """One entry per run, in its colour with its verdict, and one per kind
    of mark."""
    from matplotlib.lines import Line2D
    handles = [Line2D([], [], color=COLOURS[i % len(COLOURS)], linewidth=6,
                      label=f"{r['label']}: {verdict_text(r)}")
               for i, r in enumerate(runs)]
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
    fig.legend(handles=handles, loc="lower center", ncol=2,
               fontsize="small", frameon=False)
    return len(handles)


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
    entries = len(runs) + 5
    fig = plt.figure(figsize=(6 * columns, 5.5 * rows + 0.3 * entries))
    for k, draw in enumerate(panels):
        draw(fig.add_subplot(rows, columns, k + 1), runs)
    for k, (i, r) in enumerate(maps):
        draw_pair_map(fig.add_subplot(rows, columns, len(panels) + k + 1),
                      r, i)
    notes = []
    if not any(r["two"] for r in runs):
        notes.append("no BM_TwoWorkers cases: the distance panels are left "
                     "out")
    if not any(r["workers"] for r in runs):
        notes.append("no BM_Workers/N/4: the workers panel is left out")
    if not any(r["pairs"] for r in runs):
        notes.append("no BM_Pair cases: the panel by kind of pair is left "
                     "out")
    if any(r["medians_only"] for r in runs):
        notes.append("a file of aggregates only: its points are the "
                     "medians of its cases")
    title = "False sharing: what a shared line costs"
    if len(runs) == 1 and runs[0]["cpus"]:
        title += f", workers on CPUs {runs[0]['cpus']}"
    fig.suptitle(title)
    rows_of_legend = math.ceil(legend(fig, runs) / 2)
    bottom = (0.03 * rows_of_legend + (0.03 if notes else 0)) / rows
    if notes:
        fig.text(0.01, 0.005, "; ".join(notes), fontsize="small",
                 gid="notes")
    fig.tight_layout(rect=(0, min(bottom, 0.5), 1, 0.97))
    metadata = {"Date": None} if fmt == "svg" else None
    fig.savefig(out, format=fmt, metadata=metadata)
    plt.close(fig)


def write(path, draw):
    """Calls draw(file) to make `path` whole, or leaves it as it was: the
    chart goes beside it and is renamed over it at the end.  A path that is
    there and is not a regular file (a device, a pipe) is written as it is,
    since renaming over it would replace it."""
    if os.path.exists(path) and not os.path.isfile(path):
        try:
            with open(path, "wb") as f:
                draw(f)
        except OSError as e:
            raise Bad(path, e.strerror)
        return
    folder = os.path.dirname(path) or "."
    tmp = None
    try:
        if os.path.exists(path) and not os.access(path, os.W_OK):
            raise Bad(path, "Permission denied")
        with tempfile.NamedTemporaryFile(
                dir=folder, prefix=".plot-", delete=False) as f:
            tmp = f.name
            draw(f)
        # The mode a new file would have, or the one it had: not the
        # private one of a temporary file.
        if os.path.exists(path):
            mode = os.stat(path).st_mode & 0o7777
        else:
            umask = os.umask(0)
            os.umask(umask)
            mode = 0o666 & ~umask
        os.chmod(tmp, mode)
        os.replace(tmp, path)
        tmp = None
    except OSError as e:
        raise Bad(path, e.strerror or str(e))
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
        print(f"plot.py: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

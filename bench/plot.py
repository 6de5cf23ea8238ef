#!/usr/bin/python3
"""Draw what bench_counting measured as one chart of two panels.

    bench/plot.py RESULTS.json [MORE.json ...] -o CHART.svg [--label TEXT ...]

Each RESULTS.json is what `bench_counting --benchmark_out=FILE` wrote; all
runs are drawn on the same axes, each in its colour, named in the legend by
processor, system and date, or by its --label (one per file, in order).
The left panel is the time of one run of two workers against the distance
between their slots, every repetition a point and the median a line, with
one worker alone as the floor and the interference distance the run found
shaded. The middle panel is the time against the number of workers, 4 and
256 bytes apart; the right one the penalty by kind of pair, what the two
CPUs share. Times are on logarithmic axes, so that 4 ms and 400 ms
both read. A panel whose cases a file lacks is left out, with a note.
The format follows the extension of the output: .svg, .png or .pdf.
"""

import argparse
import json
import math
import os
import statistics
import sys
import tempfile

import matplotlib

matplotlib.use("agg")
import matplotlib.pyplot as plt  # noqa: E402  (after choosing the backend)
from matplotlib.ticker import (  # noqa: E402
    FuncFormatter, LogLocator, NullLocator)

LINE_SIZE = 64  # bytes; where the slots of two workers part
NEAREST = 4  # bytes; slots next to each other, as in the program
NEAR, FAR = 4, 256  # the distances of the worker-count sweep
TO_MS = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}
FORMATS = {".svg": "svg", ".png": "png", ".pdf": "pdf"}
# The kinds of pair, nearest first: what the two CPUs share.
KINDS = ["same_core", "same_l2", "same_l3", "same_package", "other_package"]
COLOURS = ["tab:blue", "tab:orange", "tab:green", "tab:red", "tab:purple",
           "tab:brown"]


class Bad(Exception):
    """A file that cannot be read or written as asked: its path and why."""

    def __init__(self, path, reason):
        super().__init__(f"{path}: {reason}")


def load(path):
    """Returns the parsed JSON of a Google Benchmark run."""
    try:
        with open(path, encoding="utf-8") as f:
            data = json.load(f)
    except OSError as e:
        raise Bad(path, e.strerror)
    except ValueError as e:
        raise Bad(path, f"not JSON ({e})")
    if (not isinstance(data, dict) or not isinstance(data.get("context"), dict)
            or not isinstance(data.get("benchmarks"), list)):
        raise Bad(path, "not Google Benchmark JSON: no context and benchmarks")
    return data


def case_key(name):
    """("BM_Workers", (2, 4)) for "BM_Workers/2/4/manual_time", and
    ("BM_Pair", ("same_l3",)) for "BM_Pair/same_l3/manual_time"."""
    parts = name.split("/")
    args = tuple(int(p) if p.isdigit() else p
                 for p in parts[1:] if p != "manual_time")
    return parts[0], args


def times(path, data):
    """Maps each case to the times in ms of its repetitions, and says
    whether they are repetitions or, in a file of aggregates only, the
    medians."""
    reps, medians = {}, {}
    penalty_reps, penalty_medians = {}, {}
    for i, run in enumerate(data["benchmarks"]):
        if not isinstance(run, dict):
            raise Bad(path, f"benchmarks[{i}] is not an object")
        if run.get("error_occurred"):
            continue
        kind = run.get("run_type")
        if kind == "aggregate" and run.get("aggregate_name") == "median":
            into, penalties = medians, penalty_medians
        elif kind == "iteration":
            into, penalties = reps, penalty_reps
        else:
            continue
        name = run.get("run_name")
        if not isinstance(name, str):
            raise Bad(path, f"benchmarks[{i}] has no run_name")
        try:
            key = case_key(name)
            ms = float(run["real_time"]) * TO_MS[run["time_unit"]]
        except (KeyError, TypeError, ValueError):
            raise Bad(path, f"{name}: no time or unit that can be read")
        if not math.isfinite(ms) or ms <= 0:
            raise Bad(path, f"{name}: time {run['real_time']!r} is not a "
                      "finite positive number")
        into.setdefault(key, []).append(ms)
        if "penalty" in run:
            p = run["penalty"]
            if (not isinstance(p, (int, float)) or not math.isfinite(p)
                    or p <= 0):
                raise Bad(path, f"{name}: penalty {p!r} is not a finite "
                          "positive number")
            penalties.setdefault(key, []).append(float(p))
    if reps:
        return reps, penalty_reps, False
    return medians, penalty_medians, True


def label(context):
    """Names a run by its processor, system and date."""
    cpu = context.get("cpu_model") or context.get("host_name") or "?"
    system = context.get("system") or "?"
    return f"{cpu}, {system}, {str(context.get('date', ''))[:10]}"


def series(path, data, name):
    """What one file gives each panel, or Bad if it gives neither."""
    t, penalty, medians_only = times(path, data)
    two = {a[0]: v for (f, a), v in t.items()
           if f == "BM_TwoWorkers" and len(a) == 1 and isinstance(a[0], int)}
    sweep = {a: v for (f, a), v in t.items()
             if f == "BM_Workers" and len(a) == 2}
    counts = sorted({n for n, _ in sweep
                     if (n, NEAR) in sweep and (n, FAR) in sweep})
    pairs = {a[0]: v for (f, a), v in penalty.items()
             if f == "BM_Pair" and len(a) == 1 and a[0] in KINDS}
    if not two and not counts and not pairs:
        raise Bad(path, "no BM_TwoWorkers/D, no BM_Workers/N/"
                  f"{NEAR} with BM_Workers/N/{FAR} and no BM_Pair/KIND: "
                  "nothing to draw")
    context = data["context"]
    return {"label": name or label(context), "two": two,
            "one": t.get(("BM_OneWorker", ())), "counts": counts,
            "sweep": sweep, "pairs": pairs, "medians_only": medians_only,
            "verdict": str(context.get("interference_distance", "")),
            "cpus": context.get("worker_cpus"),
            "pair_cpus": {k: context.get(f"pair_{k}") for k in pairs}}


def log_axis(ax, values, unit="", margin=1.5):
    """A log scale for `values`, with ticks labelled as plain numbers:
    at least a factor of 4 from bottom to top, so that two ticks or more
    fall within it."""
    low, high = min(values) / margin, max(values) * margin
    if high / low < 4:
        widen = math.sqrt(4 * low / high)
        low, high = low / widen, high * widen
    decades = math.log10(high / low)
    subs = (1, 2, 5) if decades > 2 else (1, 2, 3, 5, 7)
    ax.set_yscale("log")
    ax.yaxis.set_major_locator(LogLocator(base=10, subs=subs))
    ax.yaxis.set_major_formatter(FuncFormatter(lambda v, _: f"{v:g}{unit}"))
    ax.yaxis.set_minor_locator(NullLocator())
    ax.set_ylim(low, high)


def log_time_axis(ax, values):
    log_axis(ax, values)
    ax.set_ylabel("time of one run (ms, log scale)")


def below(ax):
    """The legend under the panel, where it hides no point."""
    ax.legend(fontsize="x-small", loc="upper center",
              bbox_to_anchor=(0.5, -0.16))


def verdict_span(verdict):
    """The distances between which the run found false sharing to end."""
    if verdict.isdigit():
        apart = int(verdict)
        return apart // 2, apart
    low, _, high = verdict.partition("..")
    if low.isdigit() and high.isdigit():
        return int(low), int(high)
    return None


def draw_distance(ax, runs):
    values = []
    for i, r in enumerate(runs):
        if not r["two"]:
            continue
        colour = COLOURS[i % len(COLOURS)]
        distances = sorted(r["two"])
        xs = [d for d in distances for _ in r["two"][d]]
        ys = [t for d in distances for t in r["two"][d]]
        values += ys
        what = "medians" if r["medians_only"] else "repetitions"
        ax.plot(xs, ys, "o", color=colour, alpha=0.35, markersize=4,
                gid=f"repetitions-{i}", label=f"{r['label']}: {what}")
        ax.plot(distances, [statistics.median(r["two"][d])
                            for d in distances],
                "-", color=colour, linewidth=2, gid=f"median-{i}",
                label=f"{r['label']}: median")
        if r["one"]:
            floor = statistics.median(r["one"])
            values.append(floor)
            ax.axhline(floor, color=colour, linestyle="--", linewidth=1,
                       gid=f"one-worker-{i}",
                       label=f"{r['label']}: one worker alone")
        span = verdict_span(r["verdict"])
        if span:
            ax.axvspan(*span, color=colour, alpha=0.12, gid=f"verdict-{i}",
                       label=f"{r['label']}: penalty gone between "
                       f"{span[0]} and {span[1]} bytes")
        elif r["verdict"]:
            ax.plot([], [], " ", label=f"{r['label']}: interference "
                    f"distance {r['verdict']}")
    ax.axvline(LINE_SIZE, color="gray", linestyle=":", gid="cache-line",
               label=f"{LINE_SIZE}-byte cache line")
    every = sorted({d for r in runs for d in r["two"]})
    ax.set_xscale("log", base=2)
    ax.set_xticks(every, [str(d) for d in every])
    ax.xaxis.set_minor_locator(NullLocator())
    ax.set_xlim(every[0] / 1.4, every[-1] * 1.4)
    log_time_axis(ax, values)
    ax.set_xlabel("distance between the two workers' slots (bytes)")
    ax.set_title("Two workers, by slot distance")
    below(ax)
    ax.set_gid("distance")


def draw_workers(ax, runs):
    counts = sorted({n for r in runs for n in r["counts"]})
    drawn = [(i, r) for i, r in enumerate(runs) if r["counts"]]
    width = 0.8 / (2 * len(drawn))
    values = []
    for k, (i, r) in enumerate(drawn):
        colour = COLOURS[i % len(COLOURS)]
        for j, d in enumerate((NEAR, FAR)):
            shift = (2 * k + j + 0.5) * width - 0.4
            xs = [counts.index(n) + shift for n in r["counts"]]
            meds = [statistics.median(r["sweep"][(n, d)]) for n in r["counts"]]
            values += [t for n in r["counts"] for t in r["sweep"][(n, d)]]
            ax.bar(xs, meds, width, color=colour,
                   alpha=1.0 if d == NEAR else 0.45,
                   hatch=None if d == NEAR else "//", gid=f"median-{d}-{i}",
                   label=f"{r['label']}: {d} bytes apart (median)")
            for x, n in zip(xs, r["counts"]):
                t = r["sweep"][(n, d)]
                ax.plot([x] * len(t), t, "o", color="black", alpha=0.3,
                        markersize=2, zorder=3)
    ax.set_xticks(range(len(counts)), [str(n) for n in counts])
    ax.set_xlabel("workers counting at once")
    # Bars on a log axis rise from its bottom, which is below every time.
    log_time_axis(ax, values)
    ax.set_title(f"All in one {LINE_SIZE}-byte line, or each apart")
    below(ax)
    ax.set_gid("workers")


def draw_pairs(ax, runs):
    kinds = [k for k in KINDS if any(k in r["pairs"] for r in runs)]
    drawn = [(i, r) for i, r in enumerate(runs) if r["pairs"]]
    width = 0.8 / len(drawn)
    values = []
    for k, (i, r) in enumerate(drawn):
        colour = COLOURS[i % len(COLOURS)]
        shift = (k + 0.5) * width - 0.4
        mine = [kind for kind in kinds if kind in r["pairs"]]
        xs = [kinds.index(kind) + shift for kind in mine]
        ax.bar(xs, [statistics.median(r["pairs"][kind]) for kind in mine],
               width, color=colour, gid=f"pairs-{i}",
               label=f"{r['label']}: median penalty")
        for x, kind in zip(xs, mine):
            p = r["pairs"][kind]
            values += p
            ax.plot([x] * len(p), p, "o", color="black", alpha=0.3,
                    markersize=2, zorder=3)
    ax.axhline(1.0, color="gray", linewidth=1)
    names = []
    for kind in kinds:
        cpus = sorted({r["pair_cpus"].get(kind) or "?" for r in runs
                       if kind in r["pairs"]})
        names.append(f"{kind}\n(CPUs {' / '.join(cpus)})")
    ax.set_xticks(range(len(kinds)), names, fontsize="small")
    log_axis(ax, values + [1.0], unit="x", margin=1.3)
    ax.set_xlabel("what the two CPUs share")
    ax.set_ylabel(f"{NEAREST} bytes apart against {FAR} (log scale)")
    ax.set_title("Penalty by kind of pair")
    below(ax)
    ax.set_gid("pairs")


def plot(runs, out, fmt):
    """Draws the panels the runs have into `out`, a file object."""
    panels = [p for p, has in (("distance", any(r["two"] for r in runs)),
                               ("workers", any(r["counts"] for r in runs)),
                               ("pairs", any(r["pairs"] for r in runs)))
              if has]
    draw = {"distance": draw_distance, "workers": draw_workers,
            "pairs": draw_pairs}
    plt.rcParams["svg.fonttype"] = "none"  # text stays text
    plt.rcParams["svg.hashsalt"] = "false-sharing"  # the same ids each time
    fig, axes = plt.subplots(1, len(panels), figsize=(6 * len(panels), 7.5),
                             squeeze=False)
    for ax, panel in zip(axes[0], panels):
        draw[panel](ax, runs)
    notes = []
    if "distance" not in panels:
        notes.append("no BM_TwoWorkers cases: the distance panel is left out")
    if "workers" not in panels:
        notes.append(f"no BM_Workers/N/{NEAR} with BM_Workers/N/{FAR}: "
                     "the workers panel is left out")
    if "pairs" not in panels:
        notes.append("no BM_Pair cases: the panel by kind of pair is "
                     "left out")
    if any(r["medians_only"] for r in runs):
        notes.append("a file of aggregates only: its points are the "
                     "medians of its cases")
    title = "False sharing"
    if len(runs) == 1:
        title += f" on {runs[0]['label']}, workers on CPUs {runs[0]['cpus']}"
    fig.suptitle(title)
    if notes:
        fig.text(0.01, 0.01, "; ".join(notes), fontsize="small", gid="notes")
    fig.tight_layout(rect=(0, 0.04 if notes else 0, 1, 1))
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


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("results", nargs="+", help="JSON from --benchmark_out")
    parser.add_argument("-o", "--output", required=True,
                        help="chart to write: .svg, .png or .pdf")
    parser.add_argument("--label", action="append", default=[],
                        help="name of a run in the legend, one per file")
    args = parser.parse_args(argv)
    try:
        fmt = FORMATS.get(os.path.splitext(args.output)[1].lower())
        if fmt is None:
            raise Bad(args.output, "unknown format: want "
                      + ", ".join(FORMATS))
        for r in args.results:
            if same_file(r, args.output):
                raise Bad(args.output, "is also an input; it would be "
                          "overwritten")
        if args.label and len(args.label) != len(args.results):
            raise Bad(args.output, f"{len(args.label)} --label for "
                      f"{len(args.results)} files: want one each")
        names = args.label or [None] * len(args.results)
        runs = [series(p, load(p), n) for p, n in zip(args.results, names)]
        write(args.output, lambda f: plot(runs, f, fmt))
    except Bad as e:
        print(f"plot.py: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""Draw what bench_counting measured as one SVG chart of two panels.

    bench/plot.py RESULTS.json -o CHART.svg

RESULTS.json is what `bench_counting --benchmark_out=RESULTS.json` wrote.
The left panel is the time of one run of two workers against the distance
between their slots, every repetition a point and the median a line, with
one worker alone as the floor and the 64-byte cache line marked. The right
panel is the time against the number of workers, 4 and 256 bytes apart.
"""

import argparse
import json
import statistics
import sys

import matplotlib

matplotlib.use("svg")
import matplotlib.pyplot as plt  # noqa: E402  (after choosing the backend)

LINE_SIZE = 64  # bytes; where the slots of two workers part
NEAR, FAR = 4, 256  # the distances of the worker-count sweep
TO_MS = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}


class BadInput(Exception):
    """The file is not the benchmark's JSON, or lacks cases it needs."""


def load(path):
    """Returns the parsed JSON of a Google Benchmark run."""
    try:
        with open(path, encoding="utf-8") as f:
            data = json.load(f)
    except OSError as e:
        raise BadInput(e.strerror)
    except ValueError as e:
        raise BadInput(f"not JSON ({e})")
    if (not isinstance(data, dict) or not isinstance(data.get("context"), dict)
            or not isinstance(data.get("benchmarks"), list)):
        raise BadInput("not Google Benchmark JSON: no context and benchmarks")
    return data


def repetitions(data):
    """Maps (function, args) to the times in ms of its repetitions."""
    times = {}
    for run in data["benchmarks"]:
        if run.get("run_type") != "iteration" or run.get("error_occurred"):
            continue
        try:
            parts = run["run_name"].split("/")
            args = tuple(int(p) for p in parts[1:] if p != "manual_time")
            ms = float(run["real_time"]) * TO_MS[run["time_unit"]]
        except (KeyError, TypeError, ValueError) as e:
            raise BadInput(f"a run without a name, time or unit ({e})")
        times.setdefault((parts[0], args), []).append(ms)
    return times


def cases(data):
    """The series both panels need, or BadInput naming what is missing."""
    times = repetitions(data)
    two = {a[0]: t for (f, a), t in times.items() if f == "BM_TwoWorkers"}
    sweep = {a: t for (f, a), t in times.items() if f == "BM_Workers"}
    counts = sorted({n for n, d in sweep if (n, NEAR) in sweep
                     and (n, FAR) in sweep})
    one = times.get(("BM_OneWorker", ()))
    missing = []
    if len(two) < 2:
        missing.append("BM_TwoWorkers/D")
    if not one:
        missing.append("BM_OneWorker")
    if not counts:
        missing.append(f"BM_Workers/N/{NEAR} with BM_Workers/N/{FAR}")
    if missing:
        raise BadInput("lacks the cases " + ", ".join(missing))
    return {"two": two, "one": one, "counts": counts, "sweep": sweep}


def title(context):
    """Names the processor, the worker CPUs and the day of the run."""
    cpu = context.get("cpu_model") or context.get("host_name", "this machine")
    return (f"False sharing on {cpu} ({context.get('num_cpus', '?')} CPUs), "
            f"workers on CPUs {context.get('worker_cpus', '?')}, "
            f"{str(context.get('date', ''))[:10]}")


def draw_distance(ax, c):
    distances = sorted(c["two"])
    xs = [d for d in distances for _ in c["two"][d]]
    ys = [t for d in distances for t in c["two"][d]]
    ax.plot(xs, ys, "o", color="tab:blue", alpha=0.4, markersize=4,
            gid="repetitions", label="each repetition")
    ax.plot(distances, [statistics.median(c["two"][d]) for d in distances],
            "-", color="tab:blue", linewidth=2, gid="median",
            label="median")
    ax.axhline(statistics.median(c["one"]), color="gray", linestyle="--",
               gid="one-worker", label="one worker alone (median)")
    ax.axvline(LINE_SIZE, color="tab:red", linestyle=":", gid="cache-line",
               label=f"{LINE_SIZE}-byte cache line")
    ax.set_xscale("log", base=2)
    ax.set_xticks(distances, [str(d) for d in distances])
    ax.minorticks_off()
    ax.set_ylim(bottom=0)
    ax.set_xlabel("distance between the two workers' slots (bytes)")
    ax.set_ylabel("time of one run (ms)")
    ax.set_title("Two workers, by slot distance")
    ax.legend(fontsize="small")
    ax.set_gid("distance")


def draw_workers(ax, c):
    width = 0.38
    for shift, d, colour in ((-width / 2, NEAR, "tab:orange"),
                             (width / 2, FAR, "tab:green")):
        for i, n in enumerate(c["counts"]):
            t = c["sweep"][(n, d)]
            ax.plot([i + shift] * len(t), t, "o", color="black", alpha=0.3,
                    markersize=3, zorder=3)
        bars = ax.bar(
            [i + shift for i in range(len(c["counts"]))],
            [statistics.median(c["sweep"][(n, d)]) for n in c["counts"]],
            width, color=colour, gid=f"median-{d}",
            label=f"{d} bytes apart (median)")
        # The far bars are too short to read off the axis.
        ax.bar_label(bars, fmt="%.1f", fontsize="small")
    ax.set_xticks(range(len(c["counts"])), [str(n) for n in c["counts"]])
    ax.set_xlabel("workers counting at once")
    ax.set_ylabel("time of one run (ms)")
    ax.set_title(f"All in one {LINE_SIZE}-byte line, or each apart")
    ax.legend(fontsize="small")
    ax.set_gid("workers")


def plot(data, out):
    c = cases(data)
    plt.rcParams["svg.fonttype"] = "none"  # text stays text
    plt.rcParams["svg.hashsalt"] = "false-sharing"  # the same ids each time
    fig, (left, right) = plt.subplots(1, 2, figsize=(12, 5))
    draw_distance(left, c)
    draw_workers(right, c)
    fig.suptitle(title(data["context"]))
    fig.tight_layout()
    fig.savefig(out, format="svg", metadata={"Date": None})
    plt.close(fig)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("results", help="JSON from --benchmark_out")
    parser.add_argument("-o", "--output", required=True, help="SVG to write")
    args = parser.parse_args(argv)
    try:
        plot(load(args.results), args.output)
    except BadInput as e:
        print(f"plot.py: {args.results}: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

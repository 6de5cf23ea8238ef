#!/usr/bin/python3
"""Holds bench/plot.py to real runs' JSON: the chart is an SVG with its
panels, its median line is where the run's medians are on its log axes,
which run the right way, the verdict and the pair map are drawn, and
several runs are drawn side by side, each told apart. Bad input or output
is one line on standard error, exit status 1 and no file left behind.

    plot_test.py TESTDATA

TESTDATA holds real runs: results.json, one that found the interference
distance; pairs.json, an older one with the cases by kind of pair; and
pairmap.json, a pair map of six CPUs.
"""

import json
import math
import os
import re
import resource
import statistics
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
PLOT = os.path.join(HERE, "plot.py")
SVG = "{http://www.w3.org/2000/svg}"
XLINK = "{http://www.w3.org/1999/xlink}href"
FIXTURE = PAIRS = PAIRMAP = None  # set from the command line


def plot(*args, limit=None, env=None):
    """Runs plot.py; `limit` caps the size of the files it may write."""
    def cap():
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    return subprocess.run([sys.executable, PLOT, *args], capture_output=True,
                          text=True, preexec_fn=cap if limit else None,
                          env=env)


def by_id(root, gid):
    found = [e for e in root.iter() if e.get("id") == gid]
    if len(found) != 1:
        raise AssertionError(f"{len(found)} elements with id {gid}")
    return found[0]


def points(path_d):
    """The (x, y) vertices of an SVG path's "M x y L x y ..." data."""
    nums = [float(n) for n in re.findall(r"-?\d+(?:\.\d+)?", path_d)]
    return list(zip(nums[0::2], nums[1::2]))


def ticks(axes, axis):
    """(position in the picture, value of its label) of each tick: "2x",
    "15 ms" and "64" read as numbers."""
    found = []
    for tick in axes.iter(f"{SVG}g"):
        if not re.fullmatch(f"{axis}tick_\\d+", tick.get("id", "")):
            continue
        mark = next(tick.iter(f"{SVG}use"))
        label = next(tick.iter(f"{SVG}text")).text
        number = re.match(r"-?[\d.]+", label.strip())
        found.append((float(mark.get(axis)), float(number.group())))
    return found


def runs_forwards(tick_list, axis):
    """Whether values grow rightwards on x, and upwards on y, where the
    picture's y grows downwards."""
    by_value = [p for p, _ in sorted(tick_list, key=lambda t: t[1])]
    step = 1 if axis == "x" else -1
    return len(by_value) > 1 and all(
        (b - a) * step > 0 for a, b in zip(by_value, by_value[1:]))


def scale(tick_list, base):
    """A function from picture position to data value, through the first
    and last tick of a log axis of `base`."""
    (p0, v0), (p1, v1) = tick_list[0], tick_list[-1]
    v0, v1 = math.log(v0, base), math.log(v1, base)

    def value(p):
        return base ** (v0 + (p - p0) * (v1 - v0) / (p1 - p0))
    return value


def fixture_values(data, name, field):
    return [b[field] for b in data["benchmarks"]
            if b["run_type"] == "iteration" and b["run_name"] == name]


def write_json(folder, name, data):
    path = os.path.join(folder, name)
    with open(path, "w", encoding="utf-8") as f:
        f.write(data if isinstance(data, str) else json.dumps(data))
    return path


class Chart(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(FIXTURE, encoding="utf-8") as f:
            cls.data = json.load(f)
        cls.dir = tempfile.TemporaryDirectory()
        cls.svg = os.path.join(cls.dir.name, "chart.svg")
        cls.result = plot(FIXTURE, "-o", cls.svg)

    @classmethod
    def tearDownClass(cls):
        cls.dir.cleanup()

    def test_is_an_svg_with_its_panels(self):
        self.assertEqual(self.result.returncode, 0, self.result.stderr)
        self.assertEqual(self.result.stderr, "")
        root = ET.parse(self.svg).getroot()
        self.assertEqual(root.tag, f"{SVG}svg")
        for panel in ("distance", "workers", "pairs", "times"):
            by_id(root, panel)
        title = " ".join(t.text or "" for t in root.iter(f"{SVG}text"))
        self.assertIn(self.data["context"]["worker_cpus"], title)
        self.assertIn(self.data["context"]["date"][:10], title)
        self.assertIn(self.data["context"]["cpu_model"], title)

    def check_medians(self, panel, field):
        root = ET.parse(self.svg).getroot()
        axes = by_id(root, panel)
        xs, ys = ticks(axes, "x"), ticks(axes, "y")
        self.assertTrue(runs_forwards(xs, "x"), xs)
        self.assertTrue(runs_forwards(ys, "y"), ys)
        x_of, y_of = scale(xs, 2), scale(ys, 10)
        line = next(by_id(axes, f"{panel}-median-0").iter(f"{SVG}path"))
        plotted = [(x_of(x), y_of(y)) for x, y in points(line.get("d"))]
        distances = sorted({int(b["run_name"].split("/")[1])
                            for b in self.data["benchmarks"]
                            if b["run_name"].startswith("BM_TwoWorkers/")})
        self.assertEqual(len(plotted), len(distances))
        for (x, y), d in zip(plotted, distances):
            want = statistics.median(fixture_values(
                self.data, f"BM_TwoWorkers/{d}/manual_time", field))
            self.assertAlmostEqual(x, d, delta=d * 0.01)
            self.assertAlmostEqual(y, want, delta=want * 0.01)

    def test_median_line_is_at_the_runs_median_penalties(self):
        self.check_medians("distance", "penalty")

    def test_times_are_drawn_apart(self):
        self.check_medians("times", "real_time")

    def test_one_x_is_marked(self):
        root = ET.parse(self.svg).getroot()
        for panel in ("distance", "workers", "pairs"):
            axes = by_id(root, panel)
            line = next(by_id(axes, "one-x").iter(f"{SVG}path"))
            y_of = scale(ticks(axes, "y"), 10)
            for _, y in points(line.get("d")):
                self.assertAlmostEqual(y_of(y), 1.0, delta=0.01)

    def test_every_repetition_is_a_point(self):
        root = ET.parse(self.svg).getroot()
        marks = list(by_id(root, "distance-repetitions-0").iter(f"{SVG}use"))
        runs = [b for b in self.data["benchmarks"]
                if b["run_type"] == "iteration"
                and b["run_name"].startswith("BM_TwoWorkers/")]
        self.assertEqual(len(marks), len(runs))

    def test_shows_the_verdict_of_the_run(self):
        root = ET.parse(self.svg).getroot()
        self.assertEqual(self.data["context"]["interference_distance"], "64")
        axes = by_id(root, "distance")
        x_of = scale(ticks(axes, "x"), 2)
        mark = next(by_id(axes, "verdict-0").iter(f"{SVG}use"))
        self.assertAlmostEqual(x_of(float(mark.get("x"))), 64, delta=1)
        texts = " ".join(t.text or "" for t in root.iter(f"{SVG}text"))
        self.assertIn("gone from 64 bytes", texts)


class Drawing(unittest.TestCase):
    """What a file has is drawn, and several files on the same axes."""

    def setUp(self):
        with open(FIXTURE, encoding="utf-8") as f:
            self.data = json.load(f)
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def draw(self, *inputs, labels=()):
        svg = os.path.join(self.dir.name, "chart.svg")
        args = [*inputs, "-o", svg]
        for label in labels:
            args += ["--label", label]
        r = plot(*args)
        self.assertEqual(r.returncode, 0, r.stderr)
        root = ET.parse(svg).getroot()
        return root, " ".join(t.text or "" for t in root.iter(f"{SVG}text"))

    def test_two_runs_on_the_same_axes(self):
        other = dict(self.data, context=dict(self.data["context"],
                                             cpu_model="Other CPU"))
        second = write_json(self.dir.name, "b.json", other)
        root, texts = self.draw(FIXTURE, second)
        for i in (0, 1):
            by_id(root, f"distance-median-{i}")
            by_id(root, f"workers-median-{i}")
        self.assertIn(self.data["context"]["cpu_model"], texts)
        self.assertIn("Other CPU", texts)
        _, texts = self.draw(FIXTURE, second, labels=("Linux", "Windows"))
        self.assertIn("Linux: gone from 64 bytes", texts)
        self.assertIn("Windows: gone from 64 bytes", texts)

    def test_runs_of_one_machine_and_day_are_told_apart(self):
        copy = write_json(self.dir.name, "again.json", self.data)
        _, texts = self.draw(FIXTURE, copy)
        self.assertIn("(again.json)", texts)
        self.assertIn("(results.json)", texts)

    def test_a_run_without_a_system_says_so(self):
        context = {k: v for k, v in self.data["context"].items()
                   if k not in ("system", "cpu_model")}
        bare = write_json(self.dir.name, "bare.json",
                          dict(self.data, context=context))
        _, texts = self.draw(bare)
        self.assertIn("system not recorded", texts)
        self.assertNotIn("?", texts)

    def test_penalty_by_kind_of_pair_rises_from_1x(self):
        with open(PAIRS, encoding="utf-8") as f:
            data = json.load(f)
        kinds = [k[len("pair_"):] for k in data["context"]
                 if k.startswith("pair_")]
        self.assertTrue(kinds)
        root, texts = self.draw(PAIRS)
        axes = by_id(root, "pairs")
        y_of = scale(ticks(axes, "y"), 10)
        bars = [e for e in axes.iter() if e.get("id") == "pairs-0"]
        self.assertEqual(len(bars), len(kinds))
        for bar, kind in zip(bars, kinds):
            ys = sorted(y_of(y) for _, y in points(
                next(bar.iter(f"{SVG}path")).get("d")))
            median = statistics.median(fixture_values(
                data, f"BM_Pair/{kind}/manual_time", "penalty"))
            self.assertAlmostEqual(ys[0], min(1.0, median), delta=0.01)
            self.assertAlmostEqual(ys[-1], max(1.0, median), delta=0.01)
        for kind in kinds:
            self.assertIn(kind, texts)
            self.assertIn(data["context"][f"pair_{kind}"], texts)
        _, texts = self.draw(write_json(self.dir.name, "two.json", dict(
            self.data, benchmarks=[b for b in self.data["benchmarks"]
                                   if not b["name"].startswith("BM_Pair")])))
        self.assertIn("the panel by kind of pair is left out", texts)

    def test_the_pair_map_is_a_heatmap_with_its_groups(self):
        with open(PAIRMAP, encoding="utf-8") as f:
            data = json.load(f)
        root, texts = self.draw(PAIRMAP)
        by_id(root, "pair-map-0")
        self.assertIn(data["context"]["pair_map_groups"], texts)
        self.assertIn("pair map only", texts)
        cpus = data["context"]["worker_cpus"].split(", ")
        axes = by_id(root, "pair-map-0")
        self.assertEqual([str(int(v)) for _, v in ticks(axes, "x")], cpus)

    def test_a_filtered_run_draws_the_panel_it_has(self):
        only_two = dict(self.data, benchmarks=[
            b for b in self.data["benchmarks"]
            if b["run_name"].startswith("BM_TwoWorkers/")])
        root, texts = self.draw(write_json(self.dir.name, "a.json", only_two))
        by_id(root, "distance")
        self.assertFalse([e for e in root.iter() if e.get("id") == "workers"])
        self.assertIn("the workers panel is left out", texts)

    def test_aggregates_only_are_drawn_from_their_medians(self):
        medians = dict(self.data, benchmarks=[
            b for b in self.data["benchmarks"]
            if b["run_type"] == "aggregate"])
        self.assertTrue(medians["benchmarks"])
        root, texts = self.draw(write_json(self.dir.name, "m.json", medians))
        marks = list(by_id(root, "distance-repetitions-0").iter(f"{SVG}use"))
        self.assertEqual(len(marks), len({
            b["run_name"] for b in medians["benchmarks"]
            if b["run_name"].startswith("BM_TwoWorkers/")}))
        self.assertIn("aggregates only", texts)

    def test_the_format_follows_the_extension(self):
        for ext, magic in ((".png", b"\x89PNG"), (".pdf", b"%PDF"),
                           (".svg", b"<?xml")):
            with self.subTest(ext):
                out = os.path.join(self.dir.name, "chart" + ext)
                r = plot(FIXTURE, "-o", out)
                self.assertEqual(r.returncode, 0, r.stderr)
                with open(out, "rb") as f:
                    self.assertEqual(f.read(len(magic)), magic)


def with_runs(data, change):
    """The fixture with its first run changed by `change`."""
    runs = [dict(b) for b in data["benchmarks"]]
    change(runs[0])
    return dict(data, benchmarks=runs)


class BadInput(unittest.TestCase):
    """One line, `plot.py: PATH: reason`, exit status 1, and nothing left
    in the folder but what was there."""

    def setUp(self):
        with open(FIXTURE, encoding="utf-8") as f:
            self.data = json.load(f)

    def check(self, d, args, names_path, limit=None):
        before = sorted(os.listdir(d))
        r = plot(*args, limit=limit)
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertEqual(r.stdout, "")
        self.assertEqual(len(r.stderr.splitlines()), 1, r.stderr)
        self.assertTrue(r.stderr.startswith(f"plot.py: {names_path}: "),
                        r.stderr)
        self.assertEqual(sorted(os.listdir(d)), before)
        return r.stderr

    def test_bad_results(self):
        def times(value):
            return with_runs(self.data, lambda b: b.update(real_time=value))
        cases = {
            "not_json": ("this is not JSON\n", "not JSON"),
            "not_benchmark_json": ('{"rows": []}', "no context"),
            "nothing_to_draw": (json.dumps({"context": {
                "worker_cpus": "0, 1"}, "benchmarks": [
                {"run_name": "BM_Other/manual_time", "run_type": "iteration",
                 "real_time": 1.0, "time_unit": "ms"}]}), "nothing to draw"),
            "entry_not_an_object": (json.dumps(dict(
                self.data, benchmarks=[1] + self.data["benchmarks"])),
                "benchmarks[0] is not an object"),
            "run_name_null": (json.dumps(with_runs(
                self.data, lambda b: b.update(run_name=None))),
                "benchmarks[0] has no run_name"),
            "nan_time": (json.dumps(times(float("nan"))), "time nan"),
            "infinite_time": (json.dumps(times(float("inf"))), "time inf"),
            "negative_time": (json.dumps(times(-1.0)), "-1.0"),
            "zero_time": (json.dumps(times(0)), "not a finite positive"),
        }
        for name, (text, says) in cases.items():
            with self.subTest(name), tempfile.TemporaryDirectory() as d:
                results = write_json(d, "results.json", text)
                err = self.check(d, [results, "-o",
                                     os.path.join(d, "chart.svg")], results)
                self.assertIn(says, err)

    def test_bad_files(self):
        with tempfile.TemporaryDirectory() as d:
            out = os.path.join(d, "chart.svg")
            deep = write_json(d, "deep.json", "[" * 100000 + "]" * 100000)
            self.assertIn("nested too deeply",
                          self.check(d, [deep, "-o", out], deep))
            huge = os.path.join(d, "huge.json")
            with open(huge, "wb") as f:
                f.truncate((64 << 20) + 1)  # sparse: nothing is written
            self.assertIn("more than a results file has",
                          self.check(d, [huge, "-o", out], huge))
            other = write_json(d, "other.json", {"context": {"date": "x"},
                                                  "benchmarks": []})
            self.assertIn("not bench_counting's results",
                          self.check(d, [other, "-o", out], other))
            twice = os.path.join(d, ".", "other.json")
            self.assertIn("given twice",
                          self.check(d, [FIXTURE, FIXTURE, "-o", out],
                                     FIXTURE))
            self.assertIn("given twice",
                          self.check(d, [other, twice, "-o", out], twice))
            second = os.path.join(d, "b.svg")
            self.assertIn("-o given twice",
                          self.check(d, [FIXTURE, "-o", out, "-o", second],
                                     second))

    def test_matplotlib_that_cannot_set_up(self):
        """A cache it cannot write, on a machine where it never ran, or a
        cache folder that is a file."""
        with tempfile.TemporaryDirectory() as d:
            out = os.path.join(d, "chart.svg")
            with open(out, "w", encoding="utf-8") as f:
                f.write("old chart\n")
            fresh = os.path.join(d, "fresh")
            os.mkdir(fresh)
            for name, cache, limit in (("cache too large", fresh, 20000),
                                       ("cache is a file", out, None)):
                with self.subTest(name):
                    env = dict(os.environ, MPLCONFIGDIR=cache)
                    before = sorted(os.listdir(d))
                    r = plot(FIXTURE, "-o", out, limit=limit, env=env)
                    self.assertEqual(r.returncode, 1, r.stderr)
                    self.assertEqual(len(r.stderr.splitlines()), 1, r.stderr)
                    self.assertTrue(r.stderr.startswith(
                        "plot.py: matplotlib: "), r.stderr)
                    self.assertEqual(sorted(os.listdir(d)), before)
                    with open(out, encoding="utf-8") as f:
                        self.assertEqual(f.read(), "old chart\n")

    def test_bad_output(self):
        with tempfile.TemporaryDirectory() as d:
            os.mkdir(os.path.join(d, "folder"))
            missing = os.path.join(d, "missing", "chart.svg")
            cases = {
                "missing_folder": (missing, missing),
                "a_folder": (os.path.join(d, "folder"),
                             os.path.join(d, "folder")),
                "unknown_format": (os.path.join(d, "chart.txt"),
                                   os.path.join(d, "chart.txt")),
            }
            for name, (out, path) in cases.items():
                with self.subTest(name):
                    self.check(d, [FIXTURE, "-o", out], path)
            # A folder's name with an extension the chart could have.
            named = os.path.join(d, "folder.svg")
            os.mkdir(named)
            self.check(d, [FIXTURE, "-o", named], named)

    def test_output_that_is_an_input_is_refused(self):
        with tempfile.TemporaryDirectory() as d:
            results = write_json(d, "results.svg", self.data)
            err = self.check(d, [results, "-o", results], results)
            self.assertIn("also an input", err)
            with open(results, encoding="utf-8") as f:
                self.assertEqual(json.load(f), self.data)

    def test_a_chart_cut_short_leaves_the_old_one(self):
        with tempfile.TemporaryDirectory() as d:
            out = os.path.join(d, "chart.svg")
            with open(out, "w", encoding="utf-8") as f:
                f.write("old chart\n")
            self.check(d, [FIXTURE, "-o", out], out, limit=10000)
            with open(out, encoding="utf-8") as f:
                self.assertEqual(f.read(), "old chart\n")

    def test_a_device_that_fails_every_write(self):
        if not os.path.exists("/dev/full"):
            self.skipTest("no /dev/full")
        with tempfile.TemporaryDirectory() as d:
            # Written through, not renamed over: the link stays a link.
            link = os.path.join(d, "chart.svg")
            os.symlink("/dev/full", link)
            err = self.check(d, [FIXTURE, "-o", link], link)
            self.assertIn("No space left on device", err)
            self.assertTrue(os.path.islink(link))
            self.check(d, [FIXTURE, "-o", "/dev/full"], "/dev/full")


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit("usage: plot_test.py TESTDATA [unittest options]")
    testdata = sys.argv.pop(1)
    FIXTURE = os.path.join(testdata, "results.json")
    PAIRS = os.path.join(testdata, "pairs.json")
    PAIRMAP = os.path.join(testdata, "pairmap.json")
    # matplotlib's own cache, made once here: on a machine where it has
    # never run, the first chart would build it, and under a file-size
    # limit warn that it could not.
    with tempfile.TemporaryDirectory() as cache:
        os.environ["MPLCONFIGDIR"] = cache
        warm = subprocess.run([sys.executable, "-c",
                               "import matplotlib.font_manager"],
                              capture_output=True, text=True)
        if warm.returncode != 0:
            sys.exit("plot_test.py: matplotlib: " + warm.stderr.strip())
        run = unittest.main(exit=False)
        sys.exit(0 if run.result.wasSuccessful() else 1)

#!/usr/bin/python3
"""Holds bench/plot.py to real runs' JSON: the chart is an SVG with its
panels, its median line is where the run's medians are on its log axes,
which run the right way, the verdict and the pair map are drawn, and
several runs are drawn side by side, each told apart; text is drawn as it
reads, a run with failed cases is drawn from the rest and says so, and a
link is written where it leads. Bad input or output, a number the
benchmark cannot have written among it, is one line on standard error,
exit status 1 and no file left behind.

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
import stat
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
DEADLINE = 120  # seconds a chart may take on a slow machine, and more


def plot(*args, limit=None, memory=None, env=None):
    """Runs plot.py; `limit` caps the size of the files it may write,
    `memory` its address space, for an input that could make it take all
    there is."""
    def cap():
        if limit:
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
        if memory:
            resource.setrlimit(resource.RLIMIT_AS, (memory, memory))
    try:
        return subprocess.run([sys.executable, PLOT, *args],
                              capture_output=True, text=True,
                              preexec_fn=cap if limit or memory else None,
                              env=env, timeout=DEADLINE)
    except subprocess.TimeoutExpired:
        raise AssertionError(f"plot.py {' '.join(args)} did not end within "
                             f"{DEADLINE} s")


def make_node(test, path, kind, major, minor):
    """A device node of ours to read from, or the test skipped where this
    user may not make one."""
    try:
        os.mknod(path, kind | 0o600, os.makedev(major, minor))
    except PermissionError:
        test.skipTest("cannot make a device node: not root")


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


def median_points(axes, gid, x_base):
    """The data's (x, y) of each vertex of the line `gid` in `axes`."""
    xs, ys = ticks(axes, "x"), ticks(axes, "y")
    assert runs_forwards(xs, "x"), xs
    assert runs_forwards(ys, "y"), ys
    x_of, y_of = scale(xs, x_base), scale(ys, 10)
    line = next(by_id(axes, gid).iter(f"{SVG}path"))
    return [(x_of(x), y_of(y)) for x, y in points(line.get("d"))]


def all_text(root):
    return " ".join(t.text or "" for t in root.iter(f"{SVG}text"))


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
        plotted = median_points(by_id(root, panel), f"{panel}-median-0", 2)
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

    def draw(self, *inputs, labels=(), warning=""):
        """The chart of `inputs`, and its text; standard error must be
        `warning`."""
        svg = os.path.join(self.dir.name, "chart.svg")
        args = [*inputs, "-o", svg]
        for label in labels:
            args += ["--label", label]
        r = plot(*args)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stderr, warning)
        root = ET.parse(svg).getroot()
        return root, all_text(root)

    def test_text_is_drawn_as_it_reads(self):
        """A $ pair would be mathematics to matplotlib, which fails to
        parse one and draws another as symbols; a leading _ would hide a
        legend entry."""
        cases = {  # name: (--label, change to the context, texts drawn)
            "math_that_cannot_parse": ("$\\foo$", {},
                                       ["$\\foo$: gone from 64 bytes"]),
            "math_that_can": ("$x^2$ and $y$", {},
                              ["$x^2$ and $y$: gone from 64 bytes"]),
            "leading_underscore": ("_hidden", {},
                                   ["_hidden: gone from 64 bytes"]),
            "from_the_file": (None, {"cpu_model": "$\\bar$ CPU",
                                     "pair_same_l3": "$0,1$",
                                     "worker_cpus": "$0, 1$"},
                              ["$\\bar$ CPU, ", "(CPUs $0,1$)",
                               "workers on CPUs $0, 1$"]),
        }
        for name, (label, change, drawn) in cases.items():
            with self.subTest(name):
                path = write_json(self.dir.name, "text.json", dict(
                    self.data, context=dict(self.data["context"], **change)))
                _, texts = self.draw(path, labels=[label] if label else [])
                for text in drawn:
                    self.assertIn(text, texts)

    def test_the_verdict_mark_is_where_sharing_is_gone(self):
        """At the far end of the bracket, however the run wrote it, on
        the median there; none where nothing is gone."""
        cases = {  # interference_distance: (the mark's distance, legend)
            "64": (64, "gone from 64 bytes"),
            "32..128": (128, "gone from 128 bytes, shared at 32"),
            "8..64": (64, "gone from 64 bytes, shared at 8"),
            "<=128": (128, "gone from 128 bytes or nearer"),
            ">128": (None, "shared at 128 bytes and maybe beyond"),
            "none": (None, "no false sharing found"),
            "unknown": (None, "verdict unknown"),
        }
        # One chart of a run for each, each its own line of the legend.
        files = [write_json(self.dir.name, f"v{i}.json", dict(
            self.data, context=dict(self.data["context"],
                                    interference_distance=said)))
                 for i, said in enumerate(cases)]
        root, texts = self.draw(*files, labels=[f"run {said}"
                                                for said in cases])
        axes = by_id(root, "distance")
        x_of = scale(ticks(axes, "x"), 2)
        y_of = scale(ticks(axes, "y"), 10)
        for i, (said, (at, legend)) in enumerate(cases.items()):
            with self.subTest(said):
                self.assertIn(f"run {said}: {legend}", texts)
                marks = [e for e in axes.iter()
                         if e.get("id") == f"verdict-{i}"]
                if at is None:
                    self.assertEqual(marks, [])
                    continue
                mark = next(marks[0].iter(f"{SVG}use"))
                want = statistics.median(fixture_values(
                    self.data, f"BM_TwoWorkers/{at}/manual_time", "penalty"))
                self.assertAlmostEqual(x_of(float(mark.get("x"))), at,
                                       delta=at * 0.01)
                self.assertAlmostEqual(y_of(float(mark.get("y"))), want,
                                       delta=want * 0.01)
        # A run's own label, unless one is given, is its machine and
        # time, before its verdict.
        when = self.data["context"]["date"][:16].replace("T", " ")
        _, texts = self.draw(files[0])
        self.assertIn(f"{when}: gone from 64 bytes", texts)

    def test_the_workers_alone_draw_their_panel(self):
        """BM_Workers/N/4 with or without their controls far apart."""
        def family(b):
            return b["run_name"].startswith("BM_Workers/")
        cases = {
            "in_one_line_only": lambda b: family(b) and b["run_name"]
            .endswith("/4/manual_time"),
            "with_their_controls": family,
        }
        counts = sorted({int(b["run_name"].split("/")[1])
                         for b in self.data["benchmarks"] if family(b)})
        self.assertGreater(len(counts), 1)
        for name, keep in cases.items():
            with self.subTest(name):
                kept = [b for b in self.data["benchmarks"] if keep(b)]
                root, texts = self.draw(write_json(
                    self.dir.name, "w.json", dict(self.data,
                                                  benchmarks=kept)))
                plotted = median_points(by_id(root, "workers"),
                                        "workers-median-0", 2)
                self.assertEqual(len(plotted), len(counts))
                for (x, y), n in zip(plotted, counts):
                    want = statistics.median(fixture_values(
                        self.data, f"BM_Workers/{n}/4/manual_time",
                        "penalty"))
                    self.assertAlmostEqual(x, n, delta=n * 0.01)
                    self.assertAlmostEqual(y, want, delta=want * 0.01)
                self.assertIn("the distance panels are left out", texts)

    def test_a_run_with_failed_cases_is_drawn_and_says_so(self):
        case, why = "BM_Workers/8/4/manual_time", "could not pin a worker"
        data = failing(self.data, {case}, why)
        path = write_json(self.dir.name, "failed.json", data)
        failed = len(fixture_values(self.data, case, "real_time"))
        runs = sum(b["run_type"] == "iteration"
                   for b in self.data["benchmarks"])
        self.assertGreater(failed, 0)
        said = f"{failed} of {runs} runs failed"
        root, texts = self.draw(
            path, warning=f"plot.py: {path}: {said}, the first {case}: "
            f"{why}\n")
        self.assertIn(f"gone from 64 bytes; {said}", texts)
        self.assertIn(f"{said}, the first {case}: {why}", texts)
        # The rest is drawn: the other counts of workers, every distance.
        counts = [x for x, _ in median_points(by_id(root, "workers"),
                                              "workers-median-0", 2)]
        self.assertEqual([round(n) for n in counts], sorted(
            {int(b["run_name"].split("/")[1]) for b in data["benchmarks"]
             if re.fullmatch(r"BM_Workers/\d+/4/manual_time", b["run_name"])
             and not b.get("error_occurred")}))
        by_id(root, "distance-median-0")

    def test_a_link_is_written_where_it_points(self):
        """The link kept, the chart where it leads with the mode that file
        had, and nothing left beside either."""
        umask = os.umask(0)
        os.umask(umask)
        cases = {  # name: (links, each from the one before, file's mode)
            "beside": (["chart.svg"], 0o640),
            "in_another_folder": (["charts/chart.svg"], 0o604),
            "through_a_link": (["middle.svg", "charts/chart.svg"], 0o600),
            "to_nothing_yet": (["charts/new.svg"], None),
        }
        for name, (chain, mode) in cases.items():
            with self.subTest(name):
                d = os.path.join(self.dir.name, name)
                os.makedirs(os.path.join(d, "charts"))
                link = os.path.join(d, "link.svg")
                links = [link] + [os.path.join(d, p) for p in chain[:-1]]
                for at, to in zip(links, chain):
                    os.symlink(os.path.relpath(os.path.join(d, to),
                                               os.path.dirname(at)), at)
                target = os.path.join(d, chain[-1])
                if mode is not None:
                    with open(target, "w", encoding="utf-8") as f:
                        f.write("old chart\n")
                    os.chmod(target, mode)
                before = {p: os.readlink(p) for p in links}
                r = plot(FIXTURE, "-o", link)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual({p: os.readlink(p) if os.path.islink(p)
                                  else "no longer a link" for p in links},
                                 before)
                by_id(ET.parse(target).getroot(), "distance")
                self.assertEqual(stat.S_IMODE(os.stat(target).st_mode),
                                 0o666 & ~umask if mode is None else mode)
                names = {os.path.basename(p) for p in links + [target]}
                for folder in (d, os.path.join(d, "charts")):
                    self.assertEqual(
                        [n for n in os.listdir(folder) if n not in names
                         and n != "charts"], [])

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

    def test_times_of_every_unit_are_drawn_in_milliseconds(self):
        """The same run with its times in microseconds, nanoseconds and
        seconds draws the times of the one in milliseconds."""
        factor = {"us": 1e3, "ns": 1e6, "s": 1e-3}
        files = [FIXTURE]
        for unit, times in factor.items():
            data = json.loads(json.dumps(self.data))
            for b in data["benchmarks"]:
                b.update(time_unit=unit, real_time=b["real_time"] * times,
                         cpu_time=b["cpu_time"] * times)
            files.append(write_json(self.dir.name, f"{unit}.json", data))
        root, _ = self.draw(*files, labels=("ms", *factor))
        axes = by_id(root, "times")
        drawn = [median_points(axes, f"times-median-{i}", 2)
                 for i in range(len(files))]
        for unit, points_of_unit in zip(factor, drawn[1:]):
            with self.subTest(unit):
                self.assertEqual(len(points_of_unit), len(drawn[0]))
                for (x, y), (x_ms, y_ms) in zip(points_of_unit, drawn[0]):
                    self.assertAlmostEqual(x, x_ms, delta=x_ms * 0.001)
                    self.assertAlmostEqual(y, y_ms, delta=y_ms * 0.001)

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


def failing(data, cases, why):
    """The fixture as a run in which `cases` failed: their repetitions say
    so, with the zero times the library gives them, and have no
    aggregates."""
    runs = []
    for b in data["benchmarks"]:
        if b["run_name"] in cases:
            if b["run_type"] != "iteration":
                continue
            b = {k: v for k, v in b.items()
                 if k not in ("penalty", "together")}
            b.update(error_occurred=True, error_message=why, real_time=0,
                     cpu_time=0)
        runs.append(b)
    return dict(data, benchmarks=runs)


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

    def check(self, d, args, names_path, limit=None, memory=None):
        before = sorted(os.listdir(d))
        r = plot(*args, limit=limit, memory=memory)
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertEqual(r.stdout, "")
        self.assertEqual(len(r.stderr.splitlines()), 1, r.stderr)
        self.assertTrue(r.stderr.startswith(f"plot.py: {names_path}: "),
                        r.stderr)
        self.assertEqual(sorted(os.listdir(d)), before)
        return r.stderr

    def test_bad_results(self):
        runs = sum(b["run_type"] == "iteration"
                   for b in self.data["benchmarks"])
        first = self.data["benchmarks"][0]["run_name"]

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
            "zero_time": (json.dumps(times(0)), "time 0 ms is not a finite"),
            "every_run_failed": (json.dumps(failing(
                self.data, {b["run_name"] for b in self.data["benchmarks"]},
                "no CPU")), f"{runs} of {runs} runs failed, the first "
                f"{first}: no CPU: nothing else to draw"),
        }
        for name, (text, says) in cases.items():
            with self.subTest(name), tempfile.TemporaryDirectory() as d:
                results = write_json(d, "results.json", text)
                err = self.check(d, [results, "-o",
                                     os.path.join(d, "chart.svg")], results)
                self.assertIn(says, err)

    def test_numbers_beyond_what_the_benchmark_writes(self):
        """Each number of a file within what the benchmark can write, and
        the message names the field that is not."""
        with open(PAIRMAP, encoding="utf-8") as f:
            pair_map = json.load(f)

        def named(data, name):
            return with_runs(data, lambda b: b.update(run_name=name))

        def context(data, **change):
            return dict(data, context=dict(data["context"], **change))

        def first(field, value):
            return with_runs(self.data, lambda b: b.update({field: value}))
        # More CPUs than a whole map of them fits in a results file.
        wide = dict(pair_map, benchmarks=pair_map["benchmarks"] + [
            dict(pair_map["benchmarks"][0],
                 run_name=f"BM_PairMap/{k}/{k + 1}/manual_time")
            for k in range(1000, 1600, 2)])
        wide_cpus = len({c for b in wide["benchmarks"]
                         for c in b["run_name"].split("/")[1:3]})
        big = "1" + "0" * 26
        cases = {  # name: (data, what the message says)
            "distance_of_1e26": (named(
                self.data, f"BM_TwoWorkers/{big}/manual_time"),
                f"BM_TwoWorkers/{big}/manual_time: distance {big} is not"),
            "distance_of_0": (named(self.data, "BM_TwoWorkers/0/manual_time"),
                              "distance 0 is not"),
            "digit_that_is_not_a_number": (named(
                self.data, "BM_TwoWorkers/\u00b2/manual_time"),
                "distance \u00b2 is not"),
            "more_workers_than_cpus": (named(
                self.data, "BM_Workers/100000/4/manual_time"),
                "workers 100000 is not"),
            "cpu_beyond_any": (named(
                pair_map, "BM_PairMap/0/9000/manual_time"), "CPU 9000 is not"),
            "cpu_that_is_no_number": (named(
                pair_map, "BM_PairMap/a/1/manual_time"), "CPU a is not"),
            "map_too_wide": (wide, f"a pair map of {wide_cpus} CPUs"),
            "groups_beyond_any_cpu": (context(
                pair_map, pair_map_groups="0-300000000"),
                "pair_map_groups: '0-300000000' is not"),
            "groups_that_repeat": (context(
                pair_map, pair_map_groups="0-8191 and 0-8191"),
                "pair_map_groups: CPU 0 is in it twice"),
            "time_of_ages": (first("real_time", 1e300), "time 1e+300 ms"),
            "penalty_of_nothing": (first("penalty", 1e-300),
                                   "penalty 1e-300 is not"),
            "verdict_made_up": (context(self.data,
                                        interference_distance="1e26"),
                                "interference_distance '1e26' is none"),
            "bracket_backwards": (context(self.data,
                                          interference_distance="128..32"),
                                  "interference_distance '128..32' is none"),
            # Shared and gone at one distance is no bracket either.
            "bracket_of_one_distance": (context(
                self.data, interference_distance="64..64"),
                "interference_distance '64..64' is none"),
            "context_that_is_no_text": (context(self.data, pair_same_l3=5),
                                        "context pair_same_l3: 5 is not"),
        }
        for name, (data, says) in cases.items():
            with self.subTest(name), tempfile.TemporaryDirectory() as d:
                results = write_json(d, "results.json", data)
                err = self.check(d, [results, "-o",
                                     os.path.join(d, "chart.svg")], results,
                                 memory=1 << 30)
                self.assertIn(says, err)

    def test_input_that_is_not_a_regular_file(self):
        """Refused before it is read: a device behind a .json name would
        be read without end, and a pipe would wait for a writer."""
        with tempfile.TemporaryDirectory() as d:
            zero = os.path.join(d, "zero")
            make_node(self, zero, stat.S_IFCHR, 1, 5)
            link = os.path.join(d, "x.json")
            os.symlink("zero", link)
            pipe = os.path.join(d, "pipe.json")
            os.mkfifo(pipe)
            folder = os.path.join(d, "folder.json")
            os.mkdir(folder)
            cases = {
                "a_link_to_a_device": (link, "a character device"),
                "a_device": (zero, "a character device"),
                "a_pipe": (pipe, "a pipe"),
                "a_folder": (folder, "a folder"),
            }
            for name, (path, kind) in cases.items():
                with self.subTest(name):
                    err = self.check(d, [path, "-o",
                                         os.path.join(d, "chart.svg")], path,
                                     memory=1 << 30)
                    self.assertIn(f"{kind}, not a results file", err)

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
            # Links that lead round to themselves: neither is replaced.
            loop, back = os.path.join(d, "a.svg"), os.path.join(d, "b.svg")
            os.symlink("b.svg", loop)
            os.symlink("a.svg", back)
            self.assertIn("Too many levels of symbolic links",
                          self.check(d, [FIXTURE, "-o", loop], loop))
            self.assertEqual([os.readlink(loop), os.readlink(back)],
                             ["b.svg", "a.svg"])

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
        with tempfile.TemporaryDirectory() as d:
            # Our own node of the device that is always full.
            full = os.path.join(d, "full.svg")
            make_node(self, full, stat.S_IFCHR, 1, 7)
            # Written through, not renamed over: the link stays a link,
            # the node a node.
            link = os.path.join(d, "chart.svg")
            os.symlink("full.svg", link)
            err = self.check(d, [FIXTURE, "-o", link], link)
            self.assertIn("No space left on device", err)
            self.assertTrue(os.path.islink(link))
            self.check(d, [FIXTURE, "-o", full], full)
            self.assertTrue(stat.S_ISCHR(os.stat(full).st_mode))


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
        try:
            warm = subprocess.run([sys.executable, "-c",
                                   "import matplotlib.font_manager"],
                                  capture_output=True, text=True,
                                  timeout=DEADLINE)
        except subprocess.TimeoutExpired:
            sys.exit(f"plot_test.py: matplotlib: its cache not made within "
                     f"{DEADLINE} s")
        if warm.returncode != 0:
            sys.exit("plot_test.py: matplotlib: " + warm.stderr.strip())
        run = unittest.main(exit=False)
        sys.exit(0 if run.result.wasSuccessful() else 1)

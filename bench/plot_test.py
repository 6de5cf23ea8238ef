#!/usr/bin/python3
"""Holds bench/plot.py to a real run's JSON: the chart is an SVG with both
panels, and its median line is where the run's medians are. Bad input is
one line on standard error, a non-zero status and no chart.

    plot_test.py FIXTURE.json
"""

import json
import math
import os
import re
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
FIXTURE = None  # set from the command line


def plot(results, out):
    return subprocess.run([sys.executable, PLOT, results, "-o", out],
                          capture_output=True, text=True)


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
    """(position in the picture, value of its label) of each tick."""
    found = []
    for tick in axes.iter(f"{SVG}g"):
        if not re.fullmatch(f"{axis}tick_\\d+", tick.get("id", "")):
            continue
        mark = next(tick.iter(f"{SVG}use"))
        label = next(tick.iter(f"{SVG}text")).text
        found.append((float(mark.get(axis)), float(label)))
    return found


def scale(tick_list, log2=False):
    """A function from picture position to data value, through two ticks."""
    (p0, v0), (p1, v1) = tick_list[0], tick_list[-1]
    if log2:
        v0, v1 = math.log2(v0), math.log2(v1)

    def value(p):
        v = v0 + (p - p0) * (v1 - v0) / (p1 - p0)
        return 2 ** v if log2 else v
    return value


class Chart(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(FIXTURE, encoding="utf-8") as f:
            cls.data = json.load(f)
        cls.dir = tempfile.TemporaryDirectory()
        cls.svg = os.path.join(cls.dir.name, "chart.svg")
        cls.result = plot(FIXTURE, cls.svg)

    @classmethod
    def tearDownClass(cls):
        cls.dir.cleanup()

    def fixture_times(self, name):
        return [b["real_time"] for b in self.data["benchmarks"]
                if b["run_type"] == "iteration" and b["run_name"] == name]

    def test_is_an_svg_with_both_panels(self):
        self.assertEqual(self.result.returncode, 0, self.result.stderr)
        self.assertEqual(self.result.stderr, "")
        root = ET.parse(self.svg).getroot()
        self.assertEqual(root.tag, f"{SVG}svg")
        by_id(root, "distance")
        by_id(root, "workers")
        title = " ".join(t.text or "" for t in root.iter(f"{SVG}text"))
        self.assertIn(self.data["context"]["worker_cpus"], title)
        self.assertIn(self.data["context"]["date"][:10], title)

    def test_median_line_is_at_the_runs_medians(self):
        root = ET.parse(self.svg).getroot()
        axes = by_id(root, "distance")
        x_of = scale(ticks(axes, "x"), log2=True)
        y_of = scale(ticks(axes, "y"))
        line = next(by_id(axes, "median").iter(f"{SVG}path"))
        plotted = [(x_of(x), y_of(y)) for x, y in points(line.get("d"))]

        distances = sorted({int(b["run_name"].split("/")[1])
                            for b in self.data["benchmarks"]
                            if b["run_name"].startswith("BM_TwoWorkers/")})
        self.assertEqual(len(plotted), len(distances))
        for (x, y), d in zip(plotted, distances):
            want = statistics.median(
                self.fixture_times(f"BM_TwoWorkers/{d}/manual_time"))
            self.assertAlmostEqual(x, d, delta=d * 0.01)
            self.assertAlmostEqual(y, want, delta=want * 0.01 + 0.05)

    def test_every_repetition_is_a_point(self):
        root = ET.parse(self.svg).getroot()
        marks = list(by_id(root, "repetitions").iter(f"{SVG}use"))
        runs = [b for b in self.data["benchmarks"]
                if b["run_type"] == "iteration"
                and b["run_name"].startswith("BM_TwoWorkers/")]
        self.assertEqual(len(marks), len(runs))


class BadInput(unittest.TestCase):
    CASES = {
        "not_json": "this is not JSON\n",
        "not_benchmark_json": '{"rows": []}',
        "lacks_the_cases": json.dumps({"context": {}, "benchmarks": [
            {"run_name": "BM_Other/manual_time", "run_type": "iteration",
             "real_time": 1.0, "time_unit": "ms"}]}),
    }

    def test_is_one_line_and_no_chart(self):
        for name, text in self.CASES.items():
            with self.subTest(name), tempfile.TemporaryDirectory() as d:
                results = os.path.join(d, "results.json")
                svg = os.path.join(d, "chart.svg")
                with open(results, "w", encoding="utf-8") as f:
                    f.write(text)
                r = plot(results, svg)
                self.assertNotEqual(r.returncode, 0)
                self.assertEqual(r.stdout, "")
                self.assertEqual(len(r.stderr.splitlines()), 1, r.stderr)
                self.assertTrue(r.stderr.startswith("plot.py: "), r.stderr)
                self.assertFalse(os.path.exists(svg))


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit("usage: plot_test.py FIXTURE.json [unittest options]")
    FIXTURE = sys.argv.pop(1)
    unittest.main()

#!/usr/bin/python3
"""Holds linetrace/cost.py to measuring every variant of a program, the
floor among them, at tiny sizes (what it measures is not held to
anything: times are for the benchmark itself), to one line for a bad
command line, and the kernels to one line for a bad argument; its
figures, on made-up runs, to a peak memory in mebibytes, a memory goal
missed only where linetrace takes more than the thread sanitizer, a
report goal missed only where the report is both more than a tenth of the
run and more than 20 ms, and linetrace's cost above the floor taken
within each round; and its --sizes set to the programs and sizes it
names, of sources that are there.

    cost_test.py --build BUILD
"""

import argparse
import glob
import json
import os
import subprocess
import sys
import tempfile
import types
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(
    __file__))))
import cost as cost_py  # noqa: E402  (linetrace/cost.py, beside this folder)

BUILD = None  # set from the command line
HERE = os.path.dirname(os.path.abspath(__file__))
COST = os.path.join(os.path.dirname(HERE), "cost.py")
KERNELS = sorted(os.path.splitext(os.path.basename(p))[0]
                 for p in glob.glob(os.path.join(HERE, "kernels", "*.c*")))
TIMEOUT = 300


def cost(*args):
    return subprocess.run([sys.executable, COST, BUILD, *args],
                          capture_output=True, text=True, timeout=TIMEOUT)


class Cost(unittest.TestCase):
    def scratch(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        return folder.name

    def test_quick_run_measures_every_variant(self):
        d = self.scratch()
        out = os.path.join(d, "cost.json")
        done = cost("--quick", "--only", "histogram,queue", "--json", out)
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(out, encoding="utf-8") as f:
            results = json.load(f)
        self.assertEqual(sorted(results["programs"]), ["histogram", "queue"])
        variants = results["variants"]
        self.assertLessEqual({"plain", "floor", "traced"}, set(variants))
        for name, program in results["programs"].items():
            with self.subTest(name):
                self.assertEqual(len(program["runs"]), 1)
                runs = program["runs"][0]
                self.assertEqual(sorted(runs), sorted(variants))
                for variant, run in runs.items():
                    self.assertIsNone(run["failed"], (variant, run))
                    self.assertEqual(run["status"], 0)
                    self.assertGreater(run["seconds"], 0)
                    self.assertGreater(run["rss_mb"], 0)
                self.assertGreaterEqual(runs["traced"]["report_seconds"], 0)
                self.assertEqual(sorted(program["ratios"]), sorted(
                    [v for v in variants if v != "plain"] +
                    ["traced/floor", "traced/tsan"]))
                for ratio in [*variants[1:], "traced/floor"]:
                    self.assertEqual(len(program["ratios"][ratio]), 1)
                self.assertEqual(sorted(program["memory_mb"]), sorted(
                    v for v in variants if v != "valgrind"))
                self.assertRegex(program["verdict"], "^(meets|misses: .+)$")
                self.assertRegex(done.stdout, rf"\n\| {name} \d+ \| ")
        self.assertRegex(done.stdout, r"\ntraced against plain over the set "
                         r"of 2 programs: median \d")
        self.assertRegex(done.stdout, r"\ntraced against the floor over the "
                         r"set of 2 programs: median \d[^\n]*\(goal at "
                         r"most 2x\)")
        self.assertRegex(done.stdout, r"\| traced/floor x \|")

    # A bad command line: one line, and nothing measured.
    BAD = [
        ["--only", "nosuch"],
        ["--rounds", "0"],
        ["--timeout", "-1"],
        ["--sizes", "--only", "main"],
        ["--sizes", "--scale"],
    ]

    def test_a_bad_command_line_is_one_line(self):
        for args in self.BAD:
            with self.subTest(args):
                done = cost(*args)
                self.assertEqual((done.returncode, done.stdout), (1, ""))
                self.assertRegex(done.stderr, r"^cost\.py: [^\n]+\n$")

    # Each kernel's bad arguments: one line naming the kernel, status 2.
    ARGUMENTS = [
        (["12x"], "bad"),
        (["0"], "bad"),
        (["99999999999999999999"], "bad"),
        (["1", "1", "1"], "usage"),
    ]

    def test_each_kernel_says_a_bad_argument_in_one_line(self):
        built = self.scratch()
        done = cost("--build-only", "--only", "kernels", "--keep", built)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(len(KERNELS), 8)
        for name in KERNELS:
            for args, what in self.ARGUMENTS:
                with self.subTest(name, args=args):
                    run = subprocess.run(
                        [os.path.join(built, name + ".plain"), *args],
                        capture_output=True, text=True, timeout=TIMEOUT)
                    self.assertEqual((run.returncode, run.stdout), (2, ""))
                    self.assertRegex(run.stderr, {
                        "bad": rf"^{name}: bad [^\n]+ '{args[0]}': want a "
                        r"whole number from \d+ to \d+\n$",
                        "usage": rf"^usage: {name} [^\n]+\n$"}[what])


def made_up_run(seconds, rss_mb, report_seconds=0.0):
    return types.SimpleNamespace(why=None, seconds=seconds, rss_mb=rss_mb,
                                 report_seconds=report_seconds)


class Figures(unittest.TestCase):
    """The figures of made-up runs, no program built."""

    def test_peak_memory_is_in_mebibytes(self):
        with tempfile.TemporaryDirectory() as d:
            # As cost/peak.c ends: how the run ended and its peak in KiB.
            peak = os.path.join(d, "peak")
            with open(peak, "w", encoding="utf-8") as f:
                f.write('#!/bin/sh\nprintf "exit 0 3072\\n" > "$1"\n')
            os.chmod(peak, 0o755)
            run = cost_py.Run(peak, ["true"], dict(os.environ), d, TIMEOUT)
        self.assertIsNone(run.why)
        self.assertEqual(run.status, 0)
        self.assertEqual(run.rss_mb, 3.0)

    def test_memory_is_missed_only_above_the_sanitizers(self):
        for traced_mb, tsan_mb, missed in ((30, 20, True), (10, 20, False),
                                           (20, 20, False)):
            with self.subTest(traced=traced_mb, tsan=tsan_mb):
                program = types.SimpleNamespace(rounds=[{
                    "plain": made_up_run(1.0, 5),
                    "traced": made_up_run(1.5, traced_mb),
                    "tsan": made_up_run(2.0, tsan_mb)}])
                figures = cost_py.summary(program,
                                          ["plain", "traced", "tsan"])
                self.assertEqual(figures["memory_mb"]["traced"], traced_mb)
                note = f"{traced_mb / tsan_mb:.2f}x tsan's memory"
                self.assertEqual(note in figures["verdict"], missed,
                                 figures["verdict"])
                self.assertEqual(figures["verdict"] == "meets", not missed,
                                 figures["verdict"])


    def test_the_report_misses_only_above_a_tenth_and_20_ms(self):
        for run_s, report_s, missed in ((1.0, 0.5, True), (0.01, 0.005, False),
                                        (1.0, 0.05, False), (0.1, 0.03, True)):
            with self.subTest(run=run_s, report=report_s):
                program = types.SimpleNamespace(rounds=[{
                    "plain": made_up_run(0.5, 5),
                    "traced": made_up_run(run_s + report_s, 5, report_s),
                    "tsan": made_up_run(10.0, 5)}])
                figures = cost_py.summary(program,
                                          ["plain", "traced", "tsan"])
                self.assertEqual("report" in figures["verdict"], missed,
                                 figures["verdict"])

    def test_the_cost_above_the_floor_is_taken_within_each_round(self):
        program = types.SimpleNamespace(rounds=[
            {"plain": made_up_run(1.0, 5), "floor": made_up_run(2.0, 6),
             "traced": made_up_run(3.0, 7)},
            {"plain": made_up_run(2.0, 5), "floor": made_up_run(8.0, 6),
             "traced": made_up_run(4.0, 9)}])
        figures = cost_py.summary(program, ["plain", "floor", "traced"])
        self.assertEqual(figures["ratios"]["traced/floor"], [1.5, 0.5])
        self.assertEqual(figures["ratios"]["floor"], [2.0, 4.0])
        self.assertEqual(figures["memory_mb"],
                         {"plain": 5, "floor": 6, "traced": 8})
        text = cost_py.table(
            [types.SimpleNamespace(name="p", args=[], group="kernel",
                                   figures=figures)],
            ["plain", "floor", "traced"], 2)
        self.assertIn("| 1.00x (0.50x..1.50x) |", text)
        self.assertRegex(text, r"\ntraced against the floor over the set of "
                         r"1 program: median 1\.0x, 1\.0x to 1\.0x \(goal at "
                         r"most 2x\): meets")

    def test_the_sizes_are_those_named(self):
        chosen = cost_py.programs([], False, False, sizes=True)
        self.assertEqual(
            {p.name: (os.path.basename(p.source), p.args) for p in chosen},
            {"heap_blocks_1m": ("heap_blocks.c", ["1000000", "4"]),
             "heap_blocks_10m": ("heap_blocks.c", ["10000000", "4"]),
             "spawn_20k": ("spawn.cpp", ["20000", "8"]),
             "short_threads_20k": ("short_threads.cpp", ["20000", "8"]),
             "many_lines_200": ("many_lines.cpp", ["100000", "200"]),
             "stream_2g": ("stream.cpp", ["2048"])})
        for p in chosen:
            with self.subTest(p.name):
                self.assertTrue(os.path.isfile(p.source), p.source)
                self.assertIsNone(p.problem)
        # Masked as their sources are: many_lines prints a time.
        lines = next(p for p in chosen if p.name == "many_lines_200")
        self.assertEqual(lines.normalize("returning 12.5\n"),
                         ["returning (time)"])


def main():
    global BUILD
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", required=True, help="a built build folder")
    BUILD = os.path.abspath(parser.parse_args().build)
    loader = unittest.TestLoader()
    suite = unittest.TestSuite([loader.loadTestsFromTestCase(Figures),
                                loader.loadTestsFromTestCase(Cost)])
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())

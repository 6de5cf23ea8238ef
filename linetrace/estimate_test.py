#!/usr/bin/python3
"""Holds linetrace's estimate of what a shared line cost (LINETRACE_COST)
to made-up results files of the counting benchmark: the time a write
costs is the round's time less its reference's, a write at a time, and a
line's estimate is its writes at that cost, with the repetitions' least
and most; a file that cannot give it is one line naming what is missing,
and the report goes on without it.

    estimate_test.py MAIN_TRACED [unittest arguments]
"""

import json
import os
import subprocess
import sys
import tempfile
import unittest

MAIN_TRACED = None  # set from the command line
DEADLINE = 120  # seconds: the traced program takes about one


def results(times_ms, penalties, steps="10000000", case="BM_TwoWorkers/4",
            failed=False):
    """A results file as bench_counting writes one, with the repetitions
    of one case given."""
    runs = []
    for i, (t, p) in enumerate(zip(times_ms, penalties)):
        run = {"name": case + "/manual_time", "run_name":
               case + "/manual_time", "run_type": "iteration",
               "repetitions": len(times_ms), "repetition_index": i,
               "iterations": 1, "real_time": t, "cpu_time": 0.1,
               "time_unit": "ms", "penalty": p, "together": 1.0}
        if failed:
            run["error_occurred"] = True
            run["error_message"] = "cannot pin a worker to CPU 3"
        runs.append(run)
    # The aggregates, which the estimate must not take for repetitions.
    runs.append({"name": case + "/manual_time_median", "run_name":
                 case + "/manual_time", "run_type": "aggregate",
                 "aggregate_name": "median", "real_time": 1e6,
                 "time_unit": "ms", "penalty": 1e6})
    context = {"date": "2026-12-20T10:00:00+00:00", "cpu_model": "Z80"}
    if steps is not None:
        context["worker_steps"] = steps
    return {"context": context, "benchmarks": runs}


class Estimate(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def trace(self, cost):
        """The traced program's report, given LINETRACE_COST=cost:
        standard error and the JSON file.  The program's two workers
        share their line only where they count at once, which a loaded
        machine may not let them do: a run in which they did not is run
        again, a few times at most."""
        out = os.path.join(self.dir.name, "report.json")
        env = dict(os.environ, LINETRACE_OUT=out, LINETRACE_COST=cost)
        for _ in range(5):
            try:
                r = subprocess.run([MAIN_TRACED], env=env,
                                   capture_output=True, text=True,
                                   timeout=DEADLINE)
            except subprocess.TimeoutExpired:
                self.fail(f"{MAIN_TRACED} did not end in {DEADLINE} s")
            self.assertEqual(r.returncode, 0, r.stderr)
            if "false sharing" in r.stderr:
                break
        self.assertIn("false sharing", r.stderr)
        with open(out, encoding="utf-8") as f:
            return r.stderr, json.load(f)

    def write(self, name, data):
        path = os.path.join(self.dir.name, name)
        with open(path, "w", encoding="utf-8") as f:
            f.write(data if isinstance(data, str) else json.dumps(data))
        return path

    def test_a_line_costs_its_writes_at_the_measured_rate(self):
        # 100 ms against a reference 5x faster: 80 ms of sharing over
        # 2 x 10^7 writes, 4 ns a write; the others give 2 and 6 ns.
        path = self.write("r.json", results([100, 50, 150], [5, 5, 5]))
        err, report = self.trace(path)
        line = report["lines"][0]
        writes = sum(c["writes"] for c in line["counts"])
        cost = line["cost_seconds"]
        self.assertAlmostEqual(cost["estimate"], writes * 4e-9, places=6)
        self.assertAlmostEqual(cost["low"], writes * 2e-9, places=6)
        self.assertAlmostEqual(cost["high"], writes * 6e-9, places=6)
        self.assertGreater(cost["share_of_run"], 0)
        self.assertIn("cost here: about 80 ms (40 ms to 120 ms over 3 "
                      "repetitions of BM_TwoWorkers/4 of " + path, err)

    def test_an_even_sample_takes_the_mean_of_its_middle_two(self):
        path = self.write("r.json", results([100, 50, 150, 200],
                                            [5, 5, 5, 5]))
        _, report = self.trace(path)
        line = report["lines"][0]
        writes = sum(c["writes"] for c in line["counts"])
        self.assertAlmostEqual(line["cost_seconds"]["estimate"],
                               writes * 5e-9, places=6)

    def test_what_cannot_give_an_estimate_is_one_line(self):
        node = os.path.join(self.dir.name, "zero")
        os.mknod(node, 0o600 | 0o020000, os.makedev(1, 5))
        cases = [
            ("missing", os.path.join(self.dir.name, "none.json"),
             "No such file or directory"),
            ("device", node, "not a regular file"),
            ("not json", self.write("a.json", "{\"context\": "),
             "not JSON"),
            ("another program's", self.write(
                "b.json", results([100], [5], steps=None)),
             "no worker_steps in its context: not a results file of "
             "bench_counting"),
            ("another library's", self.write("f.json", {"context": {}}),
             "no benchmarks: not a results file of Google Benchmark"),
            ("a failed run", self.write(
                "c.json", results([100, 100], [5, 5], failed=True)),
             "its run of BM_TwoWorkers/4 failed: cannot pin a worker"),
            ("without the case", self.write(
                "d.json", results([100], [5], case="BM_TwoWorkers/8")),
             "no repetition of BM_TwoWorkers/4 with its time and penalty"),
            ("steps not a number", self.write(
                "e.json", results([100], [5], steps="many")),
             "worker_steps is not a number of steps"),
        ]
        for name, path, why in cases:
            with self.subTest(name):
                err, report = self.trace(path)
                said = [line for line in err.splitlines()
                        if "LINETRACE_COST" in line]
                self.assertEqual(len(said), 1, err)
                self.assertTrue(said[0].startswith(
                    f"linetrace: LINETRACE_COST={path}: {why}"), said[0])
                self.assertTrue(said[0].endswith(
                    "; no estimate of the time the lines took"), said[0])
                self.assertNotIn("cost_seconds", report["lines"][0])
                self.assertNotIn("cost here", err)

    def test_an_empty_setting_runs_untraced(self):
        r = subprocess.run([MAIN_TRACED], env=dict(os.environ,
                                                   LINETRACE_COST=""),
                           capture_output=True, text=True, timeout=DEADLINE)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stderr.splitlines(), [
            "linetrace: LINETRACE_COST is empty: name a results file of "
            "bench_counting, or unset it; running untraced"])


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit("estimate_test.py: want the traced program's path")
    MAIN_TRACED = sys.argv.pop(1)
    unittest.main()

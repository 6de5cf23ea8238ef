#!/usr/bin/python3
"""Holds bench_counting's output to the formats as Google Benchmark writes
them, on each stream: --benchmark_format=json on standard output is one
document a JSON reader takes whole, =csv is CSV that Python's csv module
reads, the library's own columns first and then the counters, =console is
the library's table then the summary; in each, the context, the findings
among it, is where the library puts it (a JSON's in the document, a CSV's
or a console's on standard error).  A results file in each
--benchmark_out_format is the library's file: a JSON document, or the
context first and then the CSV or the table.

    formats_test.py BENCH_COUNTING [unittest arguments]
"""

import csv
import io
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

BENCH = None  # set from the command line
# The nearest and the farthest distance, once each: enough for a verdict.
QUICK = ["--benchmark_filter=BM_TwoWorkers/(4|256)/",
         "--benchmark_min_time=0.001"]
# The columns the library's CSV reporter writes before the counters.
LIBRARY_COLUMNS = ["name", "iterations", "real_time", "cpu_time",
                   "time_unit", "bytes_per_second", "items_per_second",
                   "label", "error_occurred", "error_message"]
COUNTERS = ["penalty", "steps", "together"]
DEADLINE = 120  # seconds a short run may take on a loaded machine


def run(*args):
    """Runs bench_counting with the quick cases and ARGS."""
    try:
        return subprocess.run([BENCH, *QUICK, *args], capture_output=True,
                              text=True, timeout=DEADLINE)
    except subprocess.TimeoutExpired:
        raise AssertionError(f"bench_counting {' '.join(args)} did not end "
                             f"within {DEADLINE} s")


def cases():
    """The cases the quick filter keeps, as the library lists them."""
    r = subprocess.run([BENCH, QUICK[0], "--benchmark_list_tests=true"],
                       capture_output=True, text=True, timeout=DEADLINE)
    assert r.returncode == 0, r.stderr
    return r.stdout.split()


def context_lines(text):
    """The `key: value` lines of a context as the library prints it."""
    return dict(line.split(": ", 1) for line in text.splitlines()
                if ": " in line)


class Check(unittest.TestCase):
    """What every format's checks share."""

    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.dir)

    def ok(self, *args):
        r = run(*args)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r

    def file(self, fmt):
        """Runs with a results file of FMT; gives the run and the file."""
        path = os.path.join(self.dir, "r." + fmt)
        r = self.ok("--benchmark_out=" + path, "--benchmark_out_format=" + fmt)
        with open(path, newline="") as f:
            return r, f.read()

    def json_document(self, text):
        doc = json.loads(text)
        self.assertIn("interference_distance", doc["context"])
        self.assertIn("finding_BM_TwoWorkers/4", doc["context"])
        self.assertEqual([b["run_name"] for b in doc["benchmarks"]],
                         cases())
        for b in doc["benchmarks"]:
            for counter in COUNTERS:
                self.assertIn(counter, b)

    def csv_table(self, text):
        rows = list(csv.reader(io.StringIO(text)))
        self.assertEqual(rows[0], LIBRARY_COLUMNS + COUNTERS, text)
        for row in rows[1:]:
            self.assertEqual(len(row), len(rows[0]), row)
        self.assertEqual([row[0] for row in rows[1:]], cases())
        for row in csv.DictReader(io.StringIO(text)):
            float(row["penalty"])

    def context(self, text, findings=True):
        """A context as the library prints it: the date, the program, the
        machine, then the keys, the findings among them unless it came
        before them (the console's, whose summary follows its table)."""
        self.assertTrue(text.split("\n", 2)[1].startswith("Running "), text)
        keys = context_lines(text)
        self.assertIn("worker_cpus", keys)
        for key in "interference_distance", "finding_BM_TwoWorkers/4":
            self.assertEqual(key in keys, findings, text)

    def console_table(self, text):
        """The library's table, from its rule line on, and a row a case."""
        lines = text.splitlines()
        self.assertTrue(lines[0] and set(lines[0]) == {"-"}, text)
        self.assertTrue(lines[1].startswith("Benchmark "), text)
        self.assertEqual(lines[2], lines[0])
        for name in cases():
            self.assertTrue(any(line.startswith(name + " ")
                                for line in lines[3:]), name)


class Stdout(Check):
    """--benchmark_format= on standard output."""

    def test_json(self):
        r = self.ok("--benchmark_format=json")
        self.json_document(r.stdout)

    def test_csv(self):
        r = self.ok("--benchmark_format=csv")
        self.csv_table(r.stdout)
        self.context(r.stderr)

    def test_console(self):
        r = self.ok("--benchmark_format=console")
        self.console_table(r.stdout)
        self.assertIn("256 bytes apart: ", r.stdout)
        self.context(r.stderr, findings=False)
        self.assertNotIn("256 bytes apart: ", r.stderr)


class File(Check):
    """--benchmark_out_format= in the results file, the display aside."""

    def test_json(self):
        r, text = self.file("json")
        self.json_document(text)
        self.console_table(r.stdout)

    def test_csv(self):
        r, text = self.file("csv")
        header = text.index(",".join(LIBRARY_COLUMNS))
        self.context(text[:header])
        self.csv_table(text[header:])
        self.console_table(r.stdout)

    def test_console(self):
        r, text = self.file("console")
        rule = text.index("\n-") + 1
        self.context(text[:rule])
        self.console_table(text[rule:])
        # The summary is the display's: the file has the findings in its
        # context.
        self.assertNotIn("256 bytes apart: ", text)


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit("formats_test.py: want the path of bench_counting")
    BENCH = os.path.abspath(sys.argv.pop(1))
    unittest.main()

#!/usr/bin/python3
"""Holds linetrace/picture.py to made-up reports: each byte a thread
touched is drawn in that thread's colour, the one the legend gives it,
solid where it wrote and lighter where it only read, hatched where several
threads touched it; the padded row moves the later thread's bytes by the
padding into a line of its own, across the boundary drawn; the objects'
names stand over their bytes in both rows; a report with no line says
so. From the command line: each format, the same SVG each time, a link's
target replaced, and every bad input or output one line on standard
error, exit status 1 and nothing left behind.

    picture_test.py [unittest options]
"""

import json
import os
import re
import resource
import stat
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
PICTURE = os.path.join(HERE, "picture.py")
sys.path.insert(0, HERE)
import picture  # noqa: E402  (from beside this file)

SVG = "{http://www.w3.org/2000/svg}"


def obj(symbol, offset, thread, first, last, reads=10, writes=10):
    return {"symbol": symbol, "offset": offset, "size": last - first + 1,
            "thread": thread, "reads": reads, "writes": writes,
            "bytes": [first, last]}


def together(symbol, offset, thread, first, last, written):
    """An object whose thread touched others of the line too: no counts of
    its own, only whether the thread wrote its bytes."""
    return {**obj(symbol, offset, thread, first, last, None, None),
            "counted": "line", "read": True, "written": written}


def line(objects, kind="false", padding=0, transfers=100, false=None,
         address="0x5555000040"):
    threads = sorted({o["thread"] for o in objects})
    return {"kind": kind, "line": address, "threads": threads,
            "transfers": transfers,
            "false_transfers": transfers if false is None else false,
            "objects": objects,
            "sites": [{"file": "/src/work.cpp", "line": 43, "function": 0,
                       "count": 4000},
                      {"file": "/src/work.cpp", "line": 41, "function": 1,
                       "count": 2}],
            "padding": padding,
            "padding_advice": f"{padding} bytes between a and b" if padding
            else ""}


def report(*lines, predicted=()):
    return {"partial": False, "lines": list(lines),
            "predicted": list(predicted), "handed_once": [],
            "functions": ["work(int)", "main"],
            "process": {"pid": 1, "command": ["./made-up"]}}


COUNT = line([obj("count", 0, 1, 0, 3), obj("count", 4, 2, 4, 7)],
             padding=60)


def drawn(rep, count=3):
    """The figure picture.py draws of `rep`."""
    fig = picture.plt.figure()
    picture.draw(fig, picture.read_report("made-up.json", rep, count))
    return fig


def patches(fig, pattern):
    """The patches whose id matches `pattern`, by the id's groups."""
    found = {}
    for ax in fig.axes:
        for p in ax.patches:
            m = re.fullmatch(pattern, p.get_gid() or "")
            if m:
                found[tuple(int(g) if g.isdigit() else g
                            for g in m.groups())] = p
    return found


def legend_colours(fig):
    """{thread: (r, g, b)} as the legend gives them."""
    (legend,) = fig.legends
    colours = {}
    for p, t in zip(legend.get_patches(), legend.get_texts()):
        m = re.fullmatch(r"thread (\d+)", t.get_text())
        if m:
            colours[int(m.group(1))] = tuple(p.get_facecolor()[:3])
    return colours


def expected(parts):
    """{(byte, thread): wrote} of [(first, last, thread, wrote)]."""
    want = {}
    for first, last, thread, wrote in parts:
        for b in range(first, last + 1):
            want[(b, thread)] = want.get((b, thread), False) or wrote
    return want


class Cells(unittest.TestCase):
    """Each byte's cell, its colour and hatch, read off the figure."""

    def check_row(self, fig, row, want):
        colours = legend_colours(fig)
        self.assertEqual(len(set(colours.values())), len(colours), colours)
        cells = patches(fig, re.escape(row) + r"-(\d+)-thread(\d+)")
        self.assertEqual(sorted(cells), sorted(want))
        threads_of = {}
        for b, t in want:
            threads_of.setdefault(b, []).append(t)
        for (b, t), cell in cells.items():
            with self.subTest(row=row, byte=b, thread=t):
                self.assertAlmostEqual(cell.get_x(), b)
                self.assertAlmostEqual(cell.get_width(), 1)
                face = cell.get_facecolor()
                self.assertEqual(tuple(face[:3]), colours[t])
                if want[(b, t)]:
                    self.assertEqual(face[3], 1.0)
                else:
                    self.assertLess(face[3], 0.6)
                several = len(threads_of[b]) > 1
                self.assertEqual(bool(cell.get_hatch()), several)
        # The threads of one byte share its cell, one band each.
        for b, threads in threads_of.items():
            bands = sorted((cells[(b, t)].get_y(), cells[(b, t)].get_height())
                           for t in threads)
            for (y, h), (next_y, _) in zip(bands, bands[1:]):
                self.assertAlmostEqual(y + h, next_y)
            self.assertAlmostEqual(bands[-1][0] + bands[-1][1] - bands[0][0],
                                   picture.CELL)

    def test_each_byte_in_the_colour_of_its_threads(self):
        cases = {
            "two_threads_apart": (
                [obj("count", 0, 1, 0, 3), obj("count", 4, 2, 4, 7)],
                [(0, 3, 1, True), (4, 7, 2, True)]),
            "a_reader_of_anothers_bytes": (
                [obj("box", 0, 1, 8, 15, reads=0),
                 obj("box", 0, 2, 8, 15, writes=0)],
                [(8, 15, 1, True), (8, 15, 2, False)]),
            "three_one_only_setting_up": (
                [obj("mixed", 0, 0, 0, 23, writes=0),
                 obj("mixed", 0, 1, 0, 15), obj("mixed", 0, 2, 0, 23)],
                [(0, 23, 0, False), (0, 15, 1, True), (0, 23, 2, True)]),
            "a_thread_that_wrote_part_of_what_it_read": (
                [obj("a", 0, 5, 56, 59), obj("a", 0, 5, 56, 63, writes=0),
                 obj("b", 4, 3, 60, 63), obj("c", 0, 3, 0, 0, writes=0)],
                [(56, 59, 5, True), (56, 63, 5, False), (60, 63, 3, True),
                 (0, 0, 3, False)]),
            # Counted over the line, not by object: solid where the
            # report says the thread wrote the bytes, whatever its counts.
            "a_thread_of_two_objects_and_one_of_one": (
                [together("input", 0, 0, 0, 47, True),
                 together("slots", 0, 0, 48, 51, True),
                 together("input", 0, 1, 0, 47, False),
                 together("slots", 4, 1, 52, 55, True),
                 obj("slots", 8, 2, 56, 59)],
                [(0, 47, 0, True), (48, 51, 0, True), (0, 47, 1, False),
                 (52, 55, 1, True), (56, 59, 2, True)]),
        }
        for name, (objects, parts) in cases.items():
            with self.subTest(name):
                fig = drawn(report(line(objects, kind="true")))
                self.check_row(fig, "line0-cells", expected(parts))
                self.assertEqual(sorted(legend_colours(fig)),
                                 sorted({t for *_, t, _ in parts}))
                picture.plt.close(fig)

    def test_a_thread_keeps_its_colour_from_line_to_line(self):
        fig = drawn(report(
            line([obj("x", 0, 1, 0, 7), obj("x", 8, 2, 8, 15)], padding=56),
            line([obj("y", 0, 2, 0, 3), obj("y", 0, 3, 0, 3)], kind="true")))
        self.check_row(fig, "line0-cells",
                       expected([(0, 7, 1, True), (8, 15, 2, True)]))
        self.check_row(fig, "line1-cells",
                       expected([(0, 3, 2, True), (0, 3, 3, True)]))
        self.assertEqual(sorted(legend_colours(fig)), [1, 2, 3])
        picture.plt.close(fig)

    def test_the_padded_row_puts_each_thread_in_a_line_of_its_own(self):
        cases = {
            "the_counting_program": (COUNT, 4, 64,
                                     [(0, 3, 1, True), (64, 67, 2, True)]),
            "a_heap_block_read_by_the_driver": (
                line([obj("block", 0, 0, 16, 31, writes=0),
                      obj("block", 0, 1, 16, 23),
                      obj("block", 8, 2, 24, 31)], padding=56),
                24, 80, [(16, 23, 0, False), (80, 87, 0, False),
                         (16, 23, 1, True), (80, 87, 2, True)]),
            "late_in_the_line": (
                line([obj("s", 40, 1, 40, 47), obj("s", 48, 2, 48, 55)],
                     padding=56),
                48, 104, [(40, 47, 1, True), (104, 111, 2, True)]),
        }
        for name, (entry, cut, moved_to, parts) in cases.items():
            with self.subTest(name):
                fig = drawn(report(entry))
                self.check_row(fig, "line0-padded", expected(parts))
                (pad,) = patches(fig, r"line0-padded-padding()").values()
                self.assertAlmostEqual(pad.get_x(), cut)
                self.assertAlmostEqual(pad.get_x() + pad.get_width(),
                                       moved_to)
                lines = patches(fig, r"line0-padded-line-(\d+)")
                self.assertEqual(
                    sorted((k, p.get_x(), p.get_width())
                           for (k,), p in lines.items()),
                    [(0, 0, 64), (1, 64, 64)])
                boundary = [ln for ax in fig.axes for ln in ax.lines
                            if ln.get_gid() == "line0-padded-boundary"]
                self.assertEqual(len(boundary), 1)
                self.assertEqual(set(boundary[0].get_xdata()), {64})
                # The two threads that took the line from each other each
                # in one line, apart.
                a, b = [t for t in entry["threads"] if t][:2]
                for t, inside in ((a, range(0, 64)), (b, range(64, 128))):
                    mine = [byte for byte, th in expected(parts) if th == t]
                    self.assertTrue(mine)
                    self.assertTrue(all(x in inside for x in mine), mine)
                picture.plt.close(fig)

    def test_no_padded_row_where_the_report_suggests_none(self):
        cases = {
            "true_sharing": (line([obj("c", 0, 1, 0, 3),
                                   obj("c", 0, 2, 0, 3)], kind="true",
                                  false=0), "true sharing"),
            "false_without_advice": (line([obj("c", 0, 1, 0, 3),
                                           obj("c", 4, 2, 4, 7)]),
                                     "suggests no padding"),
            "padding_that_parts_nothing": (
                line([obj("c", 0, 1, 0, 3), obj("c", 4, 2, 4, 7)],
                     padding=10), "parts no two threads"),
        }
        for name, (entry, says) in cases.items():
            with self.subTest(name):
                fig = drawn(report(entry))
                self.assertFalse(patches(fig, r"line0-padded-.*()"))
                self.assertTrue(patches(fig, r"line0-cells-(\d+)-thread\d+"))
                notes = [t.get_text() for ax in fig.axes for t in ax.texts
                         if t.get_gid() == "line0-no-padding"]
                self.assertEqual(len(notes), 1)
                self.assertIn(says, notes[0])
                picture.plt.close(fig)

    def test_names_stand_over_their_bytes(self):
        cases = {
            "the_counting_program": (COUNT, {
                "cells": [("count+0", 0, 3), ("count+4", 4, 7)],
                "padded": [("count+0", 0, 3), ("count+4", 64, 67)]}),
            "parts_of_one_object": (
                line([obj("mixed", 0, 0, 0, 23, writes=0),
                      obj("mixed", 0, 1, 0, 15), obj("mixed", 0, 2, 0, 23)],
                     kind="true"),
                {"cells": [("mixed+0", 0, 15), ("mixed+16", 16, 23)]}),
            "a_part_across_the_padding": (
                line([obj("block", 0, 0, 16, 31, writes=0),
                      obj("block", 0, 1, 16, 23),
                      obj("block", 8, 2, 24, 31)], padding=56),
                {"cells": [("block+0", 16, 23), ("block+8", 24, 31)],
                 "padded": [("block+0", 16, 23), ("block+8", 80, 87)]}),
            "two_objects": (
                line([obj("a", 8, 1, 0, 7), obj("b", 0, 2, 8, 11),
                      obj("a", 8, 2, 0, 7, writes=0)], kind="true"),
                {"cells": [("a+8", 0, 7), ("b+0", 8, 11)]}),
        }
        for name, (entry, rows) in cases.items():
            with self.subTest(name):
                fig = drawn(report(entry))
                renderer = fig.canvas.get_renderer()
                for row, want in rows.items():
                    self.check_names(fig, renderer, f"line0-{row}", want)
                picture.plt.close(fig)

    def check_names(self, fig, renderer, row, want):
        (ax,) = fig.axes
        texts = {t.get_gid(): t for t in ax.texts
                 if (t.get_gid() or "").startswith(f"{row}-name-")}
        brackets = {ln.get_gid(): ln for ln in ax.lines
                    if (ln.get_gid() or "").startswith(f"{row}-bracket-")}
        self.assertEqual(sorted(t.get_text() for t in texts.values()),
                         sorted(name for name, _, _ in want))
        cells_top = min(p.get_y() for p in patches(
            fig, re.escape(row) + r"-(\d+)-thread(\d+)").values())
        for name, first, last in want:
            with self.subTest(row=row, name=name):
                text = texts[f"{row}-name-{first}"]
                self.assertEqual(text.get_text(), name)
                xs = brackets[f"{row}-bracket-{first}"].get_xdata()
                self.assertAlmostEqual(min(xs), first, delta=0.2)
                self.assertAlmostEqual(max(xs), last + 1, delta=0.2)
                # Its middle over the bytes, and above them (y runs down).
                box = text.get_window_extent(renderer).transformed(
                    ax.transData.inverted())
                self.assertLessEqual(first, (box.x0 + box.x1) / 2)
                self.assertLessEqual((box.x0 + box.x1) / 2, last + 1)
                self.assertLess(max(box.y0, box.y1), cells_top)

    def test_what_is_not_drawn_is_noted_under_the_picture(self):
        many = [obj("v", 4 * t, t, 4 * t % 64, 4 * t % 64 + 3)
                for t in range(21)]
        cases = {
            "more_lines_than_drawn": (report(COUNT, COUNT, COUNT), 2,
                                      "the first 2 of 3 lines"),
            "predicted_pairs": (report(COUNT, predicted=[COUNT, COUNT]), 3,
                                "not drawn: 2 predicted"),
            "a_partial_report": (dict(report(COUNT), partial=True), 3,
                                 "the report is partial"),
            "more_threads_than_colours": (
                report(line(many, kind="true")), 3,
                "21 threads: past 20 the colours repeat"),
        }
        for name, (rep, count, says) in cases.items():
            with self.subTest(name):
                fig = drawn(rep, count)
                notes = [t.get_text() for t in fig.texts
                         if (t.get_gid() or "").startswith("note-")]
                self.assertEqual(len(notes), 1, notes)
                self.assertIn(says, notes[0])
                picture.plt.close(fig)
        fig = drawn(report(COUNT))
        self.assertFalse([t for t in fig.texts
                          if (t.get_gid() or "").startswith("note-")])
        picture.plt.close(fig)

    def test_a_lines_threads_are_named_up_to_twelve(self):
        for n, says in (
                (12, "threads " + ", ".join(str(t) for t in range(12))),
                (13, "threads " + ", ".join(str(t) for t in range(12)) +
                 " \u2026 12 (13 threads)")):
            with self.subTest(threads=n):
                fig = drawn(report(line([obj("v", 4 * t, t, 4 * t, 4 * t + 3)
                                         for t in range(n)], kind="true")))
                said = [t.get_text() for ax in fig.axes for t in ax.texts
                        if "\nthreads " in t.get_text()]
                self.assertEqual(len(said), 1, said)
                self.assertIn("\n" + says + "\n", said[0])
                if n == 12:
                    self.assertNotIn("\u2026", said[0])
                picture.plt.close(fig)

    def test_a_report_with_no_line_says_so(self):
        for name, rep in (("none", report()),
                          ("only_predicted", report(predicted=[COUNT]))):
            with self.subTest(name):
                fig = drawn(rep)
                said = [t.get_text() for t in fig.texts
                        if t.get_gid() == "no-line"]
                self.assertEqual(said,
                                 ["no line changed hands between threads"])
                self.assertFalse(patches(fig, r"line\d+-.*()"))
                picture.plt.close(fig)


def run(*args, limit=None):
    """Runs picture.py; `limit` caps the size of the files it may write."""
    def cap():
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    return subprocess.run([sys.executable, PICTURE, *args],
                          capture_output=True, text=True, timeout=60,
                          preexec_fn=cap if limit else None)


def write_json(folder, name, data):
    path = os.path.join(folder, name)
    if isinstance(data, bytes):
        with open(path, "wb") as f:
            f.write(data)
        return path
    with open(path, "w", encoding="utf-8") as f:
        f.write(data if isinstance(data, str) else json.dumps(data))
    return path


def svg_texts(path):
    root = ET.parse(path).getroot()
    return root, " ".join(t.text or "" for t in root.iter(f"{SVG}text"))


class Command(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        self.report = write_json(self.dir.name, "report.json",
                                 report(COUNT))

    def draw(self, *args, source=None):
        out = os.path.join(self.dir.name, "line.svg")
        r = run(source or self.report, "-o", out, *args)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stderr, "")
        return svg_texts(out)

    def test_the_format_follows_the_extension(self):
        for ext, magic in ((".png", b"\x89PNG"), (".pdf", b"%PDF"),
                           (".svg", b"<?xml"), (".SVG", b"<?xml")):
            with self.subTest(ext):
                out = os.path.join(self.dir.name, "line" + ext)
                r = run(self.report, "-o", out)
                self.assertEqual(r.returncode, 0, r.stderr)
                with open(out, "rb") as f:
                    self.assertEqual(f.read(len(magic)), magic)

    def test_an_svg_of_text_the_same_each_time(self):
        outs = []
        for k in (1, 2):
            out = os.path.join(self.dir.name, f"line{k}.svg")
            r = run(self.report, "-o", out)
            self.assertEqual(r.returncode, 0, r.stderr)
            with open(out, "rb") as f:
                outs.append(f.read())
        self.assertEqual(outs[0], outs[1])
        self.assertNotIn(b"<dc:date>", outs[0])
        root, texts = svg_texts(os.path.join(self.dir.name, "line1.svg"))
        for said in ("count+0", "count+4", "work.cpp:43 in work(int)",
                     "100 changes of hands", "60 bytes of padding"):
            self.assertIn(said, texts)

    def test_lines_and_title(self):
        many = write_json(self.dir.name, "many.json", report(*[
            line([obj(f"v{k}", 0, 1, 0, 3), obj(f"v{k}", 4, 2, 4, 7)],
                 address=f"0x{k:x}000") for k in range(5)]))
        root, texts = self.draw(source=many)
        ids = {e.get("id") for e in root.iter()}
        self.assertEqual({i for i in ids if re.fullmatch(r"line\d", i or "")},
                         {"line0", "line1", "line2"})
        self.assertIn("the first 3 of 5 lines", texts)
        root, texts = self.draw("--lines", "1", "--title", "Mine: $x$ & y",
                                source=many)
        ids = {e.get("id") for e in root.iter()}
        self.assertIn("line0", ids)
        self.assertNotIn("line1", ids)
        self.assertIn("Mine: $x$ & y", texts)
        self.assertIn("the first 1 of 5 lines", texts)
        _, texts = self.draw(
            source=write_json(self.dir.name, "none.json", report()))
        self.assertIn("no line changed hands between threads", texts)

    def test_a_new_file_takes_the_mode_the_umask_leaves(self):
        out = os.path.join(self.dir.name, "new.svg")
        before = os.umask(0o027)
        try:
            r = run(self.report, "-o", out)
        finally:
            os.umask(before)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(stat.S_IMODE(os.stat(out).st_mode), 0o640)

    def test_a_links_target_is_replaced_and_keeps_its_mode(self):
        target = os.path.join(self.dir.name, "old.svg")
        with open(target, "w", encoding="utf-8") as f:
            f.write("old picture\n")
        os.chmod(target, 0o640)
        link = os.path.join(self.dir.name, "link.svg")
        os.symlink("old.svg", link)
        r = run(self.report, "-o", link)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(os.path.islink(link))
        self.assertEqual(stat.S_IMODE(os.stat(target).st_mode), 0o640)
        _, texts = svg_texts(target)
        self.assertIn("count+4", texts)
        self.assertEqual(sorted(os.listdir(self.dir.name)),
                         ["link.svg", "old.svg", "report.json"])


def with_first_line(change):
    entry = json.loads(json.dumps(COUNT))
    change(entry)
    return json.dumps(report(entry))


def set_in(entry, path, value):
    *outer, last = path
    for key in outer:
        entry = entry[key]
    entry[last] = value


class BadInput(unittest.TestCase):
    """One line, `picture.py: PATH: reason`, exit status 1, and nothing
    left in the folder but what was there."""

    def check(self, d, args, names_path, limit=None):
        before = sorted(os.listdir(d))
        r = run(*args, limit=limit)
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertEqual(r.stdout, "")
        self.assertEqual(len(r.stderr.splitlines()), 1, r.stderr)
        self.assertTrue(r.stderr.startswith(f"picture.py: {names_path}: "),
                        r.stderr)
        self.assertEqual(sorted(os.listdir(d)), before)
        return r.stderr

    def test_bad_reports(self):
        def field(path, value):
            return with_first_line(lambda e: set_in(e, path, value))
        cases = {
            "not_json": ("this is not JSON\n", "not JSON"),
            "not_utf8": (b'{"lines": [], "x": "\xff"}', "not JSON"),
            "not_an_object": ("[1, 2]", "want an object"),
            "no_lines": ('{"functions": []}', "has no lines"),
            "lines_not_a_list": ('{"lines": {}}', "lines is {}: want a list"),
            "line_not_an_object": ('{"lines": [7], "functions": []}',
                                   "lines[0] is 7: want an object"),
            "kind_adjacent": (field(["kind"], "adjacent"), "false or true"),
            "address_not_hex": (field(["line"], "0xZZ"), "hexadecimal"),
            "transfers_a_string": (field(["transfers"], "12"),
                                   "transfers is '12'"),
            "transfers_true": (field(["transfers"], True), "whole number"),
            "transfers_a_fraction": (field(["transfers"], 1.5),
                                     "whole number"),
            "transfers_nan": (field(["transfers"], float("nan")),
                              "whole number"),
            "more_false_than_all": (field(["false_transfers"], 101),
                                    "at most its transfers"),
            "object_not_an_object": (field(["objects"], [3]),
                                     "objects[0] is 3"),
            "object_without_bytes": (with_first_line(
                lambda e: e["objects"][1].pop("bytes")),
                "objects[1] has no bytes"),
            "bytes_past_the_line": (field(["objects", 1, "bytes"], [4, 64]),
                                    "within the line's bytes 0 to 63"),
            "bytes_before_the_line": (field(["objects", 0, "bytes"],
                                            [-1, 3]), "0 to 63"),
            "bytes_backwards": (field(["objects", 0, "bytes"], [3, 0]),
                                "[first, last]"),
            "bytes_one_number": (field(["objects", 0, "bytes"], [3]),
                                 "[first, last]"),
            "bytes_strings": (field(["objects", 0, "bytes"], ["0", "3"]),
                              "[first, last]"),
            "thread_past_32_bits": (field(["objects", 0, "thread"], 1 << 40),
                                    "objects[0].thread is 1099511627776"),
            "function_not_in_functions": (field(["sites", 0, "function"], 2),
                                          "functions[], which has 2"),
            "padding_a_line": (field(["padding"], 64), "from 0 to 63"),
            "huge_count": (field(["transfers"], 1 << 64), "from 0 to "
                           f"{(1 << 64) - 1}"),
            "huge_reads": (field(["objects", 0, "reads"], 10 ** 30),
                           "reads is 1000000000000000000000000000000"),
            "no_writes_and_no_written": (
                field(["objects", 0, "writes"], None),
                "objects[0] has no written"),
            "written_not_true_or_false": (with_first_line(
                lambda e: e["objects"][0].update(written=1)),
                "objects[0].written is 1: want true or false"),
            "huge_float": (field(["transfers"], 1e400), "inf"),
            "a_number_of_5000_digits": (
                field(["transfers"], 0).replace('"transfers": 0',
                                                '"transfers": ' + "9" * 5000),
                "not JSON"),
        }
        for name, (text, says) in cases.items():
            with self.subTest(name), tempfile.TemporaryDirectory() as d:
                path = write_json(d, "report.json", text)
                err = self.check(d, [path, "-o", os.path.join(d, "l.svg")],
                                 path)
                self.assertIn(says, err)

    def test_bad_files(self):
        with tempfile.TemporaryDirectory() as d:
            out = os.path.join(d, "line.svg")
            missing = os.path.join(d, "missing.json")
            self.assertIn("No such file", self.check(d, [missing, "-o", out],
                                                     missing))
            self.assertIn("not a regular file",
                          self.check(d, [d, "-o", out], d))
            deep = write_json(d, "deep.json", "[" * 100000 + "]" * 100000)
            self.assertIn("nested too deeply",
                          self.check(d, [deep, "-o", out], deep))
            huge = os.path.join(d, "huge.json")
            with open(huge, "wb") as f:
                f.truncate(picture.MAX_BYTES + 1)  # sparse: nothing written
            self.assertIn("more than a report",
                          self.check(d, [huge, "-o", out], huge))
            # A pipe no one writes: opened to be read, it would wait.
            pipe = os.path.join(d, "pipe.json")
            os.mkfifo(pipe)
            self.assertIn("not a regular file",
                          self.check(d, [pipe, "-o", out], pipe))
            if os.geteuid() != 0:
                self.skipTest("mknod needs root")
            # /dev/zero's numbers: read to its end, it never ends.
            zero = os.path.join(d, "zero.json")
            os.mknod(zero, stat.S_IFCHR | 0o644, os.makedev(1, 5))
            self.assertIn("not a regular file",
                          self.check(d, [zero, "-o", out], zero))

    def test_bad_command_lines(self):
        with tempfile.TemporaryDirectory() as d:
            good = write_json(d, "report.json", report(COUNT))
            out = os.path.join(d, "line.svg")
            for lines in ("0", "51", "-1", "x", "1e3", "3 "):
                with self.subTest(lines=lines):
                    self.assertIn("want a number from 1 to 50", self.check(
                        d, [good, "-o", out, "--lines", lines], "--lines"))
            r = run(good)
            self.assertEqual(r.returncode, 1)
            self.assertEqual(r.stderr.splitlines(), [
                "picture.py: the following arguments are required: "
                "-o/--output"])

    def test_bad_outputs(self):
        with tempfile.TemporaryDirectory() as d:
            good = write_json(d, "report.json", report(COUNT))
            missing = os.path.join(d, "missing", "line.svg")
            self.assertIn("No such file",
                          self.check(d, [good, "-o", missing], missing))
            text = os.path.join(d, "line.txt")
            self.assertIn("unknown format",
                          self.check(d, [good, "-o", text], text))
            folder = os.path.join(d, "folder.svg")
            os.mkdir(folder)
            self.assertIn("not a regular file",
                          self.check(d, [good, "-o", folder], folder))
            same = write_json(d, "report.svg", report(COUNT))
            self.assertIn("also the report",
                          self.check(d, [same, "-o", same], same))
            with open(same, encoding="utf-8") as f:
                self.assertEqual(json.load(f), report(COUNT))
            # Cut short by a limit on the file's size: the old one stays.
            old = os.path.join(d, "old.svg")
            with open(old, "w", encoding="utf-8") as f:
                f.write("old picture\n")
            self.check(d, [good, "-o", old], old, limit=4000)
            with open(old, encoding="utf-8") as f:
                self.assertEqual(f.read(), "old picture\n")
            if os.geteuid() != 0:
                self.skipTest("mknod needs root")
            # /dev/null's numbers: never written through, nor replaced.
            null = os.path.join(d, "null.svg")
            os.mknod(null, stat.S_IFCHR | 0o644, os.makedev(1, 3))
            self.assertIn("not a regular file",
                          self.check(d, [good, "-o", null], null))
            self.assertTrue(stat.S_ISCHR(os.stat(null).st_mode))


if __name__ == "__main__":
    # matplotlib's own cache, made once here, in a scratch folder: on a
    # machine where it has never run, the first picture would build it.
    with tempfile.TemporaryDirectory() as cache:
        os.environ["MPLCONFIGDIR"] = cache
        try:
            picture.set_up()
        except picture.Bad as e:
            sys.exit(f"picture_test.py: {e}")
        run_ = unittest.main(exit=False)
        sys.exit(0 if run_.result.wasSuccessful() else 1)

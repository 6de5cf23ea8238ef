#!/usr/bin/python3
"""Draw the cache lines that linetrace found changing hands between threads.

    linetrace/picture.py REPORT.json -o PICTURE.svg [--lines N] [--title TEXT]

REPORT.json is what a traced program wrote with LINETRACE_OUT. Each of
the first N lines of its lines[] (3 unless told) is drawn as its 64 bytes
in a row, each byte in the colour of the thread that touched it (one
colour a thread, named in the legend): solid where the thread wrote it,
lighter where it only read it, split between the threads and hatched
where several touched the same byte. Over the bytes stand the names of
the objects that hold them (count+0), beside them the line's changes of
hands (how many padding would save) and the code that touched it most
(file:line function, the first three). Under it, where the report
suggests padding, the same objects as that padding would lay them out:
moved apart by its bytes, they fall into two 64-byte lines, the boundary
drawn, each thread's bytes in a line of its own. A report with no line
says so. The format follows the extension of the output: .svg, .png or
.pdf.
"""

import argparse
import json
import logging
import os
import re
import stat
import sys
import tempfile

LINE_SIZE = 64  # bytes in a line, as linetrace counts them
FORMATS = {".svg": "svg", ".png": "png", ".pdf": "pdf"}
# linetrace's report of 100,000 shared lines is 191 MB, which takes 0.8 GB
# to read; one many times larger is not a report to draw.
MAX_BYTES = 256 << 20
MAX_COUNT = (1 << 64) - 1  # the runtime's counters are 64-bit
MAX_THREAD = (1 << 32) - 1
MAX_LINES = 50  # panels in one picture
SITES = 3  # code sites said for each line
NAME_CHARS = 40  # an object's name over its bytes, at most
# One colour a thread, told apart from each other and from the grey of
# the padding; past 20 threads in one picture they repeat, as its note says.
COLOURS = ["tab:blue", "tab:orange", "tab:green", "tab:red", "tab:purple",
           "tab:brown", "tab:pink", "tab:olive", "tab:cyan", "navy", "gold",
           "teal", "maroon", "lime", "magenta", "darkkhaki", "slateblue",
           "chocolate", "darkslategray", "deeppink"]
READ_ALPHA = 0.35  # a byte only read: its thread's colour, lighter
HATCH = "////"  # a byte several threads touched
EDGE = "0.35"  # cell borders, and the hatching, which takes their colour
PADDING = "#f3ebcf"  # the bytes the padding adds
FONT = 7.5  # points, the picture's text
NAME_FONT = 6  # the names over the bytes: count+0 fits over 4 of them

# The layout, in inches: a byte is one unit across, a row's parts are
# measured in units of height.
WIDTH = 13.0
MARGIN = 0.3
X_FIRST, X_LAST = -1.0, 2 * LINE_SIZE + 1.0
X_UNIT = (WIDTH - 2 * MARGIN) / (X_LAST - X_FIRST)
Y_UNIT = 0.16
CELL = 1.7  # height of a row of bytes
LEVEL = 1.05  # one level of names over a row
TEXT_LINE = 0.95  # one line of text
BESIDE = LINE_SIZE + 4.0  # where the text beside the first row starts

plt = None  # matplotlib.pyplot, once set_up() has made sure it works


class Bad(Exception):
    """A file that cannot be read or written as asked: its path and why."""

    def __init__(self, path, reason):
        super().__init__(f"{path}: {reason}")


def set_up():
    """Imports matplotlib to draw without a display. Its warnings, that
    it could not write its cache or find its fonts, become one Bad: a
    picture made then may not be the one asked for."""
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
    """The parsed JSON of a report: a regular file, read to MAX_BYTES at
    most, since a pipe or a device (/dev/zero) would never end."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
        st = os.fstat(fd)
        if not stat.S_ISREG(st.st_mode):
            os.close(fd)
            raise Bad(path, "not a regular file: want linetrace's JSON "
                      "report")
        with os.fdopen(fd, "rb") as f:
            if st.st_size > MAX_BYTES:
                raise Bad(path, f"{st.st_size} bytes, more than a report "
                          f"picture.py reads ({MAX_BYTES} at most)")
            text = f.read(MAX_BYTES + 1)
        if len(text) > MAX_BYTES:
            raise Bad(path, f"grew past {MAX_BYTES} bytes as it was read")
        data = json.loads(text.decode("utf-8"))
    except OSError as e:
        raise Bad(path, e.strerror or str(e))
    except RecursionError:
        raise Bad(path, "not JSON of a report: nested too deeply")
    except (ValueError, MemoryError) as e:
        raise Bad(path, f"not JSON ({str(e).splitlines()[0]})")
    return data


class Checker:
    """Reads a report's fields, each checked for its type and range, and
    names the first that is not what linetrace writes."""

    def __init__(self, path):
        self.path = path

    def bad(self, where, value, want):
        shown = repr(value)
        if len(shown) > 40:
            shown = shown[:37] + "..."
        return Bad(self.path, f"{where} is {shown}: want {want}")

    def field(self, obj, key, where, kind):
        """obj[key], where `where` names obj ("" for the report)."""
        if not isinstance(obj, dict):
            raise self.bad(where or "the report", obj, "an object")
        if key not in obj:
            raise Bad(self.path, f"{where or 'the report'} has no {key}")
        value = obj[key]
        name = f"{where}.{key}" if where else key
        if kind is int:
            return self.number(value, name, 0, MAX_COUNT)
        if not isinstance(value, kind):
            raise self.bad(name, value, {
                str: "a string", list: "a list", dict: "an object"}[kind])
        return value

    def count(self, obj, key, where):
        """obj[key], a count, or None where the report gives none (an
        object whose thread touched others of its line too)."""
        if isinstance(obj, dict) and obj.get(key, 0) is None:
            return None
        return self.field(obj, key, where, int)

    def flag(self, obj, key, where):
        """obj[key], true or false."""
        value = self.field(obj, key, where, object)
        if not isinstance(value, bool):
            raise self.bad(f"{where}.{key}", value, "true or false")
        return value

    def number(self, value, where, low, high):
        if (not isinstance(value, int) or isinstance(value, bool)
                or not low <= value <= high):
            raise self.bad(where, value, f"a whole number from {low} to "
                           f"{high}")
        return value


def site_text(site, functions, c, where):
    file = c.field(site, "file", where, str)
    line = c.field(site, "line", where, int)
    index = c.field(site, "function", where, int)
    count = c.field(site, "count", where, int)
    if index >= len(functions):
        raise c.bad(f"{where}.function", index,
                    f"an index into functions[], which has {len(functions)}")
    function = functions[index]
    text = (f"{os.path.basename(file)}:{line}" if file else "unknown code")
    if function:
        text += f" in {shorten(function, 50)}"
    return count, text


def read_line(entry, functions, c, where):
    """The parts of one of lines[] that the picture draws."""
    kind = c.field(entry, "kind", where, str)
    if kind not in ("false", "true"):
        raise c.bad(f"{where}.kind", kind, "false or true")
    address = c.field(entry, "line", where, str)
    if not re.fullmatch(r"0x[0-9a-f]{1,16}", address):
        raise c.bad(f"{where}.line", address, "a hexadecimal address")
    threads = c.field(entry, "threads", where, list)
    for k, t in enumerate(threads):
        c.number(t, f"{where}.threads[{k}]", 0, MAX_THREAD)
    transfers = c.field(entry, "transfers", where, int)
    false = c.field(entry, "false_transfers", where, int)
    if false > transfers:
        raise c.bad(f"{where}.false_transfers", false,
                    f"at most its transfers, {transfers}")
    objects = []
    for k, o in enumerate(c.field(entry, "objects", where, list)):
        at = f"{where}.objects[{k}]"
        symbol = c.field(o, "symbol", at, str)
        offset = c.field(o, "offset", at, int)
        c.field(o, "size", at, int)
        thread = c.number(c.field(o, "thread", at, int), f"{at}.thread", 0,
                          MAX_THREAD)
        reads = c.count(o, "reads", at)
        writes = c.count(o, "writes", at)
        # Whether its thread wrote its bytes: said by the report, or by
        # its writes in a report from before it said so.
        if "written" in o or writes is None:
            written = c.flag(o, "written", at)
        else:
            written = writes > 0
        span = c.field(o, "bytes", at, list)
        if (len(span) != 2 or not all(
                isinstance(b, int) and not isinstance(b, bool)
                and 0 <= b < LINE_SIZE for b in span) or span[0] > span[1]):
            raise c.bad(f"{at}.bytes", span, "[first, last], within the "
                        f"line's bytes 0 to {LINE_SIZE - 1}")
        objects.append({"symbol": symbol, "offset": offset,
                        "thread": thread, "reads": reads, "writes": writes,
                        "written": written,
                        "first": span[0], "last": span[1]})
    sites = [site_text(s, functions, c, f"{where}.sites[{k}]")
             for k, s in enumerate(c.field(entry, "sites", where, list))]
    sites.sort(key=lambda s: -s[0])
    padding = c.number(c.field(entry, "padding", where, int),
                       f"{where}.padding", 0, LINE_SIZE - 1)
    advice = c.field(entry, "padding_advice", where, str)
    return {"kind": kind, "address": address, "threads": threads,
            "transfers": transfers, "false": false, "objects": objects,
            "sites": sites[:SITES], "padding": padding, "advice": advice}


def read_report(path, data, count):
    """What the picture needs of a report: its first `count` lines, how
    many it has, and what it says of the process."""
    c = Checker(path)
    if not isinstance(data, dict):
        raise c.bad("the report", data, "an object with lines[]")
    lines = c.field(data, "lines", "", list)
    shown = lines[:count]
    functions = c.field(data, "functions", "", list) if shown else []
    for k, f in enumerate(functions):
        if not isinstance(f, str):
            raise c.bad(f"functions[{k}]", f, "a string")
    predicted = data.get("predicted", [])
    if not isinstance(predicted, list):
        raise c.bad("predicted", predicted, "a list")
    command = ""
    process = data.get("process")
    if isinstance(process, dict) and isinstance(process.get("command"), list):
        command = " ".join(str(a) for a in process["command"])
    return {"lines": [read_line(e, functions, c, f"lines[{k}]")
                      for k, e in enumerate(shown)],
            "total": len(lines), "predicted": len(predicted),
            "partial": data.get("partial") is True,
            "command": shorten(command, 80)}


def shorten(text, most):
    """`text`, or its start and end around an ellipsis: the end of a name
    is its offset, which tells the parts of one object apart."""
    if len(text) <= most:
        return text
    keep = most - 1
    return text[:keep - keep // 3] + "\u2026" + text[len(text) - keep // 3:]


def touched(objects):
    """For each byte of the line that a thread touched, {thread: wrote}."""
    bytes_ = {}
    for o in objects:
        for b in range(o["first"], o["last"] + 1):
            mine = bytes_.setdefault(b, {})
            mine[o["thread"]] = mine.get(o["thread"], False) or \
                o["written"]
    return bytes_


def names(objects):
    """The named runs of the line's bytes, [(first, last, name)]: where
    one object's part begins or ends, a run does."""
    owner = {}
    edges = set()
    for o in objects:
        edges |= {o["first"], o["last"] + 1}
        for b in range(o["first"], o["last"] + 1):
            owner.setdefault(b, (o["symbol"], o["offset"] + b - o["first"]))
    runs = []
    for b in sorted(owner):
        symbol, offset = owner[b]
        if (runs and runs[-1][1] == b - 1 and b not in edges
                and runs[-1][2] == symbol
                and runs[-1][3] + b - runs[-1][0] == offset):
            runs[-1][1] = b
        else:
            runs.append([b, b, symbol, offset])
    return [(f, last, shorten(f"{s}+{off}", NAME_CHARS))
            for f, last, s, off in runs]


def split_at(line):
    """The byte from which the padding moves the line's bytes on: the
    first byte of the later of two threads' parts that lie LINE_SIZE -
    padding apart, as linetrace measures its advice; None if no two do."""
    if not line["padding"]:
        return None
    apart = LINE_SIZE - line["padding"]
    for a in line["objects"]:
        for b in line["objects"]:
            if b["thread"] != a["thread"] and b["first"] - a["first"] == apart:
                return b["first"]
    return None


def padded(objects, cut, padding):
    """The objects as the padding would lay them out: each byte from
    `cut` on `padding` bytes later, a part across it split in two."""
    out = []
    for o in objects:
        if o["first"] < cut <= o["last"]:
            out.append(dict(o, last=cut - 1))
            o = dict(o, first=cut, offset=o["offset"] + cut - o["first"])
        if o["first"] >= cut:
            o = dict(o, first=o["first"] + padding, last=o["last"] + padding)
        out.append(o)
    return out


class Layout:
    """Measures text as it will be drawn, in the picture's units."""

    def __init__(self):
        from matplotlib.backends.backend_agg import RendererAgg
        from matplotlib.font_manager import FontProperties
        self.renderer = RendererAgg(1, 1, 72)  # a pixel is a point
        self.font_of = FontProperties

    def width(self, text, size=NAME_FONT):
        w, _, _ = self.renderer.get_text_width_height_descent(
            text, self.font_of(size=size), ismath=False)
        return w / 72 / X_UNIT


def place_names(layout, runs, start, end):
    """Each run's name centred over its bytes, kept within the row
    [start, end), on the lowest level where it meets no other name:
    [(first, last, name, x, level)]."""
    placed, ends = [], []
    for first, last, name in runs:
        w = layout.width(name) + 0.15
        x = min(max((first + last + 1) / 2 - w / 2, start), max(end - w,
                                                                 start))
        level = next((k for k, e in enumerate(ends) if e <= x), len(ends))
        if level == len(ends):
            ends.append(0)
        ends[level] = x + w
        placed.append((first, last, name, x + 0.075, level))
    return placed, len(ends)


def draw_row(ax, gid, row, top, levels_of_names, colour_of, row_end,
             padding_at=None):
    """One row of bytes from `top`, under its names (row["names"], from
    place_names; row["bytes"], from touched); returns the top of its
    cells and its bottom."""
    from matplotlib.patches import Rectangle
    cells = top + levels_of_names * LEVEL + 0.5
    for (first, last, name, x, level) in row["names"]:
        y = cells - 0.25 - level * LEVEL
        bracket, = ax.plot([first + 0.1, first + 0.1, last + 0.9, last + 0.9],
                           [cells - 0.05, cells - 0.25, cells - 0.25,
                            cells - 0.05], color="black", linewidth=0.6)
        bracket.set_gid(f"{gid}-bracket-{first}")
        if level:
            ax.plot([(first + last + 1) / 2] * 2, [cells - 0.25, y - 0.1],
                    color="0.5", linewidth=0.4)
        ax.text(x, y - 0.1, name, fontsize=NAME_FONT, ha="left", va="bottom",
                parse_math=False, gid=f"{gid}-name-{first}")
    ax.add_patch(Rectangle((0, cells), row_end, CELL, facecolor="white",
                           edgecolor="none", zorder=1,
                           gid=f"{gid}-background"))
    for b, mine in sorted(row["bytes"].items()):
        mine = sorted(mine.items())
        # Several threads on one byte: a band of each, hatched.
        height = CELL / len(mine)
        for k, (thread, wrote) in enumerate(mine):
            face = colour_of(thread)
            if not wrote:
                face = face[:3] + (READ_ALPHA,)
            ax.add_patch(Rectangle(
                (b, cells + k * height), 1, height, facecolor=face,
                edgecolor=EDGE, linewidth=0.3, zorder=2,
                hatch=HATCH if len(mine) > 1 else None,
                gid=f"{gid}-{b}-thread{thread}"))
    # The borders between the bytes, one path.
    xs = [x for b in range(1, row_end) for x in (b, b, float("nan"))]
    ys = [y for b in range(1, row_end)
          for y in (cells, cells + CELL, float("nan"))]
    ax.plot(xs, ys, color=EDGE, linewidth=0.3, zorder=2.5)
    if padding_at:
        first, end = padding_at
        ax.add_patch(Rectangle((first, cells), end - first, CELL,
                               facecolor=PADDING, edgecolor=EDGE,
                               linewidth=0.3, zorder=3, gid=f"{gid}-padding"))
    # Each 64-byte line outlined.
    for start in range(0, row_end, LINE_SIZE):
        ax.add_patch(Rectangle((start, cells), LINE_SIZE, CELL, fill=False,
                               edgecolor="black", linewidth=1.2, zorder=4,
                               gid=f"{gid}-line-{start // LINE_SIZE}"))
    bottom = cells + CELL
    for b in list(range(0, row_end, 16)) + [row_end - 1]:
        ax.text(b + 0.5, bottom + 0.15, str(b), fontsize=FONT - 1.5,
                ha="center", va="top", color="0.3")
    return cells, bottom + 0.9


def transfers_text(line):
    n, false = line["transfers"], line["false"]
    said = f"{n:,} change{'s' if n != 1 else ''} of hands"
    if line["kind"] == "false":
        return f"false sharing: {said}, all false: padding would save them"
    if false:
        return (f"true sharing: {said}, {false:,} of them false: padding "
                "would save those")
    return f"true sharing: {said}, none false: padding cannot part them"


def draw_line(ax, i, line, layout, colour_of):
    """The panel of line `i`: its bytes, what is said of it beside them,
    and under them its padded form; returns the panel's height in units."""
    ax.set_gid(f"line{i}")
    ax.set_axis_off()
    gid = f"line{i}"
    ax.text(0, 0, f"line {line['address']}", fontsize=FONT + 1.5,
            fontweight="bold", va="top", ha="left", gid=f"{gid}-heading")
    top = 1.4
    runs, levels = place_names(layout, names(line["objects"]), 0, LINE_SIZE)
    row = {"names": runs, "bytes": touched(line["objects"])}
    _, bottom = draw_row(ax, f"{gid}-cells", row, top, levels, colour_of,
                         LINE_SIZE)
    threads = ", ".join(str(t) for t in line["threads"][:12])
    if len(line["threads"]) > 12:
        threads += (f" \u2026 {line['threads'][-1]} "
                    f"({len(line['threads'])} threads)")
    said = [transfers_text(line), f"threads {threads}" if threads else
            "no threads named"]
    if line["sites"]:
        said.append("mostly at (accesses):")
        said += [f"\u2022 {text}: {count:,}" for count, text in line["sites"]]
    else:
        said.append("no code site recorded")
    ax.text(BESIDE, top, "\n".join(said), fontsize=FONT, va="top",
            ha="left", linespacing=1.45, parse_math=False,
            gid=f"{gid}-said")
    y = max(bottom, top + len(said) * TEXT_LINE) + 0.3

    cut = split_at(line)
    if cut is None:
        if line["kind"] == "true":
            why = ("true sharing: the threads touch the same bytes, which "
                   "no padding parts")
        elif line["padding"]:
            why = (f"the report's padding of {line['padding']} bytes parts "
                   "no two threads' objects here: its padded form is not "
                   "drawn")
        else:
            why = "the report suggests no padding for this line"
        ax.text(0, y, why, fontsize=FONT, va="top", ha="left",
                style="italic", gid=f"{gid}-no-padding")
        return y + TEXT_LINE + 0.6
    pad = line["padding"]
    advice = line["advice"] or f"{pad} bytes"
    most = len(advice)
    while True:  # the advice, shortened to the row's width
        heading = f"padded as the report suggests ({shorten(advice, most)}):"
        if layout.width(heading, FONT) <= 2 * LINE_SIZE or most <= 20:
            break
        most -= 10
    ax.text(0, y, heading, fontsize=FONT, va="top", ha="left",
            style="italic", parse_math=False, gid=f"{gid}-padded-heading")
    moved = padded(line["objects"], cut, pad)
    runs, levels = place_names(layout, names(moved), 0, 2 * LINE_SIZE)
    row = {"names": runs, "bytes": touched(moved)}
    cells, bottom = draw_row(ax, f"{gid}-padded", row, y + TEXT_LINE + 0.2,
                             levels, colour_of, 2 * LINE_SIZE,
                             padding_at=(cut, cut + pad))
    boundary, = ax.plot([LINE_SIZE, LINE_SIZE], [cells - 0.5,
                                                 cells + CELL + 0.1],
                        color="black", linewidth=2.4)
    boundary.set_gid(f"{gid}-padded-boundary")
    padding = f"{pad} bytes of padding"
    if layout.width(padding, FONT - 0.5) + 1 < pad:
        ax.text(cut + pad / 2, cells + CELL / 2, padding, fontsize=FONT - 0.5,
                ha="center", va="center", color="0.25", zorder=5)
    return bottom + 0.6


LEGEND_COLUMNS = 8


def legend_rows(threads):
    """The rows of the legend: an entry a thread and five marks."""
    return -(-(len(threads) + 5) // LEGEND_COLUMNS)


def legend(fig, threads, colour_of, top):
    """One entry a thread, in its colour, and one for each kind of mark."""
    from matplotlib.lines import Line2D
    from matplotlib.patches import Patch
    grey = (0.45, 0.45, 0.45, 1.0)
    handles = [Patch(facecolor=colour_of(t), edgecolor=EDGE,
                     label=f"thread {t}") for t in threads]
    handles += [
        Patch(facecolor=grey, edgecolor=EDGE, label="written"),
        Patch(facecolor=grey[:3] + (READ_ALPHA,), edgecolor=EDGE,
              label="only read"),
        Patch(facecolor="white", edgecolor=EDGE, hatch=HATCH,
              label="touched by several threads"),
        Patch(facecolor=PADDING, edgecolor=EDGE, label="padding"),
        Line2D([], [], color="black", linewidth=2.4, label="line boundary"),
    ]
    fig.legend(handles=handles, loc="upper center",
               ncol=min(len(handles), LEGEND_COLUMNS), fontsize=FONT,
               frameon=False, bbox_to_anchor=(0.5, top), handlelength=1.6)


def draw(fig, report, title=None):
    """Draws the report's lines into `fig`, sized to hold them."""
    lines = report["lines"]
    threads = sorted({o["thread"] for line in lines
                      for o in line["objects"]})
    colours = {t: k for k, t in enumerate(threads)}

    def colour_of(thread):
        from matplotlib.colors import to_rgba
        return to_rgba(COLOURS[colours[thread] % len(COLOURS)])

    if title is None:
        title = "Cache lines that changed hands between threads"
        if report["command"]:
            title += f": {report['command']}"
    notes = []
    if report["total"] > len(lines):
        notes.append(f"the first {len(lines)} of {report['total']:,} lines, "
                     "ranked by changes of hands")
    if report["predicted"]:
        notes.append(f"not drawn: {report['predicted']:,} predicted "
                     "(predicted[], lines an adjacent-line prefetcher "
                     "fetches as a pair)")
    if len(threads) > len(COLOURS):
        notes.append(f"{len(threads)} threads: past {len(COLOURS)} the "
                     "colours repeat")
    if report["partial"]:
        notes.append("the report is partial: the program was stopped by a "
                     "signal")

    layout = Layout()
    heights = []
    axes = []
    for i, line in enumerate(lines):
        ax = fig.add_axes([0, 0, 1, 1], label=f"line{i}")
        heights.append(draw_line(ax, i, line, layout, colour_of))
        axes.append(ax)
    title_in = 0.45
    legend_in = 0.0
    if lines:
        legend_in = 0.22 * legend_rows(threads) + 0.15
    empty_in = 0 if lines else 0.8
    notes_in = 0.25 * len(notes) + (0.1 if notes else 0)
    height = (title_in + legend_in + empty_in + notes_in
              + sum(h * Y_UNIT for h in heights) + 0.1)
    fig.set_size_inches(WIDTH, height)
    fig.suptitle(title, fontsize=FONT + 3, y=1 - 0.12 / height, va="top",
                 parse_math=False)
    if lines:
        legend(fig, threads, colour_of, 1 - title_in / height)
    else:
        fig.text(0.5, 1 - (title_in + 0.35) / height,
                 "no line changed hands between threads", ha="center",
                 va="center", fontsize=FONT + 4, gid="no-line")
    y = title_in + legend_in
    for ax, h in zip(axes, heights):
        ax.set_position([MARGIN / WIDTH, 1 - (y + h * Y_UNIT) / height,
                         1 - 2 * MARGIN / WIDTH, h * Y_UNIT / height])
        ax.set_xlim(X_FIRST, X_LAST)
        ax.set_ylim(h, 0)  # from the top down, as the panel was laid out
        y += h * Y_UNIT
    for k, note in enumerate(notes):
        fig.text(MARGIN / WIDTH, (0.1 + 0.25 * (len(notes) - 1 - k))
                 / height, note, fontsize=FONT, color="0.3",
                 parse_math=False, gid=f"note-{k}")


def plot(report, out, fmt, title):
    """Draws the picture into `out`, a file object."""
    plt.rcParams["svg.fonttype"] = "none"  # text stays text: a small file
    plt.rcParams["svg.hashsalt"] = "linetrace"  # the same ids each time
    plt.rcParams["hatch.linewidth"] = 0.6
    fig = plt.figure()
    try:
        draw(fig, report, title)
        metadata = {"Date": None} if fmt == "svg" else None
        if fmt == "pdf":
            metadata = {"CreationDate": None}
        fig.savefig(out, format=fmt, metadata=metadata)
    finally:
        plt.close(fig)


def write(path, draw_into):
    """Calls draw_into(file) to make `path` whole, or leaves it as it was:
    the picture goes beside it and is renamed over it at the end. A link
    is followed, its target replaced and the link kept."""
    target = os.path.realpath(path)
    if os.path.exists(target) and not os.path.isfile(target):
        raise Bad(path, "not a regular file: want a picture file to write")
    folder = os.path.dirname(target)
    tmp = None
    try:
        if os.path.exists(target) and not os.access(target, os.W_OK):
            raise Bad(path, "Permission denied")
        with tempfile.NamedTemporaryFile(
                dir=folder, prefix=".picture-", delete=False) as f:
            tmp = f.name
            draw_into(f)
        # The mode a new file would have, or the one it had: not the
        # private one of a temporary file.
        if os.path.exists(target):
            mode = os.stat(target).st_mode & 0o7777
        else:
            umask = os.umask(0)
            os.umask(umask)
            mode = 0o666 & ~umask
        os.chmod(tmp, mode)
        os.replace(tmp, target)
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


class Parser(argparse.ArgumentParser):
    """A wrong command line is one line and status 1, as bad input is."""

    def error(self, message):
        print(f"picture.py: {message}", file=sys.stderr)
        sys.exit(1)


def main(argv=None):
    parser = Parser(description=__doc__.splitlines()[0])
    parser.add_argument("report", help="JSON that LINETRACE_OUT wrote")
    parser.add_argument("-o", "--output", required=True,
                        help="picture to write: .svg, .png or .pdf")
    parser.add_argument("--lines", default="3",
                        help=f"how many of the lines to draw, 1 to "
                        f"{MAX_LINES} (3)")
    parser.add_argument("--title", help="the picture's title")
    args = parser.parse_args(argv)
    try:
        if not re.fullmatch(r"[0-9]{1,3}", args.lines) or not \
                1 <= int(args.lines) <= MAX_LINES:
            raise Bad("--lines", f"{args.lines!r}: want a number from 1 to "
                      f"{MAX_LINES}")
        fmt = FORMATS.get(os.path.splitext(args.output)[1].lower())
        if fmt is None:
            raise Bad(args.output, "unknown format: want "
                      + ", ".join(FORMATS))
        if same_file(args.report, args.output):
            raise Bad(args.output, "is also the report; it would be "
                      "overwritten")
        report = read_report(args.report, load(args.report), int(args.lines))
        set_up()
        write(args.output, lambda f: plot(report, f, fmt, args.title))
    except Bad as e:
        print(f"picture.py: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

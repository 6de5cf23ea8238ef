#!/usr/bin/python3
"""Fails if a ctest run skipped any test, as its JUnit file records it
(the test presets write BUILD/junit.xml), but for those that stand for
what a target cannot have at all (NAME.unsupported, cmake/skipped.cmake).

    no_skips.py JUNIT_FILE
"""

import argparse
import sys
import xml.etree.ElementTree as ET


def skipped(path):
    """The names of the tests the JUnit file at `path` says did not run."""
    root = ET.parse(path).getroot()
    return [case.get("name") for case in root.iter("testcase")
            if (case.find("skipped") is not None
                or case.get("status") not in (None, "run", "fail"))
            and not case.get("name", "").endswith(".unsupported")]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("junit", help="ctest's --output-junit file")
    args = parser.parse_args()
    try:
        names = skipped(args.junit)
    except (OSError, ET.ParseError) as e:
        sys.exit(f"no_skips.py: {args.junit}: {e}")
    if names:
        sys.exit("no_skips.py: tests were skipped: " + " ".join(names))


if __name__ == "__main__":
    main()

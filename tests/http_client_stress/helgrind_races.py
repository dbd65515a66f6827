#!/usr/bin/env python3
"""Runs a program under valgrind's helgrind and fails when an error report has a frame in our code
or in libcurl, whatever its kind: a data race, a lock taken in an order that inverts an earlier
one, a condition variable signalled or waited on without its mutex, a lock unlocked by a thread
that does not hold it, a failed call of the thread library.

Our code is every function of the kestrin namespace: the HTTP client with its pool of handles and
its wake-up of a stopped call, the test and its fake server. A report with none of those frames
(the C++ library's or glibc's own, between two of its threads) is counted and shown but does not
fail the run. Reports that the suppressions file names are left out by valgrind itself; each entry
there says why it is not a fault. A log whose reports cannot all be read fails the run too.
"""
import argparse
import re
import subprocess
import sys

FRAME = re.compile(r"\s*(?:at|by) 0x[0-9A-Fa-f]+: (.*)$")
SEPARATOR = re.compile(r"-{20,}")


def reports(log_text):
    """The error reports of a helgrind log, each as its lines without the ==pid== prefix, its
    headline (the kind of error) first. Every report follows a line of dashes alone; what follows
    a line of dashes that names something else (the announcement of a thread the reports name)
    is not one."""
    out, current = [], None
    for line in log_text.splitlines():
        m = re.match(r"==\d+== ?(.*)$", line)
        if not m:
            continue
        text = m.group(1)
        if SEPARATOR.fullmatch(text.strip()):
            current = []
            out.append(current)
        elif text.startswith("---") or text.startswith("ERROR SUMMARY"):
            current = None
        elif current is not None and (current or text.strip()):
            current.append(text)
    return [r for r in out if r]


def contexts(log_text):
    """The number of distinct errors the log's summary counts (each is reported once), or None
    when it has no summary."""
    m = re.search(r"ERROR SUMMARY: \d+ errors? from (\d+) contexts?", log_text)
    return int(m.group(1)) if m else None


def checked(report):
    """Whether a frame of the report (of either access of a race, of either order of locks) is in
    our code or in libcurl."""
    for line in report:
        m = FRAME.match(line)
        if m and ("kestrin::" in m.group(1) or "libcurl" in m.group(1)):
            return True
    return False


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--valgrind", default="valgrind")
    p.add_argument("--suppressions")
    p.add_argument("--log", required=True)
    p.add_argument("program", nargs="+")
    a = p.parse_args()
    if not a.valgrind or a.valgrind.endswith("NOTFOUND"):
        print("valgrind is not installed (scripts/install-deps.sh --tests installs it)")
        return 1
    cmd = [a.valgrind, "--tool=helgrind", "--error-limit=no", "--num-callers=30",
           "--log-file=" + a.log]
    if a.suppressions:
        cmd.append("--suppressions=" + a.suppressions)
    rc = subprocess.call(cmd + a.program)
    with open(a.log, errors="replace") as f:
        text = f.read()
    found = reports(text)
    failing = [r for r in found if checked(r)]
    print(f"helgrind: {len(found)} reports, {len(failing)} with a frame in our code or libcurl "
          f"(log: {a.log})")
    for r in failing[:5]:
        print("\n".join(r))
        print("----")
    if rc != 0:
        print(f"the program under helgrind failed with {rc}")
        return 1
    counted = contexts(text)
    if counted is None or counted != len(found):
        print(f"the log counts {counted} errors, of which {len(found)} were read: its reports "
              "could not be read")
        return 1
    return 1 if failing else 0


if __name__ == "__main__":
    sys.exit(main())

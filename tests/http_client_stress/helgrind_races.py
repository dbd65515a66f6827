#!/usr/bin/env python3
"""Runs a program under valgrind's helgrind and fails when a race report has a frame in our code
or in libcurl.

Our code is every function of the kestrin namespace: the HTTP client with its pool of handles and
its wake-up of a stopped call, the test and its fake server. A report with none of those frames
(the C++ library's or glibc's own, between two of its threads) is counted and shown but does not
fail the run. Reports that the suppressions file names are left out by valgrind itself; each entry
there says why it is not a race.
"""
import argparse
import re
import subprocess
import sys

FRAME = re.compile(r"\s*(?:at|by) 0x[0-9A-Fa-f]+: (.*)$")


def reports(log_text):
    """The error reports of a helgrind log, each as its lines without the ==pid== prefix."""
    out, current = [], None
    for line in log_text.splitlines():
        m = re.match(r"==\d+== ?(.*)$", line)
        if not m:
            continue
        text = m.group(1)
        if text.startswith("Possible data race") or text.startswith("Lock order") or \
                text.startswith("Thread #") and "unlocked" in text:
            current = [text]
            out.append(current)
        elif text.startswith("----") or text.startswith("ERROR SUMMARY"):
            current = None
        elif current is not None:
            current.append(text)
    return out


def checked(report):
    """Whether a frame of either access in the report is in our code or in libcurl."""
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
        print("valgrind is not installed (scripts/install-deps.sh installs it)")
        return 1
    cmd = [a.valgrind, "--tool=helgrind", "--error-limit=no", "--num-callers=30",
           "--log-file=" + a.log]
    if a.suppressions:
        cmd.append("--suppressions=" + a.suppressions)
    rc = subprocess.call(cmd + a.program)
    with open(a.log, errors="replace") as f:
        found = reports(f.read())
    failing = [r for r in found if checked(r)]
    print(f"helgrind: {len(found)} reports, {len(failing)} with a frame in our code or libcurl "
          f"(log: {a.log})")
    for r in failing[:5]:
        print("\n".join(r))
        print("----")
    if rc != 0:
        print(f"the program under helgrind failed with {rc}")
        return 1
    return 1 if failing else 0


if __name__ == "__main__":
    sys.exit(main())

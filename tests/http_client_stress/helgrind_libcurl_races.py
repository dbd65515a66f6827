#!/usr/bin/env python3
"""Runs a program under valgrind's helgrind and fails when a race report has a frame in libcurl.

Reports elsewhere (the test's own server, the C++ library's atomics, which helgrind cannot
follow) are counted and shown but do not fail the run: what is checked is that no two threads
touch libcurl's state without an order between them. Reports the suppressions file names are
left out by valgrind itself; each entry there says why it is benign.
"""
import argparse
import re
import subprocess
import sys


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
    in_curl = [r for r in found if any("libcurl" in line for line in r)]
    print(f"helgrind: {len(found)} reports, {len(in_curl)} with a frame in libcurl (log: {a.log})")
    for r in in_curl[:5]:
        print("\n".join(r))
        print("----")
    if rc != 0:
        print(f"the program under helgrind failed with {rc}")
        return 1
    return 1 if in_curl else 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Runs a benchmark executable as the test run's entry for it (label "bench"), with
KESTRIN_BENCH_SMALL set (bench_size.hpp): a benchmark whose cases are long runs each of them on a
small size, once. The entry fails when the benchmark ends with a status other than 0 or by a
signal (the abort of a set-up that failed), when a case reports an error (SkipWithError), or when
no case ran (a filter that matches none).

Usage: run_entry.py BENCHMARK [ARGUMENT...]
"""
import json
import os
import pathlib
import signal
import subprocess
import sys
import tempfile


def ending(rc):
    if rc < 0:
        try:
            return f"signal {-rc} ({signal.Signals(-rc).name})"
        except ValueError:
            return f"signal {-rc}"
    return f"status {rc}"


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    program, args = sys.argv[1], sys.argv[2:]
    name = pathlib.Path(program).name
    with tempfile.TemporaryDirectory(prefix="kestrin-bench-entry-") as d:
        results = pathlib.Path(d) / "results.json"
        rc = subprocess.call(
            [program, *args, f"--benchmark_out={results}", "--benchmark_out_format=json"],
            env=dict(os.environ, KESTRIN_BENCH_SMALL="1"))
        if rc != 0:
            print(f"{name} ended with {ending(rc)}")
            return 1
        try:
            runs = json.loads(results.read_text())["benchmarks"]
        except (OSError, ValueError, KeyError):
            runs = []
    failed = [r for r in runs if r.get("error_occurred")]
    for r in failed:
        print(f"{name}: {r.get('name')} failed: {r.get('error_message', '')}")
    if not runs:
        print(f"{name} ran no case")
    return 1 if failed or not runs else 0


if __name__ == "__main__":
    sys.exit(main())

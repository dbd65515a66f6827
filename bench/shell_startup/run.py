#!/usr/bin/env python3
"""vexora-studio --headless on a warm data folder: time from spawn to "Backend ready", split at
the Python runtime step, and the idle resident memory of the program with its backend (its own
process and every descendant).

Usage: bench/shell_startup/run.py [BUILD_DIR] [RUNS]   (BUILD_DIR defaults to build, a Release build)
"""
import json
import os
import pathlib
import select
import statistics
import subprocess
import sys
import tempfile
import time

root = pathlib.Path(__file__).resolve().parents[2]
build = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else root / "build").resolve()
runs = int(sys.argv[2]) if len(sys.argv) > 2 else 10
uv = next((root / ".tools").glob("uv-*/bin/uv"))


def rss_kib(pid):
    total = 0
    todo = [pid]
    while todo:
        p = todo.pop()
        try:
            with open(f"/proc/{p}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        total += int(line.split()[1])
            for t in os.listdir(f"/proc/{p}/task"):
                with open(f"/proc/{p}/task/{t}/children") as f:
                    todo.extend(int(c) for c in f.read().split())
        except OSError:
            pass
    return total


def start(tmp, idle=0.0):
    # A runtime folder of its own: another running instance of the user's would take the start.
    env = dict(os.environ, XDG_DATA_HOME=str(tmp / "data"), XDG_RUNTIME_DIR=str(tmp / "run"),
               PREFLIGHT_INDEX_URL="http://127.0.0.1:9", PREFLIGHT_FILES_URL="http://127.0.0.1:9")
    t0 = time.monotonic()
    p = subprocess.Popen([str(build / "bin" / "vexora-studio"), "--headless", "--sidecar-path",
                          str(tmp / "side"), "--resources-path", str(build / "resources")],
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                         env=env)
    p.stdin.write(b'{"id":1,"command":"acknowledge_preflight_failures","args":{}}\n')
    p.stdin.flush()
    marks = {}
    buf = b""
    while "Backend ready" not in marks:
        if time.monotonic() - t0 > 300:
            raise SystemExit("no Backend ready within 300 s")
        r, _, _ = select.select([p.stdout], [], [], 1)
        if not r:
            continue
        chunk = os.read(p.stdout.fileno(), 65536)
        if not chunk:
            raise SystemExit("vexora-studio ended before Backend ready")
        buf += chunk
        while b"\n" in buf:
            line, buf = buf.split(b"\n", 1)
            try:
                msg = json.loads(line)
            except ValueError:
                continue
            if msg.get("event") == "backend:step-complete":
                marks.setdefault(msg["payload"], time.monotonic() - t0)
    rss = None
    if idle:
        # Drain what it still writes while it settles.
        end = time.monotonic() + idle
        while time.monotonic() < end:
            r, _, _ = select.select([p.stdout], [], [], 0.2)
            if r:
                os.read(p.stdout.fileno(), 65536)
        rss = rss_kib(p.pid)
    p.stdin.close()
    p.wait(timeout=60)
    return marks, rss


with tempfile.TemporaryDirectory(prefix="bench-shell-startup-") as d:
    tmp = pathlib.Path(d)
    (tmp / "side").mkdir()
    (tmp / "run").mkdir(mode=0o700)
    (tmp / "side" / "uv").symlink_to(uv)
    first, _ = start(tmp, idle=20)  # fresh: unpacks the runtime, runs the checks
    print(f"fresh start to Backend ready: {first['Backend ready'] * 1000:.0f} ms")
    totals, before, python, rest = [], [], [], []
    for _ in range(runs):
        m, _ = start(tmp)
        totals.append(m["Backend ready"])
        before.append(m["Ensuring Python runtime"])
        python.append(m["Python runtime ready"] - m["Ensuring Python runtime"])
        rest.append(m["Backend ready"] - m["Python runtime ready"])
    med = lambda xs: statistics.median(xs) * 1000
    print(f"warm start to Backend ready (median of {runs}): {med(totals):.0f} ms (target < 1000 ms)")
    print(f"  spawn, uv check, backend start and health wait: {med(before):.0f} ms")
    print(f"  EnsurePython (runtime check): {med(python):.0f} ms")
    print(f"  completion: {med(rest):.0f} ms")
    _, rss = start(tmp, idle=10)
    print(f"idle resident memory, program and descendants, 10 s after Backend ready: "
          f"{rss / 1024:.1f} MiB (target < 40 MB)")

#!/usr/bin/env python3
"""vexora-studio with its window under a virtual display (Xvfb): time from spawn to the window's
first paint (the page's load-finished, reported by the program's test probe), and the resident
memory of the program with its window open after Backend ready: its own process, WebKit's web
and network processes, and apart from them the backend's own children.

Usage: bench/shell_window/run.py [BUILD_DIR] [RUNS]   (BUILD_DIR defaults to build, a Release build)
Without DISPLAY it runs itself under xvfb-run. WebKit's sandbox and GPU paths are switched off
here, as in the tests; the program never sets these itself.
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

if not os.environ.get("DISPLAY"):
    os.execvp("xvfb-run", ["xvfb-run", "-a", "-s", "-screen 0 1920x1080x24", sys.executable,
                           *sys.argv])

root = pathlib.Path(__file__).resolve().parents[2]
build = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else root / "build").resolve()
runs = int(sys.argv[2]) if len(sys.argv) > 2 else 10
uv = next((root / ".tools").glob("uv-*/bin/uv"))


def memory_kib(pid):
    """(RSS, PSS) of one process in KiB."""
    rss = pss = 0
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    rss = int(line.split()[1])
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    pss = int(line.split()[1])
    except OSError:
        pass
    return rss, pss


def descendants(pid):
    out = []
    todo = [pid]
    while todo:
        p = todo.pop()
        try:
            for t in os.listdir(f"/proc/{p}/task"):
                with open(f"/proc/{p}/task/{t}/children") as f:
                    kids = [int(c) for c in f.read().split()]
                    out.extend(kids)
                    todo.extend(kids)
        except OSError:
            pass
    return out


def comm(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return ""


class Program:
    def __init__(self, tmp):
        env = dict(os.environ, XDG_DATA_HOME=str(tmp / "data"), XDG_RUNTIME_DIR=str(tmp / "run"),
                   PREFLIGHT_INDEX_URL="http://127.0.0.1:9",
                   PREFLIGHT_FILES_URL="http://127.0.0.1:9",
                   WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS="1",
                   WEBKIT_DISABLE_COMPOSITING_MODE="1", LIBGL_ALWAYS_SOFTWARE="1")
        self.t0 = time.monotonic()
        self.p = subprocess.Popen(
            [str(build / "bin" / "vexora-studio"), "--debug-window-probe", "--sidecar-path",
             str(tmp / "side"), "--resources-path", str(build / "resources")],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
        self.buf = b""
        self.next_id = 0

    def line(self, limit=60):
        end = time.monotonic() + limit
        while b"\n" not in self.buf:
            left = end - time.monotonic()
            if left <= 0:
                raise SystemExit("vexora-studio went quiet")
            r, _, _ = select.select([self.p.stdout], [], [], left)
            if r:
                chunk = os.read(self.p.stdout.fileno(), 65536)
                if not chunk:
                    raise SystemExit("vexora-studio ended")
                self.buf += chunk
        line, self.buf = self.buf.split(b"\n", 1)
        return json.loads(line)

    def request(self, **fields):
        self.next_id += 1
        fields["id"] = self.next_id
        self.p.stdin.write((json.dumps(fields) + "\n").encode())
        self.p.stdin.flush()
        while True:
            msg = self.line()
            if msg.get("id") == self.next_id:
                return msg

    def first_paint(self):
        while self.line().get("probe") != "load-finished":
            pass
        return time.monotonic() - self.t0

    def wait_ready(self):
        end = time.monotonic() + 300
        while time.monotonic() < end:
            state = self.request(script="""
                const b = document.getElementById("continue");
                if (!b.hidden) b.click();
                return document.getElementById("status").dataset.state;""")["result"]
            if state == "ready":
                return
            if state == "failed":
                raise SystemExit("the start failed")
            time.sleep(0.2)
        raise SystemExit("no Backend ready within 300 s")

    def close(self):
        self.request(close=True)
        self.p.wait(timeout=60)


with tempfile.TemporaryDirectory(prefix="bench-shell-window-") as d:
    tmp = pathlib.Path(d)
    (tmp / "side").mkdir()
    (tmp / "run").mkdir(mode=0o700)
    (tmp / "side" / "uv").symlink_to(uv)
    first = Program(tmp)  # fresh: unpacks the runtime, runs the checks
    first.first_paint()
    first.wait_ready()
    first.close()
    paints = []
    for _ in range(runs):
        p = Program(tmp)
        paints.append(p.first_paint())
        p.wait_ready()
        p.close()
    print(f"spawn to the window's first paint (median of {runs}): "
          f"{statistics.median(paints) * 1000:.0f} ms, max {max(paints) * 1000:.0f} ms "
          f"(target < 1500 ms)")
    p = Program(tmp)
    p.first_paint()
    p.wait_ready()
    time.sleep(10)
    own = memory_kib(p.p.pid)
    kids = descendants(p.p.pid)
    web = [memory_kib(k) for k in kids if comm(k).startswith("WebKit")]
    backend = [memory_kib(k) for k in kids if not comm(k).startswith("WebKit")]
    p.close()
    mib = lambda kib: kib / 1024
    print("resident memory with the window open, 10 s after Backend ready:")
    print(f"  program: RSS {mib(own[0]):.1f} MiB, PSS {mib(own[1]):.1f} MiB")
    print(f"  WebKit's web and network processes: RSS {mib(sum(r for r, _ in web)):.1f} MiB, "
          f"PSS {mib(sum(q for _, q in web)):.1f} MiB")
    print(f"  program and WebKit's processes: PSS "
          f"{mib(own[1] + sum(q for _, q in web)):.1f} MiB")
    print(f"  the backend's own children at that moment (uv, guard; as headless): RSS "
          f"{mib(sum(r for r, _ in backend)):.1f} MiB")
    print("  (headless program with its descendants: 38.9 MiB)")

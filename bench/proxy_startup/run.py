#!/usr/bin/env python3
"""vexora-studio --headless on a warm data folder, from spawn to "Backend ready": behind a proxy
that refuses everything (every proxy variable, both letter cases, aimed at it; no_proxy unset)
against the same start without one. The starts alternate, so that both meet the machine alike.
Target: behind the proxy within 1.2 times the start without it. A start that fails, or a proxy
that hears anything, fails the run.

Usage: bench/proxy_startup/run.py [BUILD_DIR] [RUNS]   (BUILD_DIR defaults to build, a Release build)
"""
import json
import os
import pathlib
import select
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

root = pathlib.Path(__file__).resolve().parents[2]
build = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else root / "build").resolve()
runs = int(sys.argv[2]) if len(sys.argv) > 2 else 10
uv = next((root / ".tools").glob("uv-*/bin/uv"))
PROXY_VARIABLES = ("http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY",
                   "ALL_PROXY", "grpc_proxy")


class RefusingProxy:
    """Notes the first line of every request and answers 403."""

    def __init__(self):
        self.heard = []
        self.server = socket.create_server(("127.0.0.1", 0))
        self.url = f"http://127.0.0.1:{self.server.getsockname()[1]}"
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                conn, _ = self.server.accept()
            except OSError:
                return
            with conn:
                conn.settimeout(2)
                try:
                    self.heard.append(conn.recv(4096).split(b"\r\n", 1)[0].decode("latin-1"))
                    conn.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")
                except OSError:
                    pass


def start(tmp, proxy):
    env = {k: v for k, v in os.environ.items()
           if k not in PROXY_VARIABLES and k not in ("no_proxy", "NO_PROXY")}
    # A runtime folder of its own: another running instance of the user's would take the start.
    env.update(XDG_DATA_HOME=str(tmp / "data"), XDG_RUNTIME_DIR=str(tmp / "run"),
               PREFLIGHT_INDEX_URL="http://127.0.0.1:9",
               PREFLIGHT_FILES_URL="http://127.0.0.1:9")
    if proxy is not None:
        env.update({name: proxy.url for name in PROXY_VARIABLES})
    t0 = time.monotonic()
    p = subprocess.Popen([str(build / "bin" / "vexora-studio"), "--headless", "--sidecar-path",
                          str(tmp / "side"), "--resources-path", str(build / "resources")],
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                         env=env)
    p.stdin.write(b'{"id":1,"command":"acknowledge_preflight_failures","args":{}}\n')
    p.stdin.flush()
    ready = None
    buf = b""
    while ready is None:
        if time.monotonic() - t0 > 120:
            p.kill()
            raise SystemExit("no Backend ready within 120 s")
        r, _, _ = select.select([p.stdout], [], [], 1)
        if not r:
            continue
        chunk = os.read(p.stdout.fileno(), 65536)
        if not chunk:
            raise SystemExit("vexora-studio ended before Backend ready"
                             + (" behind the proxy" if proxy else ""))
        buf += chunk
        while b"\n" in buf and ready is None:
            line, buf = buf.split(b"\n", 1)
            try:
                msg = json.loads(line)
            except ValueError:
                continue
            if msg.get("event") == "backend:step-complete" and msg.get("payload") == "Backend ready":
                ready = time.monotonic() - t0
    p.stdin.close()
    p.wait(timeout=60)
    return ready


with tempfile.TemporaryDirectory(prefix="bench-proxy-startup-") as d:
    tmp = pathlib.Path(d)
    (tmp / "side").mkdir()
    (tmp / "run").mkdir(mode=0o700)
    (tmp / "side" / "uv").symlink_to(uv)
    proxy = RefusingProxy()
    start(tmp, None)  # fresh: unpacks the runtime, runs the checks
    plain, behind = [], []
    for _ in range(runs):
        plain.append(start(tmp, None))
        behind.append(start(tmp, proxy))
    med_plain, med_behind = statistics.median(plain), statistics.median(behind)
    print(f"warm start to Backend ready without a proxy (median of {runs}): {med_plain * 1000:.0f} ms")
    print(f"warm start to Backend ready behind a refusing proxy (median of {runs}): "
          f"{med_behind * 1000:.0f} ms")
    print(f"behind / without: {med_behind / med_plain:.2f} (target <= 1.20)")
    if proxy.heard:
        raise SystemExit("the proxy heard: " + "; ".join(proxy.heard))

#!/usr/bin/env python3
"""A round trip of a granted command through the window's command bridge, timed inside the page:
`plugin:path|join` invoked from a page of the app scheme and answered, many times in a row.
Target: median under 1 ms.

Usage: bench/shell_bridge/run.py [BUILD_DIR] [CALLS]   (BUILD_DIR defaults to build, a Release
build; CALLS to 2000). Without DISPLAY it runs itself under xvfb-run. WebKit's sandbox and GPU
paths are switched off here, as in the tests; the program never sets these itself.
"""
import json
import os
import pathlib
import select
import subprocess
import sys
import tempfile
import time

if not os.environ.get("DISPLAY"):
    os.execvp("xvfb-run", ["xvfb-run", "-a", "-s", "-screen 0 1920x1080x24", sys.executable,
                           *sys.argv])

root = pathlib.Path(__file__).resolve().parents[2]
build = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else root / "build").resolve()
calls = int(sys.argv[2]) if len(sys.argv) > 2 else 2000

# The page's clock has a coarse resolution (1 ms in WebKit): calls are timed in blocks of 50,
# and a call's time is its block's time over 50.
SCRIPT = """
const join = () =>
    window.__VEXORA__.invoke("plugin:path|join", {paths: ["/home/user", "docs", "x.csv"]});
for (let i = 0; i < 50; i++) await join();
const block = 50, perCall = [];
for (let b = 0; b < Math.max(1, Math.floor(%d / block)); b++) {
  const t = performance.now();
  for (let i = 0; i < block; i++) await join();
  perCall.push((performance.now() - t) / block);
}
perCall.sort((a, b) => a - b);
return {median: perCall[perCall.length >> 1], max: perCall[perCall.length - 1],
        blocks: perCall.length};
"""


def main():
    with tempfile.TemporaryDirectory(prefix="bench-shell-bridge-") as d:
        tmp = pathlib.Path(d)
        (tmp / "side").mkdir()
        (tmp / "run").mkdir(mode=0o700)
        env = dict(os.environ, XDG_DATA_HOME=str(tmp / "data"), XDG_RUNTIME_DIR=str(tmp / "run"),
                   PREFLIGHT_INDEX_URL="http://127.0.0.1:9",
                   PREFLIGHT_FILES_URL="http://127.0.0.1:9",
                   WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS="1",
                   WEBKIT_DISABLE_COMPOSITING_MODE="1", LIBGL_ALWAYS_SOFTWARE="1")
        p = subprocess.Popen(
            [str(build / "bin" / "vexora-studio"), "--debug-window-probe", "--sidecar-path",
             str(tmp / "side"), "--resources-path", str(build / "resources")],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
        buf = b""

        def line(limit=120):
            nonlocal buf
            end = time.monotonic() + limit
            while b"\n" not in buf:
                left = end - time.monotonic()
                if left <= 0:
                    raise SystemExit("vexora-studio went quiet")
                r, _, _ = select.select([p.stdout], [], [], left)
                if r:
                    chunk = os.read(p.stdout.fileno(), 65536)
                    if not chunk:
                        raise SystemExit("vexora-studio ended")
                    buf += chunk
            text, buf = buf.split(b"\n", 1)
            return json.loads(text)

        def request(**fields):
            fields["id"] = 1
            p.stdin.write((json.dumps(fields) + "\n").encode())
            p.stdin.flush()
            while True:
                msg = line()
                if msg.get("id") == 1:
                    return msg

        while line().get("probe") != "load-finished":
            pass
        answer = request(script=SCRIPT % calls)
        request(close=True)
        p.wait(timeout=60)
        if "result" not in answer:
            raise SystemExit(f"the page's script failed: {answer}")
        r = answer["result"]
        print(f"plugin:path|join round trip from the page ({r['blocks']} blocks of 50 calls): "
              f"median {r['median'] * 1000:.0f} µs a call, slowest block "
              f"{r['max'] * 1000:.0f} µs a call (target: median < 1 ms)")


main()

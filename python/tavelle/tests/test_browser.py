import asyncio
import base64
import http.server
import json
import os
import shutil
import socket
import stat
import subprocess
import sys
import struct
import threading
import zlib
from pathlib import Path

import pytest

import tavelle
from tavelle.cli._cli_utils import get_chrome_download_path

PAGE = b"""<!doctype html><html><head><title>probe</title>
<style>html, body { margin: 0; background: rgb(255, 0, 0); }</style>
<link rel="stylesheet" href="/extra.css"></head><body></body></html>"""


@pytest.fixture
def page_url():
    """A tiny site on 127.0.0.1: a red page that loads one more file."""

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            body = PAGE if self.path == "/" else b"body { color: black; }"
            self.send_response(200)
            self.send_header("Content-Type", "text/html" if self.path == "/" else "text/css")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield f"http://127.0.0.1:{server.server_address[1]}/"
    server.shutdown()
    server.server_close()


def decode_png(data):
    """Width, height and the RGB(A) rows of an 8-bit truecolour PNG."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    pos, idat, header = 8, b"", None
    while pos < len(data):
        (length,) = struct.unpack(">I", data[pos : pos + 4])
        kind, body = data[pos + 4 : pos + 8], data[pos + 8 : pos + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    width, height, depth, colour = header[:4]
    assert depth == 8 and colour in (2, 6)
    bpp = 3 if colour == 2 else 4
    raw = zlib.decompress(idat)
    stride = width * bpp
    rows, previous = [], bytearray(stride)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        row = bytearray(raw[y * (stride + 1) + 1 : (y + 1) * (stride + 1)])
        for i in range(stride):
            a = row[i - bpp] if i >= bpp else 0
            b = previous[i]
            c = previous[i - bpp] if i >= bpp else 0
            if kind == 1:
                row[i] = (row[i] + a) & 255
            elif kind == 2:
                row[i] = (row[i] + b) & 255
            elif kind == 3:
                row[i] = (row[i] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                row[i] = (row[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append(row)
        previous = row
    return width, height, rows, bpp


def processes_in_session(sid):
    found = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            fields = (entry / "stat").read_text().rsplit(")", 1)[1].split()
        except OSError:
            continue
        # After the command's closing parenthesis: state, ppid, pgrp, session.
        if int(fields[3]) == sid and fields[0] != "Z":
            found.append(int(entry.name))
    return found


def executable(path, text):
    path.write_text(text)
    path.chmod(path.stat().st_mode | stat.S_IXUSR)
    return path


def test_the_machines_browser_is_found():
    path = get_chrome_download_path()
    assert path is not None and path.exists() and os.access(path, os.X_OK)
    assert tavelle.get_chrome_download_path() == path
    assert tavelle.get_chrome_sync() == path


def test_a_page_on_loopback_is_captured_at_the_requested_size(page_url):
    async def capture():
        requests, loaded = [], asyncio.Event()

        async def on_request(event):
            requests.append(event["params"]["request"]["url"])

        async with tavelle.Browser(tavelle.get_chrome_download_path(), headless=True) as browser:
            tab = await browser.create_tab("")
            await tab.send_command(
                "Emulation.setDeviceMetricsOverride",
                {"width": 320, "height": 200, "deviceScaleFactor": 1, "mobile": False},
            )
            await tab.send_command("Network.enable")
            await tab.send_command("Page.enable")
            tab.subscribe("Network.requestWillBeSent", on_request)
            tab.subscribe("Page.loadEventFired", lambda event: loaded.set())
            await tab.send_command("Page.navigate", {"url": page_url})
            await asyncio.wait_for(loaded.wait(), 15)
            shot = await tab.send_command(
                "Page.captureScreenshot", {"format": "png", "captureBeyondViewport": True}
            )
            title = await tab.send_command("Runtime.evaluate", {"expression": "document.title"})
        return base64.b64decode(shot["result"]["data"]), title["result"]["result"]["value"], requests

    png, title, requests = asyncio.run(asyncio.wait_for(capture(), 60))
    width, height, rows, bpp = decode_png(png)
    assert (width, height) == (320, 200)
    assert title == "probe"
    # Handlers saw the page's own requests (the browser may add its icon).
    assert {page_url, page_url + "extra.css"} <= set(requests)
    # The page's red fills the picture: it was rendered, not captured blank.
    for x, y in [(0, 0), (160, 100), (319, 199)]:
        assert tuple(rows[y][x * bpp : x * bpp + 3]) == (255, 0, 0)


def test_closing_ends_every_process_of_the_browser_and_its_profile():
    async def run():
        async with tavelle.Browser(tavelle.get_chrome_download_path()) as browser:
            await browser.create_tab("")
            pid, profile = browser.pid, browser.profile_dir
            # The browser runs its helpers (zygote, renderer) beside the main process.
            assert len(processes_in_session(pid)) > 1
            assert profile.is_dir()
        return pid, profile

    pid, profile = asyncio.run(asyncio.wait_for(run(), 60))
    assert processes_in_session(pid) == []
    assert not profile.parent.exists()


def test_a_command_the_browser_refuses_raises_and_the_browser_goes_on():
    async def run():
        async with tavelle.Browser(tavelle.get_chrome_download_path()) as browser:
            tab = await browser.create_tab("")
            with pytest.raises(tavelle.ProtocolError, match="No.such"):
                await tab.send_command("No.such")
            answer = await tab.send_command("Runtime.evaluate", {"expression": "6 * 7"})
            return answer["result"]["result"]["value"]

    assert asyncio.run(asyncio.wait_for(run(), 60)) == 42


def test_a_browser_killed_under_a_command_fails_it_instead_of_hanging():
    async def run():
        async with tavelle.Browser(tavelle.get_chrome_download_path()) as browser:
            tab = await browser.create_tab("")
            os.killpg(browser.pid, 9)
            with pytest.raises(tavelle.BrowserClosedError):
                await tab.send_command("Runtime.evaluate", {"expression": "new Promise(() => {})"})

    asyncio.run(asyncio.wait_for(run(), 60))


@pytest.mark.parametrize(
    "script, message",
    [
        (None, "No such file"),
        ("#!/bin/sh\necho 'missing libraries' >&2\nexit 1\n", "missing libraries"),
        ("#!/bin/sh\nexec sleep 30\n", "did not answer within 1 s"),
    ],
    ids=["missing", "exits-at-start", "never-answers"],
)
def test_a_browser_that_does_not_start_raises_browser_failed(tmp_path, script, message):
    path = tmp_path / "chromium"
    if script is not None:
        executable(path, script)
    browser = tavelle.Browser(path, start_timeout=1.0)
    with pytest.raises(tavelle.BrowserFailedError, match=message):
        asyncio.run(asyncio.wait_for(browser.open(), 30))
    assert browser.pid is None


def test_discovery_prefers_the_override_and_never_downloads(tmp_path, monkeypatch):
    on_path = executable(tmp_path / "chromium", "#!/bin/sh\n")
    named = executable(tmp_path / "named", "#!/bin/sh\n")
    not_executable = tmp_path / "plain"
    not_executable.write_text("")
    monkeypatch.setenv("PATH", str(tmp_path))
    monkeypatch.setattr("tavelle._discovery.INSTALLED_PATHS", ())

    monkeypatch.delenv("TAVELLE_BROWSER", raising=False)
    assert tavelle.get_chrome_download_path() == on_path
    monkeypatch.setenv("TAVELLE_BROWSER", str(named))
    assert tavelle.get_chrome_download_path() == named
    # A wrong override is reported, not replaced by another browser.
    monkeypatch.setenv("TAVELLE_BROWSER", str(not_executable))
    assert tavelle.get_chrome_download_path() is None
    with pytest.raises(tavelle.BrowserFailedError, match="TAVELLE_BROWSER"):
        tavelle.get_chrome_sync()

    monkeypatch.delenv("TAVELLE_BROWSER")
    on_path.unlink()
    assert tavelle.get_chrome_download_path() is None
    with pytest.raises(tavelle.BrowserFailedError, match="install the system package 'chromium'"):
        tavelle.get_chrome_sync()


class RecordingProxy:
    """A proxy on 127.0.0.1 that notes the first line of every request it hears and refuses it."""

    def __init__(self):
        self.heard = []
        self._server = socket.create_server(("127.0.0.1", 0))
        self.url = f"http://127.0.0.1:{self._server.getsockname()[1]}"
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                conn, _ = self._server.accept()
            except OSError:
                return
            with conn:
                conn.settimeout(2)
                try:
                    self.heard.append(conn.recv(4096).split(b"\r\n", 1)[0].decode("latin-1"))
                    conn.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")
                except OSError:
                    pass

    def close(self):
        self._server.close()


PROXY_VARIABLES = ("http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY")


async def load_and_watch(url, linger):
    """Loads url in a fresh browser; the URLs of the page's requests that loaded and of those that
    failed (with the browser's reason), after `linger` seconds more."""
    loaded, failed, by_id = [], {}, {}
    done = asyncio.Event()
    async with tavelle.Browser(tavelle.get_chrome_download_path(), headless=True) as browser:
        tab = await browser.create_tab("")
        await tab.send_command("Network.enable")
        await tab.send_command("Page.enable")
        tab.subscribe("Network.requestWillBeSent",
                      lambda e: by_id.__setitem__(e["params"]["requestId"], e["params"]["request"]["url"]))
        tab.subscribe("Network.loadingFinished",
                      lambda e: loaded.append(by_id.get(e["params"]["requestId"])))
        tab.subscribe("Network.loadingFailed",
                      lambda e: failed.__setitem__(by_id.get(e["params"]["requestId"]), e["params"]["errorText"]))
        tab.subscribe("Page.loadEventFired", lambda e: done.set())
        await tab.send_command("Page.navigate", {"url": url})
        await asyncio.wait_for(done.wait(), 15)
        await asyncio.sleep(linger)
    return loaded, failed


def serve_page(host, page):
    """A server on `host` that answers "/" with page() and every other path with nothing."""

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            body = page() if self.path == "/" else b""
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer((host, 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


@pytest.fixture
def page_with_remote_parts():
    """A page on 127.0.0.1 that also asks for a picture and a style sheet elsewhere."""
    remote = ["http://assets.example.test/logo.png", "https://fonts.example.test/face.css"]
    page = ("<!doctype html><html><head><link rel='stylesheet' href='%s'></head>"
            "<body><img src='%s'><img src='/own.png'></body></html>" % (remote[1], remote[0])).encode()
    server = serve_page("127.0.0.1", lambda: page)
    yield f"http://127.0.0.1:{server.server_address[1]}/", remote
    server.shutdown()
    server.server_close()


# With every proxy variable aimed at a listening proxy, the browser asks it for nothing: not for
# updates, the time or a sign-in of its own (which come within a second or two of its start), nor
# for the page's parts elsewhere, which fail; the loopback page loads straight.
def test_a_proxy_in_the_environment_hears_nothing_from_the_browser(page_with_remote_parts, monkeypatch):
    url, remote = page_with_remote_parts
    proxy = RecordingProxy()
    try:
        for name in PROXY_VARIABLES:
            monkeypatch.setenv(name, proxy.url)
        monkeypatch.delenv("no_proxy", raising=False)
        monkeypatch.delenv("NO_PROXY", raising=False)
        loaded, failed = asyncio.run(asyncio.wait_for(load_and_watch(url, 4.0), 60))
    finally:
        proxy.close()
    assert proxy.heard == []
    assert {url, url + "own.png"} <= set(loaded)
    assert {failed.get(u) for u in remote} == {"net::ERR_NAME_NOT_RESOLVED"}


PROBE = r"""
import asyncio, json, sys
sys.path[:0] = [sys.argv[1]]
import test_browser

near = test_browser.serve_page("127.0.0.2", lambda: b"")
page = test_browser.serve_page("127.0.0.1", lambda: (
    b"<!doctype html><img src='http://192.0.2.1/far.png'>"
    b"<img src='http://127.0.0.2:%d/near.png'>" % near.server_address[1]))
url = "http://127.0.0.1:%d/" % page.server_address[1]
loaded, failed = asyncio.run(test_browser.load_and_watch(url, 0))
print(json.dumps({"url": url, "loaded": loaded, "failed": failed}))
"""


# Without a proxy: an address elsewhere is never even connected to (it fails to resolve, where a
# try would fail as unreachable), and every loopback address loads. Run in a network namespace of
# its own that has nothing but loopback, so that nothing could leave the machine if it were tried.
def test_without_a_proxy_nothing_but_loopback_is_connected_to(monkeypatch):
    unshare, ip = shutil.which("unshare"), shutil.which("ip") or "/usr/sbin/ip"
    if unshare is None or not os.access(ip, os.X_OK):
        pytest.skip("unshare and ip (util-linux, iproute2) make the network namespace")
    if subprocess.run([unshare, "-n", "true"], capture_output=True).returncode != 0:
        pytest.skip("no network namespace can be made here (it takes root)")
    for name in PROXY_VARIABLES:
        monkeypatch.delenv(name, raising=False)
    ran = subprocess.run(
        [unshare, "-n", "sh", "-c", f'{ip} link set lo up && exec "$0" -c "$1" "$2"',
         sys.executable, PROBE, str(Path(__file__).parent)],
        capture_output=True, text=True, timeout=120)
    assert ran.returncode == 0, ran.stderr
    seen = json.loads(ran.stdout.strip().splitlines()[-1])
    near = [u for u in seen["loaded"] if u and u.startswith("http://127.0.0.2:")]
    assert seen["url"] in seen["loaded"] and near
    assert seen["failed"] == {"http://192.0.2.1/far.png": "net::ERR_NAME_NOT_RESOLVED"}

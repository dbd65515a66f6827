# Captures a full-page screenshot of a running Flarn preview.
# Usage: python flarn_screenshot.tpl.py <url> <output_png_path>
#
# On any failure (browser missing, time-out, navigation error) the script exits non-zero and
# writes nothing; the caller treats a missing output file as no screenshot available, not as an
# error.

import asyncio
import base64
import os
import shutil
import sys
from pathlib import Path

import tavelle

try:
    from tavelle.cli._cli_utils import get_chrome_download_path
except Exception:
    get_chrome_download_path = None

_VIEWPORT_W = 1280
_VIEWPORT_H = 800
_IDLE_MS = 1500
_IDLE_WAIT_TIMEOUT_S = 8.0
_OVERALL_TIMEOUT_S = 20.0

_BROWSER_NAMES = (
    "google-chrome-stable",
    "google-chrome",
    "chromium",
    "chromium-browser",
    "chrome",
    "Chrome",
    "Google Chrome",
    "Google Chrome for Testing",
)


def _usable(path):
    return bool(path) and os.path.exists(path) and os.access(path, os.X_OK)


def find_chrome_path():
    from_env = os.environ.get("BROWSER_PATH")
    if from_env and _usable(from_env):
        return from_env
    if get_chrome_download_path is not None:
        try:
            downloaded = get_chrome_download_path()
        except Exception:
            downloaded = None
        if downloaded and _usable(str(downloaded)):
            return str(downloaded)
    for name in _BROWSER_NAMES:
        found = shutil.which(name)
        if found:
            return found
    return None


async def _capture(url, chrome_path):
    loop = asyncio.get_running_loop()
    settled = asyncio.Event()
    state = {"in_flight": 0, "seen_request": False, "timer": None}

    def cancel_timer():
        if state["timer"] is not None:
            state["timer"].cancel()
            state["timer"] = None

    async def on_request(_event):
        state["seen_request"] = True
        state["in_flight"] += 1
        cancel_timer()

    async def on_done(_event):
        state["in_flight"] = max(0, state["in_flight"] - 1)
        if state["in_flight"] == 0 and state["seen_request"]:
            cancel_timer()
            state["timer"] = loop.call_later(_IDLE_MS / 1000.0, settled.set)

    async with tavelle.Browser(chrome_path, headless=True) as browser:
        tab = await browser.create_tab("")
        await tab.send_command(
            "Emulation.setDeviceMetricsOverride",
            {"width": _VIEWPORT_W, "height": _VIEWPORT_H, "deviceScaleFactor": 1, "mobile": False},
        )
        # Network events are enabled before the handlers are subscribed, so none is missed
        # between the two once the page starts loading.
        await tab.send_command("Network.enable")
        tab.subscribe("Network.requestWillBeSent", on_request)
        tab.subscribe("Network.loadingFinished", on_done)
        tab.subscribe("Network.loadingFailed", on_done)
        await tab.send_command("Page.navigate", {"url": url})
        try:
            # A page that keeps polling never settles; what it shows by then is captured.
            await asyncio.wait_for(settled.wait(), timeout=_IDLE_WAIT_TIMEOUT_S)
        except asyncio.TimeoutError:
            pass
        cancel_timer()
        response = await tab.send_command(
            "Page.captureScreenshot", {"format": "png", "captureBeyondViewport": True}
        )
    data = (response.get("result") or {}).get("data")
    if not data:
        return None
    return base64.b64decode(data)


async def main(argv):
    if len(argv) != 2:
        print("usage: flarn_screenshot.tpl.py <url> <output_png_path>", file=sys.stderr)
        return 2
    url, output = argv
    chrome_path = find_chrome_path()
    if chrome_path is None:
        print("No Chrome/Chromium executable found", file=sys.stderr)
        return 1
    try:
        png = await asyncio.wait_for(_capture(url, chrome_path), timeout=_OVERALL_TIMEOUT_S)
    except Exception as e:
        print(f"Screenshot capture failed: {e}", file=sys.stderr)
        return 1
    if not png:
        print("Screenshot capture returned no data", file=sys.stderr)
        return 1
    target = Path(output)
    partial = target.with_name(target.name + ".part")
    try:
        target.parent.mkdir(parents=True, exist_ok=True)
        partial.write_bytes(png)
        os.replace(partial, target)
    except OSError as e:
        try:
            partial.unlink()
        except OSError:
            pass
        print(f"Failed to write screenshot: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(asyncio.run(main(sys.argv[1:])))

"""Drives the machine's Chromium headless over the DevTools protocol.

    async with tavelle.Browser(path, headless=True) as browser:
        tab = await browser.create_tab("")
        tab.subscribe("Page.loadEventFired", handler)     # async or plain callable
        await tab.send_command("Page.enable")
        response = await tab.send_command("Page.navigate", {"url": url})
        response["result"]                                  # the command's result object

The browser talks over a pair of pipes rather than a debugging port, so no other program on the
machine can reach it; it runs with a private profile folder that is removed on close.
"""

from tavelle._browser import Browser, Tab
from tavelle._discovery import get_chrome_download_path, get_chrome_sync
from tavelle._errors import BrowserClosedError, BrowserFailedError, ProtocolError

__version__ = "1.0.0"

__all__ = [
    "Browser",
    "BrowserClosedError",
    "BrowserFailedError",
    "ProtocolError",
    "Tab",
    "get_chrome_download_path",
    "get_chrome_sync",
]

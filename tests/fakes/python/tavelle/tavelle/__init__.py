"""Test stand-in of the browser-automation package, put on the path by tests (no wheel).

TAVELLE_FAKE_CHROME names the downloaded browser it reports. Downloading is refused loudly: the
studio's code must never ask for it.
"""

import os
from pathlib import Path


class BrowserFailedError(Exception):
    pass


def get_chrome_download_path():
    path = os.environ.get("TAVELLE_FAKE_CHROME")
    return Path(path) if path else None


def get_chrome_sync(*args, **kwargs):
    marker = os.environ.get("TAVELLE_FAKE_DOWNLOAD_MARKER")
    if marker:
        Path(marker).write_text("download requested")
    raise RuntimeError("browser download requested")

"""Test stand-in of the studio's image exporter: renders a blank PNG of the asked size.

start_sync_server starts a server thread that idles until the process ends; the browser path it
was given is kept in `started_with`. PICTREL_FAKE_START_ERROR makes the start fail with that text.
"""

import os
import struct
import threading
import zlib

__version__ = "1.0.0"

started_with = None
_global_server = None


class _Server:
    def __init__(self):
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._stop.wait, name="pictrel-server", daemon=True)
        self._thread.start()


def start_sync_server(path=None, **kwargs):
    global _global_server, started_with
    error = os.environ.get("PICTREL_FAKE_START_ERROR")
    if error:
        raise RuntimeError(error)
    started_with = path
    _global_server = _Server()
    return _global_server


def _chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def render_png(width, height):
    header = struct.pack(">IIBBBBB", width, height, 8, 0, 0, 0, 0)
    rows = b"".join(b"\x00" + b"\xff" * width for _ in range(height))
    return (b"\x89PNG\r\n\x1a\n" + _chunk(b"IHDR", header) + _chunk(b"IDAT", zlib.compress(rows))
            + _chunk(b"IEND", b""))

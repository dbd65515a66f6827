"""Renders figure JSON (a list of traces and a layout) to PNG, JPEG, WebP, SVG or PDF.

Rendering needs no display and no browser. `render` draws one figure; `start_sync_server` starts
a render thread that every later `render` call of the process goes through, so figures are drawn
one at a time on one thread however many threads ask for them.
"""

import concurrent.futures
import json
import queue
import threading

from pictrel._errors import PictrelError, PictrelWarning

__version__ = "1.0.0"
__all__ = [
    "FORMATS",
    "PictrelError",
    "PictrelWarning",
    "render",
    "start_sync_server",
    "stop_sync_server",
    "write",
]

FORMATS = ("png", "jpeg", "jpg", "webp", "svg", "pdf")
_MAX_PIXELS = 10_000

_WARM_UP = {
    "data": [{"type": "bar", "x": ["a", "b"], "y": [1, 2], "name": "a"}],
    "layout": {"title": {"text": "warm-up"}, "xaxis": {"title": {"text": "x"}}},
}

_global_server = None
_server_lock = threading.Lock()
_direct_lock = threading.Lock()


def _figure(fig):
    if isinstance(fig, (bytes, bytearray)):
        try:
            fig = fig.decode("utf-8")
        except UnicodeDecodeError:
            raise PictrelError("figure JSON is not UTF-8 text") from None
    if isinstance(fig, str):
        try:
            fig = json.loads(fig)
        except json.JSONDecodeError as e:
            raise PictrelError(f"figure JSON cannot be read: {e}") from None
    if hasattr(fig, "to_vexora_json") and not isinstance(fig, dict):
        fig = fig.to_vexora_json()
    if not isinstance(fig, dict):
        raise PictrelError(f"a figure must be a JSON object, not {type(fig).__name__}")
    data = fig.get("data", [])
    if data is None:
        data = []
    if not isinstance(data, list):
        raise PictrelError(
            f'the figure\'s "data" must be a list of traces, not {type(data).__name__}'
        )
    for i, trace in enumerate(data):
        if not isinstance(trace, dict):
            raise PictrelError(f"trace {i} must be an object, not {type(trace).__name__}")
    layout = fig.get("layout", {})
    if layout is None:
        layout = {}
    if not isinstance(layout, dict):
        raise PictrelError(f'the figure\'s "layout" must be an object, not {type(layout).__name__}')
    return {"data": data, "layout": layout}


def _size(name, value):
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise PictrelError(f"{name} must be a number of pixels, not {value!r}")
    if value != value or value < 1 or value > _MAX_PIXELS:
        raise PictrelError(f"{name} must be between 1 and {_MAX_PIXELS} pixels, not {value!r}")
    return int(round(value))


def _format(format):
    if not isinstance(format, str) or format.lower() not in FORMATS:
        raise PictrelError(f"format must be one of {', '.join(FORMATS)}, not {format!r}")
    format = format.lower()
    return "jpeg" if format == "jpg" else format


def _job(fig, format, width, height, scale):
    fig = _figure(fig)
    layout = fig["layout"]
    width = _size("width", width if width is not None else layout.get("width") or 700)
    height = _size("height", height if height is not None else layout.get("height") or 500)
    if isinstance(scale, bool) or not isinstance(scale, (int, float)) or not 0 < scale <= 10:
        raise PictrelError(f"scale must be a number above 0 and at most 10, not {scale!r}")
    if width * scale > _MAX_PIXELS or height * scale > _MAX_PIXELS:
        raise PictrelError(f"the scaled image may be at most {_MAX_PIXELS} pixels on a side")
    return fig, _format(format), width, height, float(scale)


def render(fig, format="png", width=None, height=None, scale=1):
    """The image of `fig` (a figure dictionary, or its JSON text) as bytes.

    Width and height (in pixels, before `scale`) default to the layout's own, then 700 by 500.
    Raises `PictrelError` for input that is not a figure or for a size or format it cannot draw;
    a trace it cannot draw is left out with a `PictrelWarning`.
    """
    job = _job(fig, format, width, height, scale)
    server = _global_server
    if server is not None and server.is_alive():
        return server.submit(job).result()
    from pictrel._render import draw

    with _direct_lock:
        return draw(*job)


def write(fig, file, format=None, width=None, height=None, scale=1):
    """Writes the image of `fig` to `file` (a path or a binary file object).

    The format defaults to the path's extension, then to PNG.
    """
    if format is None:
        name = str(getattr(file, "name", file))
        format = name.rsplit(".", 1)[-1] if "." in name.rsplit("/", 1)[-1] else "png"
    data = render(fig, format=format, width=width, height=height, scale=scale)
    if hasattr(file, "write"):
        file.write(data)
    else:
        with open(file, "wb") as f:
            f.write(data)


class _Server:
    """One thread that draws the figures handed to it, in arrival order."""

    def __init__(self, browser_path=None):
        # Accepted for callers that name a browser; drawing needs none.
        self.browser_path = browser_path
        self._jobs = queue.Queue()
        self._thread = threading.Thread(target=self._serve, name="pictrel-server", daemon=True)
        self._thread.start()

    def _serve(self):
        from pictrel._render import draw

        # The first drawing of a process loads fonts and fills caches: do it before any caller
        # waits for an image.
        try:
            with _direct_lock:
                draw(_WARM_UP, "png", 64, 48, 1.0)
        except Exception:
            pass
        while True:
            item = self._jobs.get()
            if item is None:
                return
            job, future = item
            if not future.set_running_or_notify_cancel():
                continue
            try:
                with _direct_lock:  # a render begun before the server started may still run
                    future.set_result(draw(*job))
            except BaseException as e:  # handed to the caller that waits for the image
                future.set_exception(e)

    def is_alive(self):
        return self._thread.is_alive()

    def submit(self, job):
        future = concurrent.futures.Future()
        self._jobs.put((job, future))
        return future

    def stop(self):
        self._jobs.put(None)
        self._thread.join()


def start_sync_server(path=None, **kwargs):
    """Starts the render thread (once per process) and returns it; later calls return it again."""
    global _global_server
    with _server_lock:
        if _global_server is None or not _global_server.is_alive():
            _global_server = _Server(path)
        return _global_server


def stop_sync_server():
    """Stops the render thread; later renders draw on the calling thread."""
    global _global_server
    with _server_lock:
        server, _global_server = _global_server, None
    if server is not None:
        server.stop()

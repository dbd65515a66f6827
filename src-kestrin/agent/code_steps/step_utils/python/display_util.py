"""Serialisation of display() results and figure thumbnails for the Vexora Studio runtime.

The runner appended to every artifact calls _serialize_result on what display() returned and
prints _dumps of it between the result markers. Figures get a dark and a light thumbnail rendered
by the image exporter, which needs a browser: the one named by BROWSER_PATH, or one the browser
package has already downloaded. This module never downloads a browser itself.

Every diagnostic goes to standard error, so that standard output carries only the program's own
prints and the result markers.
"""

import base64
import json
import os
import re
import shutil
import sys
import threading
import traceback
import warnings
from pathlib import Path

try:
    from vexora.utils import VexoraJSONEncoder as _BaseJSONEncoder
except Exception:  # tables, scalars and text serialise without the plotting library
    _BaseJSONEncoder = json.JSONEncoder

_pictrel_ready = threading.Event()
_pictrel_start_lock = threading.Lock()
_pictrel_started = False
_pictrel_error = None
_pictrel_server_thread = None
_pictrel_recovery_attempted = False
_pictrel_render_timed_out = False
_pictrel_startup_timed_out = False

_MAX_TRACES = 30
_SCATTERGL_THRESHOLD = 10_000
_SCATTERGL_POINT_LIMIT = 100_000
_DEFAULT_POINT_LIMIT = 20_000
_POINT_COUNT_KEYS = ("x", "y", "z", "lat", "lon", "values", "labels")
_TRUNCATED_KEYS = _POINT_COUNT_KEYS + ("text", "hovertext", "customdata", "ids")
_TRUNCATED_MARKER_KEYS = ("color", "size", "opacity", "symbol")


def _thumbnail_wait_seconds():
    """The backend's limit of each thumbnail wait (THUMBNAIL_WAIT_SECONDS), else 10 seconds."""
    try:
        seconds = int(os.environ.get("THUMBNAIL_WAIT_SECONDS", ""))
    except ValueError:
        return 10
    return seconds if seconds > 0 else 10


_PICTREL_READY_TIMEOUT_SECONDS = _thumbnail_wait_seconds()
_TO_IMAGE_TIMEOUT_SECONDS = _PICTREL_READY_TIMEOUT_SECONDS
_FONT_FAMILY = "Inter, -apple-system, BlinkMacSystemFont, sans-serif"
_SMALL_BROWSER_BYTES = 100 * 1024 * 1024

_DEFAULT_COLORSCALE = [[0, "rgba(132, 94, 238, 0.05)"], [1, "rgba(132, 94, 238, 0.9)"]]
_COLORSCALE_PROPS = {
    "colorscale": _DEFAULT_COLORSCALE,
    "colorbar": {"ypad": 0, "outlinewidth": 0, "title": {"side": "right"}},
}
_MARKER_CS = {"marker": _COLORSCALE_PROPS}

_CARTESIAN_AXIS_RE = re.compile(r"^[xy]axis\d*$")
_SCENE_RE = re.compile(r"^scene\d*$")
_POLAR_RE = re.compile(r"^polar\d*$")
_TERNARY_RE = re.compile(r"^ternary\d*$")
_GEO_RE = re.compile(r"^geo\d*$")
_SMITH_RE = re.compile(r"^smith\d*$")
_MAPBOX_RE = re.compile(r"^mapbox\d*$")
_MAP_RE = re.compile(r"^map\d*$")

_COLORWAY = ["#845EEE", "#55B685", "#E9A23B", "#DA5597", "#52B3D0"]

_LIGHT_THEME = {
    "paper_bgcolor": "#ffffff",
    "plot_bgcolor": "#ffffff",
    "text_color": "#1c2024",
    "grid_color": "#d9d9e0",
    "table_header_bg": "#f0f0f3",
    "table_cell_bg": "#ffffff",
    "colorway": _COLORWAY,
}

_DARK_THEME = {
    "paper_bgcolor": "#111111",
    "plot_bgcolor": "#111111",
    "text_color": "#eeeef0",
    "grid_color": "#3a3f4b",
    "table_header_bg": "#2b2f3a",
    "table_cell_bg": "#1e2028",
    "colorway": _COLORWAY,
}


def _log(message):
    print(message, file=sys.stderr, flush=True)


class _SafeJSONEncoder(_BaseJSONEncoder):
    """Writes what the plotting library's encoder cannot handle as its text.

    For pandas extension data types (Int64Dtype, StringDtype and the like) and other values that
    get past a data frame's conversion to records.
    """

    def default(self, o):
        try:
            return super().default(o)
        except TypeError:
            return str(o)


def _not_a_number(_constant):
    return None


def _dumps(obj):
    # The encoder writes a float that is not finite as a bare NaN, Infinity or -Infinity, which
    # no strict JSON reader takes, and pandas gives NaN for every missing cell of a table. Such
    # values become null. Only a text holding one of those words can hold such a value, so the
    # second pass (back through the reader, where the constants turn into None) runs only then;
    # words inside strings are left as they are.
    text = json.dumps(obj, cls=_SafeJSONEncoder)
    if "NaN" not in text and "Infinity" not in text:
        return text
    return json.dumps(json.loads(text, parse_constant=_not_a_number))


# --- Result serialisation ---------------------------------------------------------------------


def _flat_column_name(column):
    if isinstance(column, tuple):
        return "_".join(str(level) for level in column).strip("_")
    return str(column)


def _serialize_dataframe(obj):
    frame = obj
    if getattr(obj.columns, "nlevels", 1) > 1:
        frame = obj.copy()
        frame.columns = [_flat_column_name(c) for c in obj.columns]
    return {
        "type": "dataframe",
        "data": frame.to_dict(orient="records"),
        "total_rows": len(frame),
        "columns": [str(c) for c in frame.columns],
    }


def _serialize_figure(obj):
    _ensure_pictrel_started()
    form = obj.to_vexora_json()
    result = {"type": "figure", "data": form.get("data", []), "layout": form.get("layout", {})}
    dark = _generate_thumbnail(obj, _DARK_THEME)
    light = _generate_thumbnail(obj, _LIGHT_THEME)
    if dark:
        result["thumbnail"] = dark
    if light:
        result["thumbnail_light"] = light
    return result


def _serialize_result(obj):
    if obj is None:
        return {"type": "none", "value": None}
    if hasattr(obj, "to_dict") and hasattr(obj, "columns"):
        return _serialize_dataframe(obj)
    if hasattr(obj, "to_dict") and hasattr(obj, "index"):
        return {"type": "dict", "data": {str(k): _serialize_result(v) for k, v in obj.to_dict().items()}}
    if hasattr(obj, "to_vexora_json"):
        return _serialize_figure(obj)
    if isinstance(obj, list):
        return {"type": "list", "items": [_serialize_result(item) for item in obj]}
    if isinstance(obj, dict):
        if "title" in obj and ("fig" in obj or "df" in obj):
            # The key test avoids asking a data frame for its truth value.
            inner = obj["fig"] if "fig" in obj else obj["df"]
            result = _serialize_result(inner)
            result["title"] = str(obj["title"])
            return result
        if "_display_type" in obj:
            result = {"type": obj["_display_type"]}
            for key, value in obj.items():
                if key != "_display_type":
                    result[key] = value
            return result
        return {"type": "dict", "data": {k: _serialize_result(v) for k, v in obj.items()}}
    if isinstance(obj, (str, int, float, bool)):
        return {"type": "primitive", "value": obj}
    return {"type": "text", "value": str(obj)}


# --- Traces and themes ------------------------------------------------------------------------


def _is_sequence(value):
    if isinstance(value, (list, tuple)):
        return True
    if isinstance(value, (str, bytes, dict)):
        return False
    return hasattr(value, "__len__") and hasattr(value, "__getitem__")


def _get_trace_point_count(trace):
    for key in _POINT_COUNT_KEYS:
        value = trace.get(key)
        if _is_sequence(value):
            return len(value)
    return 0


def _truncate_trace(trace, limit):
    out = dict(trace)
    for key in _TRUNCATED_KEYS:
        if _is_sequence(out.get(key)):
            out[key] = out[key][:limit]
    marker = out.get("marker")
    if isinstance(marker, dict):
        marker = dict(marker)
        for key in _TRUNCATED_MARKER_KEYS:
            if _is_sequence(marker.get(key)):
                marker[key] = marker[key][:limit]
        out["marker"] = marker
    return out


def _process_traces(traces):
    kept = [t for t in list(traces)[:_MAX_TRACES]]
    any_fill = any(isinstance(t, dict) and t.get("fill") for t in kept)
    out = []
    for trace in kept:
        if not isinstance(trace, dict):
            out.append(trace)
            continue
        trace = dict(trace)
        points = _get_trace_point_count(trace)
        if not any_fill and points > _SCATTERGL_THRESHOLD and trace.get("type") in (None, "scatter"):
            trace["type"] = "scattergl"
        limit = (
            _SCATTERGL_POINT_LIMIT
            if trace.get("type") in ("scattergl", "scatter3d")
            else _DEFAULT_POINT_LIMIT
        )
        if points > limit:
            trace = _truncate_trace(trace, limit)
        out.append(trace)
    return out


def _trace_templates(theme):
    scatter = [dict(opacity=0.8, marker=dict(_COLORSCALE_PROPS, size=8))]
    colorscale = [_COLORSCALE_PROPS]
    marker_cs = [_MARKER_CS]
    templates = {"scatter": scatter, "scattergl": scatter, "bar": [{}], "barpolar": [{}]}
    for name in (
        "heatmap", "contour", "histogram2d", "histogram2dcontour", "surface", "isosurface",
        "volume", "cone", "streamtube", "choropleth", "choroplethmapbox", "choroplethmap",
        "densitymapbox", "densitymap", "contourcarpet",
    ):
        templates[name] = colorscale
    for name in (
        "scatter3d", "scattergeo", "scattermapbox", "scattermap", "splom", "scatterternary",
        "scatterpolar", "scatterpolargl", "scattersmith", "treemap", "scattercarpet",
    ):
        templates[name] = marker_cs
    templates["mesh3d"] = [dict(_COLORSCALE_PROPS, flatshading=True)]
    templates["parcats"] = [{"line": _COLORSCALE_PROPS}]
    templates["table"] = [
        {
            "header": {
                "fill": {"color": theme["table_header_bg"]},
                "font": {"color": theme["text_color"]},
                "line": {"color": theme["grid_color"]},
            },
            "cells": {
                "fill": {"color": theme["table_cell_bg"]},
                "font": {"color": theme["text_color"]},
                "line": {"color": theme["grid_color"]},
            },
        }
    ]
    return templates


def _as_dict(value):
    return value if isinstance(value, dict) else {}


_SUBPLOT_AXES = (
    (_SCENE_RE, ("xaxis", "yaxis", "zaxis"), ("gridcolor", "linecolor", "zerolinecolor"), {}),
    (_POLAR_RE, ("radialaxis", "angularaxis"), ("gridcolor", "linecolor"), {}),
    (_TERNARY_RE, ("aaxis", "baxis", "caxis"), ("gridcolor", "linecolor"), {}),
    (_GEO_RE, ("lataxis", "lonaxis"), ("gridcolor",), {"showframe": False}),
    (_SMITH_RE, ("realaxis", "imaginaryaxis"), ("gridcolor", "linecolor"), {}),
)


def _build_subplot_themes(layout, theme):
    layout = _as_dict(layout)
    grid = theme["grid_color"]
    background = theme["plot_bgcolor"]
    axis_theme = {"gridcolor": grid, "linecolor": grid, "zerolinecolor": grid, "automargin": True}
    overrides = {}
    for key in ("xaxis", "yaxis"):
        overrides[key] = {**axis_theme, **_as_dict(layout.get(key))}
    for key, user in layout.items():
        if _CARTESIAN_AXIS_RE.match(key) and key not in overrides:
            overrides[key] = {**axis_theme, **_as_dict(user)}
            continue
        for pattern, axes, props, extra in _SUBPLOT_AXES:
            if pattern.match(key):
                settings = _as_dict(user)
                themed = {**settings, "bgcolor": background, **extra}
                for axis in axes:
                    themed[axis] = {**{p: grid for p in props}, **_as_dict(settings.get(axis))}
                overrides[key] = themed
        if _MAPBOX_RE.match(key) or _MAP_RE.match(key):
            style = "carto-darkmatter" if theme is _DARK_THEME else "carto-positron"
            overrides[key] = {"style": style, **_as_dict(user)}
    return overrides


# --- Image export server ----------------------------------------------------------------------


def _browser_package():
    try:
        import tavelle

        return tavelle
    except Exception:
        return None


def _downloaded_chrome():
    """The browser the browser package reports as downloaded, or None."""
    tavelle = _browser_package()
    if tavelle is None:
        return None
    try:
        path = tavelle.get_chrome_download_path()
    except Exception:
        return None
    return Path(path) if path else None


def _chrome_install_dir(chrome_path):
    """The downloaded installation folder ("chrome-...") that holds `chrome_path`, or None.

    Only a folder of the browser package's own download is ever removed: never a browser named by
    BROWSER_PATH, never a folder reached through a link, and only when the binary really lies in
    it.
    """
    if chrome_path is None or os.environ.get("BROWSER_PATH"):
        return None
    for parent in chrome_path.parents:
        if parent.name.startswith("chrome-"):
            try:
                if parent.is_symlink() or not parent.is_dir():
                    return None
                root = parent.parent.resolve(strict=True)
                folder = parent.resolve(strict=True)
                binary = chrome_path.resolve(strict=True)
            except Exception:
                return None
            if folder.parent != root or folder not in binary.parents:
                return None
            return folder
    return None


def _remove_chrome_dir(chrome_path):
    folder = _chrome_install_dir(chrome_path)
    if folder is None:
        return
    try:
        shutil.rmtree(folder)
        _log(f"[thumbnail] Removed Chrome directory: {folder}")
    except Exception as e:
        _log(f"[thumbnail] Could not remove Chrome directory: {e}")


def _chrome_server_kwargs():
    browser_path = os.environ.get("BROWSER_PATH")
    return {"path": browser_path} if browser_path else {}


def _start_server():
    global _pictrel_server_thread
    import pictrel

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        pictrel.start_sync_server(**_chrome_server_kwargs())
    _pictrel_server_thread = pictrel._global_server._thread
    return pictrel


def _start_pictrel(retry=True):
    global _pictrel_error
    try:
        browser_path = os.environ.get("BROWSER_PATH")
        if browser_path:
            _log(f"[thumbnail] Using BROWSER_PATH chromium: {browser_path}")
        else:
            local_chrome = _downloaded_chrome()
            _log(
                f"[thumbnail] Chrome path: {local_chrome} "
                f"(exists={local_chrome.exists() if local_chrome else False})"
            )
            if local_chrome is None or not local_chrome.exists():
                # No browser is downloaded from here: without one there are no thumbnails.
                _pictrel_error = RuntimeError("no browser: BROWSER_PATH is not set")
                _log("[thumbnail] No browser available (BROWSER_PATH is not set). Thumbnails disabled for this session.")
                return
        pictrel = _start_server()
        version = pictrel.__version__ if hasattr(pictrel, "__version__") else "unknown"
        _log(f"[thumbnail] Pictrel server started (thread={_pictrel_server_thread.name}, pictrel={version})")
    except PermissionError as exc:
        _pictrel_error = exc
        _log(
            f"[thumbnail] Chrome file permission denied ({exc}) — antivirus or Windows Defender may "
            "be locking a Chrome DLL. Thumbnails disabled for this session."
        )
    except Exception as exc:
        if retry:
            _log(f"[thumbnail] Pictrel startup failed ({exc}), re-syncing Chrome...")
            chrome = _downloaded_chrome()
            if chrome is not None and chrome.exists():
                try:
                    size = chrome.stat().st_size
                except Exception:
                    size = 0
                if size < _SMALL_BROWSER_BYTES:
                    _remove_chrome_dir(chrome)
            _start_pictrel(retry=False)
        else:
            _pictrel_error = exc
            _log(f"[thumbnail] Pictrel startup failed after retry: {exc}\n{traceback.format_exc()}")
    finally:
        _pictrel_ready.set()


def _ensure_pictrel_started():
    global _pictrel_started
    with _pictrel_start_lock:
        if _pictrel_started:
            return
        _pictrel_started = True
    threading.Thread(target=_start_pictrel, daemon=True).start()


def _recover_chrome_and_restart():
    global _pictrel_error, _pictrel_server_thread
    try:
        if not os.environ.get("BROWSER_PATH"):
            # A downloaded browser that crashes is removed; none is downloaded in its place.
            _remove_chrome_dir(_downloaded_chrome())
            raise RuntimeError("no browser to restart with: BROWSER_PATH is not set")
        _start_server()
        _log(f"[thumbnail] Pictrel server recovered after restart (thread={_pictrel_server_thread.name})")
    except Exception as exc:
        _pictrel_error = exc
        _log(f"[thumbnail] Chrome recovery failed: {exc}\n{traceback.format_exc()}")


def _is_browser_failure(exc):
    tavelle = _browser_package()
    failed = getattr(tavelle, "BrowserFailedError", None) if tavelle is not None else None
    return failed is not None and isinstance(exc, failed)


_previous_thread_excepthook = threading.excepthook


def _thread_excepthook(args):
    global _pictrel_error, _pictrel_recovery_attempted
    if _pictrel_server_thread is None or args.thread is not _pictrel_server_thread:
        _previous_thread_excepthook(args)
        return
    formatted = "".join(traceback.format_exception(args.exc_type, args.exc_value, args.exc_traceback))
    _log(f"[thumbnail] Pictrel server thread failed ({type(args.exc_value).__name__}): {args.exc_value}\n{formatted}")
    if not _pictrel_recovery_attempted and _is_browser_failure(args.exc_value):
        _pictrel_recovery_attempted = True
        threading.Thread(target=_recover_chrome_and_restart, daemon=True).start()
    else:
        _pictrel_error = args.exc_value


threading.excepthook = _thread_excepthook


# --- Thumbnails -------------------------------------------------------------------------------


def _generate_thumbnail(fig_obj, theme=None, width=735, height=473):
    global _pictrel_render_timed_out, _pictrel_startup_timed_out
    if _pictrel_render_timed_out or _pictrel_startup_timed_out:
        return None
    theme = theme if theme is not None else _DARK_THEME
    _ensure_pictrel_started()
    if not _pictrel_ready.wait(_PICTREL_READY_TIMEOUT_SECONDS):
        _pictrel_startup_timed_out = True
        _log(f"[thumbnail] Pictrel not ready after {_PICTREL_READY_TIMEOUT_SECONDS}s — skipping thumbnail")
        return None
    if _pictrel_error is not None:
        _log(f"[thumbnail] Pictrel failed to initialise: {_pictrel_error}")
        return None
    if _pictrel_server_thread is not None and not _pictrel_server_thread.is_alive():
        _log(f"[thumbnail] Pictrel server thread is dead (captured error: {_pictrel_error}); skipping thumbnail")
        return None
    try:
        import vexora.figures as vf
        import vexora.io as vio

        form = fig_obj.to_vexora_json() if hasattr(fig_obj, "to_vexora_json") else fig_obj
        traces = _process_traces(form.get("data", []) or [])
        reduced = json.loads(_dumps({"data": traces, "layout": form.get("layout", {}) or {}}))
        layout = _as_dict(reduced.get("layout"))
        fig = vf.Figure(data=reduced.get("data", []), layout=layout)
        update = {
            "width": width,
            "height": height,
            "paper_bgcolor": theme["paper_bgcolor"],
            "plot_bgcolor": theme["plot_bgcolor"],
            "colorway": theme["colorway"],
            "hoverlabel": {
                "bgcolor": theme["table_header_bg"],
                "font": {"color": theme["text_color"], "family": _FONT_FAMILY},
                "bordercolor": theme["grid_color"],
            },
            "font": {"family": _FONT_FAMILY, "color": theme["text_color"], "size": 12},
            "legend": {"font": {"color": theme["text_color"]}},
            "margin": {"l": 50, "r": 30, "t": 40, "b": 40},
            "template": {"data": _trace_templates(theme)},
        }
        update.update(_build_subplot_themes(layout, theme))
        fig.update_layout(update)

        outcome = {}

        def _render():
            try:
                outcome["png"] = vio.to_image(fig, format="png", width=width, height=height)
            except BaseException as exc:  # handed to the waiting thread
                outcome["error"] = exc

        worker = threading.Thread(target=_render, daemon=True)
        worker.start()
        worker.join(_TO_IMAGE_TIMEOUT_SECONDS)
        if worker.is_alive():
            _pictrel_render_timed_out = True
            _log(f"[thumbnail] to_image() did not complete within {_TO_IMAGE_TIMEOUT_SECONDS}s — skipping remaining thumbnails")
            return None
        if "error" in outcome:
            raise outcome["error"]
        return base64.b64encode(outcome["png"]).decode("ascii")
    except Exception as e:
        _log(f"[thumbnail] Failed to generate thumbnail: {e}\n{traceback.format_exc()}")
        return None

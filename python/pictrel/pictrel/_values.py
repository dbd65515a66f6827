"""Reading the values of figure JSON: numbers, dates, categories, colours and colour scales."""

import re

import matplotlib
import matplotlib.colors as mcolors
import numpy as np

_PX_TO_PT = 0.72  # layouts give sizes in pixels; matplotlib's text is in points at 100 dpi
_MAX_TEXT_LABELS = 200
_DATE_RE = re.compile(r"^\d{4}-\d{2}(-\d{2})?([T ]\d{2}:\d{2}(:\d{2}(\.\d+)?)?)?")
_LINE_DASHES = {"dash": "--", "dot": ":", "dashdot": "-.", "longdash": "--", "longdashdot": "-."}


def _obj(value):
    return value if isinstance(value, dict) else {}


def _text(value):
    if isinstance(value, dict):
        value = value.get("text")
    if value is None:
        return ""
    return re.sub(r"<br\s*/?>", "\n", re.sub(r"</?(b|i|sup|sub|span)[^>]*>", "", str(value)))


def _merge_under(base, over):
    out = dict(base)
    for k, v in over.items():
        out[k] = (
            _merge_under(out[k], v) if isinstance(v, dict) and isinstance(out.get(k), dict) else v
        )
    return out


_RGB_RE = re.compile(r"^rgba?\(\s*([\d.]+)\s*,\s*([\d.]+)\s*,\s*([\d.]+)\s*(?:,\s*([\d.]+)\s*)?\)$")


def _colour(value, default=None):
    if not isinstance(value, str):
        return default
    text = value.strip().lower()
    m = _RGB_RE.match(text)
    if m:
        r, g, b = (min(float(m.group(i)), 255.0) / 255 for i in (1, 2, 3))
        a = float(m.group(4)) if m.group(4) is not None else 1.0
        return (r, g, b, min(max(a, 0.0), 1.0))
    try:
        return mcolors.to_rgba(text)
    except ValueError:
        return default


def _is_number(v):
    return isinstance(v, (int, float)) and not isinstance(v, bool)


def _numbers(values):
    out = np.full(len(values), np.nan)
    for i, v in enumerate(values):
        if _is_number(v):
            out[i] = v
        elif isinstance(v, str):
            try:
                out[i] = float(v)
            except ValueError:
                pass
    out[~np.isfinite(out)] = np.nan  # an infinity cannot be placed on an axis
    return out


def _as_list(value):
    if isinstance(value, (list, tuple)):
        return list(value)
    return None


def _axis_values(values):
    """Numbers, dates or categories, whichever all present values are."""
    present = [v for v in values if v is not None]
    if present and all(_is_number(v) for v in present):
        numbers = np.array([np.nan if v is None else v for v in values], dtype=float)
        numbers[~np.isfinite(numbers)] = np.nan
        return "number", numbers
    if present and all(isinstance(v, str) and _DATE_RE.match(v) for v in present):
        try:
            return "date", np.array(
                [
                    (
                        np.datetime64(_DATE_RE.match(v).group(0).replace(" ", "T"))
                        if v
                        else np.datetime64("NaT")
                    )
                    for v in values
                ],
                dtype="datetime64[ms]",
            )
        except ValueError:
            pass
    return "category", [("" if v is None else _short(v)) for v in values]


def _short(v):
    text = v if isinstance(v, str) else json_text(v)
    return text[:-9] if text.endswith("T00:00:00") else text


def json_text(v):
    if isinstance(v, float) and v.is_integer():
        return str(int(v))
    return str(v)


def _colormap(scale):
    if isinstance(scale, str):
        for name in (scale, scale.lower(), scale.capitalize()):
            if name in matplotlib.colormaps:
                return matplotlib.colormaps[name]
        return matplotlib.colormaps["viridis"]
    if isinstance(scale, list) and len(scale) >= 2:
        stops = []
        for entry in scale:
            if isinstance(entry, (list, tuple)) and len(entry) == 2 and _is_number(entry[0]):
                colour = _colour(entry[1])
                if colour is not None:
                    stops.append((min(max(float(entry[0]), 0.0), 1.0), colour))
        if len(stops) >= 2:
            stops.sort(key=lambda s: s[0])
            if stops[0][0] > 0:
                stops.insert(0, (0.0, stops[0][1]))
            if stops[-1][0] < 1:
                stops.append((1.0, stops[-1][1]))
            return mcolors.LinearSegmentedColormap.from_list("scale", stops)
    return matplotlib.colormaps["viridis"]


def _valid_domain(d):
    return isinstance(d, list) and len(d) == 2 and all(_is_number(v) for v in d) and d[0] < d[1]

"""Auto-generated wrapper for a deployed code-result step.

Loads output.json (the serialised result of the step's display() call) and renders it with Flarn
in the light theme of studio_theme.py.
"""

import base64
import json
import keyword
import os
import re

import flarn
from flarn import data_table, dcc, html
import numpy as np
import pandas as pd
import vexora.figures as vf

import studio_theme as _st  # registers the "studio" template

_HERE = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(_HERE, "output.json"), encoding="utf-8") as _f:
    OUTPUT = json.load(_f)

_BINS = 20
_MAX_ALPHA = 0.4


def _number(value):
    try:
        number = float(value)
    except (TypeError, ValueError):
        return None
    return None if number != number else number


def _column_stats(rows, columns):
    stats = {}
    for column in columns:
        numbers = [n for n in (_number(row.get(column)) for row in rows) if n is not None]
        if len(numbers) >= 2 and min(numbers) != max(numbers):
            stats[column] = (min(numbers), max(numbers))
    return stats


def _table_stats(stats):
    if not stats:
        return None
    lo = min(s[0] for s in stats.values())
    hi = max(s[1] for s in stats.values())
    return (lo, hi) if lo != hi else None


def _rgba(alpha):
    r, g, b = _st.VIOLET_RGB
    return "rgba(%d,%d,%d,%s)" % (r, g, b, round(alpha, 3))


def _bin_styles(column, lo, hi):
    styles = []
    span = hi - lo
    for i in range(_BINS):
        lower = lo + span * i / _BINS
        upper = lo + span * (i + 1) / _BINS
        if i == _BINS - 1:
            query = "{%s} >= %r" % (column, lower)
        else:
            query = "{%s} >= %r && {%s} < %r" % (column, lower, column, upper)
        styles.append(
            {
                "if": {"filter_query": query, "column_id": column},
                "backgroundColor": _rgba((i + 0.5) / _BINS * _MAX_ALPHA),
            }
        )
    return styles


def _conditional_styles(rows, columns, mode):
    if mode == "none" or not rows:
        return []
    stats = _column_stats(rows, columns)
    styles = []
    if mode == "column":
        for column, (lo, hi) in stats.items():
            styles += _bin_styles(column, lo, hi)
    elif mode == "table":
        whole = _table_stats(stats)
        if whole is not None:
            for column in stats:
                styles += _bin_styles(column, whole[0], whole[1])
    elif mode == "row":
        for index, row in enumerate(rows):
            cells = {c: _number(row.get(c)) for c in columns}
            numbers = [n for n in cells.values() if n is not None]
            if len(numbers) < 2 or min(numbers) == max(numbers):
                continue
            lo, hi = min(numbers), max(numbers)
            for column, value in cells.items():
                if value is None:
                    continue
                styles.append(
                    {
                        "if": {"row_index": index, "column_id": column},
                        "backgroundColor": _rgba((value - lo) / (hi - lo) * _MAX_ALPHA),
                    }
                )
    return styles


# --- Module-level frames of every table and every figure's plotted data ---------------------

_FIGURE_ARRAYS = (
    "x", "y", "z", "labels", "values", "parents", "ids", "text", "hovertext", "lat", "lon",
    "r", "theta", "a", "b", "c", "open", "high", "low", "close",
)
_RESERVED = {"app", "flarn_embedded"}
_frame_counter = [0]


def _one_dimensional(value):
    if isinstance(value, list):
        return value
    if isinstance(value, dict) and "bdata" in value and "dtype" in value:
        shape = value.get("shape")
        if isinstance(shape, (list, tuple)) and len(shape) > 1:
            return None
        if isinstance(shape, str) and "," in shape.strip(","):
            return None
        try:
            raw = base64.b64decode(value["bdata"])
            return np.frombuffer(raw, dtype=np.dtype(value["dtype"])).tolist()
        except Exception:
            return None
    return None


def _trace_frame(trace):
    arrays = {}
    for key in _FIGURE_ARRAYS:
        values = _one_dimensional(trace.get(key))
        if values is not None:
            arrays[key] = values
    if not arrays:
        return None
    longest = max(len(v) for v in arrays.values())
    return pd.DataFrame({k: v for k, v in arrays.items() if len(v) == longest})


def _figure_frame(figure):
    traces = [t for t in (figure.get("data") or []) if isinstance(t, dict)]
    frames = []
    for index, trace in enumerate(traces):
        frame = _trace_frame(trace)
        if frame is not None:
            frames.append((index, trace, frame))
    if not frames:
        return None
    if len(frames) == 1 and not frames[0][1].get("name"):
        return frames[0][2]
    stacked = []
    for index, trace, frame in frames:
        frame = frame.copy()
        frame.insert(0, "trace", trace.get("name") or "trace_%d" % index)
        stacked.append(frame)
    return pd.concat(stacked, ignore_index=True)


def _frame_name(title):
    name = re.sub(r"[^a-z0-9]+", "_", str(title or "").lower()).strip("_")
    if name and name[0].isdigit():
        name = "df_" + name
    if not name:
        name = "df" if _frame_counter[0] == 0 else "df_%d" % _frame_counter[0]
        _frame_counter[0] += 1
    base, suffix = name, 2
    while name in globals() or keyword.iskeyword(name) or name in _RESERVED:
        name = "%s_%d" % (base, suffix)
        suffix += 1
    return name


def _layout_title(figure):
    title = (figure.get("layout") or {}).get("title")
    if isinstance(title, dict):
        return title.get("text")
    return title


def _bind_frames(item, figures):
    if not isinstance(item, dict):
        return
    kind = item.get("type")
    if kind == "list":
        for child in item.get("items") or []:
            _bind_frames(child, figures)
    elif kind == "dataframe":
        rows = item.get("data") or []
        globals()[_frame_name(item.get("title"))] = pd.DataFrame(rows, columns=item.get("columns"))
    elif kind == "figure":
        figures.append(item)


def _bind_figure_frames(figures):
    for item in figures:
        frame = _figure_frame(item)
        if frame is not None:
            globals()[_frame_name(item.get("title") or _layout_title(item))] = frame


# --- Rendering ------------------------------------------------------------------------------


def _table(item):
    rows = item.get("data") or []
    columns = item.get("columns") or (list(rows[0].keys()) if rows else [])
    numeric = _column_stats(rows, columns)
    return data_table.DataTable(
        data=rows,
        columns=[
            dict(name=str(c), id=str(c), **({"type": "numeric"} if c in numeric else {}))
            for c in columns
        ],
        page_size=20,
        style_header={
            "backgroundColor": _st.HEADER_BG,
            "color": _st.TEXT_COLOR,
            "fontWeight": 600,
            "fontFamily": _st.MONO_FAMILY,
            "fontSize": "10px",
            "textTransform": "uppercase",
            "letterSpacing": "0.3px",
        },
        style_cell={
            "backgroundColor": _st.CELL_BG,
            "color": _st.MUTED_COLOR,
            "textAlign": "left",
            "fontFamily": _st.MONO_FAMILY,
            "fontSize": "12px",
            "border": "1px solid %s" % _st.GRID_COLOR,
        },
        style_data_conditional=_conditional_styles(rows, columns, _st.TABLE_FORMAT_MODE),
    )


def _figure(item):
    layout = dict(item.get("layout") or {})
    if "template" not in layout:
        layout["template"] = "studio" if _st.REGISTERED else _st.TEMPLATE
    return dcc.Graph(
        figure={"data": item.get("data") or [], "layout": layout}, style={"width": "100%"}
    )


def _stat_pairs(stats):
    # The utilities store stats cards as a list of [label, value] pairs (the form the agent is
    # taught); a mapping of label to value is taken too.
    if isinstance(stats, dict):
        return list(stats.items())
    pairs = []
    for entry in stats if isinstance(stats, (list, tuple)) else []:
        if isinstance(entry, (list, tuple)) and len(entry) == 2:
            pairs.append((entry[0], entry[1]))
        elif isinstance(entry, dict) and "label" in entry:
            pairs.append((entry.get("label"), entry.get("value", "")))
    return pairs


def _stats(item):
    boxes = []
    for label, value in _stat_pairs(item.get("stats")):
        boxes.append(
            html.Div(
                [
                    html.Div(
                        str(label),
                        style={
                            "fontSize": "9px",
                            "textTransform": "uppercase",
                            "color": _st.MUTED_COLOR,
                        },
                    ),
                    html.Div(
                        str(value),
                        style={
                            "fontSize": "13px",
                            "fontWeight": 500,
                            "fontFamily": _st.MONO_FAMILY,
                            "fontVariantNumeric": "tabular-nums",
                        },
                    ),
                ],
                style={
                    "backgroundColor": _st.HEADER_BG,
                    "border": "1px solid %s" % _st.GRID_COLOR,
                    "borderRadius": "4px",
                    "minWidth": "80px",
                    "padding": "8px 12px",
                },
            )
        )
    return html.Div(boxes, style={"display": "flex", "flexWrap": "wrap", "gap": "8px"})


def _render(item):
    if not isinstance(item, dict):
        return None
    kind = item.get("type")
    if kind == "title":
        return html.Div(
            str(item.get("value", "")),
            style={
                "fontSize": "14px",
                "fontWeight": 500,
                "color": _st.TEXT_COLOR,
                "marginBottom": "8px",
            },
        )
    if kind == "figure":
        return _figure(item)
    if kind == "dataframe":
        return _table(item)
    if kind == "markdown":
        return dcc.Markdown(
            str(item.get("value", "")), style={"fontSize": "14px", "lineHeight": 1.6}
        )
    if kind == "stats":
        return _stats(item)
    if kind in ("text", "primitive"):
        return html.Pre(
            str(item.get("value", "")),
            style={
                "fontFamily": _st.MONO_FAMILY,
                "fontSize": "13px",
                "backgroundColor": _st.HEADER_BG,
                "border": "1px solid %s" % _st.GRID_COLOR,
                "borderRadius": "6px",
                "padding": "12px 16px",
                "whiteSpace": "pre-wrap",
                "wordBreak": "break-word",
            },
        )
    if kind == "list":
        children = [c for c in (_render(child) for child in item.get("items") or []) if c is not None]
        return html.Div(children) if children else None
    return None


def _blocks(items):
    blocks = []
    for item in items:
        rendered = _render(item)
        if rendered is not None:
            blocks.append(html.Div(rendered, style={"marginBottom": "28px"}))
    return blocks


_ITEMS = (OUTPUT.get("items") or []) if isinstance(OUTPUT, dict) and OUTPUT.get("type") == "list" else [OUTPUT]

_figures = []
for _item in _ITEMS:
    _bind_frames(_item, _figures)
_bind_figure_frames(_figures)

app = flarn.Flarn(__name__)
app.layout = html.Div(
    _blocks(_ITEMS),
    style={
        "maxWidth": "1200px",
        "margin": "0 auto",
        "padding": "32px 24px",
        "fontFamily": _st.FONT_FAMILY,
        "color": _st.TEXT_COLOR,
    },
)

import flarn_embedded  # noqa: E402

# Shown inside pages of any origin; only the pages that embed the app (its platform's and the
# studio's) call it with the viewer's credentials.
_EMBEDDING_ORIGINS = {embedding_origins}
_embeddable = flarn_embedded.Embeddable(
    origins=["*"] + _EMBEDDING_ORIGINS, supports_credentials=True
)
_embeddable.plug(app)

if __name__ == "__main__":
    app.run(
        host=os.environ.get("HOST", "localhost"),
        port=int(os.environ.get("PORT", "8050")),
        debug=False,
    )

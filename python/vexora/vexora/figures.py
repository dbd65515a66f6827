"""Figures: a list of traces and a layout, kept as plain JSON-shaped dictionaries.

Traces and the layout are dictionaries (with attribute access for convenience), so a figure's
JSON form is a deep copy of them. Keyword arguments may use underscores to reach nested members:
``update_layout(xaxis_title_text="Month")`` sets ``layout["xaxis"]["title"]["text"]``.
"""

import copy
import json
import re

# Property names that themselves hold an underscore; they are never split into a path.
_COMPOUND_NAMES = frozenset(
    {
        "paper_bgcolor",
        "plot_bgcolor",
        "error_x",
        "error_y",
        "error_z",
        "open_close",
    }
)

# Members whose objects are the user's own data: stored as given, their keys never split.
_FREE_FORM = frozenset({"meta", "customdata", "userdata"})

_PROBED_NAMES = frozenset({"tolist", "to_pandas", "isoformat", "item", "dtype", "shape", "ndim"})

_AXIS_RE = {"x": re.compile(r"^xaxis\d*$"), "y": re.compile(r"^yaxis\d*$")}


def _split_path(key):
    parts = key.split("_")
    path = []
    i = 0
    while i < len(parts):
        if i + 1 < len(parts) and f"{parts[i]}_{parts[i + 1]}" in _COMPOUND_NAMES:
            path.append(f"{parts[i]}_{parts[i + 1]}")
            i += 2
        else:
            path.append(parts[i])
            i += 1
    if any(not p for p in path):  # a leading, trailing or doubled underscore: keep it whole
        return [key]
    return path


def _plain(value):
    """A copy of `value` in which figures and traces become plain dictionaries and arrays lists."""
    if isinstance(value, dict):
        return {k: _plain(v) for k, v in value.items()}
    if hasattr(value, "to_vexora_json"):
        return value.to_vexora_json()
    if getattr(getattr(value, "dtype", None), "kind", None) == "M":
        # numpy writes nanosecond times as whole numbers; microseconds come out as datetimes.
        return value.astype("datetime64[us]").tolist()
    if hasattr(value, "tolist") and not isinstance(value, (str, bytes)):
        return value.tolist()
    if isinstance(value, (list, tuple)):
        return [_plain(v) for v in value]
    return value


def _as_object(value, key):
    # A title given as text becomes {"text": ...} once one of its members is set.
    if isinstance(value, _Props):
        return value
    if isinstance(value, dict):
        return _Props(value)
    if key == "title" and isinstance(value, str):
        return _Props(text=value)
    return _Props()


def _merge(target, key, value):
    if isinstance(value, dict) and key not in _FREE_FORM:
        node = _as_object(target.get(key), key)
        dict.__setitem__(target, key, node)
        for k, v in value.items():
            _set_path(node, k, v)
    elif key == "title" and isinstance(target.get(key), dict) and isinstance(value, str):
        target[key]["text"] = value
    else:
        dict.__setitem__(target, key, _plain(value))


def _set_path(target, key, value):
    path = _split_path(key) if key not in target else [key]
    for part in path[:-1]:
        node = _as_object(target.get(part), part)
        dict.__setitem__(target, part, node)
        target = node
    _merge(target, path[-1], value)


def apply_update(target, update=None, **kwargs):
    """Merges `update` and `kwargs` into `target`, nested objects member by member."""
    if update is not None:
        if hasattr(update, "to_vexora_json") and not isinstance(update, dict):
            update = update.to_vexora_json()
        if not isinstance(update, dict):
            raise TypeError(f"an update must be a dictionary, not {type(update).__name__}")
        for k, v in update.items():
            _set_path(target, k, v)
    for k, v in kwargs.items():
        _set_path(target, k, v)
    return target


class _Props(dict):
    """A dictionary whose members can also be read and written as attributes."""

    def __getattr__(self, name):
        # An unset member reads as None, except the names that libraries probe objects with.
        if name.startswith("_") or name in _PROBED_NAMES:
            raise AttributeError(name)
        return self.get(name)

    def __setattr__(self, name, value):
        _set_path(self, name, value)

    def update(self, dict1=None, **kwargs):
        apply_update(self, dict1, **kwargs)
        return self

    def to_vexora_json(self):
        return _plain(dict(self))

    to_dict = to_vexora_json


class Layout(_Props):
    def __init__(self, dict1=None, **kwargs):
        super().__init__()
        apply_update(self, dict1, **kwargs)


class BaseTrace(_Props):
    """One series of a chart; its "type" names how it is drawn."""

    trace_type = None

    def __init__(self, dict1=None, **kwargs):
        super().__init__()
        if self.trace_type is not None:
            dict.__setitem__(self, "type", self.trace_type)
        apply_update(self, dict1, **kwargs)

    @property
    def type(self):
        return self.get("type", "scatter")


def _axis_name(ref):
    # "x" -> "xaxis", "y3" -> "yaxis3"
    return f"{ref[0]}axis{ref[1:]}"


def _trace_class(name, trace_type):
    return type(
        name, (BaseTrace,), {"trace_type": trace_type, "__doc__": f'A "{trace_type}" trace.'}
    )


_TRACE_TYPES = [
    "Bar",
    "Barpolar",
    "Box",
    "Candlestick",
    "Choropleth",
    "Choroplethmap",
    "Cone",
    "Contour",
    "Densitymap",
    "Funnel",
    "Funnelarea",
    "Heatmap",
    "Histogram",
    "Histogram2d",
    "Histogram2dContour",
    "Icicle",
    "Image",
    "Indicator",
    "Isosurface",
    "Mesh3d",
    "Ohlc",
    "Parcats",
    "Parcoords",
    "Pie",
    "Sankey",
    "Scatter",
    "Scatter3d",
    "Scattergeo",
    "Scattergl",
    "Scattermap",
    "Scatterpolar",
    "Scatterpolargl",
    "Scatterternary",
    "Splom",
    "Sunburst",
    "Surface",
    "Table",
    "Treemap",
    "Violin",
    "Volume",
    "Waterfall",
]

for _name in _TRACE_TYPES:
    globals()[_name] = _trace_class(_name, _name.lower())
del _name


def _as_trace(trace):
    if isinstance(trace, BaseTrace):
        return trace
    if hasattr(trace, "to_vexora_json"):
        trace = trace.to_vexora_json()
    if not isinstance(trace, dict):
        raise TypeError(
            f"a trace must be a dictionary or a trace object, not {type(trace).__name__}"
        )
    out = BaseTrace()
    apply_update(out, trace)
    return out


def _matches(trace, selector):
    if selector is None:
        return True
    if callable(selector):
        return bool(selector(trace))
    if isinstance(selector, int):
        return False  # handled by index in _select
    return all(trace.get(k, "scatter" if k == "type" else None) == v for k, v in selector.items())


class Figure:
    """A chart: `data` (a list of traces) and `layout` (a dictionary)."""

    def __init__(self, data=None, layout=None, frames=None, skip_invalid=False):
        self._grid = getattr(data, "_grid", None) if isinstance(data, Figure) else None
        if isinstance(data, Figure):
            data, layout = data.data, layout if layout is not None else data.layout
        elif isinstance(data, dict) and ("data" in data or "layout" in data):
            layout = layout if layout is not None else data.get("layout")
            data = data.get("data")
        if isinstance(data, (dict, BaseTrace)):
            data = [data]
        self._data = [_as_trace(t) for t in (data or [])]
        self._layout = Layout(copy.deepcopy(_plain(layout)) if layout is not None else None)

    # --- members -----------------------------------------------------------------------------

    @property
    def data(self):
        return tuple(self._data)

    @data.setter
    def data(self, traces):
        self._data = [_as_trace(t) for t in (traces or [])]

    @property
    def layout(self):
        return self._layout

    @layout.setter
    def layout(self, value):
        self._layout = Layout(_plain(value))

    # --- changes -----------------------------------------------------------------------------

    def _cell(self, row, col):
        if row is None and col is None:
            return None
        grid = getattr(self, "_grid", None)
        if not grid:
            raise ValueError("row and col need a figure made by make_subplots")
        cell = grid.get((row or 1, col or 1))
        if cell is None:
            rows = max(r for r, _ in grid)
            cols = max(c for _, c in grid)
            raise ValueError(f"no subplot at row {row}, col {col} of a {rows} by {cols} grid")
        return cell

    def add_trace(self, trace, row=None, col=None, secondary_y=None):
        trace = _as_trace(trace)
        cell = self._cell(row, col)
        if cell is not None:
            if cell["kind"] == "xy":
                dict.__setitem__(trace, "xaxis", cell["x"])
                y = cell.get("secondary") if secondary_y else cell["y"]
                if y is None:
                    raise ValueError(f"the subplot at row {row}, col {col} has no secondary y axis")
                dict.__setitem__(trace, "yaxis", y)
            else:
                apply_update(trace, domain=cell["domain"])
        self._data.append(trace)
        return self

    def add_traces(self, data, rows=None, cols=None, secondary_ys=None):
        data = list(data)
        rows = rows if isinstance(rows, (list, tuple)) else [rows] * len(data)
        cols = cols if isinstance(cols, (list, tuple)) else [cols] * len(data)
        seconds = secondary_ys if isinstance(secondary_ys, (list, tuple)) else [None] * len(data)
        for trace, row, col, second in zip(data, rows, cols, seconds):
            self.add_trace(trace, row=row, col=col, secondary_y=second)
        return self

    def update_layout(self, dict1=None, overwrite=False, **kwargs):
        apply_update(self._layout, dict1, **kwargs)
        return self

    def _select(self, selector):
        if isinstance(selector, int):
            return [self._data[selector]] if -len(self._data) <= selector < len(self._data) else []
        return [t for t in self._data if _matches(t, selector)]

    def update_traces(
        self,
        patch=None,
        selector=None,
        row=None,
        col=None,
        secondary_y=None,
        overwrite=False,
        **kwargs,
    ):
        for trace in self._select(selector):
            apply_update(trace, patch, **kwargs)
        return self

    def for_each_trace(self, fn, selector=None, row=None, col=None, secondary_y=None):
        for trace in self._select(selector):
            fn(trace)
        return self

    def _update_axes(self, letter, patch, selector, kwargs, row=None, col=None, secondary=None):
        cell = self._cell(row, col) if row is not None or col is not None else None
        if cell is not None:
            ref = cell.get("secondary") if secondary else cell.get(letter)
            names = [_axis_name(ref)] if ref else []
        else:
            names = [k for k in self._layout if _AXIS_RE[letter].match(k)]
            if f"{letter}axis" not in names:
                names.insert(0, f"{letter}axis")
        for name in names:
            axis = self._layout.get(name)
            if not isinstance(axis, _Props):
                axis = _as_object(axis, name)
                dict.__setitem__(self._layout, name, axis)
            if selector is not None and not _matches(axis, selector):
                continue
            apply_update(axis, patch, **kwargs)
        return self

    def update_xaxes(
        self, patch=None, selector=None, overwrite=False, row=None, col=None, **kwargs
    ):
        return self._update_axes("x", patch, selector, kwargs, row, col)

    def update_yaxes(
        self,
        patch=None,
        selector=None,
        overwrite=False,
        row=None,
        col=None,
        secondary_y=None,
        **kwargs,
    ):
        return self._update_axes("y", patch, selector, kwargs, row, col, secondary_y)

    def _append_layout_item(self, key, item):
        items = list(self._layout.get(key) or [])
        items.append(item)
        self._layout[key] = items
        return self

    def _in_cell(self, item, row, col):
        cell = self._cell(row, col)
        if cell is not None and cell["kind"] == "xy":
            for letter in ("x", "y"):
                ref = item.get(f"{letter}ref")
                if ref is None or ref == letter:
                    item[f"{letter}ref"] = cell[letter]
                elif ref == f"{letter} domain":
                    item[f"{letter}ref"] = f"{cell[letter]} domain"
        return item

    def add_annotation(self, arg=None, row=None, col=None, **kwargs):
        item = self._in_cell(apply_update(_Props(), arg, **kwargs), row, col)
        return self._append_layout_item("annotations", item)

    def add_shape(self, arg=None, row=None, col=None, **kwargs):
        item = self._in_cell(apply_update(_Props(), arg, **kwargs), row, col)
        return self._append_layout_item("shapes", item)

    @staticmethod
    def _spanning_shape(kind, horizontal, low, high, kwargs):
        # A shape across the whole plot between two values of one axis (a line when they are
        # equal), and the subplot cell it goes into, taken out of `kwargs`.
        shape = {
            "type": kind,
            "xref": "x domain" if horizontal else "x",
            "yref": "y" if horizontal else "y domain",
        }
        if horizontal:
            shape.update(x0=0, x1=1, y0=low, y1=high)
        else:
            shape.update(x0=low, x1=high, y0=0, y1=1)
        row, col = kwargs.pop("row", None), kwargs.pop("col", None)
        kwargs.pop("annotation_position", None)
        return shape, row, col

    def _add_reference_line(self, horizontal, value, annotation_text, kwargs):
        shape, row, col = self._spanning_shape("line", horizontal, value, value, kwargs)
        self.add_shape(shape, row=row, col=col, **kwargs)
        if annotation_text is not None:
            note = {
                "text": annotation_text,
                "showarrow": False,
                "xref": shape["xref"],
                "yref": shape["yref"],
                "x": 1 if horizontal else value,
                "y": value if horizontal else 1,
            }
            self.add_annotation(note, row=row, col=col)
        return self

    def _add_band(self, horizontal, low, high, annotation_text, kwargs):
        shape, row, col = self._spanning_shape("rect", horizontal, low, high, kwargs)
        kwargs.setdefault("line_width", 0)
        self.add_shape(shape, row=row, col=col, **kwargs)
        if annotation_text is not None:
            note = {
                "text": annotation_text,
                "showarrow": False,
                "xref": shape["xref"],
                "yref": shape["yref"],
                "x": 0 if horizontal else low,
                "y": high if horizontal else 1,
                "xanchor": "left",
                "yanchor": "top",
            }
            self.add_annotation(note, row=row, col=col)
        return self

    def add_hrect(self, y0, y1, annotation_text=None, **kwargs):
        return self._add_band(True, y0, y1, annotation_text, kwargs)

    def add_vrect(self, x0, x1, annotation_text=None, **kwargs):
        return self._add_band(False, x0, x1, annotation_text, kwargs)

    def add_hline(self, y, annotation_text=None, **kwargs):
        return self._add_reference_line(True, y, annotation_text, kwargs)

    def add_vline(self, x, annotation_text=None, **kwargs):
        return self._add_reference_line(False, x, annotation_text, kwargs)

    # --- output ------------------------------------------------------------------------------

    def to_vexora_json(self):
        return {
            "data": [t.to_vexora_json() for t in self._data],
            "layout": self._layout.to_vexora_json(),
        }

    to_dict = to_vexora_json

    def to_json(self, pretty=False, **kwargs):
        from vexora.utils import VexoraJSONEncoder

        return json.dumps(
            self.to_vexora_json(), cls=VexoraJSONEncoder, indent=2 if pretty else None, **kwargs
        )

    def write_json(self, file, pretty=False):
        text = self.to_json(pretty=pretty)
        if hasattr(file, "write"):
            file.write(text)
        else:
            with open(file, "w", encoding="utf-8") as f:
                f.write(text)

    def to_image(self, format=None, width=None, height=None, scale=None, **kwargs):
        from vexora import io

        return io.to_image(self, format=format, width=width, height=height, scale=scale, **kwargs)

    def write_image(self, file, format=None, width=None, height=None, scale=None, **kwargs):
        from vexora import io

        return io.write_image(
            self, file, format=format, width=width, height=height, scale=scale, **kwargs
        )

    def show(self, *args, **kwargs):
        """Does nothing: the studio shows the figures that display() returns."""
        return None

    def __repr__(self):
        return f"Figure({json.dumps(self.to_vexora_json(), default=str)[:200]})"

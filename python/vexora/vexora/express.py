"""Whole charts from one call over a data frame: `bar(df, x="month", y="revenue")`.

Arguments name columns of `data_frame` (or give the values directly as lists, arrays or series).
A discrete `color` splits the rows into one trace per value; a numeric `color` colours the points
along a colour axis. `labels` renames columns in axis, legend and colour bar titles.
"""

import numpy as np
import pandas as pd

from vexora.figures import Figure

__all__ = [
    "area",
    "bar",
    "box",
    "choropleth",
    "density_heatmap",
    "density_map",
    "funnel",
    "histogram",
    "icicle",
    "imshow",
    "line",
    "pie",
    "scatter",
    "scatter_3d",
    "scatter_geo",
    "scatter_map",
    "sunburst",
    "treemap",
    "violin",
]

_SYMBOLS = ("circle", "diamond", "square", "x", "cross", "triangle-up", "triangle-down", "star")
_DASHES = ("solid", "dot", "dash", "longdash", "dashdot", "longdashdot")
_TRENDLINES = ("ols", "lowess", "rolling", "ewm", "expanding")

_COMMON = {
    "color",
    "labels",
    "title",
    "template",
    "width",
    "height",
    "hover_name",
    "hover_data",
    "custom_data",
    "text",
    "category_orders",
    "color_discrete_sequence",
    "color_discrete_map",
    "color_continuous_scale",
    "range_color",
    "color_continuous_midpoint",
    "opacity",
    "facet_row",
    "facet_col",
    "facet_col_wrap",
    "facet_row_spacing",
    "facet_col_spacing",
    "animation_frame",
    "animation_group",
    "subtitle",
}
_CARTESIAN = _COMMON | {
    "log_x",
    "log_y",
    "range_x",
    "range_y",
    "orientation",
    "symbol",
    "line_dash",
    "pattern_shape",
    "error_x",
    "error_y",
    "error_x_minus",
    "error_y_minus",
    "symbol_sequence",
    "line_dash_sequence",
    "markers",
    "pattern_shape_sequence",
}


def _check_args(func, given, allowed):
    for name in given:
        if name not in allowed:
            raise TypeError(f"{func}() got an unexpected keyword argument '{name}'")
    for name in ("facet_row", "facet_col", "animation_frame"):
        if given.get(name) is not None:
            raise ValueError(f"{func}(): {name} is not supported; return a list of figures instead")


# --- columns --------------------------------------------------------------------------------


def _frame(data_frame):
    if data_frame is None:
        return None
    if isinstance(data_frame, pd.DataFrame):
        return data_frame
    if hasattr(data_frame, "to_pandas"):  # polars and arrow tables
        return data_frame.to_pandas()
    try:
        return pd.DataFrame(data_frame)
    except Exception as e:
        raise ValueError(f"data_frame cannot be read as a table: {e}") from None


def _is_column_name(value):
    return isinstance(value, (str, int, float, tuple)) and not isinstance(value, bool)


def _series(df, arg, role):
    """The values of one argument, with the name that titles show for them."""
    if arg is None:
        return None
    names_column = isinstance(arg, tuple) and df is not None and arg in df.columns
    if names_column or (_is_column_name(arg) and not isinstance(arg, tuple)):
        if df is None:
            raise ValueError(f"'{role}' names the column {arg!r} but no data_frame was given")
        if arg in df.columns:
            column = df[arg]
            if isinstance(column, pd.DataFrame):
                raise ValueError(f"'{role}': data_frame has more than one column named {arg!r}")
            return column.reset_index(drop=True)
        if arg == df.index.name or (arg == "index" and df.index.name is None):
            return pd.Series(df.index, name=arg).reset_index(drop=True)
        raise ValueError(
            f"Value of '{role}' is not the name of a column in 'data_frame'. Expected one of "
            f"{[str(c) for c in df.columns]} but received: {arg}"
        )
    if isinstance(arg, pd.Index):
        return pd.Series(arg, name=arg.name if arg.name is not None else role)
    if isinstance(arg, pd.Series):
        return arg.reset_index(drop=True).rename(arg.name if arg.name is not None else role)
    try:
        values = np.asarray(arg)
    except Exception:
        values = None
    if values is None or values.ndim != 1:
        raise ValueError(f"'{role}' must be a column name or a one-dimensional list of values")
    return pd.Series(list(arg), name=role)


def _label(labels, name):
    name = str(name)
    return str(labels.get(name, name)) if labels else name


def _gather(df, roles, labels):
    """A table with one column per given role, and the titles of those roles."""
    columns = {}
    titles = {}
    length = None
    for role, arg in roles.items():
        s = _series(df, arg, role)
        if s is None:
            continue
        if length is None:
            length = len(s)
        elif len(s) != length:
            raise ValueError(
                f"All arguments should have the same length: '{role}' has {len(s)} values, "
                f"others have {length}"
            )
        columns[role] = s.reset_index(drop=True)
        titles[role] = _label(labels, s.name)
    return pd.DataFrame(columns), titles


def _is_continuous(s):
    return pd.api.types.is_numeric_dtype(s) and not pd.api.types.is_bool_dtype(s)


def _as_text_dtype(dtype):
    # Periods (months, quarters) and intervals (the bins of pd.cut) are shown by their text.
    if isinstance(dtype, pd.CategoricalDtype):
        dtype = dtype.categories.dtype
    return isinstance(dtype, (pd.PeriodDtype, pd.IntervalDtype))


def _values(s):
    # Plain Python values; missing cells of a numeric column stay NaN (written as null later).
    if pd.api.types.is_datetime64_any_dtype(s):
        return [None if pd.isna(v) else v.isoformat() for v in s]
    if _as_text_dtype(s.dtype):
        return [None if pd.isna(v) else str(v) for v in s]
    return s.tolist()


def _wide(df, x, y, labels):
    """Melts a list of value columns into long form ("variable" names the column, "value")."""
    frame = _frame(df)
    if frame is None:
        raise ValueError("a list of columns needs a data_frame")
    for column in y:
        if column not in frame.columns:
            raise ValueError(
                f"Value of 'y' is not the name of a column in 'data_frame'. Expected one of "
                f"{[str(c) for c in frame.columns]} but received: {column}"
            )
    ids = [x] if _is_column_name(x) and x in frame.columns else []
    base = (
        frame
        if ids
        else frame.assign(index=frame.index if x is None else _series(frame, x, "x").values)
    )
    if not ids:
        ids = ["index"]
    long = base.melt(id_vars=ids, value_vars=list(y), var_name="variable", value_name="value")
    return long, ids[0]


# --- groups and colours ---------------------------------------------------------------------


def _ordered_groups(work, keys, category_orders, roles):
    if not keys:
        return [((), work)]
    grouped = work.groupby(keys, sort=False, dropna=False)
    groups = [((k,) if not isinstance(k, tuple) else k, g) for k, g in grouped]
    if category_orders:

        def rank(item):
            ranks = []
            for role, value in zip(keys, item[0]):
                order = list(category_orders.get(roles.get(role), []))
                ranks.append(order.index(value) if value in order else len(order))
            return ranks

        groups.sort(key=rank)
    return groups


def _discrete_colour(value, index, sequence, mapping):
    if mapping and value in mapping:
        return mapping[value]
    if sequence:
        return list(sequence)[index % len(sequence)]
    return None


class _Chart:
    """What every express function shares: the columns, titles, groups and common layout."""

    def __init__(self, func, data_frame, roles, args, allowed):
        _check_args(func, args, allowed)
        self.func = func
        self.args = args
        self.labels = dict(args.get("labels") or {})
        self.df = _frame(data_frame)
        self.roles = {k: v for k, v in roles.items() if v is not None}
        self.work, self.titles = _gather(self.df, self.roles, self.labels)
        self.layout = {}
        self.coloured_by_value = "color" in self.work and _is_continuous(self.work["color"])

    def has(self, role):
        return role in self.work

    def groups(self, split=()):
        """(name, colour, rows, styles) per trace; `split` roles part rows without naming them.

        The styles give the marker symbol and line dash of groups split by symbol or line_dash.
        """
        keys = [r for r in ("color", "symbol", "line_dash", "pattern_shape") if self.has(r)]
        if self.coloured_by_value:
            keys.remove("color")
        naming = len(keys)
        keys += [r for r in split if self.has(r)]
        order = {r: self.roles[r] if _is_column_name(self.roles[r]) else None for r in keys}
        out = []
        colours = {}
        kinds = {"symbol": {}, "line_dash": {}}
        for key, frame in _ordered_groups(self.work, keys, self.args.get("category_orders"), order):
            name = ", ".join(str(k) for k in key[:naming])
            colour = None
            if "color" in keys:
                value = key[keys.index("color")]
                colour = colours.setdefault(
                    value,
                    _discrete_colour(
                        value,
                        len(colours),
                        self.args.get("color_discrete_sequence"),
                        self.args.get("color_discrete_map"),
                    ),
                )
            elif self.args.get("color_discrete_sequence") and not self.coloured_by_value:
                colour = list(self.args["color_discrete_sequence"])[0]
            styles = {}
            for role, sequence in (("symbol", _SYMBOLS), ("line_dash", _DASHES)):
                if role in keys:
                    value = key[keys.index(role)]
                    chosen = self.args.get(f"{role}_sequence") or sequence
                    seen = kinds[role]
                    styles[role] = seen.setdefault(value, list(chosen)[len(seen) % len(chosen)])
            out.append((name, colour, frame, styles))
        return out

    def legend_title(self):
        parts = [
            self.titles[r]
            for r in ("color", "symbol", "line_dash", "pattern_shape")
            if self.has(r) and not (r == "color" and self.coloured_by_value)
        ]
        return ", ".join(parts)

    def hover(self, trace, frame, pairs=None):
        # By default the x and y values under their axis titles.
        if pairs is None:
            pairs = [(self.titles.get("x", "index"), "x"), (self.titles.get("y", "index"), "y")]
        lines = [f"{title}=%{{{field}}}" for title, field in pairs]
        if "hover_name" in frame:
            trace["hovertext"] = _values(frame["hover_name"])
            lines.insert(0, "<b>%{hovertext}</b><br>")
        extra = [c for c in frame.columns if c.startswith("hover_data:")]
        if extra:
            trace["customdata"] = frame[extra].values.tolist()
            lines += [f"{c[len('hover_data:'):]}=%{{customdata[{i}]}}" for i, c in enumerate(extra)]
        trace["hovertemplate"] = "<br>".join(lines).replace("<br><br>", "<br>") + "<extra></extra>"

    def marker(self, trace, frame, colour, key="marker"):
        marker = trace.setdefault(key, {})
        if self.coloured_by_value:
            marker["color"] = _values(frame["color"])
            marker["coloraxis"] = "coloraxis"
        elif colour is not None:
            marker["color"] = colour
        if self.args.get("opacity") is not None:
            trace["opacity"] = self.args["opacity"]
        if not marker:
            del trace[key]

    def figure(self, traces, axis_titles=True, extra_layout=None):
        layout = {}
        if axis_titles:
            for role, axis in (("x", "xaxis"), ("y", "yaxis")):
                title = self.axis_title(role)
                if title is not None:
                    layout[axis] = {
                        "title": {"text": title},
                        "anchor": "y" if role == "x" else "x",
                        "domain": [0.0, 1.0],
                    }
            orders = self.args.get("category_orders") or {}
            for role, axis in (("x", "xaxis"), ("y", "yaxis")):
                column = self.roles.get(role)
                if _is_column_name(column) and column in orders:
                    # The axis lists the given categories first, in the given order.
                    layout.setdefault(axis, {}).update(
                        categoryorder="array", categoryarray=list(orders[column])
                    )
            if self.args.get("log_x"):
                layout.setdefault("xaxis", {})["type"] = "log"
            if self.args.get("log_y"):
                layout.setdefault("yaxis", {})["type"] = "log"
            if self.args.get("range_x") is not None:
                layout.setdefault("xaxis", {})["range"] = list(self.args["range_x"])
            if self.args.get("range_y") is not None:
                layout.setdefault("yaxis", {})["range"] = list(self.args["range_y"])
        legend = self.legend_title()
        layout["legend"] = {"tracegroupgap": 0}
        if legend:
            layout["legend"]["title"] = {"text": legend}
        if self.coloured_by_value:
            layout["coloraxis"] = self.colour_axis(self.titles["color"])
        if self.args.get("title") is not None:
            layout["title"] = {"text": str(self.args["title"])}
            if self.args.get("subtitle") is not None:
                layout["title"]["subtitle"] = {"text": str(self.args["subtitle"])}
        layout["margin"] = {"t": 60}
        for key in ("width", "height", "template"):
            if self.args.get(key) is not None:
                layout[key] = self.args[key]
        layout.update(self.layout)
        layout.update(extra_layout or {})
        return Figure(data=traces, layout=layout)

    def axis_title(self, role):
        return self.titles.get(role)

    def colour_axis(self, title):
        axis = {"colorbar": {"title": {"text": title}}, "title": {"text": title}}
        scale = self.args.get("color_continuous_scale")
        if scale is not None:
            axis["colorscale"] = scale if not isinstance(scale, str) else scale
        if self.args.get("range_color") is not None:
            axis["cmin"], axis["cmax"] = list(self.args["range_color"])
        if self.args.get("color_continuous_midpoint") is not None:
            axis["cmid"] = self.args["color_continuous_midpoint"]
        return axis


def _add_hover_data(chart, hover_data):
    if hover_data is None:
        return
    names = list(hover_data.keys() if isinstance(hover_data, dict) else hover_data)
    for name in names:
        if isinstance(hover_data, dict) and hover_data[name] is False:
            continue
        s = _series(chart.df, name, "hover_data")
        if len(chart.work) and len(s) != len(chart.work):
            raise ValueError("hover_data columns must have as many values as the other arguments")
        chart.work[f"hover_data:{_label(chart.labels, s.name)}"] = s.values


def _text_template(text_auto, field):
    if text_auto is True:
        return "%{" + field + "}"
    if isinstance(text_auto, str) and text_auto:
        return "%{" + field + ":" + text_auto + "}"
    return None


# --- cartesian charts -----------------------------------------------------------------------


def _orientation(work, given, default="v"):
    if given in ("v", "h"):
        return given
    if given is not None:
        raise ValueError(f"orientation must be 'v' or 'h', not {given!r}")
    if "x" in work and "y" in work and _is_continuous(work["x"]) and not _is_continuous(work["y"]):
        return "h"
    if "x" in work and "y" not in work and _is_continuous(work["x"]):
        return "h"  # the given values are the bar lengths; the rows stand along y
    return default


def _names_columns(frame, arg):
    # A list of column names asks for one trace per column; a list of other values is the data.
    return (
        frame is not None
        and isinstance(arg, (list, tuple))
        and len(arg) > 0
        and all(_is_column_name(c) and c in frame.columns for c in arg)
    )


def _xy_chart(func, data_frame, x, y, kwargs, allowed, extra_roles=()):
    """The chart of x and y; a list of columns in y (or x) becomes one trace per column."""
    labels = kwargs.get("labels") or {}
    wide_axis = None
    frame = _frame(data_frame)
    if _names_columns(frame, y):
        data_frame, x = _wide(data_frame, x, y, labels)
        y, wide_axis = "value", "y"
        kwargs = dict(kwargs, color=kwargs.get("color") or "variable")
    elif _names_columns(frame, x):
        data_frame, y = _wide(data_frame, y, x, labels)
        x, wide_axis = "value", "x"
        kwargs = dict(kwargs, color=kwargs.get("color") or "variable")
    roles = {"x": x, "y": y}
    for role in (
        "color",
        "symbol",
        "line_dash",
        "pattern_shape",
        "hover_name",
        "text",
        "error_x",
        "error_y",
        "error_x_minus",
        "error_y_minus",
    ) + tuple(extra_roles):
        roles[role] = kwargs.get(role)
    chart = _Chart(func, data_frame, roles, kwargs, allowed)
    if not chart.has("x") and not chart.has("y"):
        raise ValueError(f"{func}() needs x or y")
    _add_hover_data(chart, kwargs.get("hover_data"))
    chart.wide_axis = wide_axis
    return chart


def _fill_xy(chart, trace, frame, orientation="v"):
    for role in ("x", "y"):
        if chart.has(role):
            trace[role] = _values(frame[role])
    if not chart.has("x") and chart.has("y"):
        trace["x"] = [int(i) for i in frame.index]
        chart.titles.setdefault("x", "index")
    elif chart.has("x") and not chart.has("y") and chart.func not in ("histogram", "box", "violin"):
        trace["y"] = [int(i) for i in frame.index]
        chart.titles.setdefault("y", "index")
    if chart.has("text"):
        trace["text"] = _values(frame["text"])
    for axis in ("x", "y"):
        if chart.has(f"error_{axis}"):
            error = {"array": _values(frame[f"error_{axis}"])}
            if chart.has(f"error_{axis}_minus"):
                error["arrayminus"] = _values(frame[f"error_{axis}_minus"])
            trace[f"error_{axis}"] = error


def bar(data_frame=None, x=None, y=None, **kwargs):
    """Bars of y per x (or of x per y with orientation "h"); repeated x values stack."""
    allowed = _CARTESIAN | {"barmode", "text_auto", "base", "pattern_shape_map"}
    chart = _xy_chart("bar", data_frame, x, y, kwargs, allowed, extra_roles=("base",))
    orientation = _orientation(chart.work, kwargs.get("orientation"))
    traces = []
    for name, colour, frame, _ in chart.groups():
        trace = {
            "type": "bar",
            "name": name,
            "orientation": orientation,
            "legendgroup": name,
            "showlegend": bool(name),
            "offsetgroup": name,
            "alignmentgroup": "True",
            "textposition": "auto",
        }
        _fill_xy(chart, trace, frame, orientation)
        if chart.has("base"):
            trace["base"] = _values(frame["base"])
        chart.marker(trace, frame, colour)
        template = _text_template(kwargs.get("text_auto"), "x" if orientation == "h" else "y")
        if template and not chart.has("text"):
            trace["texttemplate"] = template
        chart.hover(trace, frame)
        traces.append(trace)
    return chart.figure(traces, extra_layout={"barmode": kwargs.get("barmode") or "relative"})


def _line_like(func, data_frame, x, y, kwargs, allowed, stack):
    chart = _xy_chart(func, data_frame, x, y, kwargs, allowed, extra_roles=("line_group",))
    orientation = _orientation(chart.work, kwargs.get("orientation"))
    mode = "lines+markers" if kwargs.get("markers") else "lines"
    traces = []
    named = set()
    for name, colour, frame, styles in chart.groups(split=("line_group",)):
        trace = {
            "type": "scatter",
            "mode": mode,
            "name": name,
            "legendgroup": name,
            "showlegend": bool(name) and name not in named,
        }
        named.add(name)
        _fill_xy(chart, trace, frame, orientation)
        if chart.has("text"):
            trace["mode"] += "+text"
        line = {}
        if colour is not None:
            line["color"] = colour
        if kwargs.get("line_shape"):
            line["shape"] = kwargs["line_shape"]
        if "line_dash" in styles:
            line["dash"] = styles["line_dash"]
        if line:
            trace["line"] = line
        if stack:
            trace["stackgroup"] = "1"
            trace["orientation"] = orientation
            if kwargs.get("groupnorm"):
                trace["groupnorm"] = kwargs["groupnorm"]
        if kwargs.get("opacity") is not None:
            trace["opacity"] = kwargs["opacity"]
        chart.hover(trace, frame)
        traces.append(trace)
    return chart.figure(traces)


def line(data_frame=None, x=None, y=None, **kwargs):
    """One line per group through the points in the order of the rows."""
    allowed = _CARTESIAN | {"line_shape", "render_mode", "line_group"}
    return _line_like("line", data_frame, x, y, kwargs, allowed, stack=False)


def area(data_frame=None, x=None, y=None, **kwargs):
    """Lines stacked on one another, the area under each filled."""
    allowed = _CARTESIAN | {"line_shape", "groupnorm", "line_group"}
    return _line_like("area", data_frame, x, y, kwargs, allowed, stack=True)


def _trend(x, y, method, options):
    options = dict(options or {})
    x = pd.Series(x)
    if pd.api.types.is_datetime64_any_dtype(x) or (
        x.dtype == object and len(x) and isinstance(x.iloc[0], str)
    ):
        try:
            x = pd.to_datetime(x)
        except Exception:
            raise ValueError(f"trendline '{method}' needs numeric or date x values") from None
        # Seconds since the epoch, whatever the column's resolution; missing dates stay NaN.
        xs = (x - pd.Timestamp(0, tz=x.dt.tz)) / pd.Timedelta(seconds=1)
    elif _is_continuous(x):
        xs = x.astype(float)
    else:
        raise ValueError(f"trendline '{method}' needs numeric or date x values")
    ys = pd.Series(y).astype(float)
    keep = ~(xs.isna() | ys.isna())
    xs, ys, x = xs[keep], ys[keep], x[keep]
    order = np.argsort(xs.values, kind="stable")
    xs, ys, x = xs.values[order], ys.values[order], x.values[order]
    if method == "ols":
        if len(xs) < 2:
            fitted = ys
        else:
            slope, intercept = np.polyfit(xs, ys, 1)
            fitted = slope * xs + intercept
    elif method == "lowess":
        fitted = _lowess(xs, ys, float(options.get("frac", 2 / 3)))
    elif method == "rolling":
        fitted = pd.Series(ys).rolling(**(options or {"window": 5})).mean().values
    elif method == "ewm":
        fitted = pd.Series(ys).ewm(**(options or {"halflife": 2})).mean().values
    else:
        fitted = pd.Series(ys).expanding(**options).mean().values
    return [v.isoformat() if hasattr(v, "isoformat") else v for v in pd.Series(x).tolist()], [
        None if np.isnan(v) else float(v) for v in fitted
    ]


_LOWESS_ANCHORS = 400


def _lowess(xs, ys, frac):
    """Locally weighted straight lines with tricube weights over the nearest `frac` of points.

    The fit is made at up to 400 evenly chosen points and joined by straight lines between
    them, so that large data costs 400 passes over it rather than one pass per point.
    """
    n = len(xs)
    if n < 3:
        return ys
    k = min(n, max(2, int(np.ceil(frac * n))))
    anchors = xs if n <= _LOWESS_ANCHORS else xs[np.linspace(0, n - 1, _LOWESS_ANCHORS).astype(int)]
    fitted = np.empty(len(anchors))
    for i, at in enumerate(anchors):
        distances = np.abs(xs - at)
        h = np.partition(distances, k - 1)[k - 1] or 1.0
        w = np.clip(1 - (distances / h) ** 3, 0, None) ** 3
        sw = w.sum()
        mx, my = (w * xs).sum() / sw, (w * ys).sum() / sw
        var = (w * (xs - mx) ** 2).sum()
        slope = (w * (xs - mx) * (ys - my)).sum() / var if var else 0.0
        fitted[i] = my + slope * (at - mx)
    return fitted if len(anchors) == n else np.interp(xs, anchors, fitted)


def scatter(data_frame=None, x=None, y=None, **kwargs):
    """One marker per row; `size` sizes markers by area, `trendline` adds a fitted line."""
    allowed = _CARTESIAN | {
        "size",
        "size_max",
        "trendline",
        "trendline_options",
        "trendline_scope",
        "trendline_color_override",
        "render_mode",
        "marginal_x",
        "marginal_y",
        "symbol_map",
    }
    trendline = kwargs.get("trendline")
    if trendline is not None and trendline not in _TRENDLINES:
        raise ValueError(
            f"trendline must be one of {', '.join(_TRENDLINES)}; received {trendline!r}"
        )
    chart = _xy_chart("scatter", data_frame, x, y, kwargs, allowed, extra_roles=("size",))
    if trendline and not (chart.has("x") and chart.has("y")):
        raise ValueError("a trendline needs both x and y")
    render = kwargs.get("render_mode", "auto")
    kind = (
        "scattergl"
        if render == "webgl" or (render == "auto" and len(chart.work) > 1000)
        else "scatter"
    )
    size_ref = None
    if chart.has("size"):
        sizes = pd.to_numeric(chart.work["size"], errors="coerce")
        if sizes.isna().all() and len(sizes):
            raise ValueError("size must name a numeric column")
        peak = float(np.nanmax(sizes.values)) if len(sizes) else 1.0
        size_ref = 2.0 * (peak or 1.0) / (float(kwargs.get("size_max") or 20) ** 2)
    traces = []
    fits = []
    for name, colour, frame, styles in chart.groups():
        trace = {
            "type": kind,
            "mode": "markers",
            "name": name,
            "legendgroup": name,
            "showlegend": bool(name),
        }
        _fill_xy(chart, trace, frame)
        if chart.has("text"):
            trace["mode"] = "markers+text"
        chart.marker(trace, frame, colour)
        if "symbol" in styles:
            trace.setdefault("marker", {})["symbol"] = styles["symbol"]
        if chart.has("size"):
            marker = trace.setdefault("marker", {})
            marker["size"] = _values(frame["size"])
            marker["sizemode"] = "area"
            marker["sizeref"] = size_ref
        chart.hover(trace, frame)
        traces.append(trace)
        if trendline and kwargs.get("trendline_scope", "trace") == "trace":
            fits.append((name, colour, frame))
    if trendline and kwargs.get("trendline_scope") == "overall":
        fits = [("Overall Trendline", None, chart.work)]
    for name, colour, frame in fits:
        tx, ty = _trend(frame["x"], frame["y"], trendline, kwargs.get("trendline_options"))
        fit = {
            "type": kind,
            "mode": "lines",
            "name": name,
            "legendgroup": name,
            "showlegend": False,
            "x": tx,
            "y": ty,
            "hovertemplate": f"<b>{trendline.upper()} trendline</b><br>%{{x}}, %{{y}}"
            "<extra></extra>",
        }
        override = kwargs.get("trendline_color_override") or colour
        if override:
            fit["line"] = {"color": override}
        traces.append(fit)
    return chart.figure(traces)


def histogram(data_frame=None, x=None, y=None, **kwargs):
    """Counts of x in bins (or of y with orientation "h"); with both, `histfunc` of the other."""
    allowed = _CARTESIAN | {
        "nbins",
        "histfunc",
        "histnorm",
        "barnorm",
        "barmode",
        "cumulative",
        "marginal",
        "text_auto",
    }
    chart = _xy_chart("histogram", data_frame, x, y, kwargs, allowed)
    if not chart.has("x") and not chart.has("y"):
        raise ValueError("histogram() needs x or y")
    if chart.has("x") and chart.has("y"):
        orientation = kwargs.get("orientation") or "v"
    else:
        orientation = "v" if chart.has("x") else "h"
    histfunc = kwargs.get("histfunc") or ("sum" if chart.has("x") and chart.has("y") else "count")
    traces = []
    for name, colour, frame, _ in chart.groups():
        trace = {
            "type": "histogram",
            "name": name,
            "legendgroup": name,
            "showlegend": bool(name),
            "orientation": orientation,
            "offsetgroup": name,
            "alignmentgroup": "True",
            "bingroup": "x" if orientation == "v" else "y",
            "histfunc": histfunc,
        }
        for role in ("x", "y"):
            if chart.has(role):
                trace[role] = _values(frame[role])
        if kwargs.get("nbins"):
            trace["nbinsx" if orientation == "v" else "nbinsy"] = int(kwargs["nbins"])
        if kwargs.get("histnorm"):
            trace["histnorm"] = kwargs["histnorm"]
        if kwargs.get("cumulative"):
            trace["cumulative"] = {"enabled": True}
        chart.marker(trace, frame, colour)
        template = _text_template(kwargs.get("text_auto"), "value")
        if template:
            trace["texttemplate"] = template
        traces.append(trace)
    counted = "x" if orientation == "v" else "y"
    other = "y" if counted == "x" else "x"
    if chart.has(other):
        chart.titles[other] = f"{histfunc} of {chart.titles[other]}"
    else:
        chart.titles[other] = kwargs.get("histnorm") or "count"
    return chart.figure(traces, extra_layout={"barmode": kwargs.get("barmode") or "relative"})


def _distribution(func, kind, data_frame, x, y, kwargs, allowed):
    chart = _xy_chart(func, data_frame, x, y, kwargs, allowed)
    if not chart.has("x") and not chart.has("y"):
        raise ValueError(f"{func}() needs x or y")
    orientation = kwargs.get("orientation")
    if orientation is None:
        orientation = (
            "h"
            if chart.has("x")
            and (
                not chart.has("y")
                or (_is_continuous(chart.work["x"]) and not _is_continuous(chart.work["y"]))
            )
            else "v"
        )
    traces = []
    for name, colour, frame, _ in chart.groups():
        trace = {
            "type": kind,
            "name": name,
            "legendgroup": name,
            "showlegend": bool(name),
            "orientation": orientation,
            "offsetgroup": name,
            "alignmentgroup": "True",
        }
        for role in ("x", "y"):
            if chart.has(role):
                trace[role] = _values(frame[role])
        if colour is not None:
            trace["marker"] = {"color": colour}
        if kind == "box":
            points = kwargs.get("points")
            trace["boxpoints"] = points if points is not None else "outliers"
            if kwargs.get("notched"):
                trace["notched"] = True
        else:
            trace["box"] = {"visible": bool(kwargs.get("box"))}
            trace["points"] = (
                kwargs.get("points") if kwargs.get("points") is not None else "outliers"
            )
            trace["scalegroup"] = "True"
        traces.append(trace)
    mode_key = "boxmode" if kind == "box" else "violinmode"
    return chart.figure(traces, extra_layout={mode_key: kwargs.get(mode_key) or "group"})


def box(data_frame=None, x=None, y=None, **kwargs):
    """Quartiles, whiskers and outliers of y per x (or of x per y)."""
    allowed = _CARTESIAN | {"points", "notched", "boxmode"}
    return _distribution("box", "box", data_frame, x, y, kwargs, allowed)


def violin(data_frame=None, x=None, y=None, **kwargs):
    """The estimated density of y per x (or of x per y); `box=True` draws quartiles inside."""
    allowed = _CARTESIAN | {"points", "box", "violinmode"}
    return _distribution("violin", "violin", data_frame, x, y, kwargs, allowed)


def funnel(data_frame=None, x=None, y=None, **kwargs):
    """Stages as centred horizontal bars of decreasing length."""
    chart = _xy_chart("funnel", data_frame, x, y, kwargs, _CARTESIAN)
    traces = []
    for name, colour, frame, _ in chart.groups():
        trace = {
            "type": "funnel",
            "name": name,
            "legendgroup": name,
            "showlegend": bool(name),
            "orientation": kwargs.get("orientation") or "h",
        }
        _fill_xy(chart, trace, frame)
        chart.marker(trace, frame, colour)
        traces.append(trace)
    return chart.figure(traces)


# --- part to whole ----------------------------------------------------------------------------


def pie(data_frame=None, names=None, values=None, **kwargs):
    """Slices of `values` per name; without values each row counts once."""
    allowed = _COMMON | {"hole", "color", "names"}
    chart = _Chart(
        "pie",
        data_frame,
        {"names": names, "values": values, "hover_name": kwargs.get("hover_name")},
        kwargs,
        allowed,
    )
    if not chart.has("names") and not chart.has("values"):
        raise ValueError("pie() needs names or values")
    frame = chart.work
    trace = {"type": "pie", "name": "", "showlegend": True}
    if chart.has("names"):
        trace["labels"] = _values(frame["names"])
    if chart.has("values"):
        trace["values"] = _values(frame["values"])
    if kwargs.get("hole") is not None:
        trace["hole"] = kwargs["hole"]
    mapping = kwargs.get("color_discrete_map")
    sequence = kwargs.get("color_discrete_sequence")
    if (mapping or sequence) and chart.has("names"):
        labels = list(dict.fromkeys(trace["labels"]))
        trace["marker"] = {
            "colors": [_discrete_colour(v, i, sequence, mapping) for i, v in enumerate(labels)]
        }
    chart.coloured_by_value = False
    chart.titles.pop("color", None)
    fig = chart.figure([trace], axis_titles=False)
    return fig


def _node_name(value):
    if isinstance(value, pd.Timestamp):
        return value.date().isoformat() if value == value.normalize() else value.isoformat()
    return str(value)


def _hierarchy(frame, path, has_values, colour=None):
    """ids, labels, parents and totals of every node of the tree that `path` spans.

    With a numeric `colour`, also each node's colour: the value-weighted mean over its rows.
    """
    ids, labels, parents, totals, colours = [], [], [], [], []
    weight = frame["values"] if has_values else pd.Series(1, index=frame.index)
    weighted = colour.astype(float) * weight if colour is not None else None
    for depth in range(len(path)):
        keys = [frame[c] for c in path[: depth + 1]]
        sums = weight.groupby(keys, sort=False, dropna=True).sum()
        shades = (
            weighted.groupby(keys, sort=False, dropna=True).sum() if colour is not None else None
        )
        for key, total in sums.items():
            names = [_node_name(k) for k in (key if isinstance(key, tuple) else (key,))]
            ids.append("/".join(names))
            labels.append(names[-1])
            parents.append("/".join(names[:-1]))
            totals.append(total.item() if hasattr(total, "item") else total)
            if shades is not None:
                colours.append(float(shades[key] / total) if total else None)
    return ids, labels, parents, totals, colours


def _tree_chart(func, kind, data_frame, names, values, parents, ids, path, kwargs):
    allowed = _COMMON | {"names", "values", "parents", "ids", "path", "branchvalues", "maxdepth"}
    _check_args(func, kwargs, allowed)
    roles = {"values": values}
    if path is not None:
        path = [path] if _is_column_name(path) else list(path)
        for i, column in enumerate(path):
            roles[f"path{i}"] = column
    else:
        roles.update(names=names, parents=parents, ids=ids)
    colour = kwargs.get("color")
    chart = _Chart(func, data_frame, dict(roles, color=colour), kwargs, allowed)
    trace = {"type": kind, "name": "", "branchvalues": kwargs.get("branchvalues") or "total"}
    if path is not None:
        levels = [f"path{i}" for i in range(len(path))]
        for level in levels:
            chart.work[level] = chart.work[level].astype(object)
        colour_values = chart.work["color"] if chart.coloured_by_value else None
        node_ids, labels, node_parents, totals, colours = _hierarchy(
            chart.work, levels, chart.has("values"), colour_values
        )
        trace.update(ids=node_ids, labels=labels, parents=node_parents, values=totals)
        if chart.coloured_by_value:
            trace["marker"] = {"colors": colours, "coloraxis": "coloraxis"}
    else:
        if not chart.has("names"):
            raise ValueError(f"{func}() needs names (with parents) or path")
        trace["labels"] = _values(chart.work["names"])
        trace["parents"] = (
            _values(chart.work["parents"]) if chart.has("parents") else [""] * len(chart.work)
        )
        if chart.has("ids"):
            trace["ids"] = _values(chart.work["ids"])
        if chart.has("values"):
            trace["values"] = _values(chart.work["values"])
        if chart.coloured_by_value:
            trace["marker"] = {"colors": _values(chart.work["color"]), "coloraxis": "coloraxis"}
    if kwargs.get("maxdepth") is not None:
        trace["maxdepth"] = kwargs["maxdepth"]
    discrete = "color" in chart.work and not chart.coloured_by_value
    if discrete:
        chart.titles.pop("color")
        chart.work = chart.work.drop(columns=["color"])
    return chart.figure([trace], axis_titles=False)


def treemap(data_frame=None, names=None, values=None, parents=None, ids=None, path=None, **kwargs):
    """Nested rectangles whose areas are the totals of `values` along `path`."""
    return _tree_chart("treemap", "treemap", data_frame, names, values, parents, ids, path, kwargs)


def sunburst(data_frame=None, names=None, values=None, parents=None, ids=None, path=None, **kwargs):
    """Nested rings whose angles are the totals of `values` along `path`."""
    return _tree_chart(
        "sunburst", "sunburst", data_frame, names, values, parents, ids, path, kwargs
    )


def icicle(data_frame=None, names=None, values=None, parents=None, ids=None, path=None, **kwargs):
    """Nested bands whose lengths are the totals of `values` along `path`."""
    return _tree_chart("icicle", "icicle", data_frame, names, values, parents, ids, path, kwargs)


# --- matrices ---------------------------------------------------------------------------------


def imshow(
    img,
    x=None,
    y=None,
    labels=None,
    title=None,
    color_continuous_scale=None,
    color_continuous_midpoint=None,
    range_color=None,
    zmin=None,
    zmax=None,
    text_auto=False,
    aspect=None,
    origin=None,
    width=None,
    height=None,
    template=None,
    subtitle=None,
):
    """A heat map of a matrix (a data frame's cells, or a two-dimensional array)."""
    labels = dict(labels or {})
    if isinstance(img, pd.DataFrame):
        z = img.to_numpy()
        x = x if x is not None else [str(c) for c in img.columns]
        y = y if y is not None else [str(i) for i in img.index]
        x_title = labels.get("x", img.columns.name)
        y_title = labels.get("y", img.index.name)
    else:
        z = np.asarray(img)
        x_title, y_title = labels.get("x"), labels.get("y")
    if z.ndim not in (2, 3) or z.size == 0:
        raise ValueError(f"imshow() needs a non-empty matrix, not an array of shape {z.shape}")
    if z.ndim == 3:
        trace = {"type": "image", "z": z.tolist()}
        color_title = None
    else:
        if not np.issubdtype(z.dtype, np.number) and not np.issubdtype(z.dtype, np.bool_):
            try:
                z = z.astype(float)
            except (TypeError, ValueError):
                raise ValueError("imshow() needs numeric cells") from None
        trace = {"type": "heatmap", "z": z.tolist(), "coloraxis": "coloraxis"}
        color_title = labels.get("color")
    if x is not None:
        if len(x) != z.shape[1]:
            raise ValueError(f"imshow(): x has {len(x)} labels for {z.shape[1]} columns")
        trace["x"] = list(x)
    if y is not None:
        if len(y) != z.shape[0]:
            raise ValueError(f"imshow(): y has {len(y)} labels for {z.shape[0]} rows")
        trace["y"] = list(y)
    template_text = _text_template(text_auto, "z")
    if template_text:
        trace["texttemplate"] = template_text
    if zmin is not None:
        trace["zmin"] = zmin
    if zmax is not None:
        trace["zmax"] = zmax
    layout = {
        "xaxis": {
            "anchor": "y",
            "domain": [0.0, 1.0],
            "constrain": "domain",
            "scaleanchor": "y" if aspect in (None, "equal") else None,
        },
        "yaxis": {
            "anchor": "x",
            "domain": [0.0, 1.0],
            "constrain": "domain",
            "autorange": True if origin == "lower" else "reversed",
        },
        "margin": {"t": 60},
    }
    if layout["xaxis"]["scaleanchor"] is None:
        del layout["xaxis"]["scaleanchor"]
    if x_title:
        layout["xaxis"]["title"] = {"text": str(x_title)}
    if y_title:
        layout["yaxis"]["title"] = {"text": str(y_title)}
    if trace["type"] == "heatmap":
        axis = {"colorbar": {}}
        if color_title:
            axis["colorbar"]["title"] = {"text": str(color_title)}
            axis["title"] = {"text": str(color_title)}
        if color_continuous_scale is not None:
            axis["colorscale"] = color_continuous_scale
        if color_continuous_midpoint is not None:
            axis["cmid"] = color_continuous_midpoint
        if range_color is not None:
            axis["cmin"], axis["cmax"] = list(range_color)
        layout["coloraxis"] = axis
    if title is not None:
        layout["title"] = {"text": str(title)}
        if subtitle is not None:
            layout["title"]["subtitle"] = {"text": str(subtitle)}
    for key, value in (("width", width), ("height", height), ("template", template)):
        if value is not None:
            layout[key] = value
    return Figure(data=[trace], layout=layout)


def density_heatmap(data_frame=None, x=None, y=None, z=None, **kwargs):
    """Counts of the (x, y) pairs in a grid of bins; with z, `histfunc` of z per bin."""
    allowed = _COMMON | {
        "z",
        "nbinsx",
        "nbinsy",
        "histfunc",
        "histnorm",
        "log_x",
        "log_y",
        "range_x",
        "range_y",
        "orientation",
        "text_auto",
        "marginal_x",
        "marginal_y",
    }
    chart = _Chart("density_heatmap", data_frame, {"x": x, "y": y, "z": z}, kwargs, allowed)
    if not chart.has("x") or not chart.has("y"):
        raise ValueError("density_heatmap() needs x and y")
    histfunc = kwargs.get("histfunc") or ("sum" if chart.has("z") else "count")
    trace = {
        "type": "histogram2d",
        "x": _values(chart.work["x"]),
        "y": _values(chart.work["y"]),
        "coloraxis": "coloraxis",
        "histfunc": histfunc,
        "name": "",
    }
    if chart.has("z"):
        trace["z"] = _values(chart.work["z"])
    for key in ("nbinsx", "nbinsy", "histnorm"):
        if kwargs.get(key):
            trace[key] = kwargs[key]
    template = _text_template(kwargs.get("text_auto"), "z")
    if template:
        trace["texttemplate"] = template
    colour_title = (
        f"{histfunc} of {chart.titles['z']}"
        if chart.has("z")
        else (kwargs.get("histnorm") or "count")
    )
    fig = chart.figure([trace])
    fig.update_layout(coloraxis=chart.colour_axis(colour_title))
    return fig


# --- maps and space ---------------------------------------------------------------------------


def _map_chart(func, kind, data_frame, lat, lon, kwargs, allowed, subplot):
    _check_args(func, kwargs, allowed)
    roles = {"lat": lat, "lon": lon}
    for role in ("color", "size", "hover_name", "text", "z"):
        roles[role] = kwargs.get(role)
    chart = _Chart(func, data_frame, roles, kwargs, allowed)
    if not chart.has("lat") or not chart.has("lon"):
        raise ValueError(f"{func}() needs lat and lon")
    _add_hover_data(chart, kwargs.get("hover_data"))
    traces = []
    groups = chart.groups() if kind != "densitymap" else [("", None, chart.work, {})]
    for name, colour, frame, _ in groups:
        trace = {
            "type": kind,
            "name": name,
            "legendgroup": name,
            "showlegend": bool(name),
            "lat": _values(frame["lat"]),
            "lon": _values(frame["lon"]),
        }
        if kind == "densitymap":
            if chart.has("z"):
                trace["z"] = _values(frame["z"])
            trace["radius"] = kwargs.get("radius") or 30
            trace["coloraxis"] = "coloraxis"
        else:
            trace["mode"] = "markers+text" if chart.has("text") else "markers"
            if chart.has("text"):
                trace["text"] = _values(frame["text"])
            chart.marker(trace, frame, colour)
            if chart.has("size"):
                sizes = pd.to_numeric(chart.work["size"], errors="coerce")
                peak = float(np.nanmax(sizes.values)) if len(sizes) else 1.0
                marker = trace.setdefault("marker", {})
                marker.update(
                    size=_values(frame["size"]),
                    sizemode="area",
                    sizeref=2.0 * (peak or 1.0) / (float(kwargs.get("size_max") or 20) ** 2),
                )
        chart.hover(trace, frame, [("lat", "lat"), ("lon", "lon")])
        traces.append(trace)
    area = {}
    if subplot in ("map",):
        lat_values = pd.to_numeric(chart.work["lat"], errors="coerce")
        lon_values = pd.to_numeric(chart.work["lon"], errors="coerce")
        center = kwargs.get("center") or {
            "lat": float(lat_values.mean()) if lat_values.notna().any() else 0.0,
            "lon": float(lon_values.mean()) if lon_values.notna().any() else 0.0,
        }
        area = {
            "domain": {"x": [0.0, 1.0], "y": [0.0, 1.0]},
            "center": center,
            "zoom": kwargs.get("zoom") if kwargs.get("zoom") is not None else 8,
        }
        if kwargs.get("map_style"):
            area["style"] = kwargs["map_style"]
    else:
        area = {"domain": {"x": [0.0, 1.0], "y": [0.0, 1.0]}}
        if kwargs.get("projection"):
            area["projection"] = {"type": kwargs["projection"]}
    fig = chart.figure(traces, axis_titles=False, extra_layout={subplot: area})
    if kind == "densitymap":
        fig.update_layout(coloraxis=chart.colour_axis(chart.titles.get("z", "count")))
    return fig


_MAP_ARGS = _COMMON | {"lat", "lon", "size", "size_max", "zoom", "center", "map_style"}


def scatter_map(data_frame=None, lat=None, lon=None, **kwargs):
    """Markers at latitude and longitude on a tile map."""
    return _map_chart("scatter_map", "scattermap", data_frame, lat, lon, kwargs, _MAP_ARGS, "map")


def density_map(data_frame=None, lat=None, lon=None, **kwargs):
    """A heat map of points (weighted by z) at latitude and longitude on a tile map."""
    allowed = _MAP_ARGS | {"z", "radius"}
    return _map_chart("density_map", "densitymap", data_frame, lat, lon, kwargs, allowed, "map")


def scatter_geo(data_frame=None, lat=None, lon=None, **kwargs):
    """Markers at latitude and longitude on an outline map."""
    allowed = _COMMON | {"lat", "lon", "size", "size_max", "projection", "scope"}
    return _map_chart("scatter_geo", "scattergeo", data_frame, lat, lon, kwargs, allowed, "geo")


def choropleth(data_frame=None, locations=None, color=None, geojson=None, **kwargs):
    """Places (the features of `geojson`, or named countries and states) coloured by a value."""
    allowed = _COMMON | {
        "featureidkey",
        "locationmode",
        "projection",
        "scope",
        "fitbounds",
        "center",
    }
    _check_args("choropleth", kwargs, allowed)
    chart = _Chart(
        "choropleth",
        data_frame,
        {"locations": locations, "color": color, "hover_name": kwargs.get("hover_name")},
        kwargs,
        allowed,
    )
    if not chart.has("locations"):
        raise ValueError("choropleth() needs locations")
    trace = {"type": "choropleth", "name": "", "locations": _values(chart.work["locations"])}
    if geojson is not None:
        trace["geojson"] = geojson
        trace["featureidkey"] = kwargs.get("featureidkey") or "id"
    if kwargs.get("locationmode"):
        trace["locationmode"] = kwargs["locationmode"]
    if chart.has("color"):
        if not chart.coloured_by_value:
            raise ValueError("choropleth() colours places by a numeric column")
        trace["z"] = _values(chart.work["color"])
        trace["coloraxis"] = "coloraxis"
    if chart.has("hover_name"):
        trace["hovertext"] = _values(chart.work["hover_name"])
    geo = {"domain": {"x": [0.0, 1.0], "y": [0.0, 1.0]}}
    for key in ("scope", "fitbounds", "center"):
        if kwargs.get(key) is not None:
            geo[key] = kwargs[key]
    if kwargs.get("projection"):
        geo["projection"] = {"type": kwargs["projection"]}
    return chart.figure([trace], axis_titles=False, extra_layout={"geo": geo})


def scatter_3d(data_frame=None, x=None, y=None, z=None, **kwargs):
    """Markers in three dimensions."""
    allowed = _COMMON | {"size", "size_max", "symbol", "log_x", "log_y", "log_z"}
    chart = _Chart(
        "scatter_3d",
        data_frame,
        {
            "x": x,
            "y": y,
            "z": z,
            "color": kwargs.get("color"),
            "symbol": kwargs.get("symbol"),
            "hover_name": kwargs.get("hover_name"),
            "size": kwargs.get("size"),
        },
        kwargs,
        allowed,
    )
    for role in ("x", "y", "z"):
        if not chart.has(role):
            raise ValueError("scatter_3d() needs x, y and z")
    traces = []
    for name, colour, frame, _ in chart.groups():
        trace = {
            "type": "scatter3d",
            "mode": "markers",
            "name": name,
            "legendgroup": name,
            "showlegend": bool(name),
            "x": _values(frame["x"]),
            "y": _values(frame["y"]),
            "z": _values(frame["z"]),
        }
        chart.marker(trace, frame, colour)
        if chart.has("size"):
            trace.setdefault("marker", {})["size"] = _values(frame["size"])
        traces.append(trace)
    scene = {"domain": {"x": [0.0, 1.0], "y": [0.0, 1.0]}}
    for role in ("x", "y", "z"):
        scene[f"{role}axis"] = {"title": {"text": chart.titles[role]}}
    return chart.figure(traces, axis_titles=False, extra_layout={"scene": scene})

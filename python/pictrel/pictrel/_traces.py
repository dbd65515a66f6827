"""One drawing function per trace type: each returns (legend handle, colour mappable) or None."""

import math

import matplotlib.dates as mdates
import numpy as np
from matplotlib.collections import PolyCollection
from matplotlib.patches import Patch, PathPatch, Rectangle, Wedge
from matplotlib.path import Path

from pictrel._values import (
    _LINE_DASHES,
    _MAX_TEXT_LABELS,
    _PX_TO_PT,
    _as_list,
    _axis_values,
    _colour,
    _is_number,
    _numbers,
    _obj,
    _short,
    _text,
)

_MARKERS = {
    "circle": "o",
    "diamond": "D",
    "square": "s",
    "x": "x",
    "cross": "+",
    "triangle-up": "^",
    "triangle-down": "v",
    "star": "*",
    "pentagon": "p",
    "hexagon": "h",
}


class _Positions:
    """Where category or number values of one axis go; categories share positions per axes."""

    def __init__(self, ax, letter):
        self.meta = ax._pictrel
        self.letter = letter
        self.meta.setdefault("categories", {"x": {}, "y": {}})
        self.ax = ax

    def place(self, values):
        kind, converted = _axis_values(values)
        known = self.meta["kinds"][self.letter]
        if kind == "category" or known == "category":
            self.meta["kinds"][self.letter] = "category"
            cats = self.meta["categories"][self.letter]
            out = []
            for v in (converted if kind == "category" else [_short(x) for x in values]):
                if v not in cats:
                    cats[v] = len(cats)
                out.append(cats[v])
            return np.array(out, dtype=float)
        self.meta["kinds"][self.letter] = known or kind
        return converted


def category_ticks(ax):
    """Labels the category positions of an axes, at most about 30 per axis."""
    for letter, cats in ax._pictrel.get("categories", {}).items():
        if not cats or ax._pictrel["kinds"].get(letter) != "category":
            continue
        names = list(cats)
        step = max(1, len(names) // 30)
        ticks = list(range(0, len(names), step))
        labels = [names[i] if len(names[i]) <= 24 else names[i][:21] + "..." for i in ticks]
        (ax.set_xticks if letter == "x" else ax.set_yticks)(ticks, labels)


def _series(trace, key):
    values = _as_list(trace.get(key))
    return values if values else None


def _trace_colour(p, trace, holder_key="marker"):
    holder = _obj(trace.get(holder_key))
    colour = _colour(holder.get("color")) if isinstance(holder.get("color"), str) else None
    if colour is None and isinstance(_obj(trace.get("line")).get("color"), str):
        colour = _colour(_obj(trace.get("line")).get("color"))
    colour = colour or p.next_colour()
    opacity = trace.get("opacity")
    if _is_number(opacity):
        colour = (*colour[:3], colour[3] * min(max(opacity, 0.0), 1.0))
    return colour


def _value_colours(p, trace, holder, values):
    """Colours and the mappable for a list of numbers under marker.color; None for no list."""
    numbers = _numbers(values)
    if np.isnan(numbers).all():
        return None, None
    cmap, low, high = p.scale_for(trace, holder)
    from matplotlib.cm import ScalarMappable
    from matplotlib.colors import Normalize

    norm = Normalize(
        low if low is not None else np.nanmin(numbers),
        high if high is not None else np.nanmax(numbers),
    )
    mappable = ScalarMappable(norm=norm, cmap=cmap)
    colours = mappable.to_rgba(
        np.nan_to_num(numbers, nan=norm.vmin if norm.vmin is not None else 0)
    )
    return colours, mappable


def _xy(p, ax, trace, horizontal=False):
    x, y = _series(trace, "x"), _series(trace, "y")
    if x is None and y is None:
        return None
    n = len(y if y is not None else x)
    if x is None:
        x = list(range(n))
    if y is None:
        y = list(range(n))
    n = min(len(x), len(y))
    xs = _Positions(ax, "x").place(x[:n])
    ys = _Positions(ax, "y").place(y[:n])
    return xs, ys


# --- cartesian ------------------------------------------------------------------------------


def scatter(p, trace):
    ax = p.cartesian(trace)
    points = _xy(p, ax, trace)
    if points is None:
        return None
    xs, ys = points
    n = len(xs)
    mode = (
        trace.get("mode")
        if isinstance(trace.get("mode"), str)
        else ("lines+markers" if n < 20 else "lines")
    )
    colour = _trace_colour(p, trace)
    line = _obj(trace.get("line"))
    marker = _obj(trace.get("marker"))
    width = line.get("width") if _is_number(line.get("width")) else 2
    handle = None
    group = trace.get("stackgroup")
    if group is not None:
        # Stacked series add up per x value, whatever x values each series has.
        tops = p.__dict__.setdefault("stacks", {}).setdefault((id(ax), group), {})
        numeric = np.nan_to_num(np.asarray(ys, dtype=float))
        below = np.array([tops.get(str(x), 0.0) for x in xs])
        ys = below + numeric
        tops.update((str(x), y) for x, y in zip(xs, ys))
        ax.fill_between(xs, below, ys, color=colour, alpha=0.5, linewidth=0)
    elif trace.get("fill") in ("tozeroy", "tozerox", "tonexty", "toself"):
        previous = p.__dict__.get("last_line")
        if trace.get("fill") == "tonexty" and previous is not None and len(previous) == n:
            ax.fill_between(xs, previous, ys, color=colour, alpha=0.4, linewidth=0)
        elif trace.get("fill") == "toself":
            ax.fill(xs, ys, color=colour, alpha=0.4, linewidth=0)
        else:
            ax.fill_between(xs, 0, ys, color=colour, alpha=0.4, linewidth=0)
    p.last_line = np.asarray(ys, dtype=float) if np.asarray(ys).dtype.kind == "f" else None
    mappable = None
    if "lines" in mode or group is not None:
        style = _LINE_DASHES.get(line.get("dash"), "-")
        drawstyle = {"hv": "steps-post", "vh": "steps-pre", "hvh": "steps-mid"}.get(
            line.get("shape"), "default"
        )
        (handle,) = ax.plot(
            xs, ys, color=colour, linewidth=width * 0.75, linestyle=style, drawstyle=drawstyle
        )
    if "markers" in mode:
        sizes = marker.get("size")
        if isinstance(sizes, list) and sizes:
            diam = _numbers(sizes[:n])
            if len(diam) < n:
                diam = np.concatenate([diam, np.full(n - len(diam), np.nan)])
            if marker.get("sizemode") == "area":
                ref = (
                    marker.get("sizeref")
                    if _is_number(marker.get("sizeref")) and marker.get("sizeref") > 0
                    else 1
                )
                diam = np.sqrt(np.clip(diam, 0, None) / ref)
            else:
                ref = (
                    marker.get("sizeref")
                    if _is_number(marker.get("sizeref")) and marker.get("sizeref") > 0
                    else 1
                )
                diam = diam / ref
            low = marker.get("sizemin") if _is_number(marker.get("sizemin")) else 0
            diam = np.maximum(np.nan_to_num(diam, nan=low), low)
            area = (diam * _PX_TO_PT) ** 2
        else:
            size = sizes if _is_number(sizes) else 6
            area = (size * _PX_TO_PT) ** 2
        colours = colour
        values = marker.get("color")
        if isinstance(values, list) and values:
            if all(isinstance(v, str) for v in values[:50]):
                colours = [_colour(v, colour) for v in values[:n]]
            else:
                colours, mappable = _value_colours(p, trace, marker, values[:n])
                colours = colour if colours is None else colours
        opacity = marker.get("opacity") if _is_number(marker.get("opacity")) else None
        symbol = marker.get("symbol")
        shape = _MARKERS.get(symbol.replace("-open", ""), "o") if isinstance(symbol, str) else "o"
        made = ax.scatter(
            xs,
            ys,
            s=area,
            c=[colours] if isinstance(colours, tuple) else colours,
            alpha=opacity,
            linewidths=1 if shape in ("x", "+") else 0,
            marker=shape,
        )
        handle = handle or made
    if "text" in mode and isinstance(trace.get("text"), list):
        for x, y, t in list(zip(xs, ys, trace["text"]))[:_MAX_TEXT_LABELS]:
            ax.annotate(
                str(t),
                (x, y),
                fontsize=p.font_size * 0.8,
                color=p.text_colour,
                ha="center",
                va="bottom",
            )
    _error_bars(ax, trace, xs, ys, colour)
    return handle, mappable


def _error_bars(ax, trace, xs, ys, colour):
    for letter in ("x", "y"):
        error = _obj(trace.get(f"error_{letter}"))
        values = error.get("array")
        if not isinstance(values, list) or error.get("visible") is False:
            continue
        size = np.nan_to_num(_numbers(values[: len(xs)]))
        minus = error.get("arrayminus")
        low = np.nan_to_num(_numbers(minus[: len(xs)])) if isinstance(minus, list) else size
        if len(size) < len(xs) or len(low) < len(xs):
            continue
        kw = {"xerr" if letter == "x" else "yerr": [low, size]}
        ax.errorbar(xs, ys, fmt="none", ecolor=colour, elinewidth=1, **kw)


def _bar_values(p, ax, trace, horizontal):
    cats = _series(trace, "y" if horizontal else "x")
    vals = _series(trace, "x" if horizontal else "y")
    if vals is None and cats is None:
        return None
    if vals is None:
        vals = [1] * len(cats)
    if cats is None:
        cats = list(range(len(vals)))
    n = min(len(cats), len(vals))
    positions = _Positions(ax, "y" if horizontal else "x").place(cats[:n])
    return positions, np.nan_to_num(_numbers(vals[:n])), n


def _milliseconds(dates):
    """Milliseconds since the epoch as floats; a missing time is NaN, not the smallest integer."""
    out = dates.astype("datetime64[ms]").astype("int64").astype(float)
    out[np.isnat(dates)] = np.nan
    return out


def _bar_width(positions):
    unique = np.unique(positions[~np.isnan(positions)]) if len(positions) else positions
    step = float(np.min(np.diff(unique))) if len(unique) > 1 else 1.0
    return step * 0.8


def _float_positions(ax, positions, horizontal):
    """Positions as floats: dates become matplotlib's day numbers and the axis shows dates."""
    if positions.dtype.kind != "M":
        return positions.astype(float)
    getattr(ax, "yaxis_date" if horizontal else "xaxis_date")()
    days = _milliseconds(positions) / 86_400_000
    return days + mdates.date2num(np.datetime64("1970-01-01"))


def _draw_bars(p, ax, trace, positions, values, horizontal, text=None):
    mode = p.layout.get("barmode") or "group"
    slots = p.bar_slots.setdefault(id(ax), {"count": 0, "index": {}, "pos": {}, "neg": {}})
    key = trace.get("offsetgroup") if trace.get("offsetgroup") not in (None, "") else id(trace)
    positions = _float_positions(ax, positions, horizontal)
    width = _bar_width(positions)
    offset = 0
    if mode == "group":
        total = p.bar_groups.get(id(ax), 1)
        index = slots["index"].setdefault(key, len(slots["index"]))
        width = width / max(total, 1)
        offset = (index - (total - 1) / 2) * width
    base = np.zeros(len(values))
    explicit = _series(trace, "base")
    if explicit is not None and len(explicit) >= len(values):
        base = np.nan_to_num(_numbers(explicit[: len(values)]))
    elif mode in ("stack", "relative"):
        keys = [str(v) for v in positions]
        for i, k in enumerate(keys):
            store = slots["pos"] if values[i] >= 0 or mode == "stack" else slots["neg"]
            base[i] = store.get(k, 0.0)
            store[k] = base[i] + values[i]
    marker = _obj(trace.get("marker"))
    colour = _trace_colour(p, trace)
    colours = colour
    mappable = None
    if isinstance(marker.get("color"), list) and marker["color"]:
        raw = marker["color"][: len(values)]
        if all(isinstance(v, str) for v in raw):
            colours = [_colour(v, colour) for v in raw]
        else:
            found, mappable = _value_colours(p, trace, marker, raw)
            colours = colour if found is None else found
    alpha = 0.6 if mode == "overlay" else None
    centres = positions + offset
    _rectangles(
        ax,
        centres - width / 2,
        centres + width / 2,
        base,
        base + values,
        colours,
        alpha,
        horizontal,
    )
    if text is not None and len(values) <= _MAX_TEXT_LABELS:
        for c, b, v, t in zip(centres, base, values, text):
            at = (b + v, c) if horizontal else (c, b + v)
            ax.annotate(
                str(t),
                at,
                color=p.text_colour,
                fontsize=p.font_size * 0.8,
                ha="left" if horizontal else "center",
                va="center" if horizontal else "bottom",
            )
    handle = Patch(color=colours if isinstance(colours, tuple) else colour)
    return handle, mappable


def _rectangles(ax, lo, hi, start, end, colours, alpha, horizontal):
    # One collection for all bars of a trace: a thousand bars draw as fast as one.
    keep = ~(np.isnan(lo) | np.isnan(start) | np.isnan(end))
    if horizontal:
        x0, x1, y0, y1 = start, end, lo, hi
    else:
        x0, x1, y0, y1 = lo, hi, start, end
    verts = np.stack(
        [
            np.stack([x0, y0], -1),
            np.stack([x0, y1], -1),
            np.stack([x1, y1], -1),
            np.stack([x1, y0], -1),
        ],
        axis=1,
    )[keep]
    if not isinstance(colours, tuple):
        colours = np.asarray(colours)[keep] if len(colours) == len(keep) else colours
    bars = PolyCollection(verts, facecolors=colours, linewidths=0, alpha=alpha)
    ax.add_collection(bars)
    if len(verts):
        ax.update_datalim(verts.reshape(-1, 2))
        ax.autoscale_view()
    # Bars start at the axis, with no margin below zero, as single bars do.
    (bars.sticky_edges.x if horizontal else bars.sticky_edges.y).append(0)
    return bars


def _prepare_bar_groups(p):
    # How many bar series share each axes, so that grouped bars sit side by side.
    if hasattr(p, "bar_groups"):
        return
    p.bar_groups = {}
    counted = {}
    for trace in p.data:
        if trace.get("type") in ("bar", "histogram"):
            ax = p.cartesian(trace)
            key = (
                trace.get("offsetgroup")
                if trace.get("offsetgroup") not in (None, "")
                else id(trace)
            )
            counted.setdefault(id(ax), set()).add(key)
    p.bar_groups = {k: len(v) for k, v in counted.items()}


def _bar_text(trace, values, horizontal):
    text = trace.get("text")
    if isinstance(text, list):
        return text
    template = trace.get("texttemplate")
    if isinstance(template, str) and template:
        return [_number_text(v) for v in values]
    return None


def _number_text(v):
    if isinstance(v, (float, np.floating)) and float(v).is_integer():
        return str(int(v))
    if isinstance(v, (float, np.floating)):
        return f"{v:.4g}"
    return str(v)


def bar(p, trace):
    _prepare_bar_groups(p)
    ax = p.cartesian(trace)
    horizontal = trace.get("orientation") == "h"
    found = _bar_values(p, ax, trace, horizontal)
    if found is None:
        return None
    positions, values, _ = found
    return _draw_bars(
        p, ax, trace, positions, values, horizontal, _bar_text(trace, values, horizontal)
    )


def histogram(p, trace):
    _prepare_bar_groups(p)
    ax = p.cartesian(trace)
    horizontal = trace.get("orientation") == "h" or (
        trace.get("x") is None and trace.get("y") is not None
    )
    sample = _series(trace, "y" if horizontal else "x")
    weights_list = _series(trace, "x" if horizontal else "y")
    if sample is None:
        return None
    func = trace.get("histfunc") or ("sum" if weights_list is not None else "count")
    weights = None
    if weights_list is not None and func != "count":
        weights = np.nan_to_num(_numbers(weights_list[: len(sample)]))
        sample = sample[: len(weights)]
    kind, converted = _axis_values(sample)
    norm = trace.get("histnorm")
    if kind == "category":
        order = {}
        for v in converted:
            order.setdefault(v, len(order))
        totals = np.zeros(len(order))
        counts = np.zeros(len(order))
        for i, v in enumerate(converted):
            totals[order[v]] += 1 if weights is None else weights[i]
            counts[order[v]] += 1
        heights = totals / np.maximum(counts, 1) if func == "avg" else totals
        positions = _Positions(ax, "y" if horizontal else "x").place(list(order))
    else:
        numeric = _milliseconds(converted) if kind == "date" else converted
        keep = ~np.isnan(numeric)
        nbins = trace.get("nbinsy" if horizontal else "nbinsx")
        bins = int(nbins) if _is_number(nbins) and nbins > 0 else "auto"
        if keep.sum() == 0:
            return None
        w = weights[keep] if weights is not None else None
        edges = _shared_edges(p, trace, horizontal, bins, kind)
        heights, edges = np.histogram(numeric[keep], bins=edges, weights=w)
        if func == "avg" and w is not None:
            counts, _ = np.histogram(numeric[keep], bins=edges)
            heights = heights / np.maximum(counts, 1)
        centres = (edges[:-1] + edges[1:]) / 2
        if kind == "date":
            positions = centres.astype("int64").astype("datetime64[ms]")
            _Positions(ax, "y" if horizontal else "x").meta["kinds"][
                "y" if horizontal else "x"
            ] = "date"
        else:
            positions = centres
            _Positions(ax, "y" if horizontal else "x").meta["kinds"][
                "y" if horizontal else "x"
            ] = "number"
    total = heights.sum() or 1
    if norm in ("percent",):
        heights = heights / total * 100
    elif norm in ("probability", "probability density", "density"):
        heights = heights / total
    if _obj(trace.get("cumulative")).get("enabled"):
        heights = np.cumsum(heights)
    text = [_number_text(v) for v in heights] if trace.get("texttemplate") else None
    return _draw_bars(p, ax, trace, positions, heights, horizontal, text)


def _histogram_numbers(trace, horizontal, kind):
    found, values = _axis_values(_series(trace, "y" if horizontal else "x") or [])
    if found != kind:
        return np.array([])
    if kind == "date":
        values = _milliseconds(values)
    return values[~np.isnan(values)]


def _shared_edges(p, trace, horizontal, bins, kind):
    # The histograms of one axes and bin group share their bins, so that their bars line up.
    group = (
        trace.get("xaxis") or "x",
        trace.get("yaxis") or "y",
        trace.get("bingroup"),
        horizontal,
    )
    cache = p.__dict__.setdefault("hist_edges", {})
    if group not in cache:
        members = [
            t
            for t in p.data
            if t.get("type") == "histogram"
            and (t.get("xaxis") or "x", t.get("yaxis") or "y", t.get("bingroup")) == group[:3]
        ]
        values = np.concatenate([_histogram_numbers(t, horizontal, kind) for t in members])
        edges = np.histogram_bin_edges(values, bins=bins)
        if isinstance(bins, str) and len(edges) > 61:
            edges = np.histogram_bin_edges(values, bins=60)
        cache[group] = edges
    return cache[group]


def _groups_of(p, ax, trace, horizontal):
    values = _series(trace, "x" if horizontal else "y")
    cats = _series(trace, "y" if horizontal else "x")
    if values is None:
        return None
    numbers = _numbers(values)
    if cats is None:
        name = (
            trace.get("name")
            if isinstance(trace.get("name"), str) and trace.get("name")
            else "trace"
        )
        positions = _Positions(ax, "y" if horizontal else "x").place([name])
        return [(positions[0], numbers[~np.isnan(numbers)])]
    n = min(len(cats), len(numbers))
    positions = _Positions(ax, "y" if horizontal else "x").place(cats[:n])
    out = {}
    for pos, v in zip(positions, numbers[:n]):
        if not np.isnan(v):
            out.setdefault(pos, []).append(v)
    return [(k, np.array(v)) for k, v in out.items()]


def _distribution(p, trace, violin):
    ax = p.cartesian(trace)
    horizontal = trace.get("orientation") == "h" or (
        trace.get("y") is None and trace.get("x") is not None
    )
    groups = _groups_of(p, ax, trace, horizontal)
    if not groups:
        return None
    groups = [(pos, vals) for pos, vals in groups if len(vals)]
    if not groups:
        return None
    colour = _trace_colour(p, trace)
    slots = p.__dict__.setdefault("dist_slots", {})
    members = [
        t
        for t in p.data
        if t.get("type") in ("box", "violin")
        and (t.get("xaxis") or "x") == (trace.get("xaxis") or "x")
    ]
    total = max(len(members), 1) if _series(trace, "y" if horizontal else "x") is not None else 1
    index = slots.setdefault(id(ax), 0)
    slots[id(ax)] = index + 1
    width = 0.7 / total
    offset = (index - (total - 1) / 2) * width if total > 1 else 0
    positions = [pos + offset for pos, _ in groups]
    data = [vals for _, vals in groups]
    if violin and all(len(v) > 1 and np.ptp(v) > 0 for v in data):
        parts = ax.violinplot(
            data,
            positions=positions,
            widths=width * 0.9,
            orientation="horizontal" if horizontal else "vertical",
            showextrema=False,
        )
        for body in parts["bodies"]:
            body.set_facecolor(colour)
            body.set_edgecolor(colour)
            body.set_alpha(0.5)
    else:
        parts = ax.boxplot(
            data,
            positions=positions,
            widths=width * 0.8,
            orientation="horizontal" if horizontal else "vertical",
            patch_artist=True,
            showfliers=trace.get("boxpoints") is not False,
            manage_ticks=False,
        )
        for box in parts["boxes"]:
            box.set_facecolor((*colour[:3], 0.5))
            box.set_edgecolor(colour)
        for key in ("whiskers", "caps", "medians"):
            for artist in parts[key]:
                artist.set_color(colour)
        for flier in parts["fliers"]:
            flier.set_markeredgecolor(colour)
    return Patch(color=colour), None


def box(p, trace):
    return _distribution(p, trace, violin=False)


def violin(p, trace):
    return _distribution(p, trace, violin=True)


def _matrix(rows):
    if not isinstance(rows, list) or not rows:
        return None
    width = max((len(r) for r in rows if isinstance(r, list)), default=0)
    if width == 0:
        return None
    out = np.full((len(rows), width), np.nan)
    for i, row in enumerate(rows):
        if isinstance(row, list):
            out[i, : len(row)] = _numbers(row)
    return out


def _grid(p, ax, trace, z, mappable_kind="mesh"):
    cmap, low, high = p.scale_for(trace, trace)
    rows, cols = z.shape
    x, y = _series(trace, "x"), _series(trace, "y")
    xs = (
        _Positions(ax, "x").place(x[:cols])
        if x and len(x) >= cols
        else np.arange(cols, dtype=float)
    )
    ys = (
        _Positions(ax, "y").place(y[:rows])
        if y and len(y) >= rows
        else np.arange(rows, dtype=float)
    )
    if xs.dtype.kind == "M" or ys.dtype.kind == "M":
        xs, ys = np.arange(cols, dtype=float), np.arange(rows, dtype=float)
    if mappable_kind == "contour" and rows > 1 and cols > 1:
        made = ax.contourf(xs, ys, np.ma.masked_invalid(z), cmap=cmap, vmin=low, vmax=high)
    else:
        made = ax.pcolormesh(
            _edges(xs),
            _edges(ys),
            np.ma.masked_invalid(z),
            cmap=cmap,
            vmin=low,
            vmax=high,
            shading="flat",
        )
    template = trace.get("texttemplate")
    if isinstance(template, str) and template and rows * cols <= 400:
        for i in range(rows):
            for j in range(cols):
                if not np.isnan(z[i, j]):
                    ax.text(
                        xs[j],
                        ys[i],
                        _number_text(z[i, j]),
                        ha="center",
                        va="center",
                        fontsize=p.font_size * 0.75,
                        color=p.text_colour,
                    )
    return None, made


def _edges(centres):
    c = np.asarray(centres, dtype=float)
    if len(c) == 1:
        return np.array([c[0] - 0.5, c[0] + 0.5])
    mid = (c[:-1] + c[1:]) / 2
    return np.concatenate([[c[0] - (mid[0] - c[0])], mid, [c[-1] + (c[-1] - mid[-1])]])


def heatmap(p, trace):
    ax = p.cartesian(trace)
    z = _matrix(trace.get("z"))
    if z is None:
        return None
    return _grid(p, ax, trace, z)


def contour(p, trace):
    ax = p.cartesian(trace)
    z = _matrix(trace.get("z"))
    if z is None:
        return None
    return _grid(p, ax, trace, z, "contour")


def histogram2d(p, trace):
    ax = p.cartesian(trace)
    x, y = _series(trace, "x"), _series(trace, "y")
    if x is None or y is None:
        return None
    n = min(len(x), len(y))
    kx, cx = _axis_values(x[:n])
    ky, cy = _axis_values(y[:n])
    if kx != "number" or ky != "number":
        xs = _Positions(ax, "x").place(x[:n])
        ys = _Positions(ax, "y").place(y[:n])
        bins = [
            np.arange(np.nanmax(xs) + 2) - 0.5 if kx != "number" else 20,
            np.arange(np.nanmax(ys) + 2) - 0.5 if ky != "number" else 20,
        ]
    else:
        xs, ys = cx, cy
        nx, ny = trace.get("nbinsx"), trace.get("nbinsy")
        bins = [
            int(nx) if _is_number(nx) and nx > 0 else 20,
            int(ny) if _is_number(ny) and ny > 0 else 20,
        ]
    keep = ~(np.isnan(xs) | np.isnan(ys))
    weights = None
    z = _series(trace, "z")
    if z is not None and trace.get("histfunc") != "count":
        weights = np.nan_to_num(_numbers(z[:n]))[keep]
    counts, ex, ey = np.histogram2d(xs[keep], ys[keep], bins=bins, weights=weights)
    cmap, low, high = p.scale_for(trace, trace)
    grid = np.ma.masked_where(counts.T == 0, counts.T)
    made = ax.pcolormesh(ex, ey, grid, cmap=cmap, vmin=low, vmax=high)
    return None, made


def funnel(p, trace):
    ax = p.cartesian(trace)
    found = _bar_values(p, ax, trace, horizontal=True)
    if found is None:
        return None
    positions, values, _ = found
    colour = _trace_colour(p, trace)
    ax.barh(positions, values, left=-values / 2, color=colour, height=0.8)
    if not ax.yaxis_inverted():
        ax.invert_yaxis()
    for pos, v in zip(positions, values):
        ax.text(
            0,
            pos,
            _number_text(v),
            ha="center",
            va="center",
            color=p.text_colour,
            fontsize=p.font_size * 0.8,
        )
    return Patch(color=colour), None


def waterfall(p, trace):
    ax = p.cartesian(trace)
    horizontal = trace.get("orientation") == "h"
    found = _bar_values(p, ax, trace, horizontal)
    if found is None:
        return None
    positions, values, n = found
    measures = _as_list(trace.get("measure")) or ["relative"] * n
    running, bases, heights, colours = 0.0, [], [], []
    for v, m in zip(values, measures + ["relative"] * (n - len(measures))):
        if m == "total":
            bases.append(0.0)
            heights.append(running)
            colours.append("#4c78a8")
        else:
            if m == "absolute":
                running = 0.0
            bases.append(running)
            heights.append(v)
            running += v
            colours.append("#3d9970" if v >= 0 else "#ff4136")
    draw = ax.barh if horizontal else ax.bar
    draw(positions, heights, 0.8, np.array(bases), color=colours)
    return None, None


# --- part to whole ----------------------------------------------------------------------------


def _domain_axes(p, trace, kind=None):
    domain = _obj(trace.get("domain"))
    rect = p.place(domain.get("x"), domain.get("y"))
    key = ("domain", tuple(rect), len(p.axes))
    ax = p.figure.add_axes(rect, projection=kind)
    ax.set_facecolor((0, 0, 0, 0))
    p.axes[key] = ax
    return ax


def _slice_colours(p, trace, count):
    colours = _obj(trace.get("marker")).get("colors")
    if isinstance(colours, list) and colours:
        if all(isinstance(c, str) for c in colours):
            return [
                _colour(c, p.colorway[i % len(p.colorway)]) for i, c in enumerate(colours[:count])
            ] + [p.colorway[i % len(p.colorway)] for i in range(len(colours), count)]
        found, _ = _value_colours(p, trace, _obj(trace.get("marker")), colours[:count])
        if found is not None and len(found) == count:
            return list(found)
    return [p.colorway[i % len(p.colorway)] for i in range(count)]


def pie(p, trace):
    labels = _series(trace, "labels")
    values = _series(trace, "values")
    if labels is None and values is None:
        return None
    totals = {}
    if labels is None:
        labels = [str(i) for i in range(len(values))]
    for i, label in enumerate(labels):
        v = (
            1.0
            if values is None
            else (values[i] if i < len(values) and _is_number(values[i]) else 0.0)
        )
        totals[str(label)] = totals.get(str(label), 0.0) + max(float(v), 0.0)
    names = [k for k, v in totals.items() if v > 0]
    if not names:
        return None
    ax = _domain_axes(p, trace)
    colours = _slice_colours(p, trace, len(names))
    hole = trace.get("hole") if _is_number(trace.get("hole")) else 0
    sizes = [totals[k] for k in names]
    total = sum(sizes)
    wedges, _ = ax.pie(
        sizes,
        colors=colours,
        startangle=90,
        counterclock=False,
        wedgeprops={"width": 1 - hole if 0 < hole < 1 else None, "linewidth": 0},
    )
    for wedge, size in zip(wedges, sizes):
        if size / total >= 0.04:
            angle = math.radians((wedge.theta1 + wedge.theta2) / 2)
            r = (1 + hole) / 2 if hole else 0.65
            ax.text(
                r * math.cos(angle),
                r * math.sin(angle),
                f"{size / total:.1%}",
                ha="center",
                va="center",
                fontsize=p.font_size * 0.8,
                color="#ffffff",
            )
    ax.set_aspect("equal")
    p.__dict__.setdefault("extra_handles", []).extend(
        (Patch(color=c), n) for c, n in zip(colours, names)
    )
    return None, None


def _tree(trace):
    """Children lists and totals of every node, from labels, parents, ids and values."""
    labels = _series(trace, "labels")
    if labels is None:
        return None
    parents = _series(trace, "parents") or [""] * len(labels)
    ids = _series(trace, "ids") or [str(v) for v in labels]
    values = _series(trace, "values")
    n = min(len(labels), len(parents), len(ids))
    nodes = {}
    for i in range(n):
        v = values[i] if values is not None and i < len(values) and _is_number(values[i]) else None
        nodes[str(ids[i])] = {
            "label": str(labels[i]),
            "parent": str(parents[i] or ""),
            "value": v,
            "children": [],
            "index": i,
        }
    roots = []
    for key, node in nodes.items():
        if node["parent"] in nodes and node["parent"] != key:
            nodes[node["parent"]]["children"].append(key)
        else:
            roots.append(key)
    totals = {}

    def total(key, depth=0):
        if key in totals:
            return totals[key]
        node = nodes[key]
        inner = sum(total(c, depth + 1) for c in node["children"]) if depth < 50 else 0
        own = node["value"] if node["value"] is not None else 0
        if trace.get("branchvalues") == "total" and node["value"] is not None and node["children"]:
            value = max(own, inner)
        elif node["children"]:
            value = own + inner if trace.get("branchvalues") != "total" else inner
        else:
            value = own if values is not None else 1
        totals[key] = max(float(value), 0.0)
        return totals[key]

    for key in roots:
        total(key)
    return nodes, roots, totals


def treemap(p, trace):
    found = _tree(trace)
    if found is None:
        return None
    nodes, roots, totals = found
    ax = _domain_axes(p, trace)
    ax.set_xlim(0, 1)
    ax.set_ylim(0, 1)
    ax.axis("off")
    colours = _slice_colours(p, trace, len(nodes))

    def lay(keys, x, y, w, h, depth, colour):
        keys = [k for k in keys if totals.get(k, 0) > 0]
        whole = sum(totals[k] for k in keys)
        if not keys or whole <= 0 or w <= 0.002 or h <= 0.002:
            return
        offset = 0.0
        for i, key in enumerate(sorted(keys, key=lambda k: -totals[k])):
            share = totals[key] / whole
            fill = colour if colour is not None else colours[i % len(colours)]
            node = nodes[key]
            if isinstance(_obj(trace.get("marker")).get("colors"), list):
                fill = colours[node["index"] % len(colours)]
            if w >= h:
                rect = (x + offset * w, y, w * share, h)
            else:
                rect = (x, y + offset * h, w, h * share)
            offset += share
            shade = (*fill[:3], min(1.0, 0.55 + 0.15 * depth))
            ax.add_patch(
                Rectangle(
                    rect[:2], rect[2], rect[3], facecolor=shade, edgecolor=p.paper, linewidth=1
                )
            )
            if rect[2] > 0.06 and rect[3] > 0.04:
                ax.text(
                    rect[0] + 0.005,
                    rect[1] + rect[3] - 0.005,
                    node["label"],
                    ha="left",
                    va="top",
                    fontsize=p.font_size * 0.8,
                    color="#ffffff",
                    clip_on=True,
                )
            pad = 0.02 if node["children"] else 0
            lay(
                node["children"],
                rect[0] + pad / 2,
                rect[1] + pad / 2,
                rect[2] - pad,
                rect[3] - pad * 2,
                depth + 1,
                fill,
            )

    lay(roots, 0, 0, 1, 1, 0, None)
    return None, None


def icicle(p, trace):
    return treemap(p, trace)


def sunburst(p, trace):
    found = _tree(trace)
    if found is None:
        return None
    nodes, roots, totals = found
    ax = _domain_axes(p, trace)
    ax.set_xlim(-1.05, 1.05)
    ax.set_ylim(-1.05, 1.05)
    ax.set_aspect("equal")
    ax.axis("off")
    depth_of = {}

    def depth(key, seen=0):
        node = nodes[key]
        return (
            0 if node["parent"] not in nodes or seen > 50 else 1 + depth(node["parent"], seen + 1)
        )

    levels = max((depth(k) for k in nodes), default=0) + 1
    ring = 1.0 / max(levels, 1)
    colours = _slice_colours(p, trace, len(roots))

    def lay(keys, start, span, level, colour):
        keys = [k for k in keys if totals.get(k, 0) > 0]
        whole = sum(totals[k] for k in keys)
        if whole <= 0:
            return
        angle = start
        for i, key in enumerate(keys):
            share = span * totals[key] / whole
            fill = colour if colour is not None else colours[i % len(colours)]
            shade = (*fill[:3], max(0.35, 1.0 - 0.2 * level))
            ax.add_patch(
                Wedge(
                    (0, 0),
                    ring * (level + 1),
                    90 - angle - share,
                    90 - angle,
                    width=ring,
                    facecolor=shade,
                    edgecolor=p.paper,
                    linewidth=1,
                )
            )
            if share > 12:
                mid = math.radians(90 - angle - share / 2)
                r = ring * (level + 0.5)
                ax.text(
                    r * math.cos(mid),
                    r * math.sin(mid),
                    nodes[key]["label"],
                    ha="center",
                    va="center",
                    fontsize=p.font_size * 0.7,
                    color="#ffffff",
                )
            lay(nodes[key]["children"], angle, share, level + 1, fill)
            angle += share
        depth_of[level] = True

    lay(roots, 0.0, 360.0, 0, None)
    return None, None


def table(p, trace):
    header = _obj(trace.get("header"))
    cells = _obj(trace.get("cells"))
    columns = _as_list(cells.get("values")) or []
    heads = _as_list(header.get("values")) or []
    if not columns and not heads:
        return None
    if columns and not isinstance(columns[0], list):
        columns = [columns]
    rows = max((len(c) for c in columns if isinstance(c, list)), default=0)
    rows = min(rows, 30)
    body = [
        [_short(c[r]) if isinstance(c, list) and r < len(c) else "" for c in columns]
        for r in range(rows)
    ]
    ax = _domain_axes(p, trace)
    ax.axis("off")
    labels = [_text(h) if not isinstance(h, list) else " ".join(map(str, h)) for h in heads] or None
    if labels and body and len(labels) != len(body[0]):
        labels = (labels + [""] * len(body[0]))[: len(body[0])]
    made = ax.table(cellText=body or None, colLabels=labels, loc="upper center", cellLoc="left")
    made.auto_set_font_size(False)
    made.set_fontsize(p.font_size * 0.8)
    head_fill = _colour(_obj(header.get("fill")).get("color"), (0.9, 0.9, 0.93, 1))
    cell_fill = _colour(_obj(cells.get("fill")).get("color"), (1, 1, 1, 1))
    for (r, _), cell in made.get_celld().items():
        cell.set_facecolor(head_fill if labels and r == 0 else cell_fill)
        cell.get_text().set_color(p.text_colour)
        cell.set_edgecolor(_colour(_obj(cells.get("line")).get("color"), (0.8, 0.8, 0.8, 1)))
    return None, None


def indicator(p, trace):
    value = trace.get("value")
    if not _is_number(value):
        return None
    ax = _domain_axes(p, trace)
    ax.axis("off")
    number = _obj(trace.get("number"))
    text = f"{number.get('prefix', '')}{_number_text(float(value))}{number.get('suffix', '')}"
    ax.text(0.5, 0.5, text, ha="center", va="center", fontsize=p.font_size * 4, color=p.text_colour)
    title = _text(trace.get("title"))
    if title:
        ax.text(
            0.5,
            0.85,
            title,
            ha="center",
            va="center",
            fontsize=p.font_size * 1.2,
            color=p.text_colour,
        )
    return None, None


# --- maps, polar and space --------------------------------------------------------------------


def _map_axes(p, trace):
    name = (
        trace.get("subplot")
        or trace.get("geo")
        or ("map" if "map" in str(trace.get("type")) else "geo")
    )
    key = ("map", name)
    if key not in p.axes:
        area = _obj(p.layout.get(name))
        domain = _obj(area.get("domain"))
        ax = p.figure.add_axes(p.place(domain.get("x"), domain.get("y")))
        ax.set_facecolor(_colour(area.get("bgcolor"), p.plot))
        ax.tick_params(colors=p.text_colour, labelsize=p.font_size * 0.8)
        for spine in ax.spines.values():
            spine.set_visible(False)
        ax.grid(
            True,
            color=_colour(_obj(area.get("lataxis")).get("gridcolor"), (0.8, 0.8, 0.8, 0.5)),
            linewidth=0.5,
        )
        p.axes[key] = ax
    return p.axes[key]


def map_points(p, trace):
    lat, lon = _numbers(_series(trace, "lat") or []), _numbers(_series(trace, "lon") or [])
    n = min(len(lat), len(lon))
    if n == 0:
        return None
    ax = _map_axes(p, trace)
    lat, lon = lat[:n], lon[:n]
    if "density" in trace.get("type", ""):
        cmap, _, _ = p.scale_for(trace, trace)
        keep = ~(np.isnan(lat) | np.isnan(lon))
        z = _series(trace, "z")
        weights = np.nan_to_num(_numbers(z[:n]))[keep] if z else None
        made = ax.hexbin(
            lon[keep],
            lat[keep],
            C=weights,
            gridsize=30,
            cmap=cmap,
            mincnt=1,
            reduce_C_function=np.sum,
        )
        return None, made
    shown = dict(trace, x=lon.tolist(), y=lat.tolist(), mode=trace.get("mode") or "markers")
    shown.pop("xaxis", None)
    shown.pop("yaxis", None)
    colour = _trace_colour(p, shown)
    marker = _obj(trace.get("marker"))
    size = 6 if not _is_number(marker.get("size")) else marker["size"]
    colours = colour
    mappable = None
    if isinstance(marker.get("color"), list) and marker["color"]:
        found, mappable = _value_colours(p, trace, marker, marker["color"][:n])
        colours = colour if found is None else found
    sizes = (size * _PX_TO_PT) ** 2
    if isinstance(marker.get("size"), list):
        raw = np.nan_to_num(_numbers(marker["size"][:n]))
        ref = (
            marker.get("sizeref")
            if _is_number(marker.get("sizeref")) and marker.get("sizeref") > 0
            else 1
        )
        sizes = (
            (
                np.sqrt(np.clip(raw, 0, None) / ref)
                if marker.get("sizemode") == "area"
                else raw / ref
            )
            * _PX_TO_PT
        ) ** 2
    made = ax.scatter(
        lon,
        lat,
        s=sizes,
        c=[colours] if isinstance(colours, tuple) else colours,
        linewidths=0,
        alpha=0.85,
    )
    ax.set_aspect("equal", adjustable="datalim")
    return made, mappable


def polar(p, trace):
    r = _numbers(_series(trace, "r") or [])
    theta = _series(trace, "theta") or list(np.linspace(0, 360, len(r), endpoint=False))
    n = min(len(r), len(theta))
    if n == 0:
        return None
    key = ("polar", trace.get("subplot") or "polar")
    if key not in p.axes:
        area = _obj(p.layout.get(key[1]))
        domain = _obj(area.get("domain"))
        ax = p.figure.add_axes(p.place(domain.get("x"), domain.get("y")), projection="polar")
        ax.set_facecolor(_colour(area.get("bgcolor"), p.plot))
        ax.set_theta_zero_location("E")
        ax.tick_params(colors=p.text_colour, labelsize=p.font_size * 0.8)
        p.axes[key] = ax
    ax = p.axes[key]
    kind, values = _axis_values(theta[:n])
    if kind == "number":
        angles = np.radians(values)
    else:
        labels = list(dict.fromkeys(values))
        angles = np.array([labels.index(v) for v in values]) * 2 * np.pi / max(len(labels), 1)
        ax.set_xticks(np.arange(len(labels)) * 2 * np.pi / max(len(labels), 1), labels)
    colour = _trace_colour(p, trace)
    if trace.get("type") == "barpolar":
        made = ax.bar(angles, r[:n], width=2 * np.pi / max(n, 1) * 0.9, color=colour, alpha=0.8)
        return Patch(color=colour), None
    mode = trace.get("mode") or "lines+markers"
    handle = None
    if "lines" in mode:
        (handle,) = ax.plot(angles, r[:n], color=colour)
    if "markers" in mode:
        made = ax.scatter(angles, r[:n], color=colour, s=20)
        handle = handle or made
    if trace.get("fill") == "toself":
        ax.fill(angles, r[:n], color=colour, alpha=0.3)
    return handle, None


def scatter3d(p, trace):
    x, y, z = (_numbers(_series(trace, k) or []) for k in ("x", "y", "z"))
    n = min(len(x), len(y), len(z))
    if n == 0:
        return None
    key = ("scene", trace.get("scene") or "scene")
    if key not in p.axes:
        area = _obj(p.layout.get(key[1]))
        domain = _obj(area.get("domain"))
        ax = p.figure.add_axes(p.place(domain.get("x"), domain.get("y")), projection="3d")
        ax.set_facecolor(p.paper)
        for letter in ("x", "y", "z"):
            title = _text(_obj(area.get(f"{letter}axis")).get("title"))
            if title:
                getattr(ax, f"set_{letter}label")(
                    title, color=p.text_colour, fontsize=p.font_size * 0.8
                )
        ax.tick_params(colors=p.text_colour, labelsize=p.font_size * 0.7)
        p.axes[key] = ax
    ax = p.axes[key]
    colour = _trace_colour(p, trace)
    marker = _obj(trace.get("marker"))
    colours, mappable = (None, None)
    if isinstance(marker.get("color"), list) and marker["color"]:
        colours, mappable = _value_colours(p, trace, marker, marker["color"][:n])
    mode = trace.get("mode") or "markers"
    handle = None
    if "lines" in mode:
        (handle,) = ax.plot(x[:n], y[:n], z[:n], color=colour)
    if "markers" in mode:
        handle = ax.scatter(x[:n], y[:n], z[:n], c=[colour] if colours is None else colours, s=12)
    return handle, mappable


def surface(p, trace):
    grid = _matrix(trace.get("z"))
    if grid is None:
        return None
    return _surface(p, trace, grid)


def _surface(p, trace, grid):
    key = ("scene", trace.get("scene") or "scene")
    if key not in p.axes:
        area = _obj(p.layout.get(key[1]))
        domain = _obj(area.get("domain"))
        p.axes[key] = p.figure.add_axes(p.place(domain.get("x"), domain.get("y")), projection="3d")
    ax = p.axes[key]
    gx, gy = np.meshgrid(np.arange(grid.shape[1]), np.arange(grid.shape[0]))
    cmap, _, _ = p.scale_for(trace, trace)
    made = ax.plot_surface(gx, gy, np.nan_to_num(grid), cmap=cmap)
    return None, made


def sankey(p, trace):
    node = _obj(trace.get("node"))
    link = _obj(trace.get("link"))
    sources, targets = _as_list(link.get("source")) or [], _as_list(link.get("target")) or []
    values = _as_list(link.get("value")) or [1] * len(sources)
    flows = [
        (int(s), int(t), float(v))
        for s, t, v in zip(sources, targets, values)
        if _is_number(s) and _is_number(t) and _is_number(v) and v > 0 and s != t
    ]
    labels = _as_list(node.get("label")) or []
    count = max([len(labels)] + [max(s, t) + 1 for s, t, _ in flows])
    if count == 0 or not flows:
        return None
    if count > 500:
        raise ValueError("too many nodes to draw")
    # Columns: each node one step right of the furthest node that flows into it.
    column = [0] * count
    for _ in range(count):
        changed = False
        for s, t, _ in flows:
            if column[t] < column[s] + 1 and column[s] + 1 < count:
                column[t] = column[s] + 1
                changed = True
        if not changed:
            break
    inflow, outflow = np.zeros(count), np.zeros(count)
    for s, t, v in flows:
        outflow[s] += v
        inflow[t] += v
    size = np.maximum(inflow, outflow)
    columns = max(column) + 1
    gap = 0.02
    scale = min(
        (1 - gap * (sum(1 for n in range(count) if column[n] == c and size[n]) - 1))
        / max(sum(size[n] for n in range(count) if column[n] == c), 1e-9)
        for c in range(columns)
    )
    ax = _domain_axes(p, trace)
    ax.set_xlim(0, 1)
    ax.set_ylim(0, 1)
    ax.axis("off")
    width = 0.02
    top, place = {}, {}
    for c in range(columns):
        y = 1.0
        for n in range(count):
            if column[n] != c or not size[n]:
                continue
            h = size[n] * scale
            x = c / max(columns - 1, 1) * (1 - width)
            place[n] = (x, y - h, h)
            colour = p.colorway[n % len(p.colorway)]
            ax.add_patch(Rectangle((x, y - h), width, h, facecolor=colour, linewidth=0))
            if n < len(labels):
                right = c < columns - 1
                ax.text(
                    x + (width + 0.005 if right else -0.005),
                    y - h / 2,
                    str(labels[n]),
                    ha="left" if right else "right",
                    va="center",
                    color=p.text_colour,
                    fontsize=p.font_size * 0.8,
                )
            top[n] = [y, y]  # next free place for outgoing, incoming links
            y -= h + gap
    for s, t, v in flows:
        if s not in place or t not in place:
            continue
        h = v * scale
        xs, ys_top = place[s][0] + width, top[s][0]
        xt, yt_top = place[t][0], top[t][1]
        top[s][0] -= h
        top[t][1] -= h
        mid = (xs + xt) / 2
        verts = [
            (xs, ys_top),
            (mid, ys_top),
            (mid, yt_top),
            (xt, yt_top),
            (xt, yt_top - h),
            (mid, yt_top - h),
            (mid, ys_top - h),
            (xs, ys_top - h),
            (xs, ys_top),
        ]
        codes = [
            Path.MOVETO,
            Path.CURVE4,
            Path.CURVE4,
            Path.CURVE4,
            Path.LINETO,
            Path.CURVE4,
            Path.CURVE4,
            Path.CURVE4,
            Path.CLOSEPOLY,
        ]
        colour = p.colorway[s % len(p.colorway)]
        ax.add_patch(PathPatch(Path(verts, codes), facecolor=(*colour[:3], 0.35), linewidth=0))
    return None, None


def _rings(geometry):
    kind = _obj(geometry).get("type")
    coords = _obj(geometry).get("coordinates") or []
    if kind == "Polygon":
        return [coords[0]] if coords else []
    if kind == "MultiPolygon":
        return [poly[0] for poly in coords if poly]
    return []


def choropleth(p, trace):
    geojson = trace.get("geojson")
    locations = _series(trace, "locations")
    z = _numbers(_series(trace, "z") or [])
    if not isinstance(geojson, dict) or locations is None or not len(z):
        return None  # the shapes of named places are not shipped: nothing to draw
    key = trace.get("featureidkey") or "id"
    features = {}
    for feature in geojson.get("features") or []:
        value = _obj(feature)
        for part in key.split("."):
            value = _obj(value).get(part) if isinstance(value, dict) else None
        if value is not None:
            features[str(value)] = _obj(feature).get("geometry")
    ax = _map_axes(p, trace)
    colours, mappable = _value_colours(p, trace, trace, list(z))
    if colours is None:
        return None
    polygons, fills = [], []
    for location, colour in zip(locations, colours):
        for ring in _rings(features.get(str(location))):
            points = np.asarray(ring, dtype=float)
            if points.ndim == 2 and points.shape[0] >= 3 and points.shape[1] >= 2:
                polygons.append(points[:, :2])
                fills.append(colour)
    if not polygons:
        return None
    ax.add_collection(
        PolyCollection(polygons, facecolors=fills, edgecolors=p.paper, linewidths=0.3)
    )
    ax.autoscale_view()
    ax.set_aspect("equal", adjustable="datalim")
    return None, mappable


PAINTERS = {
    "sankey": sankey,
    "choropleth": choropleth,
    "choroplethmap": choropleth,
    "choroplethmapbox": choropleth,
    "scatter": scatter,
    "scattergl": scatter,
    "bar": bar,
    "histogram": histogram,
    "box": box,
    "violin": violin,
    "heatmap": heatmap,
    "heatmapgl": heatmap,
    "contour": contour,
    "histogram2d": histogram2d,
    "histogram2dcontour": histogram2d,
    "funnel": funnel,
    "waterfall": waterfall,
    "pie": pie,
    "treemap": treemap,
    "icicle": icicle,
    "sunburst": sunburst,
    "table": table,
    "indicator": indicator,
    "scattergeo": map_points,
    "scattermap": map_points,
    "scattermapbox": map_points,
    "densitymap": map_points,
    "densitymapbox": map_points,
    "scatterpolar": polar,
    "scatterpolargl": polar,
    "barpolar": polar,
    "scatter3d": scatter3d,
    "surface": surface,
}

"""Drawing of figure dictionaries with matplotlib's Agg canvas (no display, no pyplot state)."""

import io
import math
import warnings

import matplotlib.dates as mdates
import numpy as np
from matplotlib import rcParams
from matplotlib.backends.backend_agg import FigureCanvasAgg
from matplotlib.figure import Figure
from matplotlib.lines import Line2D
from matplotlib.patches import Ellipse, Rectangle
from matplotlib.ticker import Formatter, NullFormatter, ScalarFormatter
from matplotlib.transforms import Bbox, BboxTransformTo, TransformedBbox, blended_transform_factory

from pictrel._errors import PictrelWarning
from pictrel._traces import PAINTERS as _PAINTERS
from pictrel._traces import category_ticks
from pictrel._values import (
    _DATE_RE,
    _LINE_DASHES,
    _PX_TO_PT,
    _as_list,
    _colormap,
    _colour,
    _is_number,
    _merge_under,
    _obj,
    _short,
    _text,
    _valid_domain,
)

_COLORWAY = [
    "#636efa",
    "#ef553b",
    "#00cc96",
    "#ab63fa",
    "#ffa15a",
    "#19d3f3",
    "#ff6692",
    "#b6e880",
    "#ff97ff",
    "#fecb52",
]
_PAPER = "#ffffff"
_PLOT = "#e5ecf6"
_TEXT = "#2a3f5f"
_GRID = "#ffffff"
# What bad values in a figure make matplotlib or numpy raise while drawing.
_DRAWING_ERRORS = (
    TypeError,
    ValueError,
    KeyError,
    IndexError,
    OverflowError,
    ZeroDivisionError,
    AttributeError,
)

_COLOUR_BAR_TYPES = {
    "choropleth",
    "choroplethmap",
    "heatmap",
    "heatmapgl",
    "histogram2d",
    "histogram2dcontour",
    "contour",
    "densitymap",
    "densitymapbox",
    "surface",
}
_DOMAIN = {"pie", "treemap", "sunburst", "icicle", "funnelarea", "table", "indicator"}


# --- the figure -----------------------------------------------------------------------------


class _Painter:
    def __init__(self, fig, width, height, scale):
        self.data = fig["data"]
        layout = fig["layout"]
        template = _obj(layout.get("template"))
        self.layout = _merge_under(_obj(template.get("layout")), layout)
        self.templates = _obj(template.get("data"))
        self.width, self.height = width, height
        font = _obj(self.layout.get("font"))
        self.text_colour = _colour(font.get("color"), _colour(_TEXT))
        size = font.get("size") if _is_number(font.get("size")) else 12
        self.font_size = max(size, 1) * _PX_TO_PT
        colorway = _as_list(self.layout.get("colorway")) or []
        self.colorway = [c for c in (_colour(v) for v in colorway) if c] or [
            _colour(c) for c in _COLORWAY
        ]
        self.paper = _colour(self.layout.get("paper_bgcolor"), _colour(_PAPER))
        self.plot = _colour(self.layout.get("plot_bgcolor"), _colour(_PLOT))
        self.figure = Figure(
            figsize=(width / 100, height / 100), dpi=100 * scale, facecolor=self.paper
        )
        self.canvas = FigureCanvasAgg(self.figure)
        margin = _obj(self.layout.get("margin"))

        def side(key, default):
            v = margin.get(key)
            return float(v) if _is_number(v) and v >= 0 else default

        left, right = side("l", 80) / width, 1 - side("r", 80) / width
        bottom, top = side("b", 80) / height, 1 - side("t", 100) / height
        if right - left < 0.1:
            left, right = 0.05, 0.95
        if top - bottom < 0.1:
            bottom, top = 0.05, 0.95
        # Room on the right for the legend and colour bars, which sit outside the plot area.
        right -= min(self._legend_width() + self._colour_bar_width(), 0.4 * width) / width
        if right - left < 0.1:
            right = left + 0.1
        self.area = (left, bottom, right, top)
        self.axes = {}
        self.colour_index = 0
        self.bar_slots = {}

    def _legend_names(self):
        names = []
        for trace in self.data:
            if trace.get("showlegend") is False or trace.get("visible") is False:
                continue
            if trace.get("type") == "pie":
                names += [str(v) for v in (_as_list(trace.get("labels")) or [])[:50]]
            elif isinstance(trace.get("name"), str) and trace.get("name"):
                names.append(trace["name"])
        return list(dict.fromkeys(names))

    def _legend_width(self):
        names = self._legend_names()
        shown = self.layout.get("showlegend")
        pies = any(t.get("type") == "pie" for t in self.data)
        if shown is False or not names or (shown is not True and len(names) < 2 and not pies):
            return 0
        title = _text(_obj(self.layout.get("legend")).get("title"))
        longest = max(len(n) for n in names + [title])
        return min(longest, 30) * self.font_size * 0.85 + 40

    def _colour_bar_width(self):
        for trace in self.data:
            kind = trace.get("type")
            marker = _obj(trace.get("marker"))
            if trace.get("showscale") is False or marker.get("showscale") is False:
                continue
            if kind in _COLOUR_BAR_TYPES or (
                isinstance(marker.get("color"), list)
                and marker["color"]
                and not isinstance(marker["color"][0], str)
                and kind not in _DOMAIN
            ):
                return 90
        return 0

    def fit_axes(self):
        """Moves cartesian axes inward until their tick labels and titles fit in the image."""
        renderer = self.canvas.get_renderer()
        w, h = self.canvas.get_width_height()
        pad = 4
        for key, ax in self.axes.items():
            if key[0] != "xy" or ax._pictrel.get("twin"):
                continue
            boxes = [a.get_tightbbox(renderer) for a in [ax] + ax._pictrel["twins"]]
            boxes = [b for b in boxes if b is not None]
            if not boxes:
                continue
            box = Bbox.union(boxes)
            pos = ax.get_position()
            grow_left = max(0, pad - box.x0) / w
            grow_bottom = max(0, pad - box.y0) / h
            grow_right = max(0, box.x1 - (w - pad)) / w
            grow_top = max(0, box.y1 - (h - pad)) / h
            x0, y0 = pos.x0 + grow_left, pos.y0 + grow_bottom
            x1, y1 = pos.x1 - grow_right, pos.y1 - grow_top
            if x1 - x0 > 0.1 and y1 - y0 > 0.1:
                for each in [ax] + ax._pictrel["twins"]:
                    each.set_position([x0, y0, x1 - x0, y1 - y0])

    def place(self, domain_x, domain_y):
        left, bottom, right, top = self.area
        x0, x1 = domain_x if _valid_domain(domain_x) else (0, 1)
        y0, y1 = domain_y if _valid_domain(domain_y) else (0, 1)
        w, h = right - left, top - bottom
        return [left + x0 * w, bottom + y0 * h, max((x1 - x0) * w, 0.01), max((y1 - y0) * h, 0.01)]

    def next_colour(self):
        colour = self.colorway[self.colour_index % len(self.colorway)]
        self.colour_index += 1
        return colour

    # --- cartesian axes ----------------------------------------------------------------------

    def cartesian(self, trace):
        xref = trace.get("xaxis") if isinstance(trace.get("xaxis"), str) else "x"
        yref = trace.get("yaxis") if isinstance(trace.get("yaxis"), str) else "y"
        key = ("xy", xref, yref)
        if key not in self.axes:
            xa = _obj(self.layout.get("xaxis" + xref[1:]))
            ya = _obj(self.layout.get("yaxis" + yref[1:]))
            overlay = ya.get("overlaying")
            twin_of = next(
                (
                    a
                    for k, a in self.axes.items()
                    if k[0] == "xy" and k[1] == xref and k[2] == overlay
                ),
                None,
            )
            if twin_of is not None:
                ax = twin_of.twinx()  # transparent, over the axes it shares x with
                twin_of._pictrel["twins"].append(ax)
            else:
                ax = self.figure.add_axes(self.place(xa.get("domain"), ya.get("domain")))
                ax.set_facecolor(self.plot)
            ax._pictrel = {
                "x": xa,
                "y": ya,
                "kinds": {"x": None, "y": None},
                "twin": twin_of is not None,
                "twins": [],
                "categories": {"x": _category_seed(xa), "y": _category_seed(ya)},
            }
            self.axes[key] = ax
        return self.axes[key]

    def finish_cartesian(self, ax):
        category_ticks(ax)
        meta = ax._pictrel
        for letter, axis in (("x", meta["x"]), ("y", meta["y"])):
            title = _text(axis.get("title"))
            set_label = ax.set_xlabel if letter == "x" else ax.set_ylabel
            if title:
                set_label(title, color=self.text_colour, fontsize=self.font_size)
            if axis.get("type") == "log":
                (ax.set_xscale if letter == "x" else ax.set_yscale)("log")
            rng = axis.get("range")
            if isinstance(rng, list) and len(rng) == 2 and all(_is_number(v) for v in rng):
                lo, hi = rng
                if axis.get("type") == "log":
                    lo, hi = 10**lo, 10**hi
                (ax.set_xlim if letter == "x" else ax.set_ylim)(lo, hi)
            if axis.get("autorange") == "reversed":
                (ax.invert_xaxis if letter == "x" else ax.invert_yaxis)()
            grid = _colour(axis.get("gridcolor"), _colour(_GRID))
            show_grid = axis.get("showgrid", True) is not False
            getattr(ax, f"{letter}axis").grid(show_grid, color=grid, linewidth=0.8)
            if axis.get("type") == "log":
                _label_log_axis(getattr(ax, f"{letter}axis"))
            ax.tick_params(
                axis=letter, which="both", colors=self.text_colour, labelsize=self.font_size * 0.9
            )
            if axis.get("visible") is False or axis.get("showticklabels") is False:
                ax.tick_params(axis=letter, which="both", labelbottom=False, labelleft=False)
            line = _colour(axis.get("linecolor"))
            for side in (("bottom", "top") if letter == "x" else ("left", "right")):
                ax.spines[side].set_visible(
                    bool(axis.get("showline")) and side in ("bottom", "left")
                )
                if line:
                    ax.spines[side].set_color(line)
        ax.set_axisbelow(True)
        for letter, axis in (("x", meta["x"]), ("y", meta["y"])):
            if axis.get("visible") is not False and axis.get("showticklabels") is not False:
                self.say_scale(getattr(ax, f"{letter}axis"))
        if meta["twin"]:
            ax.yaxis.grid(False)  # the grid of the axes it lies over is enough
            ax.xaxis.grid(False)
        labels = ax.get_xticklabels()
        if len(labels) > 8 and meta["kinds"]["x"] == "category":
            for label in labels:
                label.set_rotation(45)
                label.set_horizontalalignment("right")

    # --- layout pieces -----------------------------------------------------------------------

    def title(self):
        title = self.layout.get("title")
        text = _text(title)
        if not text:
            return
        font = _obj(_obj(title).get("font"))
        size = (
            font.get("size") * _PX_TO_PT if _is_number(font.get("size")) else self.font_size * 1.4
        )
        x = _obj(title).get("x")
        x = float(x) if _is_number(x) else 0.05
        top = self.area[3]
        y = top + (1 - top) / 2 if top < 0.97 else 0.98
        self.figure.text(
            x,
            y,
            text,
            ha="left" if x < 0.4 else "center",
            va="center",
            color=_colour(font.get("color"), self.text_colour),
            fontsize=size,
        )

    def legend(self, handles):
        legend = _obj(self.layout.get("legend"))
        if self.layout.get("showlegend") is False or not handles:
            return
        if self.layout.get("showlegend") is not True and len(handles) < 2:
            return
        font = _obj(legend.get("font"))
        colour = _colour(font.get("color"), self.text_colour)
        title = _text(legend.get("title")) or None
        left, bottom, right, top = self.area
        artists, labels = zip(*handles[:30])
        box = self.figure.legend(
            artists,
            labels,
            loc="upper left",
            bbox_to_anchor=(right + 0.01 + self._colour_bar_width() / self.width, top),
            frameon=False,
            fontsize=self.font_size * 0.9,
            title=title,
            labelcolor=colour,
        )
        if box.get_title():
            box.get_title().set_color(colour)
            box.get_title().set_fontsize(self.font_size * 0.9)

    def _frame_of(self, ref, letter):
        """The axes and transform for one coordinate of a shape or note: data, domain or paper."""
        ref = ref if isinstance(ref, str) and ref else letter
        if ref == "paper":
            return None, self._paper_transform()
        base = ref.replace(" domain", "")
        ax = next(
            (
                a
                for k, a in self.axes.items()
                if k[0] == "xy" and k[1 if letter == "x" else 2] == base
            ),
            None,
        )
        if ax is None:
            return None, self._paper_transform()
        return ax, (ax.transAxes if ref.endswith("domain") else ax.transData)

    def _paper_transform(self):
        left, bottom, right, top = self.area
        box = Bbox.from_extents(left, bottom, right, top)
        return BboxTransformTo(TransformedBbox(box, self.figure.transFigure))

    def _place_value(self, ax, letter, transform, value):
        if ax is None or transform is not ax.transData:
            return float(value)
        if isinstance(value, str):
            cats = ax._pictrel.get("categories", {}).get(letter) or {}
            if value in cats:
                return float(cats[value])
            if ax._pictrel["kinds"].get(letter) == "date":
                match = _DATE_RE.match(value)
                if match:
                    return float(mdates.date2num(np.datetime64(match.group(0).replace(" ", "T"))))
            return float(value)
        return float(value)

    def _point(self, item, xkey, ykey, default=None):
        ax_x, tx = self._frame_of(item.get("xref"), "x")
        ax_y, ty = self._frame_of(item.get("yref"), "y")
        x = item.get(xkey, default)
        y = item.get(ykey, default)
        x = self._place_value(ax_x, "x", tx, x)
        y = self._place_value(ax_y, "y", ty, y)
        return x, y, blended_transform_factory(tx, ty)

    def shapes_and_notes(self):
        for shape in _as_list(self.layout.get("shapes")) or []:
            if not isinstance(shape, dict):
                continue
            line = _obj(shape.get("line"))
            style = {
                "color": _colour(line.get("color"), self.text_colour),
                "linewidth": line.get("width", 1.5) if _is_number(line.get("width")) else 1.5,
                "linestyle": _LINE_DASHES.get(line.get("dash"), "-"),
            }
            try:
                x0, y0, transform = self._point(shape, "x0", "y0")
                x1, y1, _ = self._point(shape, "x1", "y1")
                kind = shape.get("type", "line")
                if kind == "line":
                    artist = Line2D([x0, x1], [y0, y1], transform=transform, **style)
                elif kind in ("rect", "circle"):
                    fill = _colour(shape.get("fillcolor"), (0, 0, 0, 0))
                    opacity = shape.get("opacity")
                    if _is_number(opacity):
                        fill = (*fill[:3], fill[3] * opacity)
                    cls = Rectangle if kind == "rect" else Ellipse
                    w, h = x1 - x0, y1 - y0
                    anchor = (x0, y0) if kind == "rect" else (x0 + w / 2, y0 + h / 2)
                    artist = cls(
                        anchor,
                        w,
                        h,
                        transform=transform,
                        facecolor=fill,
                        edgecolor=style["color"] if line.get("width") != 0 else "none",
                        linewidth=style["linewidth"],
                        linestyle=style["linestyle"],
                    )
                else:
                    continue
                self.figure.add_artist(artist)
            except (TypeError, ValueError, KeyError):
                warnings.warn("a shape that could not be drawn was left out", PictrelWarning)
        for note in _as_list(self.layout.get("annotations")) or []:
            if not isinstance(note, dict) or not _text(note.get("text")):
                continue
            try:
                x, y, transform = self._point(note, "x", "y", 0.5)
                font = _obj(note.get("font"))
                size = (
                    font.get("size") * _PX_TO_PT if _is_number(font.get("size")) else self.font_size
                )
                angle = note.get("textangle")
                self.figure.text(
                    x,
                    y,
                    _text(note.get("text")),
                    transform=transform,
                    color=_colour(font.get("color"), self.text_colour),
                    fontsize=size,
                    ha={"left": "left", "right": "right"}.get(note.get("xanchor"), "center"),
                    va={"top": "top", "bottom": "bottom"}.get(note.get("yanchor"), "center"),
                    rotation=-angle if _is_number(angle) else 0,
                )
            except (TypeError, ValueError, KeyError):
                warnings.warn("an annotation that could not be drawn was left out", PictrelWarning)

    def _paper_point(self, x, y):
        left, bottom, right, top = self.area
        x = float(x) if _is_number(x) else 0.5
        y = float(y) if _is_number(y) else 0.5
        return left + x * (right - left), bottom + y * (top - bottom)

    # --- drawing -----------------------------------------------------------------------------

    def draw(self):
        handles = []
        colour_axes = []
        for trace in self.data:
            kind = trace.get("type") if isinstance(trace.get("type"), str) else "scatter"
            if trace.get("visible") is False:
                continue
            template = self.templates.get(kind)
            if isinstance(template, list) and template and isinstance(template[0], dict):
                trace = _merge_under(template[0], trace)
            painter = _PAINTERS.get(kind)
            if painter is None:
                continue  # a kind this exporter does not draw: the rest of the figure still is
            try:
                with np.errstate(all="ignore"):
                    made = painter(self, trace)
            except _DRAWING_ERRORS as e:
                warnings.warn(
                    f"a {kind} trace could not be drawn and was left out: {e}", PictrelWarning
                )
                continue
            if made is None:
                continue
            handle, mappable = made
            name = trace.get("name")
            if (
                handle is not None
                and isinstance(name, str)
                and name
                and trace.get("showlegend") is not False
            ):
                handles.append((handle, name))
            if mappable is not None:
                colour_axes.append((mappable, trace))
        handles += getattr(self, "extra_handles", [])
        steps = [
            (f"axes {k[1]}{k[2]}", self.finish_cartesian, (ax,))
            for k, ax in self.axes.items()
            if k[0] == "xy"
        ]
        steps += [
            ("colour bars", self.colour_bars, (colour_axes,)),
            ("shapes and notes", self.shapes_and_notes, ()),
            ("margins", self.fit_axes, ()),
            ("log tick labels", self.thin_log_labels, ()),
            ("title", self.title, ()),
            ("legend", self.legend, (handles,)),
        ]
        for what, step, args in steps:
            try:
                with np.errstate(all="ignore"):
                    step(*args)
            except _DRAWING_ERRORS as e:
                warnings.warn(f"the {what} could not be drawn: {e}", PictrelWarning)

    def colour_bars(self, mappables):
        seen = set()
        for mappable, trace in mappables:
            axis_name = trace.get("coloraxis") or (_obj(trace.get("marker")).get("coloraxis"))
            key = axis_name or id(mappable)
            if key in seen or trace.get("showscale") is False:
                continue
            seen.add(key)
            axis = _obj(self.layout.get(axis_name)) if isinstance(axis_name, str) else {}
            bar_settings = (
                _obj(axis.get("colorbar"))
                or _obj(trace.get("colorbar"))
                or _obj(_obj(trace.get("marker")).get("colorbar"))
            )
            left, bottom, right, top = self.area
            cax = self.figure.add_axes(
                [right + 0.02 + 0.08 * (len(seen) - 1), bottom, 0.02, top - bottom]
            )
            bar = self.figure.colorbar(mappable, cax=cax)
            bar.outline.set_visible(False)
            cax.tick_params(colors=self.text_colour, labelsize=self.font_size * 0.85)
            title = _text(bar_settings.get("title")) or _text(axis.get("title"))
            if title:
                bar.set_label(title, color=self.text_colour, fontsize=self.font_size * 0.9)
            self.say_scale(cax.yaxis, self.font_size * 0.9)

    def say_scale(self, axis, size=None):
        """A linear axis of numbers too large or small to write whole says their power of ten
        in words in its title ("Revenue (millions)"), never as a bare "1e6" at its end."""
        formatter = axis.get_major_formatter()
        if type(formatter) is not ScalarFormatter or axis.get_scale() != "linear":
            return
        # An offset ("+1e6") is as bare as a multiplier; the ticks carry their digits instead.
        formatter.set_useOffset(False)
        lo, hi = sorted(axis.get_view_interval())
        if not (np.isfinite(lo) and np.isfinite(hi)):
            return
        slack = (hi - lo) * 1e-9
        shown = [abs(v) for v in axis.get_majorticklocs() if lo - slack <= v <= hi + slack]
        biggest = max(shown, default=0)
        # Where the formatter would write a multiplier: powers at or past its limits.
        low, high = rcParams["axes.formatter.limits"]
        order = math.floor(math.log10(biggest)) if biggest > 0 else 0
        power = 3 * math.floor(order / 3)
        # Ticks close together for their size read better whole (1000004) than scaled
        # (1.000004 millions).
        steps = np.diff(sorted(shown)) if len(shown) > 1 else []
        step = min((d for d in steps if d > 0), default=10.0**power)
        decimals = -math.floor(math.log10(step / 10.0**power))
        if low < order < high or power == 0 or decimals > 3:
            formatter.set_scientific(False)
            return
        # Fixed, so that ticks placed again once the margins are fitted keep the title's scale.
        formatter.set_powerlimits((power, power))
        axis.offsetText.set_visible(False)
        scale = _SCALE_WORDS.get(power) or "×10" + str(power).translate(_SUPERSCRIPTS)
        title = axis.get_label().get_text()
        axis.set_label_text(
            f"{title} ({scale})" if title else scale,
            color=self.text_colour,
            fontsize=size or self.font_size,
        )

    def thin_log_labels(self):
        """Leaves out the log axis labels that would touch a label kept before them: of the
        powers of ten each that has room, then of the values between them the 2s and 5s, the 3s
        and 4s and the rest, each set whole while it fits and none after the first that does
        not."""
        renderer = self.canvas.get_renderer()
        for ax in self.figure.axes:
            for axis in (ax.xaxis, ax.yaxis):
                formatter = axis.get_major_formatter()
                if not isinstance(formatter, _LogTickText):
                    continue
                formatter.hidden.clear()
                ax.get_tightbbox(renderer)  # places the ticks and their labels as drawn
                lo, hi = sorted(axis.get_view_interval())
                tiers = {}
                for minor in (False, True):
                    locs = axis.get_minorticklocs() if minor else axis.get_majorticklocs()
                    for loc, label in zip(locs, axis.get_ticklabels(minor=minor)):
                        shown = lo * (1 - 1e-9) <= loc <= hi * (1 + 1e-9)
                        if not shown or not label.get_text():
                            continue
                        tier = 0 if not minor else _LOG_TIERS.get(_mantissa(loc)[0], 3)
                        tiers.setdefault(tier, []).append((loc, label.get_window_extent(renderer)))
                gap = 6 if axis is ax.xaxis else 2
                kept = []
                for loc, box in tiers.pop(0, []):
                    if any(_touch(box, other, gap) for other in kept):
                        formatter.hidden.add(_log_key(loc))
                    else:
                        kept.append(box)
                fits = True
                for tier in sorted(tiers):
                    boxes = [box for _, box in tiers[tier]]
                    fits = fits and not any(
                        _touch(box, other, gap)
                        for i, box in enumerate(boxes)
                        for other in kept + boxes[i + 1 :]
                    )
                    if fits:
                        kept += boxes
                    else:
                        formatter.hidden.update(_log_key(loc) for loc, _ in tiers[tier])

    def scale_for(self, trace, holder):
        axis = _obj(self.layout.get(trace.get("coloraxis") or holder.get("coloraxis") or ""))
        # A shared colour axis decides the scale of every trace that names it.
        scale = axis.get("colorscale") or holder.get("colorscale") or trace.get("colorscale")
        low = holder.get("cmin", trace.get("zmin", axis.get("cmin")))
        high = holder.get("cmax", trace.get("zmax", axis.get("cmax")))
        reverse = holder.get("reversescale") or axis.get("reversescale")
        cmap = _colormap(scale)
        if reverse:
            cmap = cmap.reversed()
        return cmap, (low if _is_number(low) else None), (high if _is_number(high) else None)


_SCALE_WORDS = {3: "thousands", 6: "millions", 9: "billions", 12: "trillions"}
_SUPERSCRIPTS = str.maketrans("-0123456789", "⁻⁰¹²³⁴⁵⁶⁷⁸⁹")
# The order in which labels between the powers of ten come in as room allows.
_LOG_TIERS = {2: 1, 5: 1, 3: 2, 4: 2}
# Between the powers of ten, labels only where the axis spans few of them.
_LOG_LABELLED_DECADES = 2.5


def _mantissa(value):
    exponent = math.floor(math.log10(value) + 1e-9)
    return round(value / 10**exponent, 6), exponent


def _log_key(value):
    return float(f"{value:.6g}")


def _touch(a, b, gap):
    return a.x0 < b.x1 + gap and b.x0 < a.x1 + gap and a.y0 < b.y1 + gap and b.y0 < a.y1 + gap


class _LogTickText(Formatter):
    """Labels of a log axis: short plain decimals (0.3, 20, 5000) where each has one, else
    powers of ten (10⁶, 2×10⁻⁴); the powers of ten of one axis are written all the one way or
    all the other. The values in `hidden` go unlabelled."""

    def __init__(self, hidden, decades):
        self.hidden = hidden
        self.decades = decades
        self.powers = False

    def set_locs(self, locs):
        super().set_locs(locs)
        if self.decades and self.axis is not None:
            lo, hi = sorted(self.axis.get_view_interval())
            shown = [v for v in locs if lo * (1 - 1e-9) <= v <= hi * (1 + 1e-9) and v > 0]
            self.powers = any(_plain(v) is None for v in shown)

    def __call__(self, x, pos=None):
        if not (np.isfinite(x) and x > 0) or _log_key(x) in self.hidden:
            return ""
        mantissa, exponent = _mantissa(x)
        if mantissa != int(mantissa):
            return f"{x:.3g}"
        plain = None if self.powers else _plain(x)
        if plain is not None:
            return plain
        if int(mantissa) == 1:
            return rf"$\mathdefault{{10^{{{exponent}}}}}$"
        return rf"$\mathdefault{{{int(mantissa)}\times10^{{{exponent}}}}}$"


def _plain(x):
    """`x` as a plain decimal when that takes at most five characters; None otherwise."""
    mantissa, exponent = _mantissa(x)
    if mantissa != int(mantissa):
        return None
    digits = int(mantissa)
    if exponent >= 0:
        plain = str(digits * 10**exponent)
    else:
        plain = "0." + "0" * (-exponent - 1) + str(digits)
    return plain if len(plain) <= 5 else None


def _label_log_axis(axis):
    # Labels between the powers of ten in line with theirs, although their ticks are shorter.
    name = "xtick" if axis.axis_name == "x" else "ytick"
    lift = rcParams[f"{name}.major.size"] - rcParams[f"{name}.minor.size"]
    axis.set_tick_params(which="minor", pad=rcParams[f"{name}.major.pad"] + lift)
    hidden = set()
    axis.set_major_formatter(_LogTickText(hidden, decades=True))
    lo, hi = sorted(axis.get_view_interval())
    few = lo > 0 and np.isfinite(hi) and math.log10(hi / lo) <= _LOG_LABELLED_DECADES
    axis.set_minor_formatter(_LogTickText(hidden, decades=False) if few else NullFormatter())


def _category_seed(axis):
    # An axis with its own category order places those categories first, in that order.
    order = axis.get("categoryarray")
    if axis.get("categoryorder") not in (None, "array") or not isinstance(order, list):
        return {}
    return {_short(v): i for i, v in enumerate(dict.fromkeys(str(v) for v in order))}


def _print(painter, format):
    out = io.BytesIO()
    painter.canvas.print_figure(
        out, format=format, dpi=painter.figure.dpi, facecolor=painter.figure.get_facecolor()
    )
    return out.getvalue()


def _finite_limits(ax):
    limits = [ax.get_xlim(), ax.get_ylim()] + ([ax.get_zlim()] if hasattr(ax, "get_zlim") else [])
    return all(np.all(np.isfinite(pair)) and np.all(np.abs(pair) < 1e300) for pair in limits)


def draw(fig, format, width, height, scale):
    painter = _Painter(fig, width, height, scale)
    painter.draw()
    try:
        try:
            with np.errstate(all="ignore"):
                return _print(painter, format)
        except _DRAWING_ERRORS as e:
            # Values too large for an axis: leave those axes out, then, if that is not enough,
            # everything but the background.
            warnings.warn(f"axes with values too large to draw were left out: {e}", PictrelWarning)
            for ax in list(painter.figure.axes):
                if not _finite_limits(ax):
                    ax.remove()
            try:
                with np.errstate(all="ignore"):
                    return _print(painter, format)
            except _DRAWING_ERRORS:
                painter.figure.clear()
                return _print(painter, format)
    finally:
        painter.figure.clear()

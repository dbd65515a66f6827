import io
import json
import threading
import warnings

import numpy as np
import pytest
from PIL import Image

import pictrel


def _pixels(png):
    image = Image.open(io.BytesIO(png))
    assert image.format == "PNG"
    return image.size, np.asarray(image.convert("RGB"))


def _colour_share(pixels, rgb, tolerance=40):
    # The part of the image within `tolerance` of a colour on every channel.
    close = np.all(np.abs(pixels.astype(int) - np.array(rgb)) <= tolerance, axis=-1)
    return close.mean()


BAR = {
    "data": [{"type": "bar", "x": ["a", "b", "c"], "y": [1, 3, 2], "marker": {"color": "#ff0000"}}],
    "layout": {"title": {"text": "Sales"}, "paper_bgcolor": "#ffffff", "plot_bgcolor": "#ffffff"},
}


def test_a_figure_becomes_a_png_of_the_requested_size_with_its_marks_drawn():
    size, pixels = _pixels(pictrel.render(BAR, width=735, height=473))
    assert size == (735, 473)
    assert _colour_share(pixels, (255, 0, 0)) > 0.05  # the red bars
    assert _colour_share(pixels, (255, 255, 255)) > 0.5  # the white background


def test_json_text_scale_and_layout_size_are_honoured():
    size, _ = _pixels(pictrel.render(json.dumps(BAR).encode(), width=100, height=60, scale=2))
    assert size == (200, 120)
    sized = dict(BAR, layout=dict(BAR["layout"], width=300, height=200))
    assert _pixels(pictrel.render(sized))[0] == (300, 200)
    assert _pixels(pictrel.render({}))[0] == (700, 500)


def test_theme_colours_of_the_layout_fill_the_image():
    dark = {
        "data": [{"type": "scatter", "x": [1, 2, 3], "y": [3, 1, 2]}],
        "layout": {
            "paper_bgcolor": "#111111",
            "plot_bgcolor": "#111111",
            "colorway": ["#845EEE"],
            "font": {"color": "#eeeef0", "size": 12},
            "margin": {"l": 50, "r": 30, "t": 40, "b": 40},
        },
    }
    _, pixels = _pixels(pictrel.render(dark, width=400, height=300))
    assert _colour_share(pixels, (17, 17, 17), tolerance=8) > 0.8
    assert _colour_share(pixels, (0x84, 0x5E, 0xEE)) > 0.002  # the line in the first colour


# One figure per common trace type; each must draw something besides its background.
SQUARES = {
    "type": "FeatureCollection",
    "features": [
        {
            "type": "Feature",
            "id": "A",
            "geometry": {"type": "Polygon", "coordinates": [[[0, 0], [1, 0], [1, 1], [0, 0]]]},
        },
        {
            "type": "Feature",
            "id": "B",
            "geometry": {
                "type": "MultiPolygon",
                "coordinates": [[[[1, 0], [2, 0], [2, 1], [1, 0]]]],
            },
        },
    ],
}

TRACES = {
    "sankey": {
        "type": "sankey",
        "node": {"label": ["a", "b", "c"]},
        "link": {"source": [0, 0], "target": [1, 2], "value": [3, 1]},
    },
    "choropleth": {"type": "choropleth", "geojson": SQUARES, "locations": ["A", "B"], "z": [1, 2]},
    "scatter": {
        "type": "scatter",
        "mode": "markers",
        "x": [1, 2, 3],
        "y": [1, 4, 9],
        "marker": {"size": 12},
    },
    "scattergl": {"type": "scattergl", "x": list(range(50)), "y": [i % 7 for i in range(50)]},
    "dates": {"type": "scatter", "x": ["2024-01-01", "2024-02-01", "2024-03-01"], "y": [1, 2, 1]},
    "stacked bars": {"type": "bar", "x": [1, 2, 3], "y": [-1, 2, 3]},
    "histogram": {"type": "histogram", "x": [1, 2, 2, 3, 3, 3, 4], "nbinsx": 4},
    "category histogram": {"type": "histogram", "x": ["a", "b", "b"]},
    "box": {"type": "box", "y": [1, 2, 3, 4, 10]},
    "violin": {"type": "violin", "x": ["a"] * 4 + ["b"] * 4, "y": [1, 2, 3, 4, 2, 3, 5, 8]},
    "pie": {"type": "pie", "labels": ["a", "b", "a"], "values": [1, 2, 3], "hole": 0.3},
    "heatmap": {"type": "heatmap", "z": [[1, 2], [3, None]], "x": ["p", "q"], "y": ["r", "s"]},
    "histogram2d": {"type": "histogram2d", "x": [1, 2, 2, 3], "y": [1, 1, 2, 3]},
    "treemap": {
        "type": "treemap",
        "labels": ["A", "B", "a1"],
        "parents": ["", "", "A"],
        "values": [3, 2, 3],
    },
    "sunburst": {"type": "sunburst", "labels": ["A", "B"], "parents": ["", ""], "values": [1, 2]},
    "map": {"type": "scattermap", "lat": [1, 2, 3], "lon": [3, 2, 1]},
    "table": {
        "type": "table",
        "header": {"values": ["a", "b"]},
        "cells": {"values": [[1, 2], [3, 4]]},
    },
    "indicator": {"type": "indicator", "value": 42},
    "scatter3d": {"type": "scatter3d", "x": [1, 2], "y": [2, 1], "z": [1, 1]},
    "polar": {"type": "scatterpolar", "r": [1, 2, 3], "theta": [0, 90, 180]},
}


@pytest.mark.parametrize("name", list(TRACES))
def test_common_trace_types_are_drawn(name):
    layout = {"paper_bgcolor": "#ffffff", "plot_bgcolor": "#ffffff"}
    with warnings.catch_warnings():
        warnings.simplefilter("error", pictrel.PictrelWarning)
        size, pixels = _pixels(
            pictrel.render({"data": [TRACES[name]], "layout": layout}, width=300, height=200)
        )
    _, empty = _pixels(pictrel.render({"data": [], "layout": layout}, width=300, height=200))
    assert size == (300, 200)
    changed = np.any(pixels != empty, axis=-1).mean()
    assert changed > 0.005


def test_unknown_and_broken_traces_leave_the_rest_of_the_figure():
    fig = {
        "data": [
            {"type": "sankey", "node": {"label": ["a"]}},
            {"type": "heatmap", "z": "not a matrix"},
            {"type": "bar", "x": [1, 2], "y": [1, "x"]},
            {"type": "bar", "x": ["a"], "y": [2], "marker": {"color": "#00ff00"}},
        ],
        "layout": {
            "template": {"data": {"bar": [{"opacity": 1}]}},
            "shapes": [None, {"type": "line"}],
        },
    }
    with pytest.warns(pictrel.PictrelWarning, match="shape"):
        _, pixels = _pixels(pictrel.render(fig, width=200, height=150))
    assert _colour_share(pixels, (0, 255, 0)) > 0.005


@pytest.mark.parametrize(
    "fig,kwargs,text",
    [
        ("{not json", {}, "cannot be read"),
        ([1, 2], {}, "JSON object"),
        ({"data": {"type": "bar"}}, {}, "list of traces"),
        ({"data": [3]}, {}, "trace 0 must be an object"),
        ({"layout": []}, {}, '"layout" must be an object'),
        (BAR, {"width": 0}, "width"),
        (BAR, {"height": "tall"}, "height"),
        (BAR, {"width": 20000}, "between 1 and"),
        (BAR, {"scale": -1}, "scale"),
        (BAR, {"format": "gif"}, "format must be one of"),
    ],
    ids=[
        "bad json",
        "not an object",
        "data not a list",
        "trace not an object",
        "layout not an object",
        "zero width",
        "text height",
        "huge width",
        "negative scale",
        "unknown format",
    ],
)
def test_odd_input_fails_with_a_clear_error(fig, kwargs, text):
    with pytest.raises(pictrel.PictrelError, match=text):
        pictrel.render(fig, **kwargs)


@pytest.mark.parametrize(
    "format,magic", [("svg", b"<?xml"), ("pdf", b"%PDF"), ("jpeg", b"\xff\xd8"), ("webp", b"RIFF")]
)
def test_other_formats(format, magic):
    assert pictrel.render(BAR, format=format, width=120, height=90).startswith(magic)


def test_the_server_thread_draws_for_every_thread_that_asks():
    server = pictrel.start_sync_server(path="/usr/bin/chromium")
    try:
        assert pictrel.start_sync_server() is server and server._thread.is_alive()
        assert pictrel._global_server is server
        sizes = []

        def ask(width):
            sizes.append(_pixels(pictrel.render(BAR, width=width, height=100))[0])

        threads = [threading.Thread(target=ask, args=(100 + i,)) for i in range(6)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert sorted(sizes) == [(100 + i, 100) for i in range(6)]
        with pytest.raises(pictrel.PictrelError):  # errors reach the caller, not the thread
            pictrel.render(BAR, width=-5)
        assert server._thread.is_alive()
    finally:
        pictrel.stop_sync_server()
    assert not server._thread.is_alive()
    assert _pixels(pictrel.render(BAR, width=80, height=60))[0] == (80, 60)


def test_write_picks_the_format_from_the_file_name(tmp_path):
    pictrel.write(BAR, tmp_path / "chart.svg", width=100, height=100)
    assert b"<svg" in (tmp_path / "chart.svg").read_bytes()[:400]
    pictrel.write(BAR, tmp_path / "chart", width=100, height=100)
    assert (tmp_path / "chart").read_bytes().startswith(b"\x89PNG")


def test_subplots_and_shapes_are_drawn_in_their_own_cells():
    fig = {
        "data": [
            {"type": "bar", "x": ["a"], "y": [1], "marker": {"color": "#0000ff"}},
            {
                "type": "bar",
                "x": ["b"],
                "y": [1],
                "xaxis": "x2",
                "yaxis": "y2",
                "marker": {"color": "#ff0000"},
            },
        ],
        "layout": {
            "xaxis": {"domain": [0, 0.45]},
            "yaxis": {"anchor": "x"},
            "xaxis2": {"domain": [0.55, 1], "anchor": "y2"},
            "yaxis2": {"anchor": "x2"},
            "shapes": [
                {
                    "type": "line",
                    "xref": "x2 domain",
                    "yref": "y2",
                    "x0": 0,
                    "x1": 1,
                    "y0": 0.5,
                    "y1": 0.5,
                    "line": {"color": "#00ff00"},
                }
            ],
            "paper_bgcolor": "#ffffff",
            "plot_bgcolor": "#ffffff",
        },
    }
    _, pixels = _pixels(pictrel.render(fig, width=400, height=200))
    left, right = pixels[:, :200], pixels[:, 200:]
    assert _colour_share(left, (0, 0, 255)) > 0.1 and _colour_share(left, (255, 0, 0)) == 0
    assert _colour_share(right, (255, 0, 0)) > 0.1 and _colour_share(right, (0, 0, 255)) == 0
    assert _colour_share(right, (0, 255, 0)) > 0 and _colour_share(left, (0, 255, 0)) == 0


def test_an_axis_category_order_places_the_bars():
    def red_column(order):
        fig = {
            "data": [
                {
                    "type": "bar",
                    "x": ["a", "b", "c"],
                    "y": [1, 1, 1],
                    "marker": {"color": ["#ff0000", "#000000", "#000000"]},
                }
            ],
            "layout": {
                "xaxis": {"categoryorder": "array", "categoryarray": order},
                "paper_bgcolor": "#ffffff",
                "plot_bgcolor": "#ffffff",
            },
        }
        _, pixels = _pixels(pictrel.render(fig, width=300, height=200))
        red = np.all(np.abs(pixels.astype(int) - [255, 0, 0]) < 40, axis=-1)
        return np.nonzero(red.any(axis=0))[0].mean()

    assert red_column(["a", "b", "c"]) < 150 < red_column(["c", "b", "a"])


def test_time_zone_stamps_and_gaps_draw_on_a_date_axis():
    fig = {
        "data": [
            {
                "type": "scatter",
                "y": [1, 2, 3],
                "x": ["2024-01-01T00:00:00+00:00", None, "2024-01-03T05:00:00+01:00"],
            }
        ]
    }
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert _pixels(pictrel.render(fig, width=200, height=100))[0] == (200, 100)


@pytest.mark.parametrize("kind", ["bar", "histogram"])
def test_date_bars_with_a_missing_date_keep_the_others(kind):
    months = ["2024-01-31T00:00:00", None, "2024-02-29T00:00:00", "2024-03-31T00:00:00"]
    fig = {
        "data": [
            {"type": kind, "x": months, "y": [1, 2, 3, 4], "name": "a"},
            {
                "type": kind,
                "x": months,
                "y": [4, 3, 2, 1],
                "name": "b",
                "marker": {"color": "#ff0000"},
            },
        ],
        "layout": {"barmode": "group"},
    }
    with warnings.catch_warnings():
        warnings.simplefilter("error", pictrel.PictrelWarning)
        _, pixels = _pixels(pictrel.render(fig, width=300, height=200))
    assert _colour_share(pixels, (255, 0, 0)) > 0.01


@pytest.mark.parametrize(
    "fig",
    [
        {"data": [{"type": "scatter", "x": [1, 1e308, -1e308], "y": [float("inf"), 2, 3]}]},
        {"data": [{"type": "surface", "z": [[1e308, -1e308], [0, 1]]}]},
        {"data": [{"type": "bar", "y": [1]}], "layout": {"shapes": 3.5, "annotations": True}},
        {"data": [{"type": "pie", "labels": "abc", "values": {"a": 1}}], "layout": {"legend": 7}},
    ],
    ids=["huge numbers", "huge surface", "layout lists of the wrong kind", "odd pie members"],
)
def test_hostile_values_still_give_an_image(fig):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", pictrel.PictrelWarning)
        assert _pixels(pictrel.render(fig, width=160, height=120))[0] == (160, 120)


def test_a_named_colour_axis_sets_the_scale_over_trace_defaults():
    fig = {
        "data": [
            {
                "type": "heatmap",
                "z": [[0, 1]],
                "coloraxis": "coloraxis",
                "colorscale": [[0, "#0000ff"], [1, "#0000ff"]],
            }
        ],
        "layout": {"coloraxis": {"colorscale": [[0, "#ff0000"], [1, "#ff0000"]]}},
    }
    _, pixels = _pixels(pictrel.render(fig, width=200, height=150))
    assert _colour_share(pixels, (255, 0, 0)) > 0.1 and _colour_share(pixels, (0, 0, 255)) == 0


def _drawn_axes(fig, width, height):
    """Per axis of the drawn figure: its title, the text at its end, and its tick labels as
    drawn (text and pixel box), those outside the axis's view left out as the drawing does."""
    from pictrel import _render

    painter = _render._Painter(pictrel._figure(fig), width, height, 1)
    painter.draw()
    painter.canvas.draw()
    renderer = painter.canvas.get_renderer()
    drawn = []
    for ax in painter.figure.axes:
        for axis in (ax.xaxis, ax.yaxis):
            lo, hi = sorted(axis.get_view_interval())
            slack = (hi - lo) * 1e-9
            labels = []
            for minor in (False, True):
                locs = axis.get_minorticklocs() if minor else axis.get_majorticklocs()
                for loc, label in zip(locs, axis.get_ticklabels(minor=minor)):
                    if lo - slack <= loc <= hi + slack and label.get_visible() and label.get_text():
                        labels.append((label.get_text(), label.get_window_extent(renderer)))
            end = axis.offsetText.get_text() if axis.offsetText.get_visible() else ""
            drawn.append((axis.get_label().get_text(), end, labels))
    return drawn


def _overlaps(labels):
    return [
        (a, b)
        for i, (a, box) in enumerate(labels)
        for b, other in labels[i + 1 :]
        if box.x0 < other.x1 and other.x0 < box.x1 and box.y0 < other.y1 and other.y0 < box.y1
    ]


def _log_scatter(x, y, xtitle="carat"):
    return {
        "data": [{"type": "scatter", "mode": "markers", "x": x, "y": y}],
        "layout": {
            "xaxis": {"type": "log", "title": {"text": xtitle}},
            "yaxis": {"type": "log", "title": {"text": "price"}},
        },
    }


_CARATS = list(np.exp(np.linspace(np.log(0.25), np.log(4.5), 40)))
_PRICES = list(np.exp(np.linspace(np.log(330), np.log(18800), 40)))


@pytest.mark.parametrize(
    "fig,width,height,wanted",
    [
        # Under two decades: short plain numbers between the powers of ten, as room allows.
        (_log_scatter(_CARATS, _PRICES), 700, 500, {"0.3", "0.4", "1", "2", "3", "1000"}),
        (_log_scatter(_CARATS, _PRICES), 320, 240, {"1"}),
        (_log_scatter(_CARATS, _PRICES), 2000, 900, {"0.3", "0.7", "1", "3", "4", "700"}),
        # Many decades: powers of ten only, all written as powers where one must be.
        (
            _log_scatter([1e-6, 1e9], [1, 1e12], "size"),
            500,
            300,
            {"$\\mathdefault{10^{0}}$", "$\\mathdefault{10^{6}}$"},
        ),
        # Within one decade.
        (_log_scatter([2.2, 8.7], [21, 93]), 500, 300, {"3", "5"}),
    ],
)
def test_log_axis_tick_labels_never_overlap(fig, width, height, wanted):
    texts = set()
    for title, end, labels in _drawn_axes(fig, width, height):
        assert not _overlaps(labels), (title, [t for t, _ in labels])
        assert labels, title
        texts.update(t for t, _ in labels)
    assert wanted <= texts, texts


@pytest.mark.parametrize(
    "values,title,label,ticks",
    [
        ([1.2e6, 1.8e6, 2.4e6], "Revenue", "Revenue (millions)", "1.2"),
        ([3e7, 9e7], "Revenue", "Revenue (millions)", "40"),
        ([2e9, 5e9], None, "billions", "3.0"),
        ([2e-6, 9e-6], "Error", "Error (×10⁻⁶)", "4"),
        # Numbers a tick label writes whole keep the title as it is.
        ([1000002, 1000010], "Count", "Count", "1000004"),
        ([12, 340], "Count", "Count", "100"),
    ],
)
def test_a_scaled_axis_says_its_scale_in_its_title(values, title, label, ticks):
    layout = {"yaxis": {"title": {"text": title}}} if title else {}
    trace = {"type": "scatter", "x": list(range(len(values))), "y": values}
    fig = {"data": [trace], "layout": layout}
    y = _drawn_axes(fig, 600, 400)[1]
    assert y[0] == label
    assert y[1] == ""  # nothing at the axis's end
    shown = [t for t, _ in y[2]]
    assert ticks in shown, shown
    assert not any("e" in t for t in shown), shown

import json

import numpy as np
import pandas as pd
import pytest

import vexora.express as vx


@pytest.fixture
def sales():
    return pd.DataFrame(
        {
            "month": ["Jan", "Feb", "Mar", "Jan", "Feb", "Mar"],
            "region": ["North", "North", "North", "South", "South", "South"],
            "revenue": [10, 20, 30, 5, 15, 25],
            "cost": [1.5, 2.5, 3.5, 0.5, 1.0, 2.0],
        }
    )


def _json(fig):
    # What the studio stores and summarises: the figure after a JSON round trip.
    return json.loads(fig.to_json())


# kind, call, trace types, {trace 0 member: value}, {layout path: value}
CHARTS = [
    (
        "bar",
        lambda d: vx.bar(d, x="month", y="revenue", color="region"),
        ["bar", "bar"],
        {"name": "North", "x": ["Jan", "Feb", "Mar"], "y": [10, 20, 30]},
        {
            "xaxis.title.text": "month",
            "yaxis.title.text": "revenue",
            "legend.title.text": "region",
            "barmode": "relative",
        },
    ),
    (
        "horizontal bar",
        lambda d: vx.bar(d, x="revenue", y="month"),
        ["bar"],
        {"orientation": "h", "x": [10, 20, 30, 5, 15, 25]},
        {"xaxis.title.text": "revenue", "yaxis.title.text": "month"},
    ),
    (
        "bar of values",
        lambda d: vx.bar(d, x="revenue"),
        ["bar"],
        {"orientation": "h", "x": [10, 20, 30, 5, 15, 25], "y": [0, 1, 2, 3, 4, 5]},
        {"xaxis.title.text": "revenue", "yaxis.title.text": "index"},
    ),
    (
        "line",
        lambda d: vx.line(d, x="month", y="revenue", color="region", title="Trend"),
        ["scatter", "scatter"],
        {"mode": "lines", "y": [10, 20, 30]},
        {"title.text": "Trend", "xaxis.title.text": "month"},
    ),
    (
        "wide line",
        lambda d: vx.line(d, y=["revenue", "cost"]),
        ["scatter", "scatter"],
        {"name": "revenue", "y": [10, 20, 30, 5, 15, 25]},
        {"yaxis.title.text": "value", "legend.title.text": "variable"},
    ),
    (
        "scatter",
        lambda d: vx.scatter(d, x="cost", y="revenue", labels={"cost": "Cost (USD)"}),
        ["scatter"],
        {"mode": "markers", "x": [1.5, 2.5, 3.5, 0.5, 1.0, 2.0]},
        {"xaxis.title.text": "Cost (USD)", "yaxis.title.text": "revenue"},
    ),
    (
        "scatter by value",
        lambda d: vx.scatter(d, x="cost", y="revenue", color="revenue"),
        ["scatter"],
        {"marker.color": [10, 20, 30, 5, 15, 25], "marker.coloraxis": "coloraxis"},
        {"coloraxis.title.text": "revenue"},
    ),
    (
        "histogram",
        lambda d: vx.histogram(d, x="revenue", nbins=3),
        ["histogram"],
        {"x": [10, 20, 30, 5, 15, 25], "nbinsx": 3},
        {"xaxis.title.text": "revenue", "yaxis.title.text": "count"},
    ),
    (
        "histogram of sums",
        lambda d: vx.histogram(d, x="month", y="revenue"),
        ["histogram"],
        {"histfunc": "sum", "y": [10, 20, 30, 5, 15, 25]},
        {"yaxis.title.text": "sum of revenue"},
    ),
    (
        "box",
        lambda d: vx.box(d, x="region", y="revenue"),
        ["box"],
        {"x": ["North"] * 3 + ["South"] * 3, "y": [10, 20, 30, 5, 15, 25]},
        {"xaxis.title.text": "region", "yaxis.title.text": "revenue"},
    ),
    (
        "violin",
        lambda d: vx.violin(d, y="revenue", box=True),
        ["violin"],
        {"y": [10, 20, 30, 5, 15, 25], "box.visible": True},
        {"yaxis.title.text": "revenue"},
    ),
    (
        "pie",
        lambda d: vx.pie(d, names="region", values="revenue"),
        ["pie"],
        {"labels": ["North"] * 3 + ["South"] * 3, "values": [10, 20, 30, 5, 15, 25]},
        {},
    ),
    (
        "area",
        lambda d: vx.area(d, x="month", y="revenue", color="region"),
        ["scatter", "scatter"],
        {"stackgroup": "1", "y": [10, 20, 30]},
        {},
    ),
    (
        "imshow",
        lambda d: vx.imshow(d.pivot(index="region", columns="month", values="revenue")),
        ["heatmap"],
        {"z": [[20, 10, 30], [15, 5, 25]], "x": ["Feb", "Jan", "Mar"], "y": ["North", "South"]},
        {"xaxis.title.text": "month", "yaxis.title.text": "region"},
    ),
    (
        "density heat map",
        lambda d: vx.density_heatmap(d, x="month", y="region", z="revenue"),
        ["histogram2d"],
        {"histfunc": "sum", "z": [10, 20, 30, 5, 15, 25]},
        {"coloraxis.title.text": "sum of revenue", "xaxis.title.text": "month"},
    ),
    (
        "treemap",
        lambda d: vx.treemap(d, path=["region", "month"], values="revenue"),
        ["treemap"],
        {
            "labels": ["North", "South", "Jan", "Feb", "Mar", "Jan", "Feb", "Mar"],
            "parents": ["", "", "North", "North", "North", "South", "South", "South"],
            "values": [60, 45, 10, 20, 30, 5, 15, 25],
        },
        {},
    ),
    (
        "sunburst",
        lambda d: vx.sunburst(d, path=["region"], values="revenue"),
        ["sunburst"],
        {"labels": ["North", "South"], "values": [60, 45]},
        {},
    ),
    (
        "choropleth",
        lambda d: vx.choropleth(d, locations="month", color="revenue", geojson={"features": []}),
        ["choropleth"],
        {"locations": ["Jan", "Feb", "Mar", "Jan", "Feb", "Mar"], "z": [10, 20, 30, 5, 15, 25]},
        {"coloraxis.title.text": "revenue"},
    ),
    (
        "scatter map",
        lambda d: vx.scatter_map(
            d.assign(lat=[1, 2, 3, 4, 5, 6], lon=[6, 5, 4, 3, 2, 1]), lat="lat", lon="lon"
        ),
        ["scattermap"],
        {"lat": [1, 2, 3, 4, 5, 6], "lon": [6, 5, 4, 3, 2, 1]},
        {"map.center.lat": 3.5},
    ),
]


def _get(obj, path):
    for part in path.split("."):
        obj = obj[part]
    return obj


@pytest.mark.parametrize("kind,call,types,trace0,layout", CHARTS, ids=[c[0] for c in CHARTS])
def test_chart_kinds_give_the_traces_and_layout_that_summaries_read(
    sales, kind, call, types, trace0, layout
):
    fig = _json(call(sales))
    assert [t["type"] for t in fig["data"]] == types
    for path, value in trace0.items():
        assert _get(fig["data"][0], path) == value, path
    for path, value in layout.items():
        assert _get(fig["layout"], path) == value, path


def test_scatter_trend_lines_fit_each_group(sales):
    fig = _json(vx.scatter(sales, x="cost", y="revenue", color="region", trendline="ols"))
    assert [t["mode"] for t in fig["data"]] == ["markers", "markers", "lines", "lines"]
    north_fit = fig["data"][2]
    assert north_fit["x"] == [1.5, 2.5, 3.5]
    assert north_fit["y"] == pytest.approx([10, 20, 30])
    for method in ("lowess", "rolling", "ewm", "expanding"):
        fitted = _json(vx.scatter(sales, x="cost", y="revenue", trendline=method))["data"][1]
        assert len(fitted["y"]) == 6 and fitted["x"] == sorted(sales["cost"])


def test_bubble_sizes_are_areas_scaled_to_the_largest(sales):
    fig = vx.scatter(sales, x="cost", y="revenue", size="revenue")
    fig.update_traces(marker=dict(sizemin=6))
    marker = _json(fig)["data"][0]["marker"]
    assert marker["size"] == [10, 20, 30, 5, 15, 25]
    assert marker["sizemode"] == "area" and marker["sizemin"] == 6
    assert marker["sizeref"] == pytest.approx(2 * 30 / 20**2)


def test_dates_missing_values_and_numpy_numbers_serialise_as_json():
    frame = pd.DataFrame(
        {
            "day": pd.to_datetime(["2024-01-01", "2024-01-02", None]),
            "value": [1.0, np.nan, 3.0],
            "count": np.array([1, 2, 3], dtype=np.int64),
        }
    )
    fig = _json(vx.line(frame, x="day", y="value", hover_data=["count"]))
    trace = fig["data"][0]
    assert trace["x"] == ["2024-01-01T00:00:00", "2024-01-02T00:00:00", None]
    assert trace["y"][0] == 1.0 and trace["y"][1] != trace["y"][1]  # NaN stays a float NaN
    assert trace["customdata"] == [[1], [2], [3]]


def test_category_orders_set_the_order_of_the_groups(sales):
    fig = vx.bar(
        sales,
        x="month",
        y="revenue",
        color="region",
        category_orders={"region": ["South", "North"]},
    )
    assert [t["name"] for t in fig.data] == ["South", "North"]


def test_values_can_be_given_without_a_data_frame():
    fig = _json(vx.bar(x=["a", "b"], y=[3, 4]))
    assert fig["data"][0]["x"] == ["a", "b"] and fig["data"][0]["y"] == [3, 4]


@pytest.mark.parametrize(
    "call,error,text",
    [
        (lambda d: vx.bar(d, x="monthh", y="revenue"), ValueError, "monthh"),
        (
            lambda d: vx.scatter(d, x="cost", y="revenue", size="revenue", size_min=5),
            TypeError,
            "size_min",
        ),
        (
            lambda d: vx.scatter(d, x="cost", y="revenue", trendline="linear"),
            ValueError,
            "trendline must be one of",
        ),
        (lambda d: vx.line(d, x="month", y=[1, 2]), ValueError, "same length"),
        (
            lambda d: vx.bar(d, x="month", y="revenue", facet_col="region"),
            ValueError,
            "list of figures",
        ),
        (lambda d: vx.imshow([]), ValueError, "non-empty matrix"),
        (lambda d: vx.histogram(d), ValueError, "needs x or y"),
    ],
    ids=[
        "unknown column",
        "unknown argument",
        "unknown trend line",
        "length mismatch",
        "facets",
        "empty matrix",
        "no column",
    ],
)
def test_bad_arguments_fail_with_a_clear_error(sales, call, error, text):
    with pytest.raises(error, match=text):
        call(sales)


def test_periods_intervals_and_category_orders_reach_the_axes():
    frame = pd.DataFrame(
        {
            "month": pd.period_range("2024-01", periods=3, freq="M"),
            "band": pd.cut([1, 5, 9], bins=[0, 4, 8, 12]),
            "size": ["M", "S", "L"],
            "n": [1, 2, 3],
        }
    )
    by_month = _json(vx.bar(frame, x="month", y="n"))
    assert by_month["data"][0]["x"] == ["2024-01", "2024-02", "2024-03"]
    assert _json(vx.bar(frame, x="band", y="n"))["data"][0]["x"] == ["(0, 4]", "(4, 8]", "(8, 12]"]
    ordered = _json(vx.bar(frame, x="size", y="n", category_orders={"size": ["S", "M", "L"]}))
    assert ordered["layout"]["xaxis"]["categoryorder"] == "array"
    assert ordered["layout"]["xaxis"]["categoryarray"] == ["S", "M", "L"]


@pytest.mark.parametrize("points", [300, 3000])
def test_lowess_follows_a_curve_at_any_size(points):
    rng = np.random.default_rng(0)
    frame = pd.DataFrame({"x": rng.random(points) * 10})
    frame["y"] = np.sin(frame["x"]) + rng.normal(size=points) * 0.1
    fig = vx.scatter(frame, x="x", y="y", trendline="lowess", trendline_options={"frac": 0.1})
    xs, ys = np.array(fig.data[1]["x"]), np.array(fig.data[1]["y"])
    inner = (xs > 1) & (xs < 9)
    assert np.max(np.abs(ys - np.sin(xs))[inner]) < 0.15


def test_date_trend_lines_skip_missing_dates():
    frame = pd.DataFrame({"t": pd.to_datetime(["2024-01-01", None, "2024-01-03"]), "v": [1, 2, 3]})
    fit = _json(vx.scatter(frame, x="t", y="v", trendline="ols"))["data"][1]
    assert fit["x"] == ["2024-01-01T00:00:00", "2024-01-03T00:00:00"]
    assert fit["y"] == pytest.approx([1, 3])


def test_tree_nodes_take_the_value_weighted_colour_of_their_rows(sales):
    trace = _json(vx.treemap(sales, path=["region", "month"], values="revenue", color="cost"))
    colours = dict(zip(trace["data"][0]["ids"], trace["data"][0]["marker"]["colors"]))
    assert colours["North"] == pytest.approx((10 * 1.5 + 20 * 2.5 + 30 * 3.5) / 60)
    assert colours["South/Feb"] == pytest.approx(1.0)
    assert trace["layout"]["coloraxis"]["title"]["text"] == "cost"


def test_line_groups_split_lines_that_share_a_colour_and_a_legend_entry():
    frame = pd.DataFrame(
        {
            "t": [1, 2, 1, 2, 1, 2],
            "v": [1, 2, 3, 4, 5, 6],
            "region": ["N", "N", "N", "N", "S", "S"],
            "store": ["a", "a", "b", "b", "c", "c"],
        }
    )
    fig = _json(
        vx.line(
            frame,
            x="t",
            y="v",
            color="region",
            line_group="store",
            color_discrete_sequence=["red", "blue"],
        )
    )
    traces = [(t["name"], t["y"], t["showlegend"], t["line"]["color"]) for t in fig["data"]]
    assert traces == [
        ("N", [1, 2], True, "red"),
        ("N", [3, 4], False, "red"),
        ("S", [5, 6], True, "blue"),
    ]


def test_symbol_and_dash_groups_get_their_own_marker_and_line_styles(sales):
    by_symbol = _json(vx.scatter(sales, x="cost", y="revenue", symbol="region"))
    assert [t["marker"]["symbol"] for t in by_symbol["data"]] == ["circle", "diamond"]
    by_dash = _json(
        vx.line(sales, x="month", y="revenue", line_dash="region", line_dash_sequence=["dash"])
    )
    assert [t["line"]["dash"] for t in by_dash["data"]] == ["dash", "dash"]
    assert by_dash["layout"]["legend"]["title"]["text"] == "region"

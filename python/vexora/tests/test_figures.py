import io
import json
import struct

import numpy as np
import pandas as pd
import pytest

import vexora.express as vx
import vexora.figures as vf
import vexora.io as vio
from vexora.utils import VexoraJSONEncoder


def test_layout_updates_merge_nested_members_and_reach_them_through_underscores():
    fig = vf.Figure(layout={"title": "Sales", "xaxis": {"gridcolor": "mine"}})
    fig.update_layout(
        {"xaxis": {"automargin": True}},
        xaxis_title_text="Month",
        paper_bgcolor="#111111",
        title_font_size=20,
    )
    assert fig.layout["xaxis"] == {
        "gridcolor": "mine",
        "automargin": True,
        "title": {"text": "Month"},
    }
    assert fig.layout["paper_bgcolor"] == "#111111"
    assert fig.layout["title"] == {"text": "Sales", "font": {"size": 20}}
    fig.update_layout(title="Renamed", meta={"source_file": "a.csv"})
    assert fig.layout.title.text == "Renamed" and fig.layout.xaxis.title.text == "Month"
    assert fig.layout["meta"] == {"source_file": "a.csv"}  # the user's own keys stay whole
    assert fig.layout.legend is None


def test_trace_and_axis_updates_reach_the_selected_parts():
    fig = vf.Figure(
        data=[vf.Bar(x=[1], y=[2]), {"type": "scatter", "y": [1]}],
        layout={"xaxis2": {"domain": [0.5, 1]}},
    )
    fig.update_traces(marker=dict(color="red"), selector=dict(type="bar"))
    fig.update_traces(opacity=0.5)
    fig.update_xaxes(automargin=True)
    fig.update_yaxes(title_text="Y")
    assert fig.data[0]["marker"] == {"color": "red"} and "marker" not in fig.data[1]
    assert [t["opacity"] for t in fig.data] == [0.5, 0.5]
    assert fig.layout["xaxis"]["automargin"] and fig.layout["xaxis2"]["automargin"]
    assert fig.layout["yaxis"]["title"] == {"text": "Y"}


def test_the_json_form_is_a_copy_that_later_changes_do_not_touch():
    fig = vf.Figure(data=[{"type": "bar", "y": np.array([1, 2])}], layout={"title": "T"})
    form = fig.to_vexora_json()
    assert (
        form == fig.to_dict() == {"data": [{"type": "bar", "y": [1, 2]}], "layout": {"title": "T"}}
    )
    fig.update_layout(title="U")
    fig.add_trace(vf.Scatter(y=[3]))
    assert form["layout"]["title"] == "T" and len(form["data"]) == 1
    again = vf.Figure(form)
    assert again.to_dict() == form


def test_the_encoder_writes_what_data_frames_hold():
    nanoseconds = np.array(["2024-01-02", "NaT"], dtype="datetime64[ns]")
    trace = json.loads(vf.Figure(data=[vf.Scatter(x=nanoseconds, y=[1, 2])]).to_json())["data"][0]
    assert trace["x"] == ["2024-01-02T00:00:00", None]
    values = {
        "ts": pd.Timestamp("2024-03-01 12:00"),
        "na": pd.NA,
        "nat": pd.NaT,
        "ns": nanoseconds[0],
        "period": pd.Period("2024-03", freq="M"),
        "arr": np.arange(3),
        "i": np.int64(4),
        "f": np.float32(0.5),
        "fig": vf.Figure(data=[{"type": "bar"}]),
    }
    text = json.dumps(values, cls=VexoraJSONEncoder)
    assert json.loads(text) == {
        "ts": "2024-03-01T12:00:00",
        "na": None,
        "nat": None,
        "ns": "2024-01-02T00:00:00",
        "period": "2024-03",
        "arr": [0, 1, 2],
        "i": 4,
        "f": 0.5,
        "fig": {"data": [{"type": "bar"}], "layout": {}},
    }
    with pytest.raises(TypeError):
        json.dumps({"o": object()}, cls=VexoraJSONEncoder)


def _png_size(data):
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    return struct.unpack(">II", data[16:24])


def test_figures_export_through_the_image_exporter(tmp_path):
    fig = vx.bar(pd.DataFrame({"m": ["a", "b"], "v": [1, 2]}), x="m", y="v")
    assert _png_size(vio.to_image(fig, format="png", width=320, height=200)) == (320, 200)
    assert _png_size(fig.to_image(width=100, height=80, scale=2)) == (200, 160)
    fig.update_layout(width=300, height=150)
    fig.write_image(tmp_path / "chart.png")
    assert _png_size((tmp_path / "chart.png").read_bytes()) == (300, 150)
    fig.write_image(tmp_path / "chart.svg")
    assert b"<svg" in (tmp_path / "chart.svg").read_bytes()[:500]
    buffer = io.BytesIO()
    vio.write_image(fig, buffer, format="pdf")
    assert buffer.getvalue().startswith(b"%PDF")
    # The warm-up renders an empty figure.
    assert _png_size(vio.to_image(vf.Figure(), format="png", width=50, height=50)) == (50, 50)


def test_json_round_trips_through_files(tmp_path):
    fig = vx.line(pd.DataFrame({"x": [1, 2], "y": [3, 4]}), x="x", y="y")
    vio.write_json(fig, tmp_path / "f.json")
    assert vio.read_json(tmp_path / "f.json").to_dict() == json.loads(fig.to_json())
    with pytest.raises(TypeError, match="figure"):
        vio.to_json(42)


def test_subplots_give_each_cell_its_axes_and_each_trace_its_cell():
    from vexora.subplots import make_subplots

    fig = make_subplots(
        rows=2,
        cols=2,
        subplot_titles=["A", "B", "C"],
        specs=[[{}, {"type": "domain"}], [{"secondary_y": True}, {}]],
    )
    fig.add_trace(vf.Bar(x=["a"], y=[1]), row=1, col=1)
    fig.add_trace(vf.Pie(labels=["p"], values=[1]), row=1, col=2)
    fig.add_trace(vf.Scatter(y=[1]), row=2, col=1, secondary_y=True)
    fig.update_yaxes(title_text="count", row=2, col=2)
    fig.add_hline(y=2, row=2, col=2)
    form = fig.to_dict()
    cells = [(t.get("xaxis"), t.get("yaxis"), t.get("domain")) for t in form["data"]]
    assert cells == [
        ("x", "y", None),
        (None, None, {"x": [0.55, 1.0], "y": [0.575, 1.0]}),
        ("x2", "y4", None),
    ]
    layout = form["layout"]
    assert layout["xaxis"]["domain"] == [0.0, 0.45] and layout["yaxis"]["domain"] == [0.575, 1.0]
    assert layout["yaxis4"]["overlaying"] == "y2"
    assert layout["yaxis3"]["title"] == {"text": "count"} and "title" not in layout["yaxis"]
    assert [n["text"] for n in layout["annotations"]] == ["A", "B", "C"]
    assert (layout["shapes"][0]["xref"], layout["shapes"][0]["yref"]) == ("x3 domain", "y3")
    with pytest.raises(ValueError, match="no subplot at row 3"):
        fig.add_trace(vf.Bar(y=[1]), row=3, col=1)
    with pytest.raises(ValueError, match="make_subplots"):
        vf.Figure().add_trace(vf.Bar(y=[1]), row=1, col=1)

"""The page's renderer in a real browser: components that a callback adds run their own
callbacks, outputs feed the callbacks that read them, and held-back callbacks stay quiet."""

import re
import shutil
import subprocess

import flarn
import pytest
from flarn import ALL, Input, Output, dcc, html

BROWSER = shutil.which("chromium") or shutil.which("chromium-browser")


def rendered_dom(url):
    if BROWSER is None:
        pytest.skip("no chromium on this machine")
    return subprocess.run(
        [BROWSER, "--headless=new", "--no-sandbox", "--disable-gpu",
         "--virtual-time-budget=5000", "--dump-dom", url],
        capture_output=True, text=True, timeout=60,
    ).stdout


def test_callbacks_of_added_components_and_chained_outputs_run(serve):
    held_back = []
    app = flarn.Flarn(__name__)
    app.layout = html.Div([dcc.Store(id="choice", data="sales"), html.Div(id="content")])

    @app.callback(Output("content", "children"), Input("choice", "data"))
    def content(choice):
        return html.Div(
            [
                dcc.Dropdown(id="region", options=["East", "West"], value="West"),
                html.Span(id="label"),
                html.Button("Edit", id={"type": "edit", "index": choice}),
            ]
        )

    @app.callback(Output("label", "children"), Input("region", "value"))
    def label(region):
        return f"region {region}"

    @app.callback(Output("label", "title"), Input("label", "children"))
    def title(text):
        return f"seen {text}"

    @app.callback(
        Output("choice", "data"),
        Input({"type": "edit", "index": ALL}, "n_clicks"),
        prevent_initial_call=True,
    )
    def edit(clicks):
        held_back.append(clicks)
        return "edited"

    dom = rendered_dom(serve(app) + "/")
    assert '<span id="label" title="seen region West">region West</span>' in dom
    assert held_back == []


def test_data_table_colours_the_cells_its_filter_queries_match(serve):
    from flarn.data_table import DataTable

    app = flarn.Flarn(__name__)
    app.layout = DataTable(
        data=[{"n": 1, "k": "a"}, {"n": 5, "k": "b"}],
        columns=[{"name": "n", "id": "n"}, {"name": "k", "id": "k"}],
        style_data_conditional=[
            {"if": {"filter_query": "{n} >= 2 && {n} < 10", "column_id": "n"},
             "backgroundColor": "rgba(132,94,238,0.3)"},
            {"if": {"filter_query": '{k} = "a"'}, "color": "red"},
        ],
    )
    dom = rendered_dom(serve(app) + "/")
    assert '<td style="background-color: rgba(132, 94, 238, 0.3);">5</td>' in dom
    assert '<td style="color: red;">1</td><td style="color: red;">a</td>' in dom
    assert "<td>b</td>" in dom


def test_a_timer_inside_a_re_rendered_component_keeps_one_beat(serve):
    app = flarn.Flarn(__name__)
    app.layout = html.Div(
        html.Div([dcc.Interval(id="tick", interval=1000), html.Span(id="count")], id="box")
    )

    @app.callback(Output("box", "style"), Input("tick", "n_intervals"), prevent_initial_call=True)
    def restyle(n):
        return {"color": "red" if n % 2 else "blue"}

    @app.callback(Output("count", "children"), Input("tick", "n_intervals"))
    def count(n):
        return f"ticks {n}"

    dom = rendered_dom(serve(app) + "/")
    ticks = int(re.search(r"ticks (\d+)", dom).group(1))
    # Five seconds of page time at one tick a second.
    assert 3 <= ticks <= 6, ticks


def test_components_rendered_again_under_their_old_ids_run_their_callbacks_again(serve):
    runs = []
    app = flarn.Flarn(__name__)
    app.layout = html.Div(
        [dcc.Interval(id="once", interval=500, max_intervals=1), html.Div(id="content")]
    )

    @app.callback(Output("content", "children"), Input("once", "n_intervals"))
    def content(n):
        return html.Div([dcc.Store(id="pick", data=f"pass {n}"), html.Span(id="label")])

    @app.callback(Output("label", "children"), Input("pick", "data"))
    def label(data):
        runs.append(data)
        return data

    dom = rendered_dom(serve(app) + "/")
    assert '<span id="label">pass 1</span>' in dom
    assert runs == ["pass None", "pass 1"]

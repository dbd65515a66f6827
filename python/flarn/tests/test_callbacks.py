"""Callbacks, hooks and module-level callbacks as the page and the preview use them."""

import math

import flarn
import flask
import numpy as np
import pandas as pd
import pytest
import requests
from conftest import post_update, value
from flarn import ALL, Input, Output, PreventUpdate, State, ctx, fcc, hooks, html, no_update
from flarn.exceptions import DuplicateCallback, IncorrectTypeException


def make_app():
    app = flarn.Flarn(__name__)
    app.layout = html.Div([html.Div(id="a"), html.Div(id="b"), html.Div(id="in")])
    return app


@pytest.mark.parametrize(
    "returned, status, response",
    [
        (("x", "y"), 200, {"a": {"children": "x"}, "b": {"children": "y"}}),
        (["x", no_update], 200, {"a": {"children": "x"}}),
        ((no_update, no_update), 204, None),
        (PreventUpdate, 204, None),
        (("only one",), 500, "InvalidCallbackReturnValue"),
        ("not a tuple", 500, "InvalidCallbackReturnValue"),
        ((object(), 1), 500, "cannot be sent to the page"),
    ],
)
def test_return_values_of_a_two_output_callback(serve, returned, status, response):
    app = make_app()

    @app.callback(Output("a", "children"), Output("b", "children"), Input("in", "n_clicks"))
    def both(n):
        if returned is PreventUpdate:
            raise PreventUpdate
        return returned

    url = serve(app)
    answer = post_update(url, "a.children..b.children", [value("in", "n_clicks", 1)])
    assert answer.status_code == status
    if status == 200:
        assert answer.json() == {"multi": True, "response": response}
    elif status == 500:
        assert response in answer.json()["error"]


def test_values_are_sent_as_json_the_page_can_read(serve):
    app = make_app()

    @app.callback([Output("a", "children")], Input("in", "value"), State("b", "title"))
    def table(v, title):
        return [
            {
                "frame": pd.DataFrame({"n": [1, 2], "when": pd.to_datetime(["2024-01-01", None])}),
                "nan": math.nan,
                "array": np.arange(3),
                "scalar": np.float64(2.5),
                "args": [v, title],
            }
        ]

    url = serve(app)
    answer = post_update(url, "a.children", [value("in", "value", "v")], [value("b", "title", "t")])
    assert answer.status_code == 200
    assert answer.json()["response"]["a"]["children"] == {
        "frame": [{"n": 1, "when": "2024-01-01T00:00:00"}, {"n": 2, "when": None}],
        "nan": None,
        "array": [0, 1, 2],
        "scalar": 2.5,
        "args": ["v", "t"],
    }


@pytest.mark.parametrize(
    "body, status",
    [
        (None, 400),
        ({"inputs": []}, 400),
        ({"output": "nobody.children", "inputs": []}, 404),
        ({"output": "a.children", "inputs": []}, 400),
    ],
)
def test_malformed_update_requests_are_refused(serve, body, status):
    app = make_app()
    app.callback(Output("a", "children"), Input("in", "value"))(lambda v: v)
    url = serve(app)
    answer = requests.post(url + "/_flarn-update-component", json=body, timeout=5)
    assert answer.status_code == status
    assert "error" in answer.json()


def test_callback_errors_reach_error_hooks_and_the_process_output(serve, capfd):
    seen = []

    @flarn.hooks.error()
    def on_error(error):
        seen.append(error)
        raise error

    app = make_app()

    @app.callback(Output("a", "children"), Input("in", "value"))
    def broken(v):
        return 1 / 0

    answer = post_update(serve(app), "a.children", [value("in", "value", 1)])
    assert answer.status_code == 500
    assert answer.json()["error"] == "ZeroDivisionError: division by zero"
    assert [type(e) for e in seen] == [ZeroDivisionError]
    err = capfd.readouterr().err
    assert "Traceback" in err and "ZeroDivisionError: division by zero" in err


@pytest.mark.parametrize(
    "args, kwargs, error",
    [
        ((Input("in", "value"),), {}, IncorrectTypeException),
        ((Output("a", "children"),), {}, IncorrectTypeException),
        ((Output("a", "children"), "in.value"), {}, IncorrectTypeException),
        ((Output("a", "children"), Input("in", "value")), {"prevent_inital_call": True}, TypeError),
    ],
)
def test_callback_declarations_that_cannot_work_are_refused(args, kwargs, error):
    with pytest.raises(error):
        make_app().callback(*args, **kwargs)


def test_dependencies_need_an_id_and_a_property():
    for bad in [("", "value"), ({}, "value"), ("a", ""), (None, "value")]:
        with pytest.raises(IncorrectTypeException):
            Input(*bad)


def test_two_callbacks_writing_one_output_are_refused():
    app = make_app()
    app.callback(Output("a", "children"), Input("in", "value"))(lambda v: v)
    with pytest.raises(DuplicateCallback):
        app.callback(Output("a", "children"), Input("b", "title"))(lambda v: v)
    # A module-level callback on the same output only shows up when the app merges both.
    flarn.callback(Output("b", "children"), Input("in", "value"))(lambda v: v)
    app.callback(Output("b", "children"), Input("in", "title"))(lambda v: v)
    with pytest.raises(DuplicateCallback):
        app._setup_server()


def test_layout_function_runs_per_request_and_a_missing_layout_fails_the_layout_route(serve):
    calls = []
    app = flarn.Flarn(__name__)
    url = serve(app)
    answer = requests.get(url + "/_flarn-layout", timeout=5)
    assert answer.status_code == 500 and "no layout" in answer.json()["error"]

    app.layout = lambda: html.Div(str(len(calls.append(1) or calls)))
    for expected in ("1", "2"):
        assert requests.get(url + "/_flarn-layout", timeout=5).json()["props"]["children"] == expected
    with pytest.raises(flarn.exceptions.FlarnError):
        app.layout = "text"


def test_preview_style_hooks_and_module_callbacks(serve):
    """What a support module imported next to an app does: replaces its layout, adds a route,
    sets request ids before every request and drives pattern-matched buttons."""
    setups = []

    @hooks.layout()
    def frame(layout):
        return [
            html.Div(id="component-id"),
            html.Div(id="preview-content"),
            html.Div(id="edit"),
            fcc.Store(id="refresh_trigger", data=0),
        ]

    @hooks.setup()
    def setup(app):
        setups.append(app)
        app.plugins = ([],)

        @app.server.before_request
        def request_id():
            flask.g.request_id = "rid"

    @hooks.route("/_studio-hash")
    def studio_hash():
        return flask.jsonify({"reloadHash": "h1"})

    @flarn.callback(Output("preview-content", "children"), Input("component-id", "value"))
    def display(choice):
        return [choice, flask.g.request_id]

    @flarn.callback(
        Output("edit", "params"),
        Input({"type": "edit-component-button", "index": ALL}, "n_clicks"),
        prevent_initial_call=True,
    )
    def edit(clicks):
        if not clicks or all(c is None for c in clicks) or not ctx.triggered_id:
            raise PreventUpdate
        return [ctx.triggered_id["index"]]

    app = make_app()
    url = serve(app.server)  # the Flask app alone runs the setup too
    layout = requests.get(url + "/_flarn-layout").json()
    assert [c["props"]["id"] for c in layout] == [
        "component-id",
        "preview-content",
        "edit",
        "refresh_trigger",
    ]
    assert layout[3] == {
        "type": "Store",
        "namespace": "flarn_core",
        "props": {"id": "refresh_trigger", "data": 0},
    }
    assert requests.get(url + "/_studio-hash").json() == {"reloadHash": "h1"}
    assert setups == [app] and app.plugins == ([],)

    shown = post_update(url, "preview-content.children", [value("component-id", "value", None)])
    assert shown.json()["response"] == {"preview-content": {"children": [None, "rid"]}}

    deps = {d["output"]: d for d in requests.get(url + "/_flarn-dependencies").json()}
    pattern = deps["edit.params"]["inputs"][0]
    assert pattern["pattern"] is True
    assert pattern["id"] == '{"index":["ALL"],"type":"edit-component-button"}'

    def buttons(clicks, changed):
        items = [
            {"id": {"type": "edit-component-button", "index": key}, "property": "n_clicks", "value": n}
            for key, n in clicks
        ]
        return post_update(url, "edit.params", [items], changed=changed)

    pressed = buttons(
        [("card-1", None), ("card-2", 1)],
        ['{"index":"card-2","type":"edit-component-button"}.n_clicks'],
    )
    assert pressed.json()["response"] == {"edit": {"params": ["card-2"]}}
    assert buttons([("card-1", None)], []).status_code == 204
    assert len(setups) == 1

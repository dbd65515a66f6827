"""The app's MCP server: callbacks and decorated functions as tools over JSON-RPC."""

import json

import flarn
import pytest
import requests
from flarn import Input, Output, html
from flarn.mcp import configure_mcp_server, mcp_enabled


def make_app():
    app = flarn.Flarn(__name__, enable_mcp=True)
    app.layout = html.Div([html.Div(id="total"), html.Div(id="hidden"), html.Div(id="n")])

    @app.callback(Output("total", "children"), Input("n", "value"), mcp_expose_docstring=True)
    def revenue_total(n: int, scale: float = 1.0):
        """Total revenue of the first n orders.

        More text that is not part of the description."""
        return {"total": n * 10 * scale}

    @app.callback(Output("hidden", "children"), Input("n", "value"), mcp_enabled=False)
    def internal(n):
        return n

    return app


def rpc(url, method, params=None, request_id=1):
    message = {"jsonrpc": "2.0", "id": request_id, "method": method}
    if params is not None:
        message["params"] = params
    return requests.post(url + "/_mcp", json=message, timeout=5)


def test_tools_are_listed_and_called(serve):
    @mcp_enabled
    def region_names(prefix: str):
        """Names of the regions."""
        return [prefix + "East", prefix + "West"]

    url = serve(make_app())
    init = rpc(url, "initialize", {"protocolVersion": "2025-03-26"}).json()["result"]
    assert init["capabilities"] == {"tools": {"listChanged": False}}
    notified = requests.post(
        url + "/_mcp", json={"jsonrpc": "2.0", "method": "notifications/initialized"}, timeout=5
    )
    assert notified.status_code == 202

    tools = {t["name"]: t for t in rpc(url, "tools/list").json()["result"]["tools"]}
    assert sorted(tools) == ["region_names", "revenue_total"]
    assert tools["revenue_total"]["description"] == "Total revenue of the first n orders."
    assert tools["revenue_total"]["inputSchema"] == {
        "type": "object",
        "properties": {"n": {"type": "integer"}, "scale": {"type": "number", "default": 1.0}},
        "required": ["n"],
    }

    called = rpc(url, "tools/call", {"name": "revenue_total", "arguments": {"n": 3}}).json()
    assert called["result"]["isError"] is False
    assert json.loads(called["result"]["content"][0]["text"]) == {"total": 30.0}
    names = rpc(url, "tools/call", {"name": "region_names", "arguments": {"prefix": "R-"}}).json()
    assert json.loads(names["result"]["content"][0]["text"]) == ["R-East", "R-West"]


def test_only_opted_in_callbacks_when_callbacks_are_not_included(serve):
    configure_mcp_server(include_callbacks=False)
    app = make_app()

    @app.callback(Output("n", "title"), Input("n", "value"), mcp_enabled=True)
    def chosen(n):
        return n

    url = serve(app)
    assert [t["name"] for t in rpc(url, "tools/list").json()["result"]["tools"]] == ["chosen"]


@pytest.mark.parametrize(
    "params, code",
    [
        ({"name": "internal", "arguments": {"n": 1}}, -32602),
        ({"name": "revenue_total", "arguments": {"wrong": 1}}, -32602),
        ({"name": "revenue_total", "arguments": [1]}, -32602),
    ],
)
def test_calls_that_cannot_run_get_json_rpc_errors(serve, params, code):
    answer = rpc(serve(make_app()), "tools/call", params).json()
    assert answer["error"]["code"] == code


def test_a_failing_tool_reports_the_error_in_its_result(serve):
    answer = rpc(serve(make_app()), "tools/call", {"name": "revenue_total",
                                                   "arguments": {"n": "x", "scale": "y"}}).json()
    assert answer["result"]["isError"] is True
    assert "TypeError" in answer["result"]["content"][0]["text"]


def test_unknown_methods_and_apps_without_mcp(serve):
    assert rpc(serve(make_app()), "resources/list").json()["error"]["code"] == -32601
    plain = flarn.Flarn(__name__)
    plain.layout = html.Div()
    assert rpc(serve(plain), "initialize").status_code in (404, 405)

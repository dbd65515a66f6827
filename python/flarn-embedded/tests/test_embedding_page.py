"""An app in a frame of an embedding page, in a real browser: the page's context chooses what the
app shows, and a callback that sets a ConsumerFunction's params calls the page's function."""

import re
import shutil
import subprocess
import threading

import flarn
import pytest
import waitress
from flarn import ALL, Input, Output, ctx, html
from flarn_embedded import ConsumerContext, ConsumerFunction, Embeddable

BROWSER = shutil.which("chromium") or shutil.which("chromium-browser")

# The embedding page: answers the app's ready message with a context, presses the app's edit
# button once the app shows it, and writes what it saw into its own page.
OUTER = """<!DOCTYPE html><html><body>
<iframe id="app" src="/" width="800" height="600"></iframe>
<div id="shown"></div><div id="called"></div>
<script>
window.addEventListener("message", function (e) {
  if (e.data.type === "flarn-embedded:ready")
    e.source.postMessage({type: "flarn-embedded:context", context: {component_id: "sales"}}, "*");
  if (e.data.type === "flarn-embedded:call")
    document.getElementById("called").textContent = JSON.stringify([e.data.path, e.data.params]);
});
setTimeout(function () {
  var doc = document.getElementById("app").contentDocument;
  document.getElementById("shown").textContent = doc.getElementById("preview-content").textContent;
  doc.querySelector("button").click();
}, 2000);
</script></body></html>"""


def test_context_and_function_calls_cross_the_frame():
    if BROWSER is None:
        pytest.skip("no chromium on this machine")
    app = flarn.Flarn(__name__)
    app.layout = html.Div(
        [
            ConsumerContext(id="component-id", path=["component_id"]),
            ConsumerFunction(id="edit-component", path=["set_component_id"]),
            html.Div(id="preview-content"),
        ]
    )
    Embeddable(origins=["*"], supports_credentials=True).plug(app)
    app.server.add_url_rule("/_outer", "outer", lambda: OUTER)

    @app.callback(Output("preview-content", "children"), Input("component-id", "value"))
    def display(choice):
        return [f"showing {choice}", html.Button("Edit", id={"type": "edit", "index": choice})]

    @app.callback(
        Output("edit-component", "params"),
        Input({"type": "edit", "index": ALL}, "n_clicks"),
        prevent_initial_call=True,
    )
    def edit(clicks):
        return [ctx.triggered_id["index"]] if any(clicks) else flarn.no_update

    server = waitress.create_server(app, host="127.0.0.1", port=0)
    threading.Thread(target=server.run, daemon=True).start()
    try:
        dom = subprocess.run(
            [BROWSER, "--headless=new", "--no-sandbox", "--disable-gpu",
             "--virtual-time-budget=6000", "--dump-dom",
             f"http://127.0.0.1:{server.effective_port}/_outer"],
            capture_output=True, text=True, timeout=60, check=False,
        ).stdout
    finally:
        server.close()
    assert re.search(r'<div id="shown">showing salesEdit</div>', dom), dom[-600:]
    assert '<div id="called">[["set_component_id"],["sales"]]</div>' in dom


# A framing page of another origin: it answers the app's ready message with a context and writes
# down every message of the app's that reaches it.
FRAMING = """<!DOCTYPE html><html><body>
<iframe id="app" src="APP/" width="800" height="600"></iframe>
<div id="heard"></div>
<script>
var heard = [];
window.addEventListener("message", function (e) {
  heard.push(e.data.type);
  if (e.data.type === "flarn-embedded:ready")
    e.source.postMessage({type: "flarn-embedded:context", context: {component_id: "sales"}}, "*");
  if (e.data.type === "flarn-embedded:call") heard.push(JSON.stringify(e.data.params));
  document.getElementById("heard").textContent = heard.join(" ");
});
</script></body></html>"""


def test_only_the_named_origins_page_hears_the_app_and_sets_its_context():
    if BROWSER is None:
        pytest.skip("no chromium on this machine")
    import flask

    framing = flask.Flask(__name__)
    framing_server = waitress.create_server(framing, host="127.0.0.1", port=0)
    # One server, two origins: the app names the one on 127.0.0.1, not the one on localhost.
    named = f"http://127.0.0.1:{framing_server.effective_port}"
    other = f"http://localhost:{framing_server.effective_port}"

    app = flarn.Flarn(__name__)
    app.layout = html.Div(
        [
            ConsumerContext(id="component-id", path=["component_id"]),
            ConsumerFunction(id="edit-component", path=["set_component_id"]),
        ]
    )
    Embeddable(origins=["*", named], supports_credentials=True).plug(app)

    # The context the page set comes straight back as a call: a page hears a call only if the app
    # took its context and told it.
    @app.callback(Output("edit-component", "params"), Input("component-id", "value"))
    def echo(choice):
        return [choice] if choice else flarn.no_update

    server = waitress.create_server(app, host="127.0.0.1", port=0)
    app_origin = f"http://127.0.0.1:{server.effective_port}"
    framing.add_url_rule("/frame", "frame", lambda: FRAMING.replace("APP", app_origin))
    threading.Thread(target=server.run, daemon=True).start()
    threading.Thread(target=framing_server.run, daemon=True).start()

    def heard(page):
        dom = subprocess.run(
            [BROWSER, "--headless=new", "--no-sandbox", "--disable-gpu",
             "--disable-features=IsolateOrigins,site-per-process",
             "--virtual-time-budget=8000", "--dump-dom", page + "/frame"],
            capture_output=True, text=True, timeout=90, check=False,
        ).stdout
        found = re.search(r'<div id="heard">([^<]*)</div>', dom)
        assert found, dom[-600:]
        return found.group(1)

    try:
        assert heard(named) == 'flarn-embedded:ready flarn-embedded:call ["sales"]'
        # The other origin's page frames the app all the same, but hears nothing from it.
        assert heard(other) == ""
    finally:
        server.close()
        framing_server.close()

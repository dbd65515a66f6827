"""`app.run()` as a preview process runs it."""

import http.server
import threading
import time

import requests
from conftest import free_port

APP = """
import os, time, requests, flarn
from flarn import html

@flarn.hooks.setup()
def tell_backend(app):
    requests.post(os.environ["BACKEND"] + "/ready", timeout=2)
    time.sleep(0.5)  # the rest of a slow setup

app = flarn.Flarn(__name__)
app.layout = html.Div("up")
app.run(host=os.environ["HOST"], port=int(os.environ["PORT"]), debug=False)
"""


def test_app_accepts_requests_as_soon_as_its_setup_tells_another_process_it_is_up(
    tmp_path, run_script
):
    probes = []

    class Backend(http.server.BaseHTTPRequestHandler):
        def do_POST(self):
            self.send_response(200)
            self.end_headers()
            # Like the backend on the ready notice: look at the app right away.
            threading.Thread(target=probe, daemon=True).start()

        def log_message(self, *args):
            pass

    def probe():
        try:
            probes.append(requests.get(app_url[0] + "/_flarn-layout", timeout=10).status_code)
        except requests.RequestException as exc:
            probes.append(type(exc).__name__)

    backend = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Backend)
    threading.Thread(target=backend.serve_forever, daemon=True).start()
    port = free_port()
    app_url = [f"http://127.0.0.1:{port}"]
    script = tmp_path / "app.py"
    script.write_text(APP)
    try:
        run_script(script, tmp_path, port=port,
                   env={"BACKEND": f"http://127.0.0.1:{backend.server_address[1]}"})
        deadline = time.monotonic() + 10
        while not probes and time.monotonic() < deadline:
            time.sleep(0.05)
        assert probes == [200]
    finally:
        backend.shutdown()

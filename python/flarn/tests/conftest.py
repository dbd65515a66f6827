import os
import pathlib
import socket
import subprocess
import sys
import threading
import time

import pytest
import requests
import waitress
from flarn import _callbacks, _hooks, mcp

HERE = pathlib.Path(__file__).resolve().parent


@pytest.fixture(autouse=True)
def clean_framework_state():
    """Hooks and module-level callbacks are process-wide; each test starts without any."""
    saved_hooks = {k: list(v) for k, v in vars(_hooks.hooks).items()}
    saved_callbacks = _callbacks.GLOBAL_CALLBACKS
    saved_mcp = (dict(mcp._settings), dict(mcp._functions))
    _callbacks.GLOBAL_CALLBACKS = _callbacks.CallbackRegistry()
    yield
    for k, v in saved_hooks.items():
        setattr(_hooks.hooks, k, v)
    _callbacks.GLOBAL_CALLBACKS = saved_callbacks
    mcp._settings.clear()
    mcp._settings.update(saved_mcp[0])
    mcp._functions.clear()
    mcp._functions.update(saved_mcp[1])


@pytest.fixture
def serve():
    """serve(app) runs the app on a real server on an ephemeral loopback port; gives its URL."""
    servers = []
    closing = threading.Event()

    def loop(server):
        try:
            server.run()
        except (OSError, ValueError):
            if not closing.is_set():  # closing the socket under the loop ends it this way
                raise

    def start(app):
        server = waitress.create_server(app, host="127.0.0.1", port=0, threads=4)
        servers.append(server)
        threading.Thread(target=loop, args=(server,), daemon=True).start()
        return f"http://127.0.0.1:{server.effective_port}"

    yield start
    closing.set()
    for server in servers:
        server.close()
        # Closing stops the accepting only: the request threads are ended here, after what
        # they are doing, so that none of them still runs app code during the next test.
        server.task_dispatcher.shutdown(timeout=60)


def post_update(url, output, inputs, state=(), changed=()):
    """Asks the app to run the callback of `output` as the page does."""
    return requests.post(
        url + "/_flarn-update-component",
        json={
            "output": output,
            "inputs": list(inputs),
            "state": list(state),
            "changedPropIds": list(changed),
        },
        timeout=10,
    )


def value(component_id, prop, v):
    return {"id": component_id, "property": prop, "value": v}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(url, proc, timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise AssertionError(f"the app exited with {proc.returncode}: {proc.stderr.read()}")
        try:
            if requests.get(url, timeout=1).ok:
                return
        except requests.RequestException:
            pass
        time.sleep(0.1)
    raise AssertionError(f"{url} did not answer in {timeout} s")


@pytest.fixture
def run_script():
    """run_script(path, cwd) starts `python path` as the preview does (HOST, PORT from the
    environment, the project folder on the import path); gives the app's URL."""
    procs = []

    def start(script, cwd, port=None, env=None):
        port = port or free_port()
        env = dict(os.environ, HOST="127.0.0.1", PORT=str(port), PYTHONPATH=str(cwd), **(env or {}))
        proc = subprocess.Popen(
            [sys.executable, str(script)],
            cwd=cwd,
            env=env,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )
        procs.append(proc)
        url = f"http://127.0.0.1:{port}"
        wait_for(url + "/_resources", proc)
        return url

    yield start
    for proc in procs:
        proc.terminate()
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()

"""The app object: a layout, its callbacks and the Flask server that serves both to the page."""

from __future__ import annotations

import html as _html
import json
import os
import sys
import threading
import traceback

import flask

from . import _callbacks, _json
from ._component import Component, component_suites, register_component_suite
from ._hooks import call_with_optional_arg, hooks
from .exceptions import FlarnError

_STATIC = os.path.join(os.path.dirname(os.path.abspath(__file__)), "_static")
register_component_suite(
    "flarn", _STATIC, ["renderer.js", "components.js", "graph.js"], ["base.css"]
)

DEFAULT_INDEX = """<!DOCTYPE html>
<html>
    <head>
        {%metas%}
        <title>{%title%}</title>
        {%favicon%}
        {%css%}
    </head>
    <body>
        {%app_entry%}
        <footer>
            {%config%}
            {%scripts%}
            {%renderer%}
        </footer>
    </body>
</html>"""

# The page does not work without these; `index_string` refuses a template that lacks one.
_REQUIRED_MARKERS = ("{%app_entry%}", "{%config%}", "{%scripts%}", "{%renderer%}")


class Config(dict):
    """The app's settings, readable as keys or attributes (`app.config.assets_folder`)."""

    def __getattr__(self, name):
        try:
            return self[name]
        except KeyError:
            raise AttributeError(f"the app has no setting {name!r}") from None

    def __setattr__(self, name, value):
        self[name] = value


class _Resources:
    """Resources registered in code. An asset resource names its file in the assets folder
    (`asset_path`) and the file on disk (`filepath`), whose modification time makes the URL
    change when the file does; an `external_url` resource is linked as it is."""

    def __init__(self, kind):
        self._kind = kind
        self._entries = []

    def _append(self, resource):
        if not isinstance(resource, dict) or not (
            resource.get("asset_path") or resource.get("external_url")
        ):
            raise ValueError(
                f"a {self._kind} resource is a dict with 'asset_path' (and 'filepath') or "
                f"'external_url', not {resource!r}"
            )
        self._entries.append(dict(resource))

    def get_all(self):
        return list(self._entries)


class Css(_Resources):
    def __init__(self):
        super().__init__("css")

    def append_css(self, stylesheet):
        self._append(stylesheet)


class Scripts(_Resources):
    def __init__(self):
        super().__init__("script")

    def append_script(self, script):
        self._append(script)


def _module_folder(name):
    module = sys.modules.get(name) if name else None
    path = getattr(module, "__file__", None)
    return os.path.dirname(os.path.abspath(path)) if path else os.getcwd()


def _script_json(value):
    # Inside a <script> element "</" would end it early.
    return json.dumps(value).replace("<", "\\u003c")


class Flarn:
    """A web app: `app.layout` is the page, `app.callback` ties component props together and
    `app.run()` serves it. `app.server` is the Flask app underneath, and the app object itself
    is a WSGI application."""

    def __init__(
        self,
        name=None,
        server=True,
        assets_folder="assets",
        assets_url_path="assets",
        external_stylesheets=None,
        external_scripts=None,
        title="Flarn",
        suppress_callback_exceptions=False,
        plugins=None,
        enable_mcp=False,
        mcp_path="/_mcp",
    ):
        if isinstance(server, flask.Flask):
            self.server = server
        elif server is True:
            self.server = flask.Flask(name or "__main__", static_folder=None)
        else:
            raise FlarnError("server must be True or a Flask app")
        root = _module_folder(name)
        self.config = Config(
            name=name,
            assets_folder=os.path.join(root, assets_folder),
            assets_url_path=assets_url_path.strip("/"),
            external_stylesheets=list(external_stylesheets or []),
            external_scripts=list(external_scripts or []),
            title=title,
            suppress_callback_exceptions=suppress_callback_exceptions,
            debug=False,
            enable_mcp=bool(enable_mcp),
            mcp_path="/" + mcp_path.strip("/"),
        )
        self.title = title
        self.css = Css()
        self.scripts = Scripts()
        self.callback_map = _callbacks.CallbackRegistry()
        self.plugins = plugins
        self._layout = None
        self._index_string = DEFAULT_INDEX
        self._setup_lock = threading.Lock()
        self._setup_started = False
        self._setup_done = False
        # Setup must run before Flask handles its first request: functions it registers on the
        # server are refused after that. Every way into the server passes through this.
        self._flask_wsgi_app = self.server.wsgi_app
        self.server.wsgi_app = self._wsgi_entry
        self._add_routes()
        if enable_mcp:
            from .mcp import _install

            _install(self)
        for plugin in plugins or []:
            plugin.plug(self)

    # ---- layout and page template -------------------------------------------------------

    @property
    def layout(self):
        return self._layout

    @layout.setter
    def layout(self, value):
        if not (value is None or callable(value) or isinstance(value, (Component, list, tuple))):
            raise FlarnError(
                "the layout must be a component, a list of components or a function returning "
                f"one, not {type(value).__name__}"
            )
        self._layout = value

    @property
    def index_string(self):
        return self._index_string

    @index_string.setter
    def index_string(self, value):
        missing = [m for m in _REQUIRED_MARKERS if m not in (value or "")]
        if missing:
            raise FlarnError(f"index_string lacks {', '.join(missing)}")
        self._index_string = value

    def serve_layout(self):
        layout = self._layout() if callable(self._layout) else self._layout
        for hook in hooks._layout:
            layout = call_with_optional_arg(hook, layout)
        if layout is None:
            raise FlarnError("the app has no layout: set app.layout")
        return layout

    # ---- callbacks ----------------------------------------------------------------------

    def callback(self, *args, **kwargs):
        """`@app.callback(Output(id, prop), Input(id, prop), ..., State(id, prop))`: the
        decorated function runs with the Input then State values whenever an Input changes,
        and its return value sets the Output (a list or tuple for several Outputs)."""
        return _callbacks.make_decorator(self.callback_map, args, kwargs)

    def _all_callbacks(self):
        merged = _callbacks.CallbackRegistry()
        merged.merge(self.callback_map)
        merged.merge(_callbacks.GLOBAL_CALLBACKS)
        return merged

    # ---- server -------------------------------------------------------------------------

    def _setup_server(self):
        """Runs once; requests that arrive meanwhile wait for it. A failed setup is not tried
        again (its routes may be half registered): the error stands in the process output."""
        if self._setup_done:
            return
        with self._setup_lock:
            if self._setup_started:
                return
            self._setup_started = True
            try:
                self._all_callbacks()  # duplicate outputs fail the start, not the first update
                for path, methods, name, func in hooks._routes:
                    self.server.add_url_rule(path, f"hook_{name}", func, methods=list(methods))
                for hook in hooks._setup:
                    call_with_optional_arg(hook, self)
            finally:
                self._setup_done = True

    def _wsgi_entry(self, environ, start_response):
        self._setup_server()
        return self._flask_wsgi_app(environ, start_response)

    def __call__(self, environ, start_response):
        return self.server(environ, start_response)

    def run(self, host="127.0.0.1", port=8050, debug=None, use_reloader=None, threads=8):
        """Serves the app on `host`:`port` until the process ends. `debug` adds tracebacks to
        callback error answers; `use_reloader` is accepted and has no effect."""
        import waitress

        del use_reloader
        self.config.debug = bool(debug)
        # Listen first: a setup hook may tell another process that the app is up, and that
        # process's first request then waits in the socket's queue instead of being refused.
        server = waitress.create_server(self, host=host, port=int(port), threads=threads)
        try:
            self._setup_server()
        except BaseException:
            server.close()
            raise
        listening = getattr(server, "effective_port", port)
        print(f"Flarn is running on http://{host}:{listening}/", flush=True)
        server.run()

    def _add_routes(self):
        add = self.server.add_url_rule
        add("/", "flarn_index", self._serve_index)
        # Pages of a multi-page app share the one page; the renderer reads the path.
        add("/<path:path>", "flarn_page", self._serve_page)
        add("/_flarn-layout", "flarn_layout", self._serve_layout)
        add("/_flarn-dependencies", "flarn_dependencies", self._serve_dependencies)
        add(
            "/_flarn-update-component",
            "flarn_update",
            self._serve_update,
            methods=["POST"],
        )
        add("/_resources", "flarn_resources", self._serve_resources)
        add(
            "/_flarn-component-suites/<namespace>/<path:filename>",
            "flarn_suite",
            self._serve_suite,
        )
        add(
            f"/{self.config.assets_url_path}/<path:filename>",
            "flarn_assets",
            self._serve_asset,
        )

    def _json_response(self, value, status=200):
        return flask.Response(_json.dumps(value), status=status, mimetype="application/json")

    def _error(self, status, message, exc=None):
        body = {"error": message}
        if exc is not None and self.config.debug:
            body["traceback"] = "".join(traceback.format_exception(type(exc), exc, exc.__traceback__))
        return flask.Response(json.dumps(body), status=status, mimetype="application/json")

    def _serve_layout(self):
        try:
            return self._json_response(self.serve_layout())
        except Exception as exc:
            traceback.print_exc()
            return self._error(500, f"The layout failed: {exc}", exc)

    def _serve_dependencies(self):
        try:
            return self._json_response([c.to_dict() for c in self._all_callbacks()])
        except FlarnError as exc:
            return self._error(500, str(exc), exc)

    def _serve_update(self):
        body = flask.request.get_json(silent=True)
        if not isinstance(body, dict) or not isinstance(body.get("output"), str):
            return self._error(400, "the request body must be a JSON object with 'output'")
        try:
            callback = self._all_callbacks().get(body["output"])
        except FlarnError as exc:
            return self._error(500, str(exc), exc)
        if callback is None:
            return self._error(404, f"no callback writes {body['output']}")
        try:
            response = _callbacks.run_callback(callback, body, hooks._error)
        except ValueError as exc:
            return self._error(400, str(exc))
        except Exception as exc:
            # The traceback goes to the process output, where the app's log keeps it.
            print(f"Exception in callback {callback.name}:", file=sys.stderr)
            traceback.print_exc()
            return self._error(500, f"{type(exc).__name__}: {exc}", exc)
        if response is None:
            return flask.Response(status=204)
        try:
            return self._json_response({"multi": True, "response": response})
        except TypeError as exc:
            print(f"Callback {callback.name} returned a value that is not JSON", file=sys.stderr)
            return self._error(500, f"InvalidCallbackReturnValue: {exc}", exc)

    # ---- resources ----------------------------------------------------------------------

    def _asset_url(self, asset_path, filepath=None):
        filepath = filepath or os.path.join(self.config.assets_folder, asset_path)
        try:
            stamp = int(os.stat(filepath).st_mtime)
        except OSError:
            return None
        return f"/{self.config.assets_url_path}/{asset_path.lstrip('/')}?m={stamp}"

    def _asset_files(self, ext):
        folder = self.config.assets_folder
        found = []
        if os.path.isdir(folder):
            for root, dirs, files in os.walk(folder):
                dirs[:] = sorted(d for d in dirs if not d.startswith("."))
                for name in sorted(files):
                    if name.endswith(ext) and not name.startswith("."):
                        full = os.path.join(root, name)
                        found.append(os.path.relpath(full, folder).replace(os.sep, "/"))
        return found

    def _resource_urls(self, registered, ext):
        urls, seen = [], set()
        for entry in registered.get_all():
            if entry.get("external_url"):
                urls.append(entry["external_url"])
                continue
            url = self._asset_url(entry["asset_path"], entry.get("filepath"))
            if url is not None:
                seen.add(entry["asset_path"].lstrip("/"))
                urls.append(url)
        for asset_path in self._asset_files(ext):
            if asset_path not in seen:
                url = self._asset_url(asset_path)
                if url is not None:
                    urls.append(url)
        return urls

    def _suite_urls(self, which):
        """which: 1 for scripts, 2 for style sheets; the framework's own come first."""
        suites = component_suites()
        order = ["flarn"] + sorted(ns for ns in suites if ns != "flarn")
        return [f"/_flarn-component-suites/{ns}/{f}" for ns in order for f in suites[ns][which]]

    def _serve_resources(self):
        """The style sheets and scripts the page loads, besides the external links of the
        settings; an embedding page loads these to show the app."""
        return self._json_response(
            {
                "css": self._suite_urls(2) + self._resource_urls(self.css, ".css"),
                "scripts": self._suite_urls(1) + self._resource_urls(self.scripts, ".js"),
            }
        )

    def _serve_suite(self, namespace, filename):
        suite = component_suites().get(namespace)
        if suite is None or filename not in suite[1] + suite[2]:
            flask.abort(404)
        return flask.send_from_directory(suite[0], filename, max_age=0)

    def _serve_asset(self, filename):
        return flask.send_from_directory(self.config.assets_folder, filename, max_age=0)

    def _serve_page(self, path):
        if path.startswith("_"):
            flask.abort(404)
        return self._serve_index()

    def _serve_index(self):
        def link(entry):
            if isinstance(entry, dict):
                attrs = {"rel": "stylesheet", **entry}
                return "<link " + " ".join(
                    f'{k}="{_html.escape(str(v))}"' for k, v in attrs.items()
                ) + ">"
            return f'<link rel="stylesheet" href="{_html.escape(str(entry))}">'

        def script(entry):
            if isinstance(entry, dict):
                return "<script " + " ".join(
                    f'{k}="{_html.escape(str(v))}"' for k, v in entry.items()
                ) + "></script>"
            return f'<script src="{_html.escape(str(entry))}"></script>'

        css = [link(u) for u in self._suite_urls(2)]
        css += [link(e) for e in self.config.external_stylesheets]
        css += [link(u) for u in self._resource_urls(self.css, ".css")]
        scripts = [script(e) for e in self.config.external_scripts]
        scripts += [script(u) for u in self._suite_urls(1)]
        scripts += [script(u) for u in self._resource_urls(self.scripts, ".js")]
        config = {"debug": self.config.debug, "title": self.title}
        page = self._index_string
        for marker, text in (
            ("{%metas%}", '<meta charset="UTF-8">\n<meta name="viewport" '
             'content="width=device-width, initial-scale=1">'),
            ("{%title%}", _html.escape(str(self.title))),
            ("{%favicon%}", ""),
            ("{%css%}", "\n".join(css)),
            ("{%app_entry%}", '<div id="flarn-entry"><div class="flarn-loading">Loading...</div></div>'),
            ("{%config%}", f'<script id="flarn-config" type="application/json">{_script_json(config)}</script>'),
            ("{%scripts%}", "\n".join(scripts)),
            ("{%renderer%}", "<script>window.flarnRenderer.start();</script>"),
        ):
            page = page.replace(marker, text)
        return flask.Response(page, mimetype="text/html")

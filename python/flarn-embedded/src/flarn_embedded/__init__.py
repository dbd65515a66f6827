"""Embedding of an app in pages of other origins.

`Embeddable(origins=[...], supports_credentials=...).plug(app)` lets those origins frame the app
and call it across origins. `ConsumerContext` and `ConsumerFunction` are the app's ends of the
link with the embedding page, which talks to the app's page through window messages:

- the embedding page sends {"type": "flarn-embedded:context", "context": {...}}; every
  ConsumerContext takes as its `value` the part of that object at its `path`;
- setting a ConsumerFunction's `params` (from a callback) sends
  {"type": "flarn-embedded:call", "path": [...], "params": [...]} to the embedding page, which
  calls its function at that path with those parameters;
- the app's page announces itself with {"type": "flarn-embedded:ready"} when it loads.

The page exchanges these messages only with a framing page of its own origin or of an origin that
`Embeddable` names ("*" names none): the list is written into the app's page.
"""

import json
import os

import flarn
from flarn import Component

__version__ = "3.0.1"

NAMESPACE = "flarn_embedded"
flarn.register_component_suite(
    NAMESPACE, os.path.join(os.path.dirname(os.path.abspath(__file__)), "_static"), ["embedded.js"]
)


class ConsumerContext(Component):
    """Its `value` is the embedding page's context at `path` (a list of keys)."""

    _namespace = NAMESPACE

    def __init__(self, id=None, path=None, **props):
        super().__init__(id=id, path=list(path or []), **props)


class ConsumerFunction(Component):
    """Setting its `params` calls the embedding page's function at `path` with them."""

    _namespace = NAMESPACE

    def __init__(self, id=None, path=None, **props):
        super().__init__(id=id, path=list(path or []), **props)


class Embeddable:
    """Lets `origins` show the app in a frame and call it from their scripts; "*" stands for
    every origin. `supports_credentials` lets the calls of the origins named carry cookies, never
    those that only "*" admits: a page of any site would otherwise read the app, and run its
    callbacks, as the signed-in viewer."""

    def __init__(self, origins=None, supports_credentials=False):
        origins = ["*"] if origins is None else origins
        if isinstance(origins, str):
            origins = [origins]
        self.origins = [str(o).rstrip("/") for o in origins]
        self.supports_credentials = bool(supports_credentials)

    def _allowance(self, origin):
        """The Access-Control-Allow-Origin value for `origin` and whether credentials go with it;
        None when the origin is not allowed."""
        if origin.rstrip("/") in self.origins and origin != "*":
            return origin, self.supports_credentials
        if "*" in self.origins:
            return "*", False
        return None

    def _tell_page(self, response):
        """Writes the named origins into the app's page, before its configuration, where the
        page's script reads them."""
        page = response.get_data(as_text=True)
        marker = '<script id="flarn-config"'
        if marker not in page or 'id="flarn-embedded-origins"' in page:
            return
        named = json.dumps([o for o in self.origins if o != "*"]).replace("</", "<\\/")
        script = f'<script id="flarn-embedded-origins" type="application/json">{named}</script>'
        response.set_data(page.replace(marker, script + marker, 1))

    def plug(self, app):
        server = app.server
        if getattr(server, "_flarn_embeddable", None) is not None:
            server._flarn_embeddable = self
            return
        server._flarn_embeddable = self

        @server.after_request
        def _embedding_headers(response):
            from flask import request

            plug = server._flarn_embeddable
            origin = request.headers.get("Origin")
            allowance = plug._allowance(origin) if origin else None
            if origin:
                response.headers.add("Vary", "Origin")
            if allowance is not None:
                allow, credentials = allowance
                response.headers["Access-Control-Allow-Origin"] = allow
                if credentials:
                    response.headers["Access-Control-Allow-Credentials"] = "true"
                if request.method == "OPTIONS":
                    response.headers["Access-Control-Allow-Methods"] = "GET, POST, OPTIONS"
                    response.headers["Access-Control-Allow-Headers"] = request.headers.get(
                        "Access-Control-Request-Headers", "Content-Type"
                    )
            if response.mimetype == "text/html" and not response.direct_passthrough:
                plug._tell_page(response)
            response.headers.pop("X-Frame-Options", None)
            ancestors = "*" if "*" in plug.origins else " ".join(["'self'"] + plug.origins)
            response.headers["Content-Security-Policy"] = f"frame-ancestors {ancestors}"
            return response

        return app


__all__ = ["ConsumerContext", "ConsumerFunction", "Embeddable"]

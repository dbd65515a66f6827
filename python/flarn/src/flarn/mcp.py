"""Model Context Protocol server of an app (`Flarn(__name__, enable_mcp=True)`).

The app answers JSON-RPC requests at `mcp_path` (default "/_mcp"): "initialize", "ping",
"tools/list" and "tools/call". Its tools are the app's callbacks, unless a callback opts out with
`mcp_enabled=False` or `configure_mcp_server(include_callbacks=False)` limits them to callbacks
with `mcp_enabled=True`, and the plain functions decorated with `mcp_enabled`. A tool's
description is the first line of its docstring when the callback sets `mcp_expose_docstring=True`
(always for plain functions); results go back as JSON text, figures and tables included.
"""

from __future__ import annotations

import inspect
import json
import traceback

import flask

from . import _json

PROTOCOL_VERSION = "2025-03-26"

_settings = {"include_callbacks": True}
_functions = {}  # tool name -> (function, expose docstring)


def configure_mcp_server(include_callbacks=True):
    """include_callbacks False: only callbacks with `mcp_enabled=True` become tools."""
    _settings["include_callbacks"] = bool(include_callbacks)


def mcp_enabled(func=None, *, name=None, expose_docstring=True):
    """Exposes a plain function as a tool: `@mcp_enabled` or `@mcp_enabled(name=...)`."""

    def decorator(f):
        _functions[name or f.__name__] = (f, expose_docstring)
        return f

    return decorator(func) if func is not None else decorator


_JSON_TYPES = {int: "integer", float: "number", str: "string", bool: "boolean", list: "array",
               dict: "object", tuple: "array"}


def _schema(func):
    props, required = {}, []
    for param in inspect.signature(func).parameters.values():
        if param.kind in (param.VAR_POSITIONAL, param.VAR_KEYWORD):
            continue
        entry = {}
        annotation = param.annotation
        origin = getattr(annotation, "__origin__", annotation)
        if origin in _JSON_TYPES:
            entry["type"] = _JSON_TYPES[origin]
        if param.default is param.empty:
            required.append(param.name)
        else:
            try:
                entry["default"] = _json.to_json_value(param.default)
            except TypeError:
                pass
        props[param.name] = entry
    return {"type": "object", "properties": props, "required": required}


def _first_line(doc):
    return (inspect.cleandoc(doc).splitlines() or [""])[0] if doc else ""


def _tools(app):
    tools = {}
    for callback in app._all_callbacks():
        enabled = callback.options.get("mcp_enabled")
        if enabled is False or (enabled is None and not _settings["include_callbacks"]):
            continue
        description = ""
        if callback.options.get("mcp_expose_docstring"):
            description = _first_line(callback.func.__doc__)
        if not description:
            outputs = ", ".join(o.key() for o in callback.outputs)
            inputs = ", ".join(i.key() for i in callback.inputs + callback.states)
            description = f"Computes {outputs} from {inputs}."
        tools[callback.name] = (callback.func, description)
    for name, (func, expose) in _functions.items():
        tools[name] = (func, (_first_line(func.__doc__) if expose else "") or name)
    return tools


def _result(request_id, result):
    return {"jsonrpc": "2.0", "id": request_id, "result": result}


def _failure(request_id, code, message):
    return {"jsonrpc": "2.0", "id": request_id, "error": {"code": code, "message": message}}


def _handle(app, message):
    if not isinstance(message, dict) or message.get("jsonrpc") != "2.0":
        return _failure(None, -32600, "Invalid Request")
    request_id = message.get("id")
    method = message.get("method")
    params = message.get("params") or {}
    if "id" not in message:  # a notification gets no answer
        return None
    if method == "initialize":
        return _result(
            request_id,
            {
                "protocolVersion": params.get("protocolVersion") or PROTOCOL_VERSION,
                "capabilities": {"tools": {"listChanged": False}},
                "serverInfo": {"name": str(app.title), "version": "4.4.0"},
            },
        )
    if method == "ping":
        return _result(request_id, {})
    if method == "tools/list":
        listed = [
            {"name": name, "description": description, "inputSchema": _schema(func)}
            for name, (func, description) in _tools(app).items()
        ]
        return _result(request_id, {"tools": listed})
    if method == "tools/call":
        tool = _tools(app).get(params.get("name"))
        if tool is None:
            return _failure(request_id, -32602, f"Unknown tool: {params.get('name')}")
        arguments = params.get("arguments") or {}
        if not isinstance(arguments, dict):
            return _failure(request_id, -32602, "arguments must be an object")
        try:
            inspect.signature(tool[0]).bind(**arguments)
        except TypeError as exc:
            return _failure(request_id, -32602, f"Invalid arguments: {exc}")
        try:
            value = tool[0](**arguments)
            text = json.dumps(_json.to_json_value(value), allow_nan=False)
        except Exception as exc:
            traceback.print_exc()
            return _result(
                request_id,
                {"content": [{"type": "text", "text": f"{type(exc).__name__}: {exc}"}],
                 "isError": True},
            )
        return _result(request_id, {"content": [{"type": "text", "text": text}], "isError": False})
    return _failure(request_id, -32601, f"Method not found: {method}")


def _install(app):
    def serve():
        try:
            body = json.loads(flask.request.get_data(as_text=True) or "null")
        except ValueError:
            return flask.jsonify(_failure(None, -32700, "Parse error")), 400
        if isinstance(body, list):
            answers = [a for a in (_handle(app, m) for m in body) if a is not None]
            return (flask.jsonify(answers), 200) if answers else ("", 202)
        answer = _handle(app, body)
        return (flask.jsonify(answer), 200) if answer is not None else ("", 202)

    app.server.add_url_rule(app.config.mcp_path, "flarn_mcp", serve, methods=["POST"])


__all__ = ["configure_mcp_server", "mcp_enabled"]

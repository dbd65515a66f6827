"""Callback registration and execution."""

from __future__ import annotations

import contextvars
import json

from .dependencies import DependencyBase, Input, Output, State, id_key
from .exceptions import (
    DuplicateCallback,
    IncorrectTypeException,
    InvalidCallbackReturnValue,
    PreventUpdate,
)


class _NoUpdate:
    def __repr__(self):
        return "no_update"


# Returned in place of an output's value to leave that output as it is.
no_update = _NoUpdate()


class Callback:
    def __init__(self, func, outputs, inputs, states, multi, prevent_initial_call, options):
        self.func = func
        self.outputs = outputs
        self.inputs = inputs
        self.states = states
        self.multi = multi
        self.prevent_initial_call = prevent_initial_call
        self.options = options

    @property
    def name(self):
        return self.func.__name__

    def output_key(self):
        return "..".join(o.key() for o in self.outputs)

    def to_dict(self):
        return {
            "output": self.output_key(),
            "outputs": [o.to_dict() for o in self.outputs],
            "inputs": [i.to_dict() for i in self.inputs],
            "state": [s.to_dict() for s in self.states],
            "prevent_initial_call": self.prevent_initial_call,
        }


def _flatten(args):
    for arg in args:
        if isinstance(arg, (list, tuple)):
            yield from _flatten(arg)
        else:
            yield arg


# Options kept with a callback for the MCP server.
_OPTIONS = {"mcp_enabled", "mcp_expose_docstring"}


def parse_callback_args(args, kwargs):
    """Splits `callback(...)` arguments into outputs, inputs and states and the options."""
    output = kwargs.pop("output", None)
    inputs = kwargs.pop("inputs", None)
    state = kwargs.pop("state", None)
    prevent_initial_call = bool(kwargs.pop("prevent_initial_call", False))
    unknown = sorted(set(kwargs) - _OPTIONS)
    if unknown:
        raise TypeError(f"callback() got unexpected keyword arguments: {', '.join(unknown)}")
    deps = list(_flatten([a for a in (output, inputs, state) if a is not None])) + list(
        _flatten(args)
    )
    for dep in deps:
        if not isinstance(dep, DependencyBase):
            raise IncorrectTypeException(
                f"callback arguments must be Output, Input or State, not {dep!r}"
            )
    outputs = [d for d in deps if isinstance(d, Output)]
    ins = [d for d in deps if isinstance(d, Input)]
    states = [d for d in deps if isinstance(d, State)]
    if not outputs:
        raise IncorrectTypeException("a callback needs at least one Output")
    if not ins:
        raise IncorrectTypeException("a callback needs at least one Input")
    # One Output given on its own (not in a list) takes the return value as it is.
    first = output if output is not None else (args[0] if args else None)
    multi = isinstance(first, (list, tuple)) or len(outputs) > 1
    return outputs, ins, states, multi, prevent_initial_call, kwargs


class CallbackRegistry:
    def __init__(self):
        self._callbacks: dict[str, Callback] = {}
        self._by_output: dict[str, str] = {}

    def add(self, callback):
        for out in callback.outputs:
            owner = self._by_output.get(out.key())
            if owner is not None:
                raise DuplicateCallback(
                    f"Duplicate callback outputs: {out.key()} is already written by the "
                    f"callback {self._callbacks[owner].name}"
                )
        key = callback.output_key()
        self._callbacks[key] = callback
        for out in callback.outputs:
            self._by_output[out.key()] = key

    def merge(self, other):
        for callback in other:
            self.add(callback)

    def get(self, key):
        return self._callbacks.get(key)

    def __iter__(self):
        return iter(list(self._callbacks.values()))

    def __len__(self):
        return len(self._callbacks)


def make_decorator(registry, args, kwargs):
    outputs, ins, states, multi, prevent, options = parse_callback_args(args, dict(kwargs))

    def decorator(func):
        registry.add(Callback(func, outputs, ins, states, multi, prevent, options))
        return func

    return decorator


# Callbacks declared with `flarn.callback`, outside any app: every app serves them too.
GLOBAL_CALLBACKS = CallbackRegistry()


class CallbackContext:
    """What the running callback was called with: `ctx.triggered_id` is the id of the component
    whose change ran it (None on the first call)."""

    _current = contextvars.ContextVar("flarn_callback_context", default=None)

    def _get(self):
        value = self._current.get()
        if value is None:
            raise RuntimeError("ctx is only available while a callback runs")
        return value

    @property
    def triggered(self):
        return self._get()["triggered"]

    @property
    def triggered_prop_ids(self):
        return {t["prop_id"]: t["id"] for t in self._get()["triggered"]}

    @property
    def triggered_id(self):
        triggered = self._get()["triggered"]
        return triggered[0]["id"] if triggered else None

    @property
    def inputs(self):
        return self._get()["inputs"]

    @property
    def states(self):
        return self._get()["states"]


ctx = CallbackContext()
callback_context = ctx


def _decode_id(text):
    if isinstance(text, str) and text.startswith("{"):
        try:
            return json.loads(text)
        except ValueError:
            return text
    return text


def _values(deps, sent, what):
    """The argument values of `deps` from the request's entries, in order."""
    if len(sent) != len(deps):
        raise ValueError(f"expected {len(deps)} {what} values, got {len(sent)}")
    values, flat = [], {}
    for dep, entry in zip(deps, sent):
        if dep.is_pattern:
            items = entry if isinstance(entry, list) else []
            values.append([item.get("value") for item in items])
            for item in items:
                flat[f"{id_key(item.get('id'))}.{dep.component_property}"] = item.get("value")
        else:
            value = entry.get("value") if isinstance(entry, dict) else None
            values.append(value)
            flat[dep.key()] = value
    return values, flat


def run_callback(callback, body, error_hooks):
    """Runs one callback for a request body of the page; returns the outputs to set as
    {id key: {prop: value}}, or None when the callback prevented the update."""
    input_values, input_flat = _values(callback.inputs, body.get("inputs") or [], "input")
    state_values, state_flat = _values(callback.states, body.get("state") or [], "state")
    triggered = []
    for prop_id in body.get("changedPropIds") or []:
        component_id = str(prop_id).rpartition(".")[0]
        value = input_flat.get(prop_id)
        triggered.append({"prop_id": prop_id, "value": value, "id": _decode_id(component_id)})
    token = CallbackContext._current.set(
        {"triggered": triggered, "inputs": input_flat, "states": state_flat}
    )
    try:
        try:
            result = callback.func(*input_values, *state_values)
        except PreventUpdate:
            return None
        except Exception as exc:
            # Error hooks see the failure first; one that re-raises hands it back to us.
            for hook in error_hooks:
                hook(exc)
            raise
    finally:
        CallbackContext._current.reset(token)
    if isinstance(result, _NoUpdate):
        return None
    if callback.multi:
        if not isinstance(result, (list, tuple)) or len(result) != len(callback.outputs):
            raise InvalidCallbackReturnValue(
                f"The callback {callback.name} has {len(callback.outputs)} outputs and must "
                f"return a list or tuple of that length, not {type(result).__name__}"
            )
        results = list(result)
    else:
        results = [result]
    response = {}
    for out, value in zip(callback.outputs, results):
        if isinstance(value, _NoUpdate):
            continue
        response.setdefault(id_key(out.component_id), {})[out.component_property] = value
    return response or None


__all__ = [
    "Callback",
    "CallbackRegistry",
    "Input",
    "Output",
    "State",
    "ctx",
    "no_update",
]

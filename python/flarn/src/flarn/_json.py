"""Turns layouts and callback results into JSON the page can read."""

from __future__ import annotations

import datetime
import decimal
import json
import math

from ._component import Component


def to_json_value(obj):
    """A tree of plain dicts, lists, texts, numbers, booleans and None; NaN and infinities become
    None, since the browser's JSON reader refuses them."""
    if obj is None or isinstance(obj, (bool, str, int)):
        return obj
    if isinstance(obj, float):
        return obj if math.isfinite(obj) else None
    if isinstance(obj, Component):
        return to_json_value(obj.to_flarn_json())
    if isinstance(obj, dict):
        return {str(k): to_json_value(v) for k, v in obj.items()}
    if isinstance(obj, (list, tuple, set, frozenset)):
        return [to_json_value(v) for v in obj]
    if isinstance(obj, decimal.Decimal):
        return to_json_value(float(obj))
    module = type(obj).__module__ or ""
    if module.startswith("pandas"):
        name = type(obj).__name__
        if name == "DataFrame":
            return to_json_value(obj.to_dict("records"))
        if name in ("Series", "Index"):
            return to_json_value(obj.tolist())
        if name in ("NaTType", "NAType"):
            return None
    # After the pandas checks: its missing time is a datetime too, whose text is "NaT".
    if isinstance(obj, (datetime.datetime, datetime.date, datetime.time)):
        return obj.isoformat()
    if module.startswith("numpy") and hasattr(obj, "tolist"):
        return to_json_value(obj.tolist())
    # Figures and other rich values describe themselves as a dict.
    for method in ("to_flarn_json", "to_dict"):
        fn = getattr(obj, method, None)
        if callable(fn):
            return to_json_value(fn())
    if hasattr(obj, "tolist"):
        return to_json_value(obj.tolist())
    raise TypeError(f"Object of type {type(obj).__name__} cannot be sent to the page: {repr(obj)[:200]}")


def dumps(obj):
    return json.dumps(to_json_value(obj), allow_nan=False, separators=(",", ":"))

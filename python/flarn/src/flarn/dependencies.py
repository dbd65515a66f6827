"""Callback dependencies: which component prop a callback reads or writes."""

from __future__ import annotations

import json

from .exceptions import IncorrectTypeException


class _Wildcard:
    def __init__(self, name):
        self._name = name

    def __repr__(self):
        return self._name

    def to_json(self):
        return [self._name]


# In a dict id, ALL matches every component whose other id keys are equal.
ALL = _Wildcard("ALL")


def id_key(component_id):
    """The text form of an id as the page uses it: dict ids as JSON with sorted keys."""
    if isinstance(component_id, dict):
        return json.dumps(
            {k: (v.to_json() if isinstance(v, _Wildcard) else v) for k, v in component_id.items()},
            sort_keys=True,
            separators=(",", ":"),
        )
    return str(component_id)


class DependencyBase:
    kind = ""

    def __init__(self, component_id, component_property):
        if hasattr(component_id, "to_flarn_json"):
            component_id = component_id.id
        if not isinstance(component_id, (str, dict)) or component_id in ("", {}):
            raise IncorrectTypeException(
                f"{type(self).__name__}: the component id must be a non-empty text or dict, "
                f"not {component_id!r}"
            )
        if not isinstance(component_property, str) or not component_property:
            raise IncorrectTypeException(
                f"{type(self).__name__}: the property must be a non-empty text, "
                f"not {component_property!r}"
            )
        self.component_id = component_id
        self.component_property = component_property

    @property
    def is_pattern(self):
        return isinstance(self.component_id, dict) and any(
            isinstance(v, _Wildcard) for v in self.component_id.values()
        )

    def key(self):
        return f"{id_key(self.component_id)}.{self.component_property}"

    def to_dict(self):
        return {
            "id": id_key(self.component_id),
            "property": self.component_property,
            "pattern": self.is_pattern,
        }

    def __repr__(self):
        return f"{type(self).__name__}({self.component_id!r}, {self.component_property!r})"


class Input(DependencyBase):
    """A prop whose change runs the callback; its value is an argument."""


class State(DependencyBase):
    """A prop passed to the callback without running it when it changes."""


class Output(DependencyBase):
    """A prop that the callback's return value sets."""

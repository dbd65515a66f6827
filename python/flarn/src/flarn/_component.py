"""Components: Python objects that describe one node of the page tree.

A component serialises to {"type", "namespace", "props"}; the browser renderer of the package that
owns the namespace turns it into DOM. Props are plain attributes, so code can read and change them
after construction (`card.id`, `header.children = [...]`); a prop that was never set reads None.
"""

from __future__ import annotations

import os

# namespace -> (folder on disk, [script file names], [style sheet names]); filled by each component
# package at import, and served by every app so the page knows how to render its components.
_component_suites: dict[str, tuple[str, list[str], list[str]]] = {}


def register_component_suite(namespace, folder, scripts, stylesheets=()):
    """Makes the browser scripts and style sheets in `folder` part of every app's page."""
    _component_suites[namespace] = (os.path.abspath(folder), list(scripts), list(stylesheets))


def component_suites():
    return dict(_component_suites)


class Component:
    _namespace = "flarn"
    _type = None

    def __init__(self, children=None, **props):
        # The renderer treats children like any other prop; keep it out when it was never given so
        # that a component's own default (say, a Store with no children) is not overwritten by None.
        if children is not None:
            props["children"] = children
        for name, value in props.items():
            if name.startswith("_"):
                raise TypeError(f"{type(self).__name__}: prop names cannot start with '_': {name}")
            object.__setattr__(self, name, value)

    def __getattr__(self, name):
        if name.startswith("_"):
            raise AttributeError(name)
        return None

    @property
    def _props(self):
        return {k: v for k, v in self.__dict__.items() if not k.startswith("_")}

    def to_flarn_json(self):
        return {
            "type": self._type or type(self).__name__,
            "namespace": self._namespace,
            "props": self._props,
        }

    def _traverse(self):
        """Every component below this one, depth first, in document order."""
        for child in _as_list(self.__dict__.get("children")):
            if isinstance(child, Component):
                yield child
                yield from child._traverse()

    def __repr__(self):
        props = ", ".join(f"{k}={v!r}" for k, v in self._props.items())
        return f"{type(self).__name__}({props})"


def _as_list(children):
    if children is None:
        return []
    if isinstance(children, (list, tuple)):
        return list(children)
    return [children]


def make_component(name, namespace, doc=None):
    """A component class of `namespace` whose browser type is `name`."""
    return type(name, (Component,), {"_namespace": namespace, "_type": name, "__doc__": doc})

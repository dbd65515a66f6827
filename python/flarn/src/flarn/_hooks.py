"""Hooks: functions that packages register at import to take part in every app.

    @hooks.layout()         def f(layout): return new_layout     (when the layout is served)
    @hooks.error()          def f(error): ...                    (when a callback raises)
    @hooks.setup()          def f(app): ...                      (once, before the first request)
    @hooks.route("/path")   def f(): return response             (an extra route of every app)
"""

from __future__ import annotations

import inspect


class _Hooks:
    def __init__(self):
        self._layout = []
        self._error = []
        self._setup = []
        self._routes = []

    def layout(self):
        return self._adder(self._layout)

    def error(self):
        return self._adder(self._error)

    def setup(self):
        return self._adder(self._setup)

    def route(self, path, methods=("GET",), name=None):
        if not isinstance(path, str) or not path:
            raise ValueError("hooks.route needs a path")
        if not path.startswith("/"):
            path = "/" + path

        def decorator(func):
            self._routes.append((path, tuple(methods), name or func.__name__, func))
            return func

        return decorator

    @staticmethod
    def _adder(target):
        def decorator(func):
            target.append(func)
            return func

        return decorator


hooks = _Hooks()


def call_with_optional_arg(func, arg):
    """Calls a hook with `arg` when it takes a parameter, and without it when it takes none."""
    try:
        params = inspect.signature(func).parameters.values()
    except (TypeError, ValueError):
        return func(arg)
    takes_arg = any(
        p.kind in (p.POSITIONAL_ONLY, p.POSITIONAL_OR_KEYWORD, p.VAR_POSITIONAL) for p in params
    )
    return func(arg) if takes_arg else func()

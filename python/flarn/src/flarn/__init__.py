"""Vexora Studio's web app framework.

    import flarn
    from flarn import dcc, html, Input, Output

    app = flarn.Flarn(__name__)
    app.layout = html.Div([dcc.Dropdown(id="pick", options=["a", "b"], value="a"),
                           html.Div(id="out")])

    @app.callback(Output("out", "children"), Input("pick", "value"))
    def show(value):
        return f"picked {value}"

    app.run(host="localhost", port=8050)
"""

from . import data_table, dcc, exceptions, html
from . import dcc as fcc
from ._app import Flarn
from . import _callbacks
from ._callbacks import callback_context, ctx, no_update
from ._component import Component, register_component_suite
from ._hooks import hooks
from .dependencies import ALL, Input, Output, State
from .exceptions import PreventUpdate

__version__ = "4.4.0"


def callback(*args, **kwargs):
    """A callback of every app in the process, for modules that have no app object at hand;
    the arguments are those of `Flarn.callback`."""
    return _callbacks.make_decorator(_callbacks.GLOBAL_CALLBACKS, args, kwargs)


__all__ = [
    "ALL",
    "Component",
    "Flarn",
    "Input",
    "Output",
    "PreventUpdate",
    "State",
    "callback",
    "callback_context",
    "ctx",
    "data_table",
    "dcc",
    "exceptions",
    "fcc",
    "hooks",
    "html",
    "no_update",
    "register_component_suite",
]

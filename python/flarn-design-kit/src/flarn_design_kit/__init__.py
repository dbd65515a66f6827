"""Design-kit components for Flarn apps.

- `App(children, theme=None, show_editor=False, ...)`: the frame of a page; a theme dict's
  entries become CSS variables (`{"button_background_color": "#845EEE"}` gives
  `var(--button_background_color)`);
- `Card(children, id=...)` with a `CardHeader` as its first child;
- `Icon(icon_name="pencil", id=...)`;
- `ControlPanel(children, title=..., default_open=True)`: a panel of controls that folds.
"""

import os

import flarn
from flarn import Component

__version__ = "3.0.0"

NAMESPACE = "flarn_design_kit"
flarn.register_component_suite(
    NAMESPACE,
    os.path.join(os.path.dirname(os.path.abspath(__file__)), "_static"),
    ["design_kit.js"],
    ["design_kit.css"],
)


class App(Component):
    _namespace = NAMESPACE

    def __init__(self, children=None, theme=None, **props):
        super().__init__(children, theme=theme, **props)


class Card(Component):
    _namespace = NAMESPACE


class CardHeader(Component):
    _namespace = NAMESPACE


class Icon(Component):
    _namespace = NAMESPACE

    def __init__(self, icon_name=None, **props):
        super().__init__(icon_name=icon_name, **props)


class _ControlPanel(Component):
    _namespace = NAMESPACE
    _type = "ControlPanel"


ControlPanel = _ControlPanel

__all__ = ["App", "Card", "CardHeader", "ControlPanel", "Icon"]

"""The core components: inputs, graphs, timers and stores that callbacks read and write.

| Component | Main props |
|---|---|
| Dropdown | options (texts, numbers or {"label", "value"}), value, multi, placeholder, clearable |
| Graph | figure (a figure object or its dict), style, config |
| Interval | interval (ms, default 1000), n_intervals, disabled, max_intervals |
| Store | data |
| Markdown | children (Markdown text) |
| Input | value, type, placeholder, debounce |
| Textarea | value, placeholder |
| Checklist, RadioItems | options, value |
| Slider, RangeSlider | min, max, step, value |
| DatePickerSingle | date; DatePickerRange: start_date, end_date |
| Tabs, Tab | Tabs: value, children of Tab (label, value) |
| Loading | children |
| Location | pathname, search, hash |
| Link | href, children |
| Download | data ({"content", "filename"}) |
"""

from ._component import make_component

NAMESPACE = "flarn_core"

_NAMES = [
    "Checklist",
    "DatePickerRange",
    "DatePickerSingle",
    "Download",
    "Dropdown",
    "Graph",
    "Input",
    "Interval",
    "Link",
    "Loading",
    "Location",
    "Markdown",
    "RadioItems",
    "RangeSlider",
    "Slider",
    "Store",
    "Tab",
    "Tabs",
    "Textarea",
]

for _name in _NAMES:
    globals()[_name] = make_component(_name, NAMESPACE)

__all__ = list(_NAMES)

"""Test stand-in of the plotting library's figures: traces and a layout as plain dictionaries."""


def _merge(into, update):
    for key, value in update.items():
        if isinstance(value, dict) and isinstance(into.get(key), dict):
            _merge(into[key], value)
        else:
            into[key] = value


class Figure:
    def __init__(self, data=None, layout=None):
        self.data = [dict(t) for t in (data or [])]
        self.layout = dict(layout or {})

    def update_layout(self, dict1=None, **kwargs):
        _merge(self.layout, dict(dict1 or {}, **kwargs))
        return self

    def to_vexora_json(self):
        return {"data": [dict(t) for t in self.data], "layout": dict(self.layout)}

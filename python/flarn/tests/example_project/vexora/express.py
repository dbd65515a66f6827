# The plotting package is not part of this distribution; the example app needs only this much of
# it: a figure of one line trace whose layout and axes can be updated and which gives its dict.


class _Figure:
    def __init__(self, x, y):
        self._data = [{"type": "scatter", "mode": "lines", "x": x, "y": y}]
        self._layout = {"xaxis": {}, "yaxis": {}}

    def update_layout(self, **kwargs):
        self._layout.update(kwargs)

    def update_xaxes(self, **kwargs):
        self._layout["xaxis"].update(kwargs)

    def update_yaxes(self, **kwargs):
        self._layout["yaxis"].update(kwargs)

    def to_dict(self):
        return {"data": self._data, "layout": self._layout}


def line(df, x, y):
    return _Figure(df[x].tolist(), df[y].tolist())

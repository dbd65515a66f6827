"""Reading, writing and exporting figures."""

import json
import os
import pathlib

import pictrel

from vexora.figures import Figure
from vexora.utils import VexoraJSONEncoder

_DEFAULT_WIDTH = 700
_DEFAULT_HEIGHT = 500


def _figure_dict(fig):
    if isinstance(fig, Figure):
        return fig.to_vexora_json()
    if isinstance(fig, dict):
        return Figure(fig).to_vexora_json()
    if hasattr(fig, "to_vexora_json"):
        return fig.to_vexora_json()
    raise TypeError(f"expected a figure or a figure dictionary, not {type(fig).__name__}")


def to_json(fig, pretty=False, **kwargs):
    return json.dumps(
        _figure_dict(fig), cls=VexoraJSONEncoder, indent=2 if pretty else None, **kwargs
    )


def write_json(fig, file, pretty=False):
    text = to_json(fig, pretty=pretty)
    if hasattr(file, "write"):
        file.write(text)
    else:
        pathlib.Path(file).write_text(text, encoding="utf-8")


def from_json(value, skip_invalid=False):
    return Figure(json.loads(value))


def read_json(file, skip_invalid=False):
    if hasattr(file, "read"):
        return from_json(file.read())
    return from_json(pathlib.Path(file).read_text(encoding="utf-8"))


def to_image(fig, format=None, width=None, height=None, scale=None, validate=True, engine=None):
    """The figure rendered as image bytes ("png" unless `format` says otherwise).

    Width and height default to the layout's own, then to 700 by 500 pixels.
    """
    form = _figure_dict(fig)
    layout = form.get("layout") or {}
    width = width if width is not None else layout.get("width") or _DEFAULT_WIDTH
    height = height if height is not None else layout.get("height") or _DEFAULT_HEIGHT
    # Through the encoder once, so that dates and arrays reach the exporter as JSON values.
    text = json.dumps(form, cls=VexoraJSONEncoder)
    return pictrel.render(
        text,
        format=format or "png",
        width=width,
        height=height,
        scale=1 if scale is None else scale,
    )


def write_image(
    fig, file, format=None, width=None, height=None, scale=None, validate=True, engine=None
):
    """Writes the figure as an image; the format comes from `format` or the file's extension."""
    if format is None and not hasattr(file, "write"):
        suffix = os.path.splitext(os.fspath(file))[1].lstrip(".").lower()
        format = suffix or "png"
    data = to_image(fig, format=format, width=width, height=height, scale=scale)
    if hasattr(file, "write"):
        file.write(data)
    else:
        pathlib.Path(file).write_bytes(data)


def show(fig, *args, **kwargs):
    """Does nothing: the studio shows the figures that display() returns."""
    return None

import json
import os

import pictrel


def to_image(figure, format="png", width=700, height=500):
    if format != "png":
        raise ValueError(f"unsupported format: {format}")
    # Tests read what the exporter was asked to draw.
    record = os.environ.get("VEXORA_FAKE_RENDER_LOG")
    if record and hasattr(figure, "to_vexora_json"):
        with open(record, "a", encoding="utf-8") as f:
            f.write(json.dumps(figure.to_vexora_json(), default=str) + "\n")
    return pictrel.render_png(width, height)

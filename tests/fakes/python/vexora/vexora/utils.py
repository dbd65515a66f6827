import json


class VexoraJSONEncoder(json.JSONEncoder):
    """Writes array-like values (anything with tolist) as lists."""

    def default(self, o):
        if hasattr(o, "tolist"):
            return o.tolist()
        return super().default(o)

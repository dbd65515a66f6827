"""Serializes and outputs the result of display() for the Vexora Studio runtime."""

import json
import traceback

if __name__ == "__main__":
    from utils.display_util import _dumps, _serialize_result

    try:
        if "display" in dir():
            _result = display()
        else:
            # Fallback for data modules that define classes/functions but no display().
            _result = {"_display_type": "stats", "stats": [("Status", "Module loaded successfully")]}
        _json = _dumps(_serialize_result(_result))
    except Exception:
        _json = json.dumps({"type": "error", "value": traceback.format_exc()})
    print("__RESULT_START__")
    print(_json)
    print("__RESULT_END__")

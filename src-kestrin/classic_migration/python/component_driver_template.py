
import sys, os, json, traceback, importlib
sys.path.insert(0, os.path.join(os.getcwd(), "artifacts"))
# Sibling migrated files may use either classic's original flat imports
# (needs artifacts/ on sys.path, above) or the artifacts.-prefixed form
# migration rewrites them to for agentic mode's real execution path (needs
# the project root itself on sys.path) -- add both so either resolves.
sys.path.insert(0, os.getcwd())


def _get_defaults(module_name):
    mod = importlib.import_module(module_name)
    info = mod.component()
    return {k: v["default"] for k, v in info["test_inputs"].items()}


def display():
    kwargs = {}
__FILTER_DEFAULTS_LINE__
    kwargs.update(_get_defaults("__MODULE__"))
    mod = importlib.import_module("__MODULE__")
__UPDATE_FN_LOOKUP__
    if fn is None:
        raise RuntimeError("no update function found in __MODULE__")
    result = fn(**kwargs)
__RESULT_UNWRAP__


try:
    _result = display()
    _serialized = _serialize_result(_result)
    _json_str = _dumps(_serialized)
except Exception:
    _json_str = json.dumps({"type": "error", "value": traceback.format_exc()})
print("__RESULT_START__")
print(_json_str)
print("__RESULT_END__")

"""The project's credentials for code run by Vexora Studio.

The backend passes the project's credential record to every run as one environment variable
named after the namespace below; environments that mount credentials as files read them from
/secrets instead. Messages name keys only, never values, and go to standard error.
"""

import json
import os
import sys

NAMESPACE = "<entity_id>"


def _log(message):
    print(message, file=sys.stderr, flush=True)


def _raw_credential(name):
    path = "/secrets/" + name
    if os.path.isfile(path):
        try:
            with open(path, encoding="utf-8") as f:
                return f.read().strip()
        except Exception:
            pass
    return os.environ.get(name)


def get_credential(key, default=None, **kwargs):
    """The value stored under `key` in the project's credentials, or `default`."""
    raw = _raw_credential(NAMESPACE)
    if raw is None:
        _log(f"Credential namespace '{NAMESPACE}' not found")
        return default
    try:
        data = json.loads(raw)
    except Exception:
        data = None
    if isinstance(data, dict):
        value = data.get(key, default)
        if value is not None:
            _log(f"Retrieved credential for key '{key}'")
            return value
    else:
        _log("Failed to parse credentials")
    _log(f"Credential key '{key}' not found, using default")
    return default

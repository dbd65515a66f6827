"""Registers data frames with the Vexora Studio embedded viewer when it is installed."""

import logging

try:
    from vexora_studio_embedded import register_data as _register_data
except Exception:
    _register_data = None

logger = logging.getLogger(__name__)


def register_data(df, name, description=""):
    """Registers `df` under `name`; returns `df` unchanged in every case."""
    if _register_data is not None:
        try:
            _register_data(df, name, description)
        except Exception:
            logger.warning("Could not register dataset %r with Vexora Studio Embedded", name, exc_info=True)
    return df

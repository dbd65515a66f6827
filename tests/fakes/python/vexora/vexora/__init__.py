"""Test stand-in of the studio's plotting library."""

__version__ = "6.5.0"

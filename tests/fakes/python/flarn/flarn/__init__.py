"""Test stand-in of the studio's app framework."""

__version__ = "4.4.0"

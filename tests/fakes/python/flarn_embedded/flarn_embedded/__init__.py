"""Test stand-in of the studio's app embedding package."""

__version__ = "3.0.1"

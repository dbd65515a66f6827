"""Figures of traces and a layout, an express layer over data frames, and image export."""

__version__ = "6.5.0"

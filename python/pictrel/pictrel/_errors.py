class PictrelError(ValueError):
    """The input is not a figure that can be drawn, or asks for a size or format not offered."""


class PictrelWarning(UserWarning):
    """A trace was left out of the image because it could not be drawn."""

"""Errors that callbacks raise or the framework reports."""


class FlarnError(Exception):
    pass


class PreventUpdate(FlarnError):
    """Raised in a callback to leave every output as it is."""


class DuplicateCallback(FlarnError):
    """Two callbacks write the same output."""


class InvalidCallbackReturnValue(FlarnError):
    """A callback returned a value that does not fit its outputs or cannot be sent as JSON."""


class IncorrectTypeException(FlarnError):
    """A callback dependency was given the wrong kind of argument."""

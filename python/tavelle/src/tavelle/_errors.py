class BrowserFailedError(Exception):
    """The browser is missing, or it did not start and answer."""


class BrowserClosedError(Exception):
    """The browser went away while a command waited for its answer."""


class ProtocolError(Exception):
    """The browser answered a command with an error."""

    def __init__(self, method, error):
        self.method = method
        self.code = error.get("code") if isinstance(error, dict) else None
        message = error.get("message") if isinstance(error, dict) else str(error)
        super().__init__(f"{method}: {message}")

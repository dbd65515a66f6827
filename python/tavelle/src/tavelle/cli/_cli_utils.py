"""Where the browser lives, for callers that look it up next to the command-line helpers."""

from tavelle._discovery import get_chrome_download_path

__all__ = ["get_chrome_download_path"]

"""Finding the browser on this machine.

Nothing is ever downloaded: the browser is the one the operating system's package manager
installed (Debian's chromium), or one named by TAVELLE_BROWSER.
"""

import os
import shutil
from pathlib import Path

from tavelle._errors import BrowserFailedError

# Names of the browser on the PATH, in order of preference.
PATH_NAMES = ("chromium", "chromium-browser")
# Where Debian installs it, for a PATH that lacks /usr/bin (a service's bare environment).
INSTALLED_PATHS = ("/usr/bin/chromium",)

OVERRIDE_VARIABLE = "TAVELLE_BROWSER"


def _usable(path):
    return os.path.isfile(path) and os.access(path, os.X_OK)


def get_chrome_download_path():
    """The browser to drive, as a Path, or None when the machine has none.

    A browser named by TAVELLE_BROWSER wins; when that names nothing usable the answer is None
    rather than some other browser, so a wrong setting shows instead of being bypassed.
    """
    override = os.environ.get(OVERRIDE_VARIABLE)
    if override:
        return Path(override) if _usable(override) else None
    for name in PATH_NAMES:
        found = shutil.which(name)
        if found:
            return Path(found)
    for path in INSTALLED_PATHS:
        if _usable(path):
            return Path(path)
    return None


def get_chrome_sync(*args, **kwargs):
    """The browser to drive; raises BrowserFailedError when there is none.

    Fetching a browser is not done here: it has to come from the system's packages.
    """
    path = get_chrome_download_path()
    if path is not None:
        return path
    override = os.environ.get(OVERRIDE_VARIABLE)
    if override:
        raise BrowserFailedError(f"{OVERRIDE_VARIABLE} names no executable browser: {override}")
    raise BrowserFailedError("no Chromium browser found: install the system package 'chromium'")

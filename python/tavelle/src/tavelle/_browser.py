"""The browser process and its DevTools connection.

The connection is Chromium's debugging pipe: the browser reads commands on its descriptor 3
and writes answers and events on descriptor 4, each message a JSON text ended by a NUL byte.
Unlike a debugging port, a pipe cannot be reached by any other program on the machine.
"""

import asyncio
import fcntl
import inspect
import json
import os
import shutil
import signal
import tempfile
import time
import weakref
from pathlib import Path

from tavelle._discovery import get_chrome_sync
from tavelle._errors import BrowserClosedError, BrowserFailedError, ProtocolError

# How much of the browser's own output an error about its start quotes.
_LOG_TAIL_BYTES = 2000
# How long a closing browser may take to exit by itself before its processes are killed.
_EXIT_GRACE_SECONDS = 3.0

# Every host name and address but this machine's loopback fails to resolve inside the browser, so
# nothing it starts on its own (component and extension updates, time queries, sign-in, whatever a
# later version adds) and nothing a page asks for elsewhere leaves the machine. With no proxy
# either: one would resolve names itself, and could not reach this machine's loopback anyway.
_ONLY_LOOPBACK = "MAP * ~NOTFOUND, EXCLUDE localhost, EXCLUDE 127.*, EXCLUDE ::1"


def _launch_flags(profile, headless):
    flags = [
        "--remote-debugging-pipe",
        f"--user-data-dir={profile}",
        "--no-first-run",
        "--no-default-browser-check",
        # The browser only ever loads the loopback pages it is sent to.
        f"--host-resolver-rules={_ONLY_LOOPBACK}",
        "--no-proxy-server",
        # Nor does it try anything else: no updates, time queries, sync or reporting calls.
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-features=NetworkTimeServiceQuerying",
        "--disable-domain-reliability",
        "--no-pings",
        "--disable-sync",
        "--disable-default-apps",
        "--disable-extensions",
        "--disable-breakpad",
        "--mute-audio",
        # Never the desktop's keyring: a headless run has nothing to unlock it with.
        "--password-store=basic",
    ]
    if headless:
        flags += ["--headless", "--disable-gpu", "--hide-scrollbars"]
    if os.geteuid() == 0:
        # Chromium refuses to start its sandbox as root (containers, CI machines).
        flags.append("--no-sandbox")
    flags.append("about:blank")
    return flags


class _Process:
    """The browser's process group and its private folder; ends both at most once."""

    def __init__(self, pid, root):
        self.pid = pid
        self.root = root

    def exited(self):
        # WNOWAIT leaves the leader unreaped, so its group id cannot be reused before killpg.
        try:
            return os.waitid(os.P_PID, self.pid, os.WEXITED | os.WNOHANG | os.WNOWAIT) is not None
        except ChildProcessError:
            return True

    def end(self):
        try:
            os.killpg(self.pid, signal.SIGKILL)
        except (ProcessLookupError, PermissionError):
            pass
        try:
            os.waitpid(self.pid, 0)
        except ChildProcessError:
            pass
        shutil.rmtree(self.root, ignore_errors=True)


def _spawn(path, root, headless):
    profile = root / "profile"
    profile.mkdir()
    env = dict(os.environ)
    # Settings and caches the browser keeps outside its profile stay in the private folder too.
    env["XDG_CONFIG_HOME"] = str(root / "config")
    env["XDG_CACHE_HOME"] = str(root / "cache")
    commands_r, commands_w = os.pipe()
    answers_r, answers_w = os.pipe()
    log = os.open(root / "browser.log", os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    devnull = os.open(os.devnull, os.O_RDONLY)
    # Copies above 4, so that placing them on 3 and 4 never meets one of them already there.
    child_r = fcntl.fcntl(commands_r, fcntl.F_DUPFD_CLOEXEC, 10)
    child_w = fcntl.fcntl(answers_w, fcntl.F_DUPFD_CLOEXEC, 10)
    try:
        pid = os.posix_spawn(
            str(path),
            [str(path), *_launch_flags(profile, headless)],
            env,
            file_actions=[
                (os.POSIX_SPAWN_DUP2, devnull, 0),
                (os.POSIX_SPAWN_DUP2, log, 1),
                (os.POSIX_SPAWN_DUP2, log, 2),
                (os.POSIX_SPAWN_DUP2, child_r, 3),
                (os.POSIX_SPAWN_DUP2, child_w, 4),
            ],
            setsid=True,
        )
    except OSError:
        os.close(commands_w)
        os.close(answers_r)
        raise
    finally:
        for fd in (commands_r, answers_w, child_r, child_w, log, devnull):
            os.close(fd)
    return pid, commands_w, answers_r


class _Reader(asyncio.Protocol):
    def __init__(self, on_message, on_lost):
        self._buffer = bytearray()
        self._on_message = on_message
        self._on_lost = on_lost

    def data_received(self, data):
        self._buffer += data
        while True:
            end = self._buffer.find(b"\0")
            if end < 0:
                return
            text = bytes(self._buffer[:end])
            del self._buffer[: end + 1]
            self._on_message(json.loads(text))

    def connection_lost(self, exc):
        self._on_lost()


class _Subscribers:
    """Event handlers by event name. A handler gets the event's message ("method", "params");
    one that returns an awaitable runs as a task of the browser's loop."""

    def __init__(self):
        self._handlers = {}

    def subscribe(self, event, handler):
        self._handlers.setdefault(event, []).append(handler)

    def unsubscribe(self, event, handler=None):
        if handler is None:
            self._handlers.pop(event, None)
        elif handler in self._handlers.get(event, ()):
            self._handlers[event].remove(handler)

    def _dispatch(self, browser, event, message):
        for handler in list(self._handlers.get(event, ())):
            try:
                result = handler(message)
            except Exception as exc:
                browser._report(exc, f"handler of {event} failed")
                continue
            if inspect.isawaitable(result):
                browser._track(asyncio.ensure_future(result), event)


class Tab(_Subscribers):
    """A page of the browser, attached over its own DevTools session."""

    def __init__(self, browser, target_id, session_id):
        super().__init__()
        self._browser = browser
        self.target_id = target_id
        self.session_id = session_id

    async def send_command(self, method, params=None):
        """Sends a command to this page; returns the answer, whose "result" is the result."""
        return await self._browser._send(method, params, self.session_id)

    async def close(self):
        await self._browser.send_command("Target.closeTarget", {"targetId": self.target_id})
        self._browser._tabs.pop(self.session_id, None)


class Browser(_Subscribers):
    """A headless Chromium with a private profile, driven over DevTools; an asynchronous
    context that starts the browser on entry and ends all its processes on exit."""

    def __init__(self, path=None, *, headless=True, start_timeout=30.0):
        super().__init__()
        self.path = Path(path) if path else None
        self.headless = headless
        self.start_timeout = start_timeout
        self._process = None
        self._finalizer = None
        self._writer = None
        self._reader = None
        self._pending = {}
        self._tabs = {}
        self._tasks = set()
        self._next_id = 0
        self._lost = False

    @property
    def pid(self):
        return self._process.pid if self._process else None

    @property
    def profile_dir(self):
        return self._process.root / "profile" if self._process else None

    async def __aenter__(self):
        await self.open()
        return self

    async def __aexit__(self, *exc_info):
        await self.close()

    async def open(self):
        if self._process is not None:
            raise RuntimeError("the browser is already open")
        path = self.path or get_chrome_sync()
        root = Path(tempfile.mkdtemp(prefix="tavelle-"))
        try:
            pid, commands_w, answers_r = _spawn(path, root, self.headless)
        except OSError as exc:
            shutil.rmtree(root, ignore_errors=True)
            raise BrowserFailedError(f"cannot start the browser {path}: {exc}") from exc
        self._process = _Process(pid, root)
        # Ends the browser even when the program forgets to close it or exits first.
        self._finalizer = weakref.finalize(self, self._process.end)
        loop = asyncio.get_running_loop()
        try:
            self._writer, _ = await loop.connect_write_pipe(
                asyncio.Protocol, os.fdopen(commands_w, "wb", buffering=0))
            self._reader, _ = await loop.connect_read_pipe(
                lambda: _Reader(self._on_message, self._on_lost),
                os.fdopen(answers_r, "rb", buffering=0))
            await asyncio.wait_for(self.send_command("Browser.getVersion"), self.start_timeout)
        except asyncio.CancelledError:
            self._process = None
            self._close_transports()
            self._finalizer()
            raise
        except Exception as exc:
            why = ("did not answer within {:g} s".format(self.start_timeout)
                   if isinstance(exc, asyncio.TimeoutError) else f"failed at start ({exc})")
            output = self._log_tail()
            await self.close()
            raise BrowserFailedError(
                f"the browser {path} {why}" + (f": {output}" if output else "")) from exc

    async def close(self):
        """Closes the browser and ends every process of it; safe to call more than once."""
        process, self._process = self._process, None
        if process is None:
            return
        closing = False
        if not self._lost and self._writer is not None:
            try:
                await asyncio.wait_for(self.send_command("Browser.close"), 1.0)
                closing = True
            except Exception:
                pass
        self._close_transports()
        # A browser that did not take the close is killed at once.
        deadline = time.monotonic() + (_EXIT_GRACE_SECONDS if closing else 0)
        while not process.exited() and time.monotonic() < deadline:
            await asyncio.sleep(0.05)
        # Helpers of the browser that outlive it (renderers, the zygote) share its group.
        self._finalizer()
        for task in list(self._tasks):
            task.cancel()

    def _close_transports(self):
        for transport in (self._writer, self._reader):
            if transport is not None:
                transport.close()

    async def create_tab(self, url=""):
        """Opens a page on url (an empty one for ""), attached for commands and events."""
        created = await self.send_command("Target.createTarget", {"url": url or "about:blank"})
        target_id = created["result"]["targetId"]
        attached = await self.send_command(
            "Target.attachToTarget", {"targetId": target_id, "flatten": True})
        tab = Tab(self, target_id, attached["result"]["sessionId"])
        self._tabs[tab.session_id] = tab
        return tab

    async def send_command(self, method, params=None):
        """Sends a command to the browser itself; returns the answer with its "result"."""
        return await self._send(method, params, None)

    async def _send(self, method, params, session_id):
        if self._lost or self._writer is None:
            raise BrowserClosedError(f"{method}: the browser is not running")
        self._next_id += 1
        message_id = self._next_id
        message = {"id": message_id, "method": method}
        if params is not None:
            message["params"] = params
        if session_id is not None:
            message["sessionId"] = session_id
        answer = asyncio.get_running_loop().create_future()
        self._pending[message_id] = (answer, method)
        try:
            self._writer.write(json.dumps(message).encode() + b"\0")
            return await answer
        finally:
            self._pending.pop(message_id, None)

    def _on_message(self, message):
        if "id" in message:
            answer, method = self._pending.pop(message["id"], (None, None))
            if answer is None or answer.done():
                return
            if "error" in message:
                answer.set_exception(ProtocolError(method, message["error"]))
            else:
                answer.set_result(message)
            return
        event = message.get("method")
        session_id = message.get("sessionId")
        target = self._tabs.get(session_id) if session_id else self
        if target is not None:
            target._dispatch(self, event, message)

    def _on_lost(self):
        self._lost = True
        for answer, method in list(self._pending.values()):
            if not answer.done():
                answer.set_exception(BrowserClosedError(f"{method}: the browser closed"))
        self._pending.clear()

    def _track(self, task, event):
        self._tasks.add(task)

        def done(t):
            self._tasks.discard(t)
            if not t.cancelled() and t.exception() is not None:
                self._report(t.exception(), f"handler of {event} failed")

        task.add_done_callback(done)

    def _report(self, exc, message):
        asyncio.get_running_loop().call_exception_handler({"message": message, "exception": exc})

    def _log_tail(self):
        if self._process is None:
            return ""
        try:
            with open(self._process.root / "browser.log", "rb") as f:
                f.seek(0, os.SEEK_END)
                f.seek(max(0, f.tell() - _LOG_TAIL_BYTES))
                return f.read().decode("utf-8", "replace").strip()
        except OSError:
            return ""

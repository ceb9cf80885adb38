"""Render a local HTML page in headless Chromium and report what a person would see.

Talks the DevTools protocol over --remote-debugging-pipe (file descriptors 3 and 4, messages ended
by a NUL byte), so it needs nothing beyond the standard library and Debian's `chromium`. Used by
the map's browser test and by `python tools/headless_chromium.py PAGE.html OUT.png`, which makes
the screenshot kept in docs/.
"""

from __future__ import annotations

import base64
import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field
from typing import Any

BROWSERS = ("chromium", "chromium-browser")


def find_browser() -> str | None:
    for name in BROWSERS:
        path = shutil.which(name)
        if path:
            return path
    return None


@dataclass
class Rendering:
    """What the page did: console errors and uncaught exceptions, requests for anything that is
    not the page itself, values read from the page, and the screenshot (PNG bytes)."""

    errors: list[str] = field(default_factory=list)
    requests: list[str] = field(default_factory=list)
    values: Any = None
    screenshot: bytes = b""


class Pipe:
    def __init__(self, process: subprocess.Popen[bytes], to_browser: int, from_browser: int) -> None:
        self.process = process
        self.to_browser = to_browser
        self.from_browser = from_browser
        self.buffer = b""
        self.next_id = 0
        self.events: list[dict[str, Any]] = []

    def send(self, method: str, params: dict[str, Any] | None = None, session: str | None = None,
             timeout: float = 30.0) -> dict[str, Any]:
        self.next_id += 1
        message: dict[str, Any] = {"id": self.next_id, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = session
        os.write(self.to_browser, json.dumps(message).encode() + b"\0")
        deadline = time.monotonic() + timeout
        while True:
            reply = self.read(deadline)
            if reply.get("id") == self.next_id:
                if "error" in reply:
                    raise RuntimeError(f"{method}: {reply['error']}")
                return reply.get("result", {})
            self.events.append(reply)

    def wait_for(self, method: str, timeout: float = 30.0) -> dict[str, Any]:
        for i, event in enumerate(self.events):
            if event.get("method") == method:
                return self.events.pop(i)
        deadline = time.monotonic() + timeout
        while True:
            event = self.read(deadline)
            if event.get("method") == method:
                return event
            self.events.append(event)

    def read(self, deadline: float) -> dict[str, Any]:
        import select

        while b"\0" not in self.buffer:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("chromium did not answer in time")
            ready, _, _ = select.select([self.from_browser], [], [], left)
            if ready:
                chunk = os.read(self.from_browser, 1 << 20)
                if not chunk:
                    raise RuntimeError("chromium closed the DevTools pipe")
                self.buffer += chunk
        message, self.buffer = self.buffer.split(b"\0", 1)
        result: dict[str, Any] = json.loads(message)
        return result


def problems(events: list[dict[str, Any]], page_url: str) -> tuple[list[str], list[str]]:
    """Console errors, uncaught exceptions and requests other than the page, from the events."""
    errors, requests = [], []
    for event in events:
        method, params = event.get("method"), event.get("params", {})
        if method == "Runtime.exceptionThrown":
            details = params.get("exceptionDetails", {})
            errors.append(details.get("exception", {}).get("description") or details.get("text", ""))
        elif method == "Runtime.consoleAPICalled" and params.get("type") in ("error", "assert"):
            errors.append(" ".join(str(a.get("value", a.get("description"))) for a in params.get("args", [])))
        elif method == "Log.entryAdded" and params.get("entry", {}).get("level") == "error":
            errors.append(params["entry"].get("text", ""))
        elif method == "Network.requestWillBeSent":
            url = params.get("request", {}).get("url", "")
            if url != page_url and not url.startswith("data:"):
                requests.append(url)
    return errors, requests


def render(page: pathlib.Path, expression: str = "null", width: int = 1600, height: int = 1100,
           browser: str | None = None) -> Rendering:
    """Open `page`, wait for it to load, evaluate `expression` (its JSON-able value is returned)
    and take a screenshot of the whole page."""
    browser = browser or find_browser()
    if browser is None:
        raise FileNotFoundError("chromium is not installed")
    url = page.resolve().as_uri()
    to_read, to_browser = os.pipe()  # the browser reads commands from fd 3
    from_browser, to_write = os.pipe()  # and writes answers to fd 4

    def wire() -> None:
        # Copies first, so that neither end is overwritten by the other's move to 3 or 4.
        reading, writing = os.dup(to_read), os.dup(to_write)
        os.dup2(reading, 3)
        os.dup2(writing, 4)

    with tempfile.TemporaryDirectory(prefix="nimbrel-chromium-") as profile:
        args = [browser, "--headless", "--no-sandbox", "--disable-gpu", "--remote-debugging-pipe",
                f"--user-data-dir={profile}", "--no-first-run", "--no-default-browser-check",
                "--disable-extensions", "--disable-background-networking", "--disable-sync",
                "--disable-component-update", "--hide-scrollbars", "--mute-audio", "about:blank"]
        # The descriptors other than 3 and 4 are closed after `wire` runs.
        # The browser is not the code under test: a sanitizer runtime preloaded into the test run
        # (make test-asan) stays out of it.
        env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
        process = subprocess.Popen(args, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL, pass_fds=(3, 4),
                                   preexec_fn=wire)
        os.close(to_read)
        os.close(to_write)
        pipe = Pipe(process, to_browser, from_browser)
        try:
            target = pipe.send("Target.createTarget", {"url": "about:blank"})["targetId"]
            session = pipe.send("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
            for domain in ("Runtime", "Log", "Page", "Network"):
                pipe.send(f"{domain}.enable", session=session)
            pipe.send("Emulation.setDeviceMetricsOverride",
                      {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": False},
                      session=session)
            pipe.send("Page.navigate", {"url": url}, session=session)
            pipe.wait_for("Page.loadEventFired")
            value = pipe.send("Runtime.evaluate", {"expression": expression, "returnByValue": True,
                                                   "awaitPromise": True}, session=session)
            if "exceptionDetails" in value:
                raise RuntimeError(f"evaluation failed: {value['exceptionDetails']}")
            shot = pipe.send("Page.captureScreenshot", {"format": "png", "captureBeyondViewport": True},
                             session=session)
            # Events that arrived with the last answers are in pipe.events already.
            errors, requests = problems(pipe.events, url)
            return Rendering(errors, requests, value.get("result", {}).get("value"),
                             base64.b64decode(shot["data"]))
        finally:
            try:
                pipe.send("Browser.close", timeout=5)
            except (RuntimeError, TimeoutError, OSError):
                pass
            try:
                process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
            os.close(to_browser)
            os.close(from_browser)


def main(argv: list[str]) -> int:
    if len(argv) != 3:
        sys.stderr.write("usage: headless_chromium.py PAGE.html OUT.png\n")
        return 2
    rendering = render(pathlib.Path(argv[1]))
    for problem in rendering.errors + rendering.requests:
        sys.stderr.write(f"{problem}\n")
    pathlib.Path(argv[2]).write_bytes(rendering.screenshot)
    return 1 if rendering.errors or rendering.requests else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

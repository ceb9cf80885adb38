"""Where the command's bytes go: standard output or a file, never half of one.

A file is written to a staging file beside it and renamed into place, so an interrupted or failed
run leaves either the previous file or the complete new one. Output to a terminal gets a final line
feed when it lacks one (so the shell prompt starts on its own line); output to a file or a pipe is
written byte for byte.
"""

from __future__ import annotations

import os
import stat
import sys

# The process whose staging files these are. The command may run in a child process (see
# `main.run_isolated`); the child inherits this value, so the parent knows the names of the files
# to remove when it stops the child.
_staging_owner = os.getpid()


def claim_staging() -> None:
    """Make the current process the owner of staging file names (called before forking a worker)."""
    global _staging_owner
    _staging_owner = os.getpid()


def staging_path(path: str) -> str:
    """The hidden file beside `path` that a write of `path` goes through."""
    head, tail = os.path.split(path)
    return os.path.join(head, f".{tail}.{_staging_owner}.nimbrel-tmp")


def remove_staging(paths: list[str]) -> None:
    """Remove the staging files of `paths` left by a stopped writer."""
    for path in paths:
        try:
            os.unlink(staging_path(path))
        except OSError:
            pass


def is_stdout(path: str | None) -> bool:
    return path is None or path == "-"


def write_file(path: str, data: bytes) -> None:
    """Replace `path` with `data` atomically; devices, FIFOs and the like are written directly."""
    try:
        info = os.stat(path)
    except FileNotFoundError:
        info = None
    if info is not None and not stat.S_ISREG(info.st_mode):
        with open(path, "wb") as f:
            f.write(data)
        return
    staged = staging_path(path)
    fd = os.open(staged, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o666)
    try:
        with os.fdopen(fd, "wb") as f:
            if info is not None:
                os.chmod(staged, stat.S_IMODE(info.st_mode))
            f.write(data)
        os.replace(staged, path)
    except BaseException:
        try:
            os.unlink(staged)
        except OSError:
            pass
        raise


def write_stdout(data: bytes) -> None:
    out = sys.stdout.buffer
    out.write(data)
    if data and not data.endswith(b"\n") and sys.stdout.isatty():
        out.write(b"\n")
    out.flush()


def write_output(data: bytes, path: str | None) -> None:
    """Write the command's result to `path`, or to standard output when it is None or "-"."""
    if is_stdout(path):
        write_stdout(data)
    else:
        assert path is not None
        write_file(path, data)

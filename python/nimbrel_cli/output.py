"""Where the command's bytes go: standard output or a file, never half of one.

A file is written to a staging file beside it and renamed into place, so an interrupted or failed
run leaves either the previous file or the complete new one. Output to a terminal gets a final line
feed when it lacks one (so the shell prompt starts on its own line); output to a file or a pipe is
written byte for byte.
"""

from __future__ import annotations

import errno
import os
import stat
import sys

# The process whose staging files these are. The command may run in a child process (see
# `main.run_isolated`); the child inherits this value, so the parent knows the names of the files
# to remove when it stops the child.
_staging_owner = os.getpid()


# The command's process, when this is its worker (see `main.run_isolated`): the worker publishes
# nothing once that process is gone.
_parent: int | None = None


def serve_parent(pid: int) -> None:
    """Make this process a worker of `pid`: its output files are published only while `pid` is
    its parent."""
    global _parent
    _parent = pid


def orphaned() -> bool:
    """Whether this is a worker whose command has ended (it was killed, or stopped by a signal)."""
    return _parent is not None and os.getppid() != _parent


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
        if orphaned():
            # The command was stopped while this worker wrote: nothing appears after it ended.
            os.unlink(staged)
            os._exit(1)
        os.replace(staged, path)
    except BaseException:
        try:
            os.unlink(staged)
        except OSError:
            pass
        raise


def closed_stream_error() -> OSError:
    """The error of a read or write of a standard stream the command was started without."""
    return OSError(errno.EBADF, "the stream is closed")


def write_stdout(data: bytes) -> None:
    if sys.stdout is None:
        raise closed_stream_error()
    if orphaned():
        os._exit(1)
    out = sys.stdout.buffer
    out.write(data)
    if data and not data.endswith(b"\n") and sys.stdout.isatty():
        out.write(b"\n")
    out.flush()


def stream_name(path: str | None, stream: str) -> str:
    """How messages name a file argument: the path, or "standard input" / "standard output"."""
    return f"standard {stream}" if is_stdout(path) else str(path)


def guard_standard_streams() -> None:
    """Give /dev/null the descriptors of standard streams the command was started without.

    Otherwise the next file opened takes descriptor 0, 1 or 2, and whatever goes to that stream
    lands in the file. The streams themselves stay closed for reading and writing (Python set them
    to None), so reading or writing them is reported; a closed standard error only silences the
    command's messages, as there is nowhere to send them.
    """
    for fd in (0, 1, 2):
        try:
            os.fstat(fd)
        except OSError:
            null = os.open(os.devnull, os.O_RDWR)
            if null != fd:
                os.dup2(null, fd)
                os.close(null)
    if sys.stderr is None:
        sys.stderr = open(2, "w", closefd=False)


def silence_stdout() -> None:
    """Point standard output at /dev/null after a failed write, so that the data still buffered
    is not written again (and reported again) when the process ends."""
    if sys.stdout is None:
        return
    null = os.open(os.devnull, os.O_WRONLY)
    try:
        os.dup2(null, sys.stdout.fileno())
    finally:
        os.close(null)


def write_output(data: bytes, path: str | None) -> None:
    """Write the command's result to `path`, or to standard output when it is None or "-"."""
    if is_stdout(path):
        write_stdout(data)
    else:
        assert path is not None
        write_file(path, data)

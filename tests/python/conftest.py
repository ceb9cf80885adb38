"""Shared fixtures and helpers: a private retrieval store for every test, the C++ command-line
drivers built by `make test-cpp`, the tiktoken reference counter, and small payload builders."""

import functools
import json
import os
import pathlib
import random
import sys

import pytest
from hypothesis import settings

ROOT = pathlib.Path(__file__).resolve().parents[2]
TOOLS_DIR = pathlib.Path(os.environ.get("NIMBREL_TOOLS_DIR", ROOT / "build" / "cpp" / "tests"))

# The property tests draw the same examples on every run, so that a red run points at the change
# that made it; the fuzz targets do the open-ended search. HYPOTHESIS_PROFILE=default explores.
settings.register_profile("repeatable", derandomize=True)
settings.load_profile(os.environ.get("HYPOTHESIS_PROFILE", "repeatable"))

sys.path.insert(0, str(ROOT / "tools"))
import o200k_reference  # noqa: E402  (tools/ holds the reference shared with the benchmarks)


@pytest.fixture(autouse=True)
def private_data_home(tmp_path, monkeypatch):
    """XDG_DATA_HOME in the test's own directory, so the default retrieval store (raw capture, and
    every call that names no store) is a fresh one and never the user's. Child processes inherit it."""
    home = tmp_path / "xdg"
    monkeypatch.setenv("XDG_DATA_HOME", str(home))
    return home


def tool_path(name: str) -> pathlib.Path:
    """Path of the driver `tool_<name>`; fails the test when it has not been built."""
    path = TOOLS_DIR / f"tool_{name}"
    if not path.exists():
        pytest.fail(f"{path} is missing: run `make test-cpp` first")
    return path


WORDS = "alpha beta gamma delta epsilon zeta theta kappa lambda sigma omega".split()


def log_records(seed, count, words=150):
    """A JSON document whose records are large enough that pruning markers pay off."""
    rng = random.Random(seed)
    return {"run": seed, "records": [
        {"id": seed * 10000 + i, "level": rng.choice(["info"] * 8 + ["warn", "error"]),
         "host": f"host-{rng.randrange(8)}", "msg": " ".join(rng.choice(WORDS) for _ in range(words))}
        for i in range(count)]}


def compact(value):
    """Compact JSON bytes, as the engine writes them for plain values."""
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False).encode()


def markers_in(value):
    """Every retrieval marker object ({"$nb_ref": ...}) inside a decoded JSON value, in order."""
    if isinstance(value, dict):
        if "$nb_ref" in value:
            yield value
        for v in value.values():
            yield from markers_in(v)
    elif isinstance(value, list):
        for v in value:
            yield from markers_in(v)


@pytest.fixture
def tool():
    return tool_path


@functools.cache
def tiktoken_o200k_base():
    """tiktoken built offline from the repository's rank file (tools/o200k_reference.py), once per
    session; skips the calling test when tiktoken is not installed."""
    pytest.importorskip("tiktoken")
    return o200k_reference.tiktoken_o200k_base()


class Mutating:
    """A value whose conversion (through __index__) runs `action`: it changes the container being
    converted half-way through."""

    def __init__(self, action):
        self.action = action

    def __index__(self):
        self.action()
        return 1

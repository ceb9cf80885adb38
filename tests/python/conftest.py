"""Shared fixtures: locate the C++ command-line drivers built by `make test-cpp`."""

import os
import pathlib

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
TOOLS_DIR = pathlib.Path(os.environ.get("NIMBREL_TOOLS_DIR", ROOT / "build" / "cpp" / "tests"))


def tool_path(name: str) -> pathlib.Path:
    """Path of the driver `tool_<name>`; fails the test when it has not been built."""
    path = TOOLS_DIR / f"tool_{name}"
    if not path.exists():
        pytest.fail(f"{path} is missing: run `make test-cpp` first")
    return path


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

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


@pytest.fixture
def tool():
    return tool_path

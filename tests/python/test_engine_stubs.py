"""The type stubs of nimbrel_engine: they agree with the runtime module (mypy's stubtest), a program
using the engine type-checks under `mypy --strict`, and the wheel installs them."""

import importlib.metadata
import os
import pathlib
import subprocess
import sys

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
STUBS = {"nimbrel.pyi": REPO / "python" / "nimbrel-stubs" / "__init__.pyi",
         "nimbrel_engine.pyi": REPO / "python" / "nimbrel_engine-stubs" / "__init__.pyi"}

pytest.importorskip("mypy")

SAMPLE = '''
import nimbrel
import nimbrel_engine

result: nimbrel.CompressionResult = nimbrel_engine.compress(
    b"a\\nb\\n", "auto", preset=nimbrel.Preset.BALANCED, encoding="auto", enable=("log_templates",),
    disable=[], task_scope="all", experimental=False, target_tokens=None)
kind: str = nimbrel_engine.detect_format(result.payload)
back: bytes = nimbrel_engine.decode(result.payload, "text")
one: int = nimbrel_engine.count_tokens("hello")
many: list[int] = nimbrel_engine.count_tokens([b"a", "b"])
print(kind, back, one, many, result.report.raw["engine"]["form"])
'''


@pytest.fixture(scope="module")
def stub_dir(tmp_path_factory):
    path = tmp_path_factory.mktemp("stubs")
    for name, source in STUBS.items():
        (path / name).write_text(source.read_text())
    return path


def test_stubs_agree_with_the_runtime(tmp_path, stub_dir):
    env = dict(os.environ, MYPYPATH=str(stub_dir))
    done = subprocess.run([sys.executable, "-m", "mypy.stubtest", "nimbrel_engine",
                           "--mypy-config-file", os.devnull],
                          cwd=tmp_path, env=env, capture_output=True, text=True)
    assert done.returncode == 0, done.stdout + done.stderr


def test_a_program_type_checks_and_runs(tmp_path, stub_dir):
    program = tmp_path / "uses.py"
    program.write_text(SAMPLE)
    env = dict(os.environ, MYPYPATH=str(stub_dir))
    checked = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-error-summary",
                              "--cache-dir", str(tmp_path / "cache"), str(program)],
                             cwd=tmp_path, env=env, capture_output=True, text=True)
    assert checked.returncode == 0, checked.stdout + checked.stderr
    ran = subprocess.run([sys.executable, str(program)], capture_output=True, text=True)
    assert ran.returncode == 0, ran.stderr


def test_wheel_installs_the_stub_package():
    try:
        files = importlib.metadata.distribution("nimbrel").files or []
    except importlib.metadata.PackageNotFoundError:
        pytest.skip("nimbrel is not installed as a distribution")
    names = {str(f).replace("\\", "/") for f in files}
    assert "nimbrel_engine-stubs/__init__.pyi" in names

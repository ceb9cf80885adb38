"""The type stubs (the `nimbrel-stubs` package): a realistic program type-checks under
`mypy --strict`, misuse is reported, the stubs agree with the runtime module (mypy's stubtest), and
the wheel installs them."""

import ast
import importlib.metadata
import os
import pathlib
import re
import subprocess
import sys
import textwrap

import pytest

import nimbrel

REPO = pathlib.Path(__file__).resolve().parents[2]
STUB = REPO / "python" / "nimbrel-stubs" / "__init__.pyi"

pytest.importorskip("mypy")

SAMPLE = '''
import pathlib
from typing import Any

import nimbrel


def run(store: pathlib.Path) -> list[bytes]:
    policy = nimbrel.PruningPolicy(keep_ratio=0.5, preserve_paths=("items",),
                                   retrieval_store=store, retrieval_namespace="ns")
    also = nimbrel.PruningPolicy(1, ["a"], str(store), None)
    ratio: float | None = policy.keep_ratio
    paths: list[str] = policy.preserve_paths + also.preserve_paths
    out: list[bytes] = []
    try:
        result: nimbrel.CompressionResult = nimbrel.compress(
            b'{"items": [1, 2, 3]}', format=nimbrel.InputFormat.JSON, preset="balanced",
            target_tokens=100, require_target=False, encoding=nimbrel.Encoding.TOON,
            pruning=policy)
        preview = nimbrel.inspect('{"a": 1}', format="json", preset=nimbrel.Preset.AGGRESSIVE)
        listed = nimbrel.compress([123, 125], format="json", encoding="json")
        report = result.report
        counts: list[int] = [report.original_tokens, report.compressed_tokens,
                             report.saved_tokens, int(nimbrel.Preset.AGGRESSIVE)]
        shares: list[float] = [report.savings_ratio, report.savings_pct, result.saved_pct()]
        names: list[str] = [report.schema_version, report.preset, report.format,
                            report.task_scope, *report.warnings, result.text]
        estimator: nimbrel.EstimatorInfo = report.estimator
        model: str | None = estimator.model
        flags: list[bool] = [estimator.is_exact, estimator.backend == "tiktoken",
                             report.status == nimbrel.Status.COMPRESSED,
                             report.status != nimbrel.Status.PASSTHROUGH]
        raw: dict[str, Any] = report.raw
        out += [result.payload, preview.payload, listed.payload,
                nimbrel.decode(result.payload, from_format="toon"), nimbrel.decode("{}")]
        marker: dict[str, Any] = {"$nb_ref": {"hash": "0" * 64, "alg": "sha256"}}
        out.append(nimbrel.retrieve(marker, retrieval_store=store, namespace="ns"))
    except nimbrel.BudgetUnmetError as exc:
        receipt: nimbrel.CompressionReport = exc.receipt
        print(receipt.compressed_tokens)
    except nimbrel.RetrievalError as exc:
        print(exc.args[0])
    except (nimbrel.InvalidInputError, nimbrel.SafetyError, nimbrel.EstimatorError,
            nimbrel.ConfigError, nimbrel.InternalError) as exc:
        print(str(exc))
    except nimbrel.NimbrelError:
        raise
    except RuntimeError as exc:  # an internal fault of the module
        print(exc)
    return out


if __name__ == "__main__":
    import sys
    run(pathlib.Path(sys.argv[1]))
'''

# Each line marked "# E" must draw a mypy error.
MISUSE = '''
import nimbrel

result = nimbrel.compress(b"{}")
nimbrel.compress(b"{}", format=3)  # E
nimbrel.compress(b"{}", "json")  # E
nimbrel.compress(b"{}", pruning={"keep_ratio": 0.5})  # E
nimbrel.inspect(b"{}", target_tokens=1.5)  # E
nimbrel.PruningPolicy(keep_ratio="0.5")  # E
nimbrel.PruningPolicy(preserve_paths=[1])  # E
result.payload = b""  # E
tokens: str = result.report.original_tokens  # E
nimbrel.Preset.BALANCED < nimbrel.Preset.AGGRESSIVE  # E
nimbrel.decode(b"", from_format=None)  # E
nimbrel.retrieve(b"abc")  # E
nimbrel.retrieve("abc", "/tmp")  # E
nimbrel.compress(b"{}", unknown=True)  # E
nimbrel.version  # E
nimbrel.compress(b"{}", format="jsn")  # E
nimbrel.inspect(b"{}", preset="agressive")  # E
nimbrel.compress(b"{}", encoding="yaml")  # E
nimbrel.decode(b"", from_format="txt")  # E
'''


@pytest.fixture(scope="module")
def stub_dir(tmp_path_factory):
    """The repository's stub as a top-level `nimbrel.pyi`, for MYPYPATH."""
    path = tmp_path_factory.mktemp("stubs")
    (path / "nimbrel.pyi").write_text(STUB.read_text())
    return path


@pytest.fixture(scope="module")
def mypy_cache(tmp_path_factory):
    return tmp_path_factory.mktemp("mypy-cache")


def run_mypy(args, cwd, stub_dir, mypy_cache):
    env = dict(os.environ)
    if stub_dir is not None:
        env["MYPYPATH"] = str(stub_dir)
    else:
        env.pop("MYPYPATH", None)
    return subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-error-summary", "--cache-dir",
         str(mypy_cache), *args],
        cwd=cwd, env=env, capture_output=True, text=True)


def test_sample_program_passes_strict_and_runs(tmp_path, stub_dir, mypy_cache):
    sample = tmp_path / "sample.py"
    sample.write_text(SAMPLE)
    checked = run_mypy([str(sample)], tmp_path, stub_dir, mypy_cache)
    assert checked.returncode == 0, checked.stdout + checked.stderr
    ran = subprocess.run([sys.executable, str(sample), str(tmp_path / "store")],
                         capture_output=True, text=True)
    assert ran.returncode == 0, ran.stderr


def test_misuse_is_reported(tmp_path, stub_dir, mypy_cache):
    program = tmp_path / "misuse.py"
    program.write_text(MISUSE)
    checked = run_mypy([str(program)], tmp_path, stub_dir, mypy_cache)
    expected = {n for n, line in enumerate(MISUSE.splitlines(), 1) if line.endswith("# E")}
    reported = {int(m.group(1)) for m in re.finditer(r"misuse\.py:(\d+): error", checked.stdout)}
    assert reported == expected, checked.stdout


def test_stub_names_follow_the_module_order():
    tree = ast.parse(STUB.read_text())
    public = [node.name for node in tree.body
              if isinstance(node, (ast.ClassDef, ast.FunctionDef)) and not node.name.startswith("_")]
    module = [name for name in vars(nimbrel) if not name.startswith("__")]
    assert public == module


def literal_names(alias):
    """The strings of a `Literal[...]` type alias of the stub."""
    tree = ast.parse(STUB.read_text())
    node = next(n for n in tree.body if isinstance(n, ast.AnnAssign) and n.target.id == alias)
    return [e.value for e in ast.walk(node.value) if isinstance(e, ast.Constant)]


@pytest.mark.parametrize("alias,members,call", [
    ("_FormatName", nimbrel.InputFormat, lambda name: nimbrel.inspect(b"{}", format=name)),
    ("_PresetName", nimbrel.Preset, lambda name: nimbrel.inspect(b"{}", preset=name)),
    ("_EncodingName", nimbrel.Encoding, lambda name: nimbrel.inspect(b"{}", format="json", encoding=name)),
])
def test_literal_names_are_every_member_and_accepted(alias, members, call):
    names = literal_names(alias)
    assert sorted(names) == sorted(m.lower() for m in vars(members) if m.isupper())
    for name in names:
        call(name)


def test_decode_format_names_are_accepted():
    valid_input = {"auto": b"[1]", "json": b"[1]", "toon": b"a: 1", "text": b"x"}
    names = literal_names("_DecodeFormatName")
    assert sorted(names) == sorted(valid_input)
    for name in names:
        nimbrel.decode(valid_input[name], from_format=name)


def test_stub_docstrings_are_the_runtime_docstrings():
    """Editors show the stub's docstrings; they must not drift from the module's."""
    tree = ast.parse(STUB.read_text())
    functions = [node for node in tree.body if isinstance(node, ast.FunctionDef)]
    assert len(functions) == 4
    for node in functions:
        runtime = getattr(nimbrel, node.name).__doc__
        assert ast.get_docstring(node) == runtime, node.name


def stubtest(stub_dir, tmp_path):
    env = dict(os.environ, MYPYPATH=str(stub_dir))
    return subprocess.run([sys.executable, "-m", "mypy.stubtest", "nimbrel", "--mypy-config-file",
                           os.devnull], cwd=tmp_path, env=env, capture_output=True, text=True)


def test_stubs_agree_with_the_runtime(tmp_path, stub_dir):
    done = stubtest(stub_dir, tmp_path)
    assert done.returncode == 0, done.stdout + done.stderr


@pytest.mark.parametrize("old,new,complaint", [
    ("    pruning: PruningPolicy | None = None,\n) -> CompressionResult:\n    \"\"\"Compress",
     ") -> CompressionResult:\n    \"\"\"Compress", "nimbrel.compress"),
    ("def decode(payload: _Payload, *, from_format: _DecodeFormatName = \"auto\")",
     "def decode(payload: _Payload, from_format: _DecodeFormatName = \"auto\")", "nimbrel.decode"),
    ("    def saved_pct(self) -> float: ...\n",
     "    def saved_pct(self) -> float: ...\n    def gone(self) -> None: ...\n",
     "nimbrel.CompressionResult.gone"),
])
def test_stubtest_catches_disagreement(tmp_path, old, new, complaint):
    """The agreement check has teeth: a stub that drifts from the runtime fails it."""
    text = STUB.read_text()
    assert old in text
    broken = tmp_path / "broken"
    broken.mkdir()
    (broken / "nimbrel.pyi").write_text(text.replace(old, new, 1))
    done = stubtest(broken, tmp_path)
    assert done.returncode != 0
    assert complaint in done.stdout


def test_wheel_installs_the_stub_package(tmp_path, mypy_cache):
    try:
        files = importlib.metadata.distribution("nimbrel").files or []
    except importlib.metadata.PackageNotFoundError:
        pytest.skip("nimbrel is not installed as a distribution")
    installed = [f for f in files if str(f).replace("\\", "/") == "nimbrel-stubs/__init__.pyi"]
    assert installed, "the wheel does not carry nimbrel-stubs/__init__.pyi"
    assert pathlib.Path(installed[0].locate()).read_text() == STUB.read_text()
    # mypy finds the installed package on its own (PEP 561), without MYPYPATH.
    program = tmp_path / "uses.py"
    program.write_text(textwrap.dedent('''
        import nimbrel
        reveal_type(nimbrel.compress(b"").report.estimator)
    '''))
    checked = run_mypy([str(program)], tmp_path, None, mypy_cache)
    assert 'Revealed type is "nimbrel.EstimatorInfo"' in checked.stdout, checked.stdout

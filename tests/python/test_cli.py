"""The `nimbrel` command end to end: bytes in and out, reports, exit codes."""

import json
import os
import pathlib
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
EXAMPLES = ROOT / "examples"


def cli(*args, stdin=b"", env_extra=None):
    env = dict(os.environ)
    env.update(env_extra or {})
    return subprocess.run([sys.executable, "-m", "nimbrel_cli.main", *map(str, args)], input=stdin,
                          capture_output=True, env=env)


@pytest.fixture
def store(tmp_path):
    return tmp_path / "store"


def records(n):
    # Items vary in shape and carry long texts, so a marker is much cheaper than an item and
    # neither folding nor the dictionary can beat pruning.
    return {"items": [{"id": i, "status": "failed" if i % 17 == 0 else "ok", "latency_ms": 10 + (i * 7) % 50,
                       f"field_{i % 5}": " ".join(f"step {k} of request {i} on worker {(i * k) % 13}" for k in range(12))}
                      for i in range(n)]}


def test_compress_then_decode_restores_the_document(tmp_path):
    src = EXAMPLES / "api_issues_page.json"
    out = tmp_path / "out.json"
    r = cli("compress", src, "--format", "json", "-o", out)
    assert r.returncode == 0, r.stderr
    assert b"tokens" in r.stderr and b"->" in r.stderr
    decoded = cli("decode", out)
    assert decoded.returncode == 0, decoded.stderr
    assert json.loads(decoded.stdout) == json.loads(src.read_bytes())


def test_toon_output_decodes(tmp_path):
    src = EXAMPLES / "api_issues_page.json"
    r = cli("compress", src, "--format", "json", "--encoding", "toon", "--quiet")
    assert r.returncode == 0 and r.stderr == b""
    back = cli("decode", "--from", "toon", stdin=r.stdout)
    assert back.returncode == 0, back.stderr
    assert json.loads(back.stdout) == json.loads(src.read_bytes())


def test_report_json_has_the_full_report():
    r = cli("compress", "--format", "json", "--report", "json", stdin=b'{"a": [1, 2, 3]}')
    assert r.returncode == 0, r.stderr
    report = json.loads(r.stderr)
    assert report["schema_version"] == "2.0" and report["format"] == "json"
    assert r.stdout == b'{"a":[1,2,3]}'


def test_stdin_stdout_bytes_are_exact_for_opaque_payloads():
    text = "caf\u00e9 \u4e2d\u6587 \U0001f600 \x00\x01\x7f\r\n".encode() * 50
    r = cli("compress", "--quiet", stdin=text)
    assert r.returncode == 0, r.stderr
    assert r.stdout == text
    # Invalid UTF-8 becomes U+FFFD in the redacted output (as Python's "replace" decodes it);
    # an inspection hands the input back untouched.
    payload = bytes(range(256)) * 4 + b"\xff\xfe tail \x00"
    r = cli("compress", "--quiet", stdin=payload)
    assert r.returncode == 0, r.stderr
    assert r.stdout == payload.decode("utf-8", "replace").encode()
    r = cli("inspect", "--format", "plain_text", "--quiet", stdin=payload)
    assert r.returncode == 0 and r.stdout == payload


def test_pruning_then_retrieve_every_marker(tmp_path, store):
    src = tmp_path / "doc.json"
    src.write_text(json.dumps(records(200)))
    r = cli("compress", src, "--format", "json", "--keep-ratio", "0.2", "--store", store, "--quiet")
    assert r.returncode == 0, r.stderr
    out = json.loads(r.stdout)
    markers = [item for item in out["items"] if isinstance(item, dict) and "$nb_ref" in item]
    assert markers
    originals = {json.dumps(x, separators=(",", ":")) for x in records(200)["items"]}
    for marker in markers[:20]:
        got = cli("retrieve", json.dumps(marker), "--store", store)
        assert got.returncode == 0, got.stderr
        assert got.stdout.decode() in originals


@pytest.mark.parametrize("args,stdin,status", [
    (["compress", "--format", "json"], b"{not json", 3),
    (["compress", "--format", "xml"], b"{}", 4),
    (["compress", "--keep-ratio", "1.5"], b"{}", 4),
    (["retrieve", "0" * 64, "--store", "/nonexistent/nimbrel-store"], b"", 7),
    (["retrieve", "not-a-hash"], b"", 3),
    (["compress", "--format", "json", "--target-tokens", "1", "--require-target"], b'{"key": "value value value"}', 8),
    (["decode", "--from", "yaml"], b"{}", 4),
    (["compress", "/nonexistent/input.json"], b"", 10),
    (["frobnicate"], b"", 2),
])
def test_exit_codes(args, stdin, status):
    r = cli(*args, stdin=stdin)
    assert r.returncode == status, r.stderr
    assert b"Traceback" not in r.stderr
    if status != 2:
        assert r.stderr.splitlines()[-1].startswith(b"nimbrel: ")


def test_count_prints_exact_tokens():
    r = cli("count", stdin=b"hello world")
    assert r.returncode == 0, r.stderr
    assert r.stdout == b"2\n"


def test_help_documents_exit_codes():
    r = cli("--help")
    assert r.returncode == 0
    assert b"exit status" in r.stdout and b"8   token target not met" in r.stdout

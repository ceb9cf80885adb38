"""The `nimbrel` command end to end: bytes in and out, reports, option checks, exit codes,
interrupts."""

import importlib.metadata
import json
import os
import pathlib
import pty
import re
import signal
import stat
import subprocess
import sys
import threading
import time

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
EXAMPLES = ROOT / "examples"
NIMBREL = [sys.executable, "-m", "nimbrel_cli"]


def cli(*args, stdin=b"", cwd=None):
    return subprocess.run([*NIMBREL, *map(str, args)], input=stdin, capture_output=True, cwd=cwd)


@pytest.fixture
def store(tmp_path):
    return tmp_path / "store"


def records(n):
    # Items vary in shape and carry long texts, so a marker is much cheaper than an item and
    # neither folding nor the dictionary can beat pruning.
    return {"items": [{"id": i, "status": "failed" if i % 17 == 0 else "ok", "latency_ms": 10 + (i * 7) % 50,
                       f"field_{i % 5}": " ".join(f"step {k} of request {i} on worker {(i * k) % 13}" for k in range(12))}
                      for i in range(n)]}


CHAT_WITH_LINE_BREAK = json.dumps({"model": "m", "messages": [
    {"role": "system", "content": "Answer briefly.\nNever guess."},
    {"role": "user", "content": "What failed?"}]}, indent=2).encode()


# ---- Bytes in and out ----------------------------------------------------------------------------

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


def test_stdin_stdout_bytes_are_exact_for_opaque_payloads():
    text = "caf\u00e9 \u4e2d\u6587 \U0001f600 \x00\x01\x7f\r\n".encode() * 50
    r = cli("compress", "--quiet", stdin=text)
    assert r.returncode == 0, r.stderr
    # The engine writes these repeated lines as a readable form; decoding gives back every byte.
    assert cli("decode", "--from", "text", stdin=r.stdout).stdout == text
    # Invalid UTF-8 becomes U+FFFD in the redacted output (as Python's "replace" decodes it);
    # an inspection asked for the payload hands the input back untouched.
    payload = bytes(range(256)) * 4 + b"\xff\xfe tail \x00"
    r = cli("compress", "--quiet", stdin=payload)
    assert r.returncode == 0, r.stderr
    decoded = cli("decode", "--from", "text", stdin=r.stdout).stdout
    assert decoded == payload.decode("utf-8", "replace").encode()
    r = cli("inspect", "--format", "plain_text", "--payload", "--quiet", stdin=payload)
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


@pytest.mark.parametrize("refused", ["a/b", "store is a file"])
def test_a_refused_store_keeps_everything_and_the_summary_says_why(tmp_path, store, refused):
    src = tmp_path / "doc.json"
    src.write_text(json.dumps(records(60)))
    if refused == "store is a file":
        store.write_text("x")
        args = []
    else:
        args = ["--namespace", refused]
    r = cli("compress", src, "--format", "json", "--keep-ratio", "0.2", "--store", store, *args)
    assert r.returncode == 0, r.stderr
    assert b"$nb_ref" not in r.stdout
    summary = r.stderr.decode()
    assert "warning: json_prune kept " in summary, summary
    assert "the retrieval store could not take them" in summary
    assert ('invalid retrieval namespace: "a/b"' if refused == "a/b" else str(store)) in summary
    written = [] if store.is_file() else [p for p in store.rglob("*") if p.is_file()]
    assert [p.name for p in written] in ([], [".nimbrel.lock"])


def run_on_terminal(args, stdin):
    """Run the command with standard output on a pseudo-terminal; returns (status, output)."""
    master, slave = pty.openpty()
    proc = subprocess.Popen([*NIMBREL, *args], stdin=subprocess.PIPE, stdout=slave,
                            stderr=subprocess.PIPE)
    os.close(slave)
    proc.stdin.write(stdin)
    proc.stdin.close()
    chunks = []
    while True:
        try:
            chunk = os.read(master, 65536)
        except OSError:  # EIO: the terminal's other side is closed
            break
        if not chunk:
            break
        chunks.append(chunk)
    os.close(master)
    proc.stderr.read()
    proc.wait()
    # The terminal turns each line feed into CR LF.
    return proc.returncode, b"".join(chunks).replace(b"\r\n", b"\n")


@pytest.mark.parametrize("args,stdin,expected", [
    (["compress", "-f", "json", "-q"], b'{"a": [1, 2]}', b'{"a":[1,2]}'),
    (["decode", "--from", "json"], b'{"a":[1,2]}', b'{"a":[1,2]}'),
    (["compress", "-q"], b"ends with a line feed\n", b"ends with a line feed\n"),
])
def test_terminal_output_ends_with_a_line_feed_pipes_stay_exact(args, stdin, expected):
    piped = cli(*args, stdin=stdin)
    assert piped.returncode == 0 and piped.stdout == expected
    status, shown = run_on_terminal(args, stdin)
    assert status == 0
    assert shown == (expected if expected.endswith(b"\n") else expected + b"\n")


def test_output_file_is_exact_and_a_fifo_stays_a_fifo(tmp_path):
    out = tmp_path / "out.json"
    out.write_bytes(b"old")
    out.chmod(0o640)
    assert cli("compress", "-f", "json", "-q", "-o", out, stdin=b'{"a": 1}').returncode == 0
    assert out.read_bytes() == b'{"a":1}'
    assert stat.S_IMODE(out.stat().st_mode) == 0o640
    # A named pipe (like /dev/null or /dev/stdout) is written to, not replaced by a file.
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    received = []
    reader = threading.Thread(target=lambda: received.append(fifo.read_bytes()))
    reader.start()
    r = cli("compress", "-f", "json", "-q", "-o", fifo, stdin=b'{"b": 2}')
    reader.join(10)
    assert r.returncode == 0, r.stderr
    assert received == [b'{"b":2}'] and stat.S_ISFIFO(fifo.stat().st_mode)
    assert sorted(p.name for p in tmp_path.iterdir() if p.name != "xdg") == ["fifo", "out.json"]


# ---- Version and module form ---------------------------------------------------------------------

def test_version_comes_from_the_package_metadata():
    version = importlib.metadata.version("nimbrel")
    declared = re.search(r'^version = "([^"]+)"', (ROOT / "pyproject.toml").read_text(), re.M)
    assert declared and version == declared.group(1)
    for args in (["--version"], ["-V"]):
        r = cli(*args)
        assert (r.returncode, r.stdout, r.stderr) == (0, f"nimbrel {version}\n".encode(), b"")
    script = pathlib.Path(sys.executable).with_name("nimbrel")
    if script.exists():  # the console script installed with the wheel
        r = subprocess.run([script, "--version"], capture_output=True)
        assert r.stdout == f"nimbrel {version}\n".encode()


# ---- Bad command lines: exit 2, one line, the valid values and the closest one ------------------

@pytest.mark.parametrize("args,expected", [
    (["compress", "-f", "xml"], "argument -f/--format: invalid format 'xml' (choose from auto, json, "
                                "openai_json, anthropic_json, json_lines, log, plain_text, text, command_output, "
                                "git_diff, toon)"),
    (["compress", "-f", "toon"], "TOON is an output encoding (--encoding toon); the input's format is json"),
    (["compress", "--format", "jsn"], "did you mean 'json'?"),
    (["inspect", "-f", "plain-text"], "did you mean 'plain_text'?"),
    (["compress", "-p", "agressive"], "invalid preset 'agressive' (choose from conservative, balanced, "
                                      "aggressive); did you mean 'aggressive'?"),
    (["compress", "-e", "tson"], "(choose from json, toon, auto); did you mean 'toon'?"),
    (["compress", "-t", "-1"], "argument -t/--target-tokens: invalid token target '-1': expected a whole "
                               "number of tokens, 0 or more"),
    (["compress", "--target-tokens", "abc"], "invalid token target 'abc'"),
    (["compress", "-t", "1.5"], "invalid token target '1.5'"),
    (["compress", "-t", str(2**64)], "invalid token target"),
    (["compress", "-k", "1.5"], "argument -k/--keep-ratio: invalid keep ratio '1.5': expected a number "
                                "greater than 0 and at most 1"),
    (["compress", "-k", "0"], "invalid keep ratio '0'"),
    (["compress", "-k", "-0.5"], "invalid keep ratio '-0.5'"),
    (["compress", "-k", "nan"], "invalid keep ratio 'nan'"),
    (["compress", "--keep-ratio", "half"], "invalid keep ratio 'half'"),
    (["compress", "--report", "yaml"], "invalid report 'yaml' (choose from summary, json)"),
    (["decode", "--from", "yaml"], "invalid format 'yaml' (choose from auto, json, openai_json"),
    (["decode", "--from", "txt"], "did you mean 'text'?"),
    (["frobnicate"], "invalid command 'frobnicate' (choose from compress, inspect, decode, retrieve, count"),
    (["compres"], "did you mean 'compress'?"),
    ([], "the following arguments are required: COMMAND"),
    (["compress", "--bogus"], "nimbrel compress: error: unrecognized option '--bogus' (see 'nimbrel compress --help')"),
    (["compress", "--fromat", "json"], "nimbrel compress: error: unrecognized option '--fromat'; did you mean '--format'?"),
    (["decode", "--frmo=json"], "nimbrel decode: error: unrecognized option '--frmo'; did you mean '--from'?"),
    (["chat", "--reprot", "json"], "nimbrel chat: error: unrecognized option '--reprot'; did you mean '--report'?"),
    (["count", "a", "--engine", "nimbrel"], "nimbrel count: error: unrecognized option '--engine' (see"),
])
def test_bad_command_lines_exit_2_with_one_line(args, expected):
    r = cli(*args, stdin=b"{}")
    assert r.returncode == 2, r.stderr
    lines = r.stderr.decode().splitlines()
    assert len(lines) == 1 and expected in lines[0], r.stderr
    assert lines[0].startswith("nimbrel") and ": error: " in lines[0]
    assert r.stdout == b""


# ---- Failures: exit status and a one-line message ------------------------------------------------

@pytest.mark.parametrize("args,stdin,status,message", [
    (["compress", "--format", "json"], b"{not json", 3, "nimbrel: invalid input: invalid JSON: "),
    (["compress", "-f", "plain_text", "-e", "toon"], b"x", 3, "TOON encoding is only valid for generic JSON"),
    (["compress", "--prune"], b"{}", 4, "nimbrel: invalid configuration: pruning requires target_tokens"),
    (["retrieve", "0" * 64, "--store", "/nonexistent/nimbrel-store"], b"", 7, "nimbrel: not retrievable: "),
    (["retrieve", "not-a-hash"], b"", 3, "nimbrel: invalid input: "),
    (["compress", "--format", "json", "--target-tokens", "1", "--require-target"],
     b'{"key": "value value value"}', 8, "nimbrel: token budget unmet: achieved "),
    (["decode", "--engine", "nimbrel"], b"plain words, neither JSON nor TOON\nsecond line\n", 3,
     "pass --from json, toon, or text"),
    (["compress", "/nonexistent/input.json"], b"", 10, "nimbrel: cannot read /nonexistent/input.json: "),
    (["compress", "-f", "json", "-o", "/nonexistent/dir/out.json"], b"{}", 10,
     "nimbrel: cannot write /nonexistent/dir/out.json: "),
])
def test_failures_exit_with_their_status_and_one_line(args, stdin, status, message):
    r = cli(*args, stdin=stdin)
    assert r.returncode == status, r.stderr
    assert b"Traceback" not in r.stderr
    assert r.stderr.decode().splitlines()[-1].startswith(message) or \
        message in r.stderr.decode().splitlines()[-1], r.stderr


# ---- The summary says why nothing (or not more) was saved ----------------------------------------

PRUNABLE = json.dumps(records(120)).encode()


@pytest.mark.parametrize("args,stdin,expected", [
    (["compress", "-f", "json"], (EXAMPLES / "api_issues_page.json").read_bytes(),
     ["8362 -> 3967 tokens, saved 4395 (52.6%), json/balanced",
      "applied: json_minify, json_field_fold, json_value_dict"]),
    # a protected chat text with a line break cannot stay verbatim in JSON output
    (["compress", "-f", "openai_json"], CHAT_WITH_LINE_BREAK,
     ["saved 0 (0.0%)", "applied: none",
      "json_minify rolled back: a protected message (system prompt or last user turn) holds a line "
      "break, tab, quote or backslash, which JSON writes escaped, so it cannot stay verbatim"]),
    (["compress", "--engine", "nimbrel", "-f", "auto"], b'{"a": 1}',
     ["json/balanced (detected json; declare another with --format)"]),
    (["compress", "-f", "json"], b'{"a":[{"x":1},{"x":2}]}',
     ["skipped (would add tokens): json_field_fold", "no token gain: json_minify, json_value_dict"]),
    (["compress", "-f", "plain_text"], b"x=1\nx=2\nx=3\n", ["skipped (would add tokens): log_field_fold"]),
    (["compress", "-f", "json", "-e", "toon"], (EXAMPLES / "api_issues_page.json").read_bytes(),
     [re.compile(r"TOON output is \d+ tokens larger than the JSON")]),
    (["compress", "-f", "json", "-t", "5"], b'{"text": "' + b"many words " * 50 + b'"}',
     ["target 5 not met (best effort)"]),
    (["compress", "-f", "openai_json", "-t", "3"], CHAT_WITH_LINE_BREAK,
     [re.compile(r"target 3 unreachable: below the protected floor of \d+ tokens")]),
    (["compress", "-f", "json", "-k", "0.2"], PRUNABLE,
     [re.compile(r"applied: json_minify, json_prune \(items: \d+ of 120 items dropped\)"),
      re.compile(r"whole input and \d+ dropped items stored for retrieval \(namespace \"default\"\)")]),
    (["compress", "-f", "json", "--prune", "-t", "100000"], PRUNABLE,
     ["applied: none; skipped (target already met): json_minify, json_prune, json_field_fold, "
      "json_value_dict", "target 100000 met",
      "whole input stored for retrieval"]),
    (["inspect", "-f", "json", "-k", "0.2", "--payload"], PRUNABLE,
     ["preview: ", "json_prune ("]),
    (["compress", "-f", "json", "-k", "0.2", "--preserve-path", "/items", "--preserve-path", "items",
      "--preserve-path", "$.items"], PRUNABLE,
     ["preserve path '/items' matches no array of this document (paths are dotted key names such as "
      "'items' or 'data.rows', not JSON Pointer or JSONPath; did you mean 'items'?)",
      "preserve path '$.items' matches no array"]),
])
def test_summary_says_what_was_saved_and_why_not_more(args, stdin, expected):
    r = cli(*args, stdin=stdin)
    assert r.returncode == 0, r.stderr
    lines = r.stderr.decode().splitlines()
    assert len(lines) == 1, r.stderr
    for part in expected:
        if isinstance(part, str):
            assert part in lines[0], lines[0]
        else:
            assert part.search(lines[0]), lines[0]
    if "--preserve-path" in args:
        assert "preserve path 'items'" not in lines[0]


@pytest.mark.parametrize("path,declared,detected", [
    ("api_issues_page.json", "json", "json"),
    ("app.log", "log", "log"),
    ("chat_tool_results.openai.json", "openai_json", "openai_json"),
    ("change.diff", "git_diff", "git_diff"),
])
@pytest.mark.parametrize("engine", ["nimbrel_engine", "nimbrel"])
def test_an_undeclared_format_is_detected_and_saves_what_declaring_it_saves(path, declared, detected, engine):
    given = (EXAMPLES / path).read_bytes()
    found = cli("compress", "--engine", engine, EXAMPLES / path)
    named = cli("compress", "--engine", engine, "-f", declared, EXAMPLES / path)
    assert found.returncode == named.returncode == 0, found.stderr + named.stderr
    assert found.stdout == named.stdout and len(found.stdout) <= len(given)
    assert f"(detected {detected}; declare another with --format)" in found.stderr.decode()
    assert b"detected" not in named.stderr


def test_whole_input_not_stored_says_why(store):
    # A credential anywhere in the input: its items are pruned, but the store refuses the whole input.
    document = records(60)
    document["auth"] = "Bearer abcdefghijklmnopqrstuvwxyz012345"
    r = cli("compress", "-f", "json", "-k", "0.2", "--store", store, stdin=json.dumps(document).encode())
    assert r.returncode == 0, r.stderr
    assert ("whole input not stored (the input holds what looks like a credential, which the store refuses)"
            in r.stderr.decode())


@pytest.mark.parametrize("args", [
    ["compress", "-f", "json"], ["inspect", "-f", "json"], ["decode", "--from", "json"], ["count"],
    ["chat"], ["retrieve", "0" * 64, "--store", "/nonexistent/nimbrel-store"],
])
def test_quiet_prints_no_report_on_any_subcommand(args):
    request = (EXAMPLES / "chat_tool_results.openai.json").read_bytes()
    r = cli(*args, "-q", stdin=request)
    if args[0] == "retrieve":  # an error is still reported
        assert r.returncode == 7 and r.stderr.startswith(b"nimbrel: not retrievable: ")
        return
    assert r.returncode == 0 and r.stderr == b"", r.stderr
    assert (r.stdout == b"") == (args[0] == "inspect")


def test_format_names_are_the_same_for_compress_and_decode(tmp_path):
    log = (EXAMPLES / "app.log").read_bytes()
    for name in ("text", "plain_text", "log"):
        folded = cli("compress", "-f", name, "-q", stdin=log)
        assert folded.returncode == 0, folded.stderr
        back = cli("decode", "--from", name, stdin=folded.stdout)
        assert back.returncode == 0 and back.stdout == log, back.stderr


def test_budget_unmet_prints_the_summary_then_the_error():
    r = cli("compress", "-f", "json", "-t", "5", "--require-target",
            stdin=b'{"text": "' + b"many words " * 50 + b'"}')
    assert r.returncode == 8
    summary, error = r.stderr.decode().splitlines()
    assert "target 5 not met (best effort)" in summary
    achieved = re.search(r"-> (\d+) tokens", summary).group(1)
    assert error == f"nimbrel: token budget unmet: achieved {achieved} tokens"


# ---- JSON reports: valid JSON on their own, also on failure; --report-file -----------------------

@pytest.mark.parametrize("args,stdin,status", [
    (["compress", "-f", "json", "--report", "json"], b'{"a": [1, 2, 3]}', 0),
    (["compress", "-f", "json", "--report", "json"], b'{"a": [1, 2', 3),
    (["compress", "-f", "json", "--report", "json", "-t", "1", "--require-target"], b'{"a": "b c d e"}', 8),
    (["compress", "--report", "json", "/nonexistent/input.json"], b"", 10),
    (["compress", "-f", "json", "--prune", "--report", "json"], b"{}", 4),
])
def test_report_json_is_one_json_document(args, stdin, status, tmp_path):
    report_file = tmp_path / "report.json"
    r = cli(*args, "--report-file", report_file, stdin=stdin)
    assert r.returncode == status, r.stderr
    report = json.loads(r.stderr)  # nothing else is written to standard error
    assert json.loads(report_file.read_bytes()) == report
    if status == 0:
        assert report["schema_version"] == "2.0" and "error" not in report
        assert r.stdout == b'{"a":[1,2,3]}'
    else:
        assert report["error"]["exit_status"] == status and report["error"]["message"]
        assert r.stdout == b""
    if status == 8:  # the receipt of a missed target is the report itself
        assert report["budget"]["status"] == "best_effort"
        assert report["error"]["type"] == "BudgetUnmetError"


def test_report_file_keeps_the_summary_on_stderr(tmp_path):
    report_file = tmp_path / "report.json"
    r = cli("compress", "-f", "json", "--report-file", report_file, stdin=b'{"a": [1, 2, 3]}')
    assert r.returncode == 0
    assert r.stdout == b'{"a":[1,2,3]}'
    assert r.stderr.startswith(b"12 -> 9 tokens") and r.stderr.count(b"\n") == 1
    assert json.loads(report_file.read_bytes())["format"] == "json"
    # A failure is written into the file too.
    r = cli("compress", "-f", "json", "--report-file", report_file, stdin=b"{")
    assert r.returncode == 3 and r.stderr.startswith(b"nimbrel: invalid input: ")
    assert json.loads(report_file.read_bytes())["error"]["type"] == "InvalidInputError"


# ---- inspect prints the report -------------------------------------------------------------------

def test_inspect_prints_the_report_not_the_payload(tmp_path):
    payload = (EXAMPLES / "api_issues_page.json").read_bytes()
    r = cli("inspect", "-f", "json", stdin=payload)
    assert r.returncode == 0 and r.stderr == b""
    assert r.stdout.startswith(b"preview: 8362 -> 3967 tokens") and r.stdout.count(b"\n") == 1
    r = cli("inspect", "-f", "json", "--report", "json", stdin=payload)
    assert json.loads(r.stdout)["compressed_tokens"] == 3967 and r.stderr == b""
    out = tmp_path / "report.txt"
    r = cli("inspect", "-f", "json", "-o", out, stdin=payload)
    assert r.stdout == b"" and out.read_bytes().startswith(b"preview: ")
    r = cli("inspect", "-f", "json", "--payload", stdin=payload)
    assert r.stdout == payload and r.stderr.startswith(b"preview: 8362 -> 3967")


# ---- count ---------------------------------------------------------------------------------------

def test_count_is_like_wc(tmp_path):
    a, b = tmp_path / "a.txt", tmp_path / "b.txt"
    a.write_bytes(b"hello world")
    b.write_bytes(b"hello world " * 500)
    assert cli("count", stdin=b"hello world").stdout == b"2\n"
    assert cli("count", "-", stdin=b"hello world").stdout == b"2\n"
    assert cli("count", a).stdout == f"2 {a}\n".encode()
    r = cli("count", a, b)
    assert r.returncode == 0 and r.stderr == b""
    assert r.stdout.decode().splitlines() == [f"   2 {a}", f"1001 {b}", "1003 total"]
    # special-token text is one token; bytes that are not UTF-8 count as U+FFFD
    assert cli("count", stdin=b"<|endoftext|>").stdout == b"1\n"
    assert cli("count", stdin=b"a \xff b").stdout == cli("count", stdin="a \ufffd b".encode()).stdout
    # an unreadable file is reported, the others are still counted
    r = cli("count", a, tmp_path / "missing", b)
    assert r.returncode == 10
    assert r.stdout.decode().splitlines() == [f"   2 {a}", f"1001 {b}", "1003 total"]
    assert r.stderr.decode() == f"nimbrel: cannot read {tmp_path / 'missing'}: No such file or directory\n"


# ---- Help ----------------------------------------------------------------------------------------

@pytest.mark.parametrize("command,description,codes", [
    ([], "Make LLM prompt payloads smaller", [0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 130]),
    (["compress"], "one-line summary of what was saved", [0, 2, 3, 8, 10, 130]),
    (["inspect"], "print the report of what compress", [0, 2, 3, 130]),
    (["decode"], "--from text is needed for the outputs of plain_text", [0, 1, 2, 3, 9, 10, 130]),
    (["retrieve"], "Fetch an item that pruning dropped", [0, 1, 2, 3, 7, 10, 130]),
    (["count"], "exact o200k_base token count of each input, like wc", [0, 1, 2, 6, 10, 130]),
    (["chat"], "Compress the tool results inside a chat request", [0, 1, 2, 3, 10, 130]),
])
def test_help_describes_the_command_and_its_exit_statuses(command, description, codes):
    r = cli(*command, "--help")
    assert r.returncode == 0
    text = r.stdout.decode()
    assert description in " ".join(text.split())
    listed = [int(m) for m in re.findall(r"^  (\d+)\s", text.split("exit status:")[1], re.M)]
    assert set(codes) <= set(listed)


# ---- Ctrl-C ----------------------------------------------------------------------------------------

def interruptible():
    """Gives the command the default Ctrl-C: a test run started in the background inherits an
    ignored SIGINT, which Python would keep ignoring."""
    signal.signal(signal.SIGINT, signal.SIG_DFL)


def worker_of(proc, timeout=30):
    """The pid of the child process that runs the command, once it exists."""
    children = pathlib.Path(f"/proc/{proc.pid}/task/{proc.pid}/children")
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if children.exists():
            pids = children.read_text().split()
            if pids:
                return int(pids[0])
        time.sleep(0.01)
    return None


def cpu_seconds(pid):
    fields = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


@pytest.mark.skipif(not pathlib.Path("/proc/self/task").exists(), reason="needs /proc")
def test_ctrl_c_during_a_long_call_exits_130_and_leaves_no_partial_file(tmp_path):
    big = tmp_path / "big.json"
    big.write_text(json.dumps({"items": [
        {"id": i, "msg": " ".join(f"word{(i * k) % 97}" for k in range(40)), "v": i % 7}
        for i in range(60000)]}))
    out = tmp_path / "out.json"
    out.write_bytes(b"previous output")
    proc = subprocess.Popen([*NIMBREL, "compress", big, "-f", "json", "-o", out],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            preexec_fn=interruptible)
    worker = worker_of(proc)
    assert worker is not None
    # Wait until the worker is inside the module's call (it has read and parsed the input).
    deadline = time.monotonic() + 30
    while cpu_seconds(worker) < 0.3 and time.monotonic() < deadline:
        time.sleep(0.02)
    assert proc.poll() is None, "the call finished before it could be interrupted"
    proc.send_signal(signal.SIGINT)
    stdout, stderr = proc.communicate(timeout=10)
    assert proc.returncode == 130
    assert stderr == b"nimbrel: interrupted\n" and stdout == b""
    assert out.read_bytes() == b"previous output"
    assert sorted(p.name for p in tmp_path.iterdir() if p.name != "xdg") == ["big.json", "out.json"]
    assert not pathlib.Path(f"/proc/{worker}").exists() or \
        "Z" in pathlib.Path(f"/proc/{worker}/stat").read_text().rsplit(")", 1)[1].split()[0]


@pytest.mark.skipif(not pathlib.Path("/proc/self/task").exists(), reason="needs /proc")
def test_ctrl_c_while_waiting_for_input_exits_130():
    proc = subprocess.Popen([*NIMBREL, "count"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, preexec_fn=interruptible)
    assert worker_of(proc) is not None
    proc.send_signal(signal.SIGINT)
    proc.wait(timeout=10)  # standard input stays open: the worker is still waiting for it
    assert (proc.returncode, proc.stdout.read(), proc.stderr.read()) == (130, b"", b"nimbrel: interrupted\n")
    proc.stdin.close()


def alive(pid):
    """Whether `pid` runs (a zombie, dead but not yet waited for, does not count)."""
    try:
        state = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
    except (FileNotFoundError, ProcessLookupError):
        return False
    return state != "Z"


@pytest.mark.skipif(not pathlib.Path("/proc/self/task").exists(), reason="needs /proc")
@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGKILL, signal.SIGHUP])
def test_the_work_ends_with_the_command(tmp_path, signum):
    # The worker waits for its input on a pipe the test holds, so it is surely still working when
    # the command is stopped; the input then arrives, and nothing may come of it.
    out = tmp_path / "out.json"
    proc = subprocess.Popen([*NIMBREL, "compress", "-f", "json", "-o", out, "-q"], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    worker = worker_of(proc)
    assert worker is not None
    proc.send_signal(signum)
    proc.wait(timeout=10)
    assert proc.returncode == -signum  # it ends by the signal, as an uncaught one would end it
    deadline = time.monotonic() + 10
    while alive(worker) and time.monotonic() < deadline:
        time.sleep(0.02)
    assert not alive(worker)
    try:
        proc.stdin.write(json.dumps(records(50)).encode())
        proc.stdin.close()
    except BrokenPipeError:
        pass
    time.sleep(0.5)
    assert sorted(p.name for p in tmp_path.iterdir() if p.name != "xdg") == []


def shell(script, cwd):
    """Runs a shell line with `nimbrel` as this interpreter's command, without capturing the streams
    the line closes itself."""
    command = " ".join(f"'{a}'" for a in NIMBREL)
    return subprocess.run(["bash", "-c", script.replace("nimbrel", command)], cwd=cwd, capture_output=True)


@pytest.mark.parametrize("script,status,stdout,says", [
    ("nimbrel compress -f json <&-", 10, b"", b"nimbrel: cannot read standard input: the stream is closed\n"),
    ("nimbrel count <&-", 10, b"", b"nimbrel: cannot read standard input: the stream is closed\n"),
    ("nimbrel chat <&-", 10, b"", b"nimbrel: cannot read standard input: the stream is closed\n"),
    ("nimbrel decode in.json --from json >&-", 10, b"", b"nimbrel: cannot write standard output: the stream is closed\n"),
    ("nimbrel chat chat.json >&-", 10, b"", b"nimbrel: cannot write standard output: the stream is closed\n"),
    ("nimbrel compress in.json -f json -o o.json -q 2>&- && cat o.json", 0, b'{"a":[1,2]}', b""),
    ("nimbrel compress in.json -f json -o o.json 2>&- && cat o.json", 0, b'{"a":[1,2]}', b""),
    ("nimbrel compress in.json -f json --bogus 2>&-", 2, b"", b""),
    ("nimbrel decode in.json --from json > /dev/full", 10, b"", b"nimbrel: cannot write standard output: No space left on device\n"),
    ("nimbrel chat chat.json > /dev/full", 10, b"", b"nimbrel: cannot write standard output: No space left on device\n"),
])
def test_closed_and_full_standard_streams(tmp_path, script, status, stdout, says):
    if "/dev/full" in script and not pathlib.Path("/dev/full").exists():
        pytest.skip("needs /dev/full")
    (tmp_path / "in.json").write_text('{"a": [1, 2]}')
    (tmp_path / "chat.json").write_text(json.dumps({"messages": [{"role": "tool", "tool_call_id": "c",
                                                                  "content": "ok"}]}))
    done = shell(script, tmp_path)
    assert (done.returncode, done.stdout, done.stderr) == (status, stdout, says)
    # Nothing written through a descriptor that the closed stream left free.
    assert (tmp_path / "in.json").read_text() == '{"a": [1, 2]}'

"""The companion engine, nimbrel_engine: every output decodes back to what went in, detection names
the right kind, the engine is never worse than the nimbrel module, results are the nimbrel module's
classes, token counts match tiktoken, and the GIL is released while the engine works."""

import json
import pathlib
import random
import subprocess
import sys
import textwrap
import threading

import pytest

import nimbrel
import nimbrel_engine
from conftest import compact, o200k_reference

ROOT = pathlib.Path(__file__).resolve().parents[2]
EXAMPLES = ROOT / "examples"


# ---- Payloads of the kinds agents read ------------------------------------------------------------

def ps_table(rows=60, seed=1):
    rng = random.Random(seed)
    lines = ["USER         PID %CPU %MEM    VSZ   RSS TTY      STAT START   TIME COMMAND"]
    for i in range(rows):
        user = rng.choice(["root", "www-data", "postgres", "dev"])
        lines.append(f"{user:<12}{rng.randrange(1, 40000):>4} {rng.random() * 9:4.1f} "
                     f"{rng.random() * 5:4.1f} {rng.randrange(0, 999999):>6} "
                     f"{rng.randrange(0, 99999):>5} ?        Ss   Oct26   0:{i % 60:02d} "
                     f"/usr/bin/{rng.choice(['python3', 'nginx', 'postgres', 'sshd'])} -w {i}")
    return "\n".join(lines) + "\n"


def ls_listing(files=50, seed=2):
    rng = random.Random(seed)
    lines = ["/srv/app:", f"total {files * 4}"]
    for i in range(files):
        mode = rng.choice(["-rw-r--r--", "drwxr-xr-x", "-rwxr-xr-x"])
        lines.append(f"{mode}  1 dev  dev  {rng.randrange(0, 99999):>6} Feb  5 06:{i % 60:02d} "
                     f"file_{i}.{rng.choice(['py', 'txt', 'json'])}")
    return "\n".join(lines) + "\n"


def ndjson(rows=40, seed=3):
    rng = random.Random(seed)
    return "".join(json.dumps({"ts": 1700000000 + i, "level": rng.choice(["info", "warn"]),
                               "msg": f"request {i} served", "ms": rng.randrange(1, 900)}) + "\n"
                   for i in range(rows))


def keyed_records(count=30, seed=4):
    rng = random.Random(seed)
    return {f"{rng.randrange(10**9, 10**10)}": {
        "name": rng.choice(["lamp", "desk", "chair"]), "price": round(rng.random() * 300, 2),
        "options": {"color": rng.choice(["red", "blue"]), "size": rng.choice(["S", "M", "L"])},
        "available": rng.random() < 0.7} for _ in range(count)}


def access_log(lines=80, seed=5):
    rng = random.Random(seed)
    return "".join(
        f"83.149.9.{rng.randrange(255)} - - [17/May/2015:10:{i % 60:02d}:03 +0000] "
        f"\"GET /images/{rng.choice(['a', 'b', 'c'])}.png HTTP/1.1\" 200 {rng.randrange(99999)} "
        f"\"-\" \"Mozilla/5.0 (X11; Linux x86_64)\"\n" for i in range(lines))


TEXTS = {
    "app.log": (EXAMPLES / "app.log").read_bytes(),
    "pytest_run.txt": (EXAMPLES / "pytest_run.txt").read_bytes(),
    "change.diff": (EXAMPLES / "change.diff").read_bytes(),
    "ps": ps_table().encode(),
    "ls": ls_listing().encode(),
    "ndjson": ndjson().encode(),
    "access_log": access_log().encode(),
    "prose": b"Dear team,\n\nthe release is ready. Please review the notes.\n",
    "crlf": b"a\r\nb\r\n\r\nc",
    "no final line feed": b"line one\nline two",
    "blank lines only": b"\n\n\n",
    "looks like toon": b"name: widget\nversion: 2\n",
    "header lookalikes": b"__nb_logfold1__ is our header\nvalue\n",
}
DOCUMENTS = {
    "api_issues_page.json": (EXAMPLES / "api_issues_page.json").read_bytes(),
    "account.schema.json": (EXAMPLES / "account.schema.json").read_bytes(),
    "keyed records": json.dumps(keyed_records(), indent=2).encode(),
    "array of rows": json.dumps([{"id": i, "ok": i % 3 != 0, "v": i * 1.5} for i in range(40)]).encode(),
    "scalar": b"42",
    "empty object": b"{}",
    "nested frames lookalike": b'{"__nb_cols__":["a"],"x":[1,2]}',
}
CHATS = {
    "openai": (EXAMPLES / "chat_tool_results.openai.json").read_bytes(),
    "anthropic": (EXAMPLES / "chat_tool_results.anthropic.json").read_bytes(),
}
TEXT_FORMATS = {"app.log": "plain_text", "pytest_run.txt": "command_output", "change.diff": "git_diff",
                "ps": "command_output", "ls": "command_output", "ndjson": "plain_text",
                "access_log": "plain_text"}


# ---- Round trips ----------------------------------------------------------------------------------

@pytest.mark.parametrize("name", sorted(TEXTS))
@pytest.mark.parametrize("fmt", ["auto", "declared", "plain_text"])
def test_text_round_trips_byte_for_byte(name, fmt):
    payload = TEXTS[name]
    declared = {"auto": "auto", "plain_text": "plain_text",
                "declared": TEXT_FORMATS.get(name, "plain_text")}[fmt]
    result = nimbrel_engine.compress(payload, declared)
    assert result.report.compressed_tokens <= result.report.original_tokens
    assert nimbrel_engine.decode(result.payload) == payload
    assert nimbrel_engine.decode(result.payload, "text") == payload


@pytest.mark.parametrize("name", sorted(DOCUMENTS))
@pytest.mark.parametrize("encoding", ["auto", "json", "toon"])
def test_json_round_trips_to_the_same_data_in_the_same_order(name, encoding):
    payload = DOCUMENTS[name]
    result = nimbrel_engine.compress(payload, "json", encoding=encoding)
    expected = compact(json.loads(payload))
    # TOON writes an empty object as empty text, which "auto" reads as text; asked for TOON the
    # engine writes it all the same, and with "auto" it keeps JSON instead.
    if result.payload:
        assert nimbrel_engine.decode(result.payload) == expected
    wrote = result.report.raw["output_encoding"]
    assert nimbrel_engine.decode(result.payload, wrote) == expected
    if encoding != "auto":
        assert wrote == encoding


@pytest.mark.parametrize("name", sorted(CHATS))
def test_chat_requests_are_detected_and_stay_json(name):
    payload = CHATS[name]
    result = nimbrel_engine.compress(payload)
    assert result.report.format == f"{name}_json"
    assert result.report.raw["engine"]["detected_format"] == f"{name}_json"
    assert json.loads(result.payload) == json.loads(payload)


FORM_HEADS = {
    "log_templates": b"#log_templates: 1 templates, 0 values, fields split by spaces\n#T1 hi {}\n%1 you\n",
    "jsonl table": b"#jsonl-table id name\n1 a\n",
    "jsonl columns": b"#jsonl-columns\nid: 1 2\n",
    "aligned_columns": b"#aligned_columns: <N starts at column N, >N ends at column N, cells split "
                       b"by single spaces\n#columns 1 rows: <0\n\\x\n",
    "indented like a keyed fold": b"a\n b\n c: 1\n",
}


@pytest.mark.parametrize("name", sorted(FORM_HEADS) + ["ps", "ls", "ndjson", "access_log"])
def test_text_that_starts_like_a_form_comes_back_exactly(name):
    # The engine's own output fed back in starts like the form that wrote it.
    payload = FORM_HEADS.get(name) or nimbrel_engine.compress(TEXTS[name], "plain_text").payload
    for fmt in ["auto", "plain_text", "command_output"]:
        result = nimbrel_engine.compress(payload, fmt)
        assert nimbrel_engine.decode(result.payload) == payload
        assert nimbrel_engine.decode(result.payload, "text") == payload


def test_redacted_text_comes_back_as_redacted():
    payload = b"deploy ok\nkey=AKIA" + b"Q7RZ3XK2M9B4T6W1" + b"\ndeploy ok\n"
    result = nimbrel_engine.compress(payload, "plain_text")
    assert b"Q7RZ3XK2M9B4T6W1" not in result.payload
    assert nimbrel_engine.decode(result.payload, "text") == \
        nimbrel.compress(payload, format="plain_text").payload


# ---- The choice -----------------------------------------------------------------------------------

ALL = {**TEXTS, **DOCUMENTS, **CHATS}
DECLARED = {**TEXT_FORMATS, **{n: "json" for n in DOCUMENTS}, "openai": "openai_json",
            "anthropic": "anthropic_json"}


@pytest.mark.parametrize("name", sorted(ALL))
@pytest.mark.parametrize("preset", ["conservative", "balanced"])
def test_never_more_tokens_than_the_nimbrel_module(name, preset):
    payload, fmt = ALL[name], DECLARED.get(name, "plain_text")
    spec = nimbrel.compress(payload, format=fmt, preset=preset)
    engine = nimbrel_engine.compress(payload, fmt, preset=preset)
    assert engine.report.compressed_tokens <= spec.report.compressed_tokens
    if fmt == "json":
        toon = nimbrel.compress(payload, format=fmt, preset=preset, encoding="toon")
        if toon.payload:  # an empty TOON text would decode as text: "auto" keeps JSON then
            assert engine.report.compressed_tokens <= toon.report.compressed_tokens
        assert nimbrel_engine.compress(payload, fmt, preset=preset, encoding="toon") \
            .report.compressed_tokens <= toon.report.compressed_tokens


def test_the_report_records_every_alternative_and_the_one_kept():
    result = nimbrel_engine.compress(DOCUMENTS["array of rows"])
    record = result.report.raw["engine"]
    assert record["detected_format"] == "json" and record["format"] == "json"
    assert record["alternatives"][0]["form"] == "nimbrel"
    kept = [a for a in record["alternatives"]
            if a["form"] == record["form"] and a["encoding"] == record["encoding"]]
    assert kept and kept[0]["tokens"] == result.report.compressed_tokens
    assert result.report.compressed_tokens == min(a["tokens"] for a in record["alternatives"])
    assert record["encoding"] == result.report.raw["output_encoding"]
    declared = nimbrel_engine.compress(DOCUMENTS["array of rows"], "json").report.raw["engine"]
    assert declared["detected_format"] is None


def test_disabling_every_form_gives_the_nimbrel_module_output():
    for name in ("app.log", "ps", "ndjson", "api_issues_page.json"):
        payload, fmt = ALL[name], DECLARED[name]
        engine = nimbrel_engine.compress(payload, fmt, enable=(), encoding="json")
        spec = nimbrel.compress(payload, format=fmt)
        assert engine.payload == spec.payload
        raw = dict(engine.report.raw)
        assert raw.pop("engine")["form"] == "nimbrel"
        assert raw == spec.report.raw


def test_the_nimbrel_module_report_has_no_engine_record():
    raw = nimbrel.compress(DOCUMENTS["keyed records"], format="json").report.raw
    assert "engine" not in raw and len(raw) == 26


def test_pruning_runs_through_the_engine():
    doc = {"items": [{"id": i, "log": f"step {i} done; " * 30} for i in range(40)]}
    result = nimbrel_engine.compress(json.dumps(doc), "json", encoding="json",
                                     pruning=nimbrel.PruningPolicy(keep_ratio=0.2))
    assert result.report.raw["pruning"]["pruned_items"] > 0
    marker = next(i for i in json.loads(nimbrel_engine.decode(result.payload))["items"]
                  if "$nb_ref" in i)
    assert json.loads(nimbrel.retrieve(marker)) in doc["items"]


# ---- Detection ------------------------------------------------------------------------------------

DETECTION = [
    (DOCUMENTS["api_issues_page.json"], "json"),
    (DOCUMENTS["scalar"], "json"),
    (b'  [1, 2]\n', "json"),
    (CHATS["openai"], "openai_json"),
    (CHATS["anthropic"], "anthropic_json"),
    (b'{"model":"m","messages":[{"role":"user","content":"hi"}]}', "openai_json"),
    (b'{"model":"m","max_tokens":10,"messages":[{"role":"user","content":"hi"}]}', "anthropic_json"),
    (b'{"messages":[{"role":"user","content":"hi"}],"system":"be brief"}', "anthropic_json"),
    (b'{"messages":["not a message"]}', "json"),
    (TEXTS["ndjson"], "json_lines"),
    (b'{"a":1}\n\n[2]\n', "json_lines"),
    (b'{"a":1}\nnot json\n', "plain_text"),
    (TEXTS["change.diff"], "git_diff"),
    (b"commit abc\nAuthor: x\n\n--- a/f\n+++ b/f\n@@ -1 +1 @@\n-a\n+b\n", "git_diff"),
    (TEXTS["app.log"], "log"),
    (TEXTS["access_log"], "log"),
    (b"Mar 27 13:06:56 host sshd[1291]: Server listening on 0.0.0.0 port 22.\n" * 5, "log"),
    (b"[2016-12-19 20:39:48,918] WARN fetch failed\njava.io.IOException: gone\n\tat a.b(C.java:1)\n",
     "log"),
    (b"#separator \\x09\n#fields\tts\turi\n1320279566.452687\t/a\n1320279566.5\t/b\n", "log"),
    (TEXTS["ps"], "command_output"),
    (TEXTS["ls"], "command_output"),
    (TEXTS["pytest_run.txt"], "command_output"),
    (b"Offenses:\n\nGemfile:4:1: C: Extra blank line.\napp/x.rb:50:81: C: Line is too long.\n",
     "command_output"),
    (TEXTS["prose"], "plain_text"),
    (b"", "plain_text"),
    (b"\xff\xfe not utf-8 {}", "plain_text"),
]


@pytest.mark.parametrize("payload,kind", DETECTION,
                         ids=[f"{k}-{i}" for i, (_, k) in enumerate(DETECTION)])
def test_detection(payload, kind):
    assert nimbrel_engine.detect_format(payload) == kind
    result = nimbrel_engine.compress(payload)
    assert result.report.raw["engine"]["detected_format"] == kind
    # Every detected name is also a format compress accepts.
    assert nimbrel_engine.compress(payload, kind).report.format == \
        result.report.raw["engine"]["format"]


# ---- Arguments and classes ------------------------------------------------------------------------

def test_results_and_errors_are_the_nimbrel_module_classes():
    result = nimbrel_engine.compress(b'{"a": [1, 2]}', nimbrel.InputFormat.JSON,
                                     preset=nimbrel.Preset.BALANCED, encoding=nimbrel.Encoding.JSON)
    assert type(result) is nimbrel.CompressionResult
    assert type(result.report) is nimbrel.CompressionReport
    assert type(result.report.estimator) is nimbrel.EstimatorInfo
    assert result.report.status is nimbrel.Status.COMPRESSED
    assert result.payload == b'{"a":[1,2]}' and result.text == '{"a":[1,2]}'
    with pytest.raises(nimbrel.ConfigError, match='unknown InputFormat: "XML"'):
        nimbrel_engine.compress(b"x", "xml")
    with pytest.raises(nimbrel.ConfigError, match='unknown Encoding: "Toons"'):
        nimbrel_engine.compress(b"x", encoding="Toons")
    with pytest.raises(nimbrel.ConfigError, match='unknown TaskScope: "nope"'):
        nimbrel_engine.compress(b"x", task_scope="nope")
    with pytest.raises(nimbrel.ConfigError, match="require_target requires target_tokens"):
        nimbrel_engine.compress(b"x", require_target=True)
    with pytest.raises(nimbrel.InvalidInputError, match="invalid JSON"):
        nimbrel_engine.compress(b"{", "json")
    with pytest.raises(nimbrel.InvalidInputError, match="only valid for generic JSON"):
        nimbrel_engine.compress(b"text", "plain_text", encoding="toon")
    with pytest.raises(nimbrel.ConfigError, match='unknown decode format: "yaml"'):
        nimbrel_engine.decode(b"x", "YAML")
    with pytest.raises(TypeError, match="enable"):
        nimbrel_engine.compress(b"x", enable="log_templates")
    with pytest.raises(TypeError, match="pruning"):
        nimbrel_engine.compress(b"x", pruning={"keep_ratio": 0.5})


def test_budget_unmet_carries_the_engine_report():
    payload = TEXTS["app.log"]
    with pytest.raises(nimbrel.BudgetUnmetError) as caught:
        nimbrel_engine.compress(payload, target_tokens=1, require_target=True)
    receipt = caught.value.receipt
    assert type(receipt) is nimbrel.CompressionReport
    assert receipt.raw["engine"]["detected_format"] == "log"
    assert str(caught.value) == f"token budget unmet: achieved {receipt.compressed_tokens} tokens"


# ---- Token counts ---------------------------------------------------------------------------------

def test_count_tokens_matches_tiktoken():
    encoding = o200k_reference.tiktoken_o200k_base()
    texts = ["", "hello world", "日本語のテキスト", "<|endoftext|> x", TEXTS["app.log"].decode(),
             json.dumps(keyed_records())]
    expected = [len(encoding.encode(t, allowed_special="all")) for t in texts]
    assert nimbrel_engine.count_tokens(texts) == expected
    assert nimbrel_engine.count_tokens(tuple(t.encode() for t in texts)) == expected
    assert nimbrel_engine.count_tokens(texts[4]) == expected[4]
    assert nimbrel_engine.count_tokens(bytearray(texts[2].encode())) == expected[2]
    assert nimbrel_engine.count_tokens([]) == []
    with pytest.raises(TypeError, match="item 1"):
        nimbrel_engine.count_tokens(["a", 1])
    with pytest.raises(TypeError):
        nimbrel_engine.count_tokens(5)


# ---- Threads --------------------------------------------------------------------------------------

def test_threads_give_the_results_of_one_thread():
    payloads = list(ALL.values())
    expected = [(r.payload, r.report.compressed_tokens)
                for r in (nimbrel_engine.compress(p) for p in payloads)]
    got = [None] * 4

    def work(k):
        got[k] = [(r.payload, r.report.compressed_tokens)
                  for r in (nimbrel_engine.compress(p) for p in payloads)]

    threads = [threading.Thread(target=work, args=(k,)) for k in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert got == [expected] * 4


GIL_SCRIPT = textwrap.dedent('''
    import fcntl, json, os, sys, threading
    import nimbrel, nimbrel_engine

    store = sys.argv[1]
    os.makedirs(store, exist_ok=True)
    lock = open(os.path.join(store, ".nimbrel.lock"), "a")
    fcntl.flock(lock, fcntl.LOCK_EX)  # the store's own lock: the engine waits for it

    doc = json.dumps({"items": [{"id": i, "log": f"step {i} done; " * 30} for i in range(40)]})
    converted = threading.Event()

    class Payload(list):
        """Bytes given as a list: reading the last one is the engine's last Python code."""
        def __getitem__(self, i):
            if i == len(self) - 1:
                converted.set()
            return list.__getitem__(self, i)

    done = []
    def work():
        done.append(nimbrel_engine.compress(
            Payload(doc.encode()), "json",
            pruning=nimbrel.PruningPolicy(keep_ratio=0.2, retrieval_store=store)))

    worker = threading.Thread(target=work)
    worker.start()
    converted.wait()
    # Here the worker is inside the engine, waiting for the lock. Had it kept the GIL, this thread
    # could not run to release the lock, and neither thread would ever finish.
    fcntl.flock(lock, fcntl.LOCK_UN)
    worker.join()
    print(done[0].report.raw["pruning"]["pruned_items"])
''')


def test_the_engine_lets_other_threads_run_while_it_works(tmp_path):
    """Functional, not timed: a thread inside the engine waits for a lock that only another Python
    thread can release. With the GIL held by the engine, the process would never finish."""
    proc = subprocess.run([sys.executable, "-c", GIL_SCRIPT, str(tmp_path / "store")],
                          capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert int(proc.stdout) > 0

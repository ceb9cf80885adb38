"""End to end through the Python API: the lossless frames that `compress` writes and `decode`
undoes, the TOON output and the format detection of `decode`, and lossy pruning with its retrieval
store.

The expected outputs come from small reference versions of the transforms written here from their
definitions (field fold, value dictionary, log fold, and the pruner's candidate statistics,
retention order and acceptance walk), with token counts from PyPI tiktoken over the repository's
o200k_base rank file. Comparing whole output bytes with them catches faults that "a marker is
present" would not: a wrong retention order, an off-by-one allowance, a wrong keep-ratio search, a
stray re-serialisation.
"""

from __future__ import annotations

import functools
import hashlib
import json
import math
import os
import pathlib
import random
import re
from collections import Counter

import pytest

import nimbrel
from conftest import markers_in, tiktoken_o200k_base

ROOT = pathlib.Path(__file__).resolve().parents[2]
REDACTION_NOTE = "redaction is best-effort; it is not a guarantee that no secret survives"


@functools.lru_cache(maxsize=None)
def count(data: bytes) -> int:
    """o200k_base tokens of `data`, all special tokens allowed (memoised: the pruning reference
    counts the same items and markers on every prune)."""
    return len(tiktoken_o200k_base().encode(data.decode("utf-8", "replace"), allowed_special="all"))


def compact(value) -> bytes:
    """Compact JSON text as the engine writes it (the documents here hold no floats that Python
    would spell differently)."""
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False).encode()


def rows_of(report):
    return [(t["id"], t["status"], t["skipped_reason"]) for t in report.raw["transforms"]]


# ==== Reference lossless transforms ===============================================================

def fold_value(v):
    """Arrays of two or more objects with one identical, non-empty key set become a column/row
    frame, innermost arrays first."""
    if isinstance(v, dict):
        return {k: fold_value(c) for k, c in v.items()}
    if not isinstance(v, list):
        return v
    items = [fold_value(c) for c in v]
    first = items[0] if items else None
    if (len(items) < 2 or not isinstance(first, dict) or not first
            or "__nb_cols__" in first or "__nb_rows__" in first):
        return items
    cols = list(first)
    if any(not isinstance(it, dict) or len(it) != len(cols) or any(c not in it for c in cols)
           for it in items):
        return items
    return {"__nb_cols__": cols, "__nb_rows__": [[it[c] for c in cols] for it in items]}


def dict_frame(doc):
    """The value dictionary: every string, array or object whose compact text is longer than 23
    bytes and occurs twice or more goes into "__nb_dict__"; None when nothing repeats."""
    counts = Counter()

    def tally(v):
        if isinstance(v, (str, list, dict)) and len(compact(v)) > 23:
            counts[compact(v)] += 1
        for c in (v if isinstance(v, list) else v.values() if isinstance(v, dict) else ()):
            tally(c)

    entries, index = [], {}

    def replace(v):
        if isinstance(v, (str, list, dict)):
            text = compact(v)
            if len(text) > 23 and counts[text] >= 2:
                if text not in index:
                    index[text] = len(entries)
                    entries.append(v)
                return {"__nb_ref__": index[text]}
        if isinstance(v, list):
            return [replace(c) for c in v]
        if isinstance(v, dict):
            return {k: replace(c) for k, c in v.items()}
        return v

    tally(doc)
    data = replace(doc)
    return {"__nb_dict__": entries, "__nb_data__": data} if entries else None


LOG_VAR = re.compile(r"0x[0-9a-fA-F]+|[0-9]+")


def fold_log(text: str) -> str:
    """Line templates with every number replaced by NUL, stored once, plus one record per line."""
    if not text or "\0" in text:
        return text
    pieces = text.split("\n")
    lines = [p + "\n" for p in pieces[:-1]] + ([pieces[-1]] if pieces[-1] else [])
    if len(lines) < 3:
        return text
    templates, records = {}, []
    for line in lines:
        number = templates.setdefault(LOG_VAR.sub("\0", line), len(templates))
        records.append("\n" + " ".join([str(number)] + LOG_VAR.findall(line)))
    if len(templates) >= len(lines):
        return text
    table = json.dumps(list(templates), separators=(",", ":"), ensure_ascii=False)
    return "__nb_logfold1__\n" + table + "".join(records)


# ==== Lossless frames through compress and decode =================================================

LONG_TEAM = "platform-engineering-reliability-group"
LONG_URL = "https://artifacts.example.com/releases/checkout-service/2024.06/bundle.tar.gz"
UNIFORM = {"users": [{"id": i, "login": f"user{i:03d}", "admin": i % 7 == 0, "manager": None}
                     for i in range(25)]}
REPEATED = {"build": {"artifact": LONG_URL, "mirror": LONG_URL},
            "steps": [{"name": "fetch", "from": LONG_URL}, "compile", {"upload": [LONG_URL, 3]},
                      {"notify": LONG_TEAM, "cc": LONG_TEAM}]}
UNIFORM_WITH_LONG_VALUES = {"tickets": [{"id": i, "artifact": LONG_URL, "title": f"ticket {i}"}
                                        for i in range(20)]}
NESTED_UNIFORM = {"orders": [
    {"order": n, "customer": f"c{n}",
     "lines": [{"sku": f"SKU-{n}-{k}", "qty": k + 1, "price_cents": 100 * k + n} for k in range(5)]}
    for n in range(8)]}
FRAME_SHAPED = {"x": {"__nb_cols__": ["a"], "__nb_rows__": [[1]]},
                "rows": [{"id": i, "name": f"n{i}", "flag": True} for i in range(10)]}
REF_SHAPED = {"data": [{"__nb_ref__": 0}] + [LONG_URL] * 8}


@pytest.mark.parametrize("doc,fold,dictionary,warning", [
    (UNIFORM, "applied", "no_op", None),
    (REPEATED, "no_op", "applied", None),
    (UNIFORM_WITH_LONG_VALUES, "applied", "applied", None),
    # Inner arrays fold inside the rows of the outer fold; their repeated column lists would be
    # dictionary entries, but the references cost more than the lists.
    (NESTED_UNIFORM, "applied", "skipped", None),
    ([{"a": 1}, {"a": 2}], "skipped", "no_op", None),  # the frame costs more than it saves
    # User data shaped like a frame makes the round-trip test fail: rolled back with a warning.
    (FRAME_SHAPED, "rolled_back", "no_op", "json_field_fold"),
    (REF_SHAPED, "no_op", "rolled_back", "json_value_dict"),
], ids=["uniform", "repeated", "uniform+repeated", "nested", "tiny", "frame-shaped", "ref-shaped"])
def test_json_frames_are_written_and_decoded(doc, fold, dictionary, warning):
    payload = json.dumps(doc, indent=2, ensure_ascii=False).encode()
    result = nimbrel.compress(payload, format="json")
    assert [(i, s) for i, s, _ in rows_of(result.report)] == [
        ("secret_redaction", "no_op"), ("json_minify", "applied"), ("json_field_fold", fold),
        ("json_value_dict", dictionary)]

    expected = doc
    if fold == "applied":
        expected = fold_value(expected)
    if dictionary == "applied":
        expected = dict_frame(expected)
    assert result.payload == compact(expected)
    assert result.report.compressed_tokens == count(result.payload)
    assert result.report.original_tokens == count(payload)
    for entry in result.report.raw["transforms"]:
        if entry["status"] == "applied":
            assert entry["tokens_before"] > entry["tokens_after"]
        if entry["status"] == "skipped":
            assert entry["skipped_reason"] == "would_increase_tokens"

    rollback = [] if warning is None else [
        f"{warning} was rolled back: a safety invariant would have been violated"]
    carried = [frame_keys_note("__nb_cols__", "__nb_rows__")] if doc is FRAME_SHAPED else []
    assert result.report.warnings == [REDACTION_NOTE] + rollback + carried

    if doc is not FRAME_SHAPED:  # frame-shaped user data is expanded by decode, by design
        for from_format in ("auto", "json"):
            decoded = nimbrel.decode(result.payload, from_format=from_format)
            assert json.loads(decoded) == doc
            assert decoded == compact(doc)


def test_fold_rows_take_the_first_items_key_order():
    doc = [{"b": 1, "a": "x" * 30}] + [{"a": f"y{i}" * 10, "b": i} for i in range(12)]
    result = nimbrel.compress(json.dumps(doc), format="json")
    assert json.loads(result.payload)["__nb_cols__"] == ["b", "a"]
    assert result.payload == compact(fold_value(doc))
    decoded = json.loads(nimbrel.decode(result.payload))
    assert decoded == doc and all(list(item) == ["b", "a"] for item in decoded)


def test_integers_beyond_64_bits_keep_their_digits():
    """Such a literal reads as a double, but every writer gives back its digits as read: the fold,
    the dictionary, TOON output and decode."""
    doc = {"n": int("1" * 30), "rows": [{"id": i, "v": -(10**25 + i)} for i in range(20)]}
    payload = json.dumps(doc, indent=2).encode()
    result = nimbrel.compress(payload, format="json")
    assert ("json_field_fold", "applied") in [(i, s) for i, s, _ in rows_of(result.report)]
    assert result.payload == compact(fold_value(doc))
    assert b'"n":' + b"1" * 30 + b"," in result.payload
    assert result.report.compressed_tokens == count(result.payload)
    assert json.loads(nimbrel.decode(result.payload)) == doc
    toon = nimbrel.compress(payload, format="json", encoding="toon")
    assert toon.payload.startswith(b"n: " + b"1" * 30 + b"\n")
    assert json.loads(nimbrel.decode(toon.payload, from_format="toon")) == doc
    for text in (b"[123456789012345678901234567890]", b"-18446744073709551616"):
        assert nimbrel.decode(text, from_format="json") == text


def test_integers_beyond_64_bits_survive_like_python_json():
    """Python's json keeps integers exactly: the documents it reads back from our outputs equal the
    originals, in folded arrays, dictionary entries and TOON alike."""
    rng = random.Random(31)

    def big():
        return rng.choice([-1, 1]) * rng.randrange(2**64, 10 ** rng.randrange(21, 45))

    for _ in range(30):
        shared = big()
        doc = {"total": big(),
               "items": [{"id": i, "amount": big(), "ref": shared, "note": "the same long note text"}
                         for i in range(rng.randrange(2, 12))],
               "again": [shared, {"ref": shared, "k": "a long enough repeated value"}] * 2}
        payload = json.dumps(doc, indent=rng.choice([None, 2])).encode()
        for encoding in ("json", "toon"):
            result = nimbrel.compress(payload, format="json", encoding=encoding)
            assert json.loads(nimbrel.decode(result.payload, from_format=encoding)) == doc


# ==== Every count of the report, against tiktoken ==================================================
#
# The engine counts a candidate only where it differs from the text it came from (by chunks, or by
# the stretch redaction changed); every figure of the report must still be the count of the whole
# text it stands for.

AWS_KEY = "AKIA" + "Q7RZ3XK2M9B4T6W1"


def api_fixture(seed: int, records: int) -> dict:
    """A pretty-printed API fixture like the large payloads compress meets: nested resources full
    of nulls, arrays of uniform records, sub-objects repeated across records, non-ASCII text, and a
    credential for redaction to replace."""
    rng = random.Random(seed)
    address = {"city": "Zürich", "country": "CH", "line1": "Bahnhofstrasse 1", "postal_code": "8001"}
    plans = [{"id": f"plan_{k}", "amount": 100 * k, "currency": "eur", "interval": "month",
              "metadata": {}} for k in range(3)]
    return {
        "object": "list",
        "url": "/v1/customers",
        "has_more": rng.random() < 0.5,
        "settings": {"branding": {"icon": None, "logo": None, "primary_color": "#0074d4"},
                     "dashboard": {"display_name": "Ünïcödé GmbH 株式会社", "timezone": "Etc/UTC"},
                     "credentials": {"aws_access_key_id": AWS_KEY}},
        "data": [
            {"id": f"cus_{rng.randrange(16**10):010x}",
             "object": "customer",
             "address": address if rng.random() < 0.7 else None,
             "balance": rng.randrange(-5000, 5000),
             "created": 1700000000 + rng.randrange(10**6),
             "description": rng.choice([None, "VIP", "imported from the old system", "テスト顧客"]),
             "email": f"user{rng.randrange(10**4)}@example.com",
             "plan": rng.choice(plans),
             "tax_exempt": rng.choice(["none", "exempt", "reverse"]),
             "tags": [rng.choice(["alpha", "beta", "gamma"]) for _ in range(rng.randrange(4))]}
            for _ in range(records)],
    }


def check_report_counts(payload: bytes, result) -> None:
    """Each figure of the report is tiktoken's count of its text, and the rows chain."""
    report = result.report
    assert report.original_tokens == count(payload)
    assert report.compressed_tokens == count(result.payload)
    rows = report.raw["transforms"]
    current = rows[0]["tokens_after"]
    for row in rows[1:]:
        assert row["tokens_before"] == current, row
        if row["status"] == "applied":
            current = row["tokens_after"]
        else:
            assert row["tokens_after"] == current, row
    assert current == report.compressed_tokens


@pytest.mark.parametrize("seed,records", [(1, 3), (2, 40), (3, 250)])
def test_every_count_of_the_report_is_tiktokens(seed, records):
    doc = api_fixture(seed, records)
    payload = json.dumps(doc, indent=2, ensure_ascii=False).encode()
    result = nimbrel.compress(payload, format="json", preset="balanced")
    check_report_counts(payload, result)

    # Each stage's text, from the reference transforms: redaction replaces the one credential, and
    # these documents hold nothing that Python's json spells otherwise than the engine.
    redacted = json.loads(payload.decode().replace(AWS_KEY, "[REDACTED:aws_key]"))
    stages = {"secret_redaction": json.dumps(redacted, indent=2, ensure_ascii=False).encode(),
              "json_minify": compact(redacted)}
    folded = fold_value(redacted)
    stages["json_field_fold"] = compact(folded)
    framed = dict_frame(folded)
    stages["json_value_dict"] = compact(framed) if framed is not None else stages["json_field_fold"]
    rows = {row["id"]: row for row in result.report.raw["transforms"]}
    assert [rows[i]["status"] for i in ("secret_redaction", "json_minify")] == ["applied", "applied"]
    assert rows["secret_redaction"]["tokens_after"] == count(stages["secret_redaction"])
    last = stages["json_minify"]
    for stage, text in stages.items():
        if rows[stage]["status"] == "applied":
            assert rows[stage]["tokens_after"] == count(text), stage
            last = text
    assert result.payload == last


def corpus_like_payloads() -> list[pathlib.Path]:
    """The bundled JSON examples, and the shared corpus's JSON when it is there."""
    corpus = pathlib.Path(os.environ.get("NIMBREL_CORPUS", ROOT.parent / "shared" / "corpus"))
    paths = sorted((ROOT / "examples").glob("*.json"))
    if corpus.is_dir():
        paths += [p for p in sorted(corpus.glob("*.json")) if p.name != "manifest.json"]
    return paths


@pytest.mark.parametrize("preset", ["conservative", "balanced"])
def test_report_counts_of_corpus_like_payloads(preset):
    for path in corpus_like_payloads():
        payload = path.read_bytes()
        fmt = ("openai_json" if ".openai." in path.name or path.name.startswith("openai_") else
               "anthropic_json" if ".anthropic." in path.name or path.name.startswith("anthropic_")
               else "json")
        result = nimbrel.compress(payload, format=fmt, preset=preset)
        check_report_counts(payload, result)


ACCESS_LOG = "".join(
    f"2024-05-0{1 + i % 3} 12:{i:02d}:07 GET /api/orders/{4000 + i} 200 {12 + i % 5}ms "
    f"req=0x{i * 977:x}\n" for i in range(40))


@pytest.mark.parametrize("text,fmt,preset,status", [
    (ACCESS_LOG, "plain_text", None, "applied"),
    (ACCESS_LOG, "command_output", "aggressive", "applied"),
    (ACCESS_LOG.rstrip("\n"), "plain_text", None, "applied"),            # no final line feed
    (ACCESS_LOG.replace("\n", "\r\n"), "plain_text", None, "applied"),   # CR stays line content
    ("".join(f"überprüft Datei Nr. {i} — {i * 3} Einträge, 0 Fehler\n" for i in range(30)),
     "plain_text", None, "applied"),
    ("a1\na2\na3\n", "plain_text", None, "skipped"),                    # the frame costs more
    ("".join(f"job\0{i} done\n" for i in range(30)), "plain_text", None, "no_op"),  # has a NUL
    ("".join(f"line {i}\n" for i in range(2)), "plain_text", None, "no_op"),       # under 3 lines
    (ACCESS_LOG, "plain_text", "conservative", None),                   # not selected
])
def test_logs_fold_into_templates_and_decode_exactly(text, fmt, preset, status):
    payload = text.encode()
    result = nimbrel.compress(payload, format=fmt, preset=preset)
    expected_rows = [("secret_redaction", "no_op", None)]
    if status is not None:
        reason = "would_increase_tokens" if status == "skipped" else None
        expected_rows.append(("log_field_fold", status, reason))
    assert rows_of(result.report) == expected_rows

    if status == "applied":
        assert result.payload == fold_log(text).encode()
        assert result.payload.startswith(b"__nb_logfold1__\n")
        assert result.report.status is nimbrel.Status.COMPRESSED
        assert result.report.compressed_tokens == count(result.payload) < count(payload)
        assert nimbrel.decode(result.payload) == payload  # found by its header under "auto"
    else:
        assert result.payload == payload
        assert result.report.status is nimbrel.Status.PASSTHROUGH
    assert nimbrel.decode(result.payload, from_format="text") == payload


def test_invalid_utf8_log_decodes_to_its_replacement_text():
    """Redaction reads the payload as text with U+FFFD for each ill-formed sequence, so the fold and
    the decoded output carry the replacement characters, not the original bytes."""
    payload = b"".join(b"worker \xff\xfe %d exited with 0x%x\n" % (i, i * 31) for i in range(20))
    result = nimbrel.compress(payload, format="plain_text")
    text = payload.decode("utf-8", "replace")
    assert result.payload == fold_log(text).encode()
    assert nimbrel.decode(result.payload) == text.encode()


# ==== Payloads that already hold frames ==========================================================

def frame_keys_note(*keys):
    listed = ", ".join(f'"{k}"' for k in keys)
    return (f"payload already holds the frame keys {listed}; the output keeps them, and decode "
            "will expand them into different data")


FOLDED_LOG = fold_log(ACCESS_LOG)
COLS_ROWS = ("__nb_cols__", "__nb_rows__")
DICT_DATA = ("__nb_dict__", "__nb_data__")


@pytest.mark.parametrize("payload,fmt,keys", [
    # Frames that decode expands: anywhere for columns, at the root for a dictionary.
    (b'{"__nb_cols__": ["a"], "__nb_rows__": [[1], [2]]}', "json", COLS_ROWS),
    (b'{"__nb_cols__":["a"],"__nb_rows__":[[1],[2]]}', "auto", COLS_ROWS),
    (json.dumps(FRAME_SHAPED).encode(), "json", COLS_ROWS),
    (b'{"messages": [{"role": "user", "content": {"__nb_cols__": [], "__nb_rows__": []}}]}',
     "openai_json", COLS_ROWS),
    (b'{"\\u005f_nb_cols__": ["a"], "__nb_rows__": [[1]]}', "json", COLS_ROWS),
    (b'{"__nb_dict__": ["some value"], "__nb_data__": {"a": {"__nb_ref__": 0}}}', "json",
     DICT_DATA + ("__nb_ref__",)),
    (b'{"__nb_dict__": [], "__nb_data__": {"a": 1}}', "json", DICT_DATA),
    (FOLDED_LOG.encode(), "auto", ("__nb_logfold1__",)),
    (b'__nb_logfold1__\n["x \\u0000\\n"]\n0 1\n0 2', "plain_text", ("__nb_logfold1__",)),
    # Near misses that decode leaves alone.
    (b'{"x": {"__nb_dict__": [], "__nb_data__": 1}}', "json", ()),
    (json.dumps(REF_SHAPED).encode(), "json", ()),
    (b'{"__nb_cols__": ["a"], "__nb_rows__": [[1, 2]]}', "json", ()),
    (b'{"__nb_cols__": [], "__nb_rows__": [], "more": 1}', "json", ()),
    (b"__nb_logfold1__ is the header of folded logs\n", "plain_text", ()),
    (b'__nb_logfold1__\n["x \\u0000\\n"]\n0', "auto", ()),
    # Frames that compress writes itself are no warning.
    (json.dumps(UNIFORM_WITH_LONG_VALUES).encode(), "json", ()),
    (ACCESS_LOG.encode(), "plain_text", ()),
], ids=["top-level", "top-level-auto", "nested", "chat", "escaped-key", "dict-with-ref", "dict",
        "log-header", "log-header-plain", "nested-dict", "lone-ref", "short-row", "third-member",
        "header-words", "bad-record", "own-frames", "own-log-fold"])
def test_payloads_that_already_hold_frames_are_kept_with_a_warning(payload, fmt, keys):
    result = nimbrel.compress(payload, format=fmt)
    notes = [w for w in result.report.raw["warnings"] if w["code"] == "frame_keys_present"]
    expected = [{"code": "frame_keys_present", "severity": "warn", "transform": None,
                 "message": frame_keys_note(*keys)}] if keys else []
    assert notes == expected
    assert nimbrel.inspect(payload, format=fmt).report.raw["warnings"] == result.report.raw["warnings"]

    # The carried frames stay as they are (the same JSON data, or the text unchanged), and
    # decoding changes the data exactly when the report says so.
    if fmt in ("json", "openai_json"):
        data = json.loads(payload)
        if keys:
            assert json.loads(result.payload) == data
        assert (json.loads(nimbrel.decode(result.payload, from_format="json")) != data) == bool(keys)
    else:
        if keys:
            assert result.payload == payload
        from_format = "auto" if fmt == "auto" else "text"
        assert (nimbrel.decode(result.payload, from_format=from_format) != payload) == bool(keys)


@pytest.mark.parametrize("fn", [nimbrel.compress, nimbrel.inspect], ids=["compress", "inspect"])
def test_frame_keys_warning_on_toon_output(fn):
    doc = {"table": {"__nb_cols__": ["id", "name"], "__nb_rows__": [[1, "a"], [2, "b"]]},
           "note": "already folded"}
    result = fn(json.dumps(doc), format="json", encoding="toon")
    assert result.report.raw["output_encoding"] == "toon"
    assert frame_keys_note(*COLS_ROWS) in result.report.warnings
    if fn is nimbrel.compress:
        decoded = json.loads(nimbrel.decode(result.payload, from_format="toon"))
        assert decoded["table"] == [{"id": 1, "name": "a"}, {"id": 2, "name": "b"}]


# ==== Output codec: TOON and decode ===============================================================

@pytest.mark.parametrize("users,toon", [
    ([{"id": 1, "name": "Ada"}, {"id": 2, "name": "Bob"}], "users[2]{id,name}:\n  1,Ada\n  2,Bob"),
    ([{"id": 1, "name": "alice"}, {"id": 2, "name": "bob"}],
     "users[2]{id,name}:\n  1,alice\n  2,bob"),
])
def test_uniform_array_becomes_a_toon_table(users, toon):
    doc = {"users": users}
    plain = nimbrel.compress(json.dumps(doc, indent=2), format="json")
    result = nimbrel.compress(json.dumps(doc, indent=2), format="json", encoding="toon")
    assert result.payload == toon.encode()
    raw = result.report.raw
    assert raw["output_encoding"] == "toon"
    tokens_after = count(result.payload)
    assert raw["encoding"] == {
        "codec": "toon", "version": "4.1", "roundtrip_verified": True,
        "tokens_before": plain.report.compressed_tokens, "tokens_after": tokens_after,
        "token_delta": tokens_after - plain.report.compressed_tokens, "warnings": []}
    assert result.report.compressed_tokens == raw["budget"]["achieved_tokens"] == tokens_after
    assert result.report.saved_tokens == result.report.original_tokens - tokens_after

    toon_format = pytest.importorskip("toon_format")
    assert toon_format.decode(toon) == doc
    for from_format in ("auto", "toon", "TOON"):
        assert nimbrel.decode(result.payload, from_format=from_format) == compact(doc)


def test_budget_is_judged_on_the_toon_text():
    """The JSON output misses a target that its (smaller) TOON text meets."""
    payload = json.dumps({"users": [{"id": 1, "name": "Ada"}, {"id": 2, "name": "Bob"}]})
    json_tokens = nimbrel.compress(payload, format="json").report.compressed_tokens
    toon_tokens = count(b"users[2]{id,name}:\n  1,Ada\n  2,Bob")
    assert toon_tokens < json_tokens

    met = nimbrel.compress(payload, format="json", encoding="toon", target_tokens=toon_tokens,
                           require_target=True)
    assert met.report.raw["budget"]["status"] == "met"
    with pytest.raises(nimbrel.BudgetUnmetError) as info:
        nimbrel.compress(payload, format="json", encoding="toon", target_tokens=toon_tokens - 1,
                         require_target=True)
    assert str(info.value) == f"token budget unmet: achieved {toon_tokens} tokens"
    assert info.value.receipt.raw["budget"] == {
        "status": "best_effort", "target_tokens": toon_tokens - 1, "protected_floor": 0,
        "achieved_tokens": toon_tokens}


def test_larger_toon_is_kept_with_a_warning():
    result = nimbrel.compress(b'{"a":[[1],[2],[3]]}', format="json", encoding="toon")
    assert result.payload == b"a[3]:\n  - [1]: 1\n  - [1]: 2\n  - [1]: 3"
    encoding = result.report.raw["encoding"]
    delta = count(result.payload) - count(b'{"a":[[1],[2],[3]]}')
    assert delta > 0 and encoding["token_delta"] == delta
    message = f"explicit TOON encoding increased output by {delta} tokens"
    assert result.report.warnings == [REDACTION_NOTE, message]
    assert encoding["warnings"] == [{"code": "output_encoding_increased", "severity": "warn",
                                     "transform": None, "message": message}]
    assert json.loads(nimbrel.decode(result.payload)) == {"a": [[1], [2], [3]]}


def typed(value):
    """`value` with every number tagged by its kind in the engine's value model, so that 1 and 1.0
    compare unequal (an integer beyond 64 bits is a double there)."""
    if isinstance(value, dict):
        return {k: typed(v) for k, v in value.items()}
    if isinstance(value, list):
        return [typed(v) for v in value]
    if isinstance(value, int) and not isinstance(value, bool):
        return ("int", value) if -(2**63) <= value < 2**64 else ("float", float(value))
    if isinstance(value, float):
        return ("float", value)
    return value


@pytest.mark.parametrize("fn", [nimbrel.compress, nimbrel.inspect], ids=["compress", "inspect"])
@pytest.mark.parametrize("payload,toon", [
    (b'{"price": 10.0}', b"price: 10.0"),
    (b'{"x": 1.0}', b"x: 1.0"),
    (b"[0.0]", b"[1]: 0.0"),
    (b"-0.0", b"0.0"),
    (b"1.0", b"1.0"),
    (b'{"a": {"b": [2.0, "x"]}}', b"a:\n  b[2]: 2.0,x"),
    (b'{"rows": [{"v": 3.0}, {"v": 4.5}]}', b"rows[2]{v}:\n  3.0\n  4.5"),
    (b'{"big": 9007199254740992.0, "n": 150.0}', b"big: 9007199254740992.0\nn: 150.0"),
    (b'{"avogadro": 6.02214076e23, "e": 1e23}',
     b"avogadro: 602214076000000000000000.0\ne: 100000000000000000000000.0"),
])
def test_integral_doubles_survive_toon(fn, payload, toon):
    """An integral double keeps one fractional zero, so it reads back as a double; beyond 64-bit
    integers too, written with its shortest digits padded with zeros."""
    result = fn(payload, format="json", encoding="toon")
    assert result.report.raw["encoding"]["roundtrip_verified"] is True
    if fn is nimbrel.compress:
        assert result.payload == toon
        decoded = nimbrel.decode(result.payload, from_format="toon")
        assert typed(json.loads(decoded)) == typed(json.loads(payload))


EXAMPLES = ROOT / "examples"


@pytest.mark.parametrize("name", sorted(p.name for p in EXAMPLES.glob("*.json")))
def test_bundled_json_examples_encode_as_toon(name):
    payload = (EXAMPLES / name).read_bytes()
    result = nimbrel.compress(payload, format="json", encoding="toon")
    assert result.report.raw["output_encoding"] == "toon"
    assert typed(json.loads(nimbrel.decode(result.payload, from_format="toon"))) == typed(
        json.loads(payload))


@pytest.mark.parametrize("payload", [
    b'{"x": 1.5}', b'{"x": 1e-7}', b'{"x": 1e20}', b'{"x": 18446744073709551615}',
    b'{"x": -9223372036854775808}', b'{"s": ["true", "42", "a: b", "", " pad", "05"]}',
])
def test_other_values_survive_toon(payload):
    result = nimbrel.compress(payload, format="json", encoding="toon")
    assert result.report.raw["encoding"]["roundtrip_verified"] is True
    assert json.loads(nimbrel.decode(result.payload)) == json.loads(payload)


FOLDED = fold_log(ACCESS_LOG).encode()
AMBIGUOUS = "encoded input is ambiguous; pass --from json or --from toon"
UNDETECTED = "cannot detect encoded input; pass --from json, toon, or text"


@pytest.mark.parametrize("payload,expected", [
    # A bare scalar is valid JSON and valid TOON.
    (b"42", AMBIGUOUS), (b"-1.5", AMBIGUOUS), (b"true", AMBIGUOUS), (b"null", AMBIGUOUS),
    (b'"text"', AMBIGUOUS),
    # Only JSON, only TOON, neither.
    (b'[1, {"a": "b"}]', b'[1,{"a":"b"}]'),
    (b"a: 1\nb[2]: x,y", b'{"a":1,"b":["x","y"]}'),
    (b"loose words", b'"loose words"'),
    (b'{"a":', UNDETECTED),
    # Folded log text is recognised by its 16-byte header line alone.
    (FOLDED, ACCESS_LOG.encode()),
    (b"__nb_logfold1__\nnot a template list", b"__nb_logfold1__\nnot a template list"),
    (b"__nb_logfold1__", b'"__nb_logfold1__"'),              # 15 bytes: read as a TOON string
    (b"__nb_logfold1__\r\n" + FOLDED[16:], UNDETECTED),       # CR LF is not the header
    (b" " + FOLDED, UNDETECTED),
    (b"__nb_logfold1__\n\xff", "encoded input is not valid UTF-8: "
                              "invalid utf-8 sequence of 1 bytes from index 16"),
    (b'{"a": "\xe2\x82"}', "encoded input is not valid UTF-8: "
                           "invalid utf-8 sequence of 2 bytes from index 7"),
    (b'{"a": "\xe2\x82', "encoded input is not valid UTF-8: "
                         "incomplete utf-8 byte sequence from index 7"),
])
def test_auto_detection(payload, expected):
    if isinstance(expected, bytes):
        assert nimbrel.decode(payload) == expected
        assert nimbrel.decode(payload, from_format="AUTO") == expected
    else:
        with pytest.raises(nimbrel.InvalidInputError) as info:
            nimbrel.decode(payload)
        assert info.value.args == (expected,)


@pytest.mark.parametrize("payload", [b"42", b"-1.5", b"true", b"null", b'"text"'])
def test_explicit_format_settles_ambiguity(payload):
    assert nimbrel.decode(payload, from_format="json") == payload
    assert nimbrel.decode(payload, from_format="toon") == payload
    assert nimbrel.decode(payload, from_format="text") == payload


# ==== Reference pruner ============================================================================
#
# The independent oracle of the pruner: candidates, field statistics, outlier scores, failure
# signals, retention order, allowance and acceptance walk, written here from their definitions and
# sharing no code with the engine, with tiktoken counts. (The C++ reference in
# tests/core/transforms/test_json_prune.cpp reuses the engine's helpers and checks only the walk,
# the rewrite and the prune plan against them.)

def is_number(v):
    return isinstance(v, (int, float)) and not isinstance(v, bool)


def marker(item, namespace):
    return {"$nb_ref": {"hash": hashlib.sha256(compact(item)).hexdigest(), "alg": "sha256",
                        "namespace": namespace}}


def eligible_arrays(v, path="", pointer="", out=None):
    """(dotted path, pointer, items) of every array of two or more elements, not descending into
    them; single-element arrays are looked through."""
    out = [] if out is None else out
    if isinstance(v, dict):
        for k, c in v.items():
            escaped = k.replace("~", "~0").replace("/", "~1")
            eligible_arrays(c, f"{path}.{k}" if path else k, f"{pointer}/{escaped}", out)
    elif isinstance(v, list):
        if len(v) >= 2:
            out.append((path, pointer, v))
        elif len(v) == 1:
            eligible_arrays(v[0], path, pointer + "/0", out)
    return out


def is_preserved(path, preserve_paths):
    prefix = path + "." if path else ""
    return any(p == path or (len(p) > len(prefix) and p.startswith(prefix)) for p in preserve_paths)


def median(values):
    values = sorted(values)
    n = len(values)
    return values[n // 2] if n % 2 else (values[n // 2 - 1] + values[n // 2]) * 0.5


def field_stats(items):
    fields = {}
    for item in items:
        if is_number(item):
            fields.setdefault("$self", []).append(float(item))
        elif isinstance(item, dict):
            for k, v in item.items():
                if is_number(v):
                    fields.setdefault(k, []).append(float(v))
    stats = {}
    for name, values in fields.items():
        if len(values) >= 2:
            m = median(values)
            stats[name] = (m, median([abs(v - m) for v in values]))
    return stats


def outlier_score(item, stats):
    def z(x, m, mad):
        if mad > 0:
            return abs(x - m) / (mad * 1.4826)
        return 0.0 if x == m else 1000.0

    if isinstance(item, dict):
        return max([0.0] + [z(float(v), *stats[k]) for k, v in item.items()
                            if is_number(v) and k in stats])
    if is_number(item) and "$self" in stats:
        return z(float(item), *stats["$self"])
    return 0.0


FLAG_SIGNALS = ("ok", "valid", "passed", "success", "healthy")
COUNT_SIGNALS = ("error_count", "retry_count", "failure_count", "failures", "errors", "retries")
STATUS_SIGNALS = ("status", "status_code", "http_status", "code")


def has_signal(item):
    if not isinstance(item, dict):
        return False
    for name, v in item.items():
        name = re.sub("[A-Z]+", lambda m: m.group().lower(), name)
        if name in FLAG_SIGNALS and v is False:
            return True
        if name in COUNT_SIGNALS and is_number(v) and v > 0:
            return True
        if name in STATUS_SIGNALS and isinstance(v, int) \
                and not isinstance(v, bool) and -2 ** 63 <= v < 2 ** 63 and 400 <= v <= 599:
            return True
    return False


def fingerprint(item):
    if isinstance(item, dict):
        return ",".join(sorted(item, key=str.encode))
    if isinstance(item, bool):
        return "bool"
    return {type(None): "null", list: "array", str: "string"}.get(type(item), "number")


def retention_order(candidates, droppable):
    def rank(i):
        c = candidates[i]
        return (not c["signal"], -c["score"], not c["edge"])

    groups = {}
    for i in droppable:
        groups.setdefault(candidates[i]["fingerprint"], []).append(i)
    for members in groups.values():
        members.sort(key=rank)
    names = sorted(sorted(groups, key=str.encode), key=lambda f: rank(groups[f][0]))
    remaining, order, depth = [groups[f] for f in names], [], 0
    while remaining:
        order.extend(members[depth] for members in remaining)
        depth += 1
        remaining = [members for members in remaining if len(members) > depth]
    return order


def reference_prune(doc, keep_ratio, namespace, preserve_paths=()):
    """(rewritten document, [(pointer, dropped item)]), or None when nothing is dropped."""
    if keep_ratio >= 1.0:
        return None
    arrays = eligible_arrays(doc)
    keeps = [None if is_preserved(path, preserve_paths) else [False] * len(items)
             for path, _, items in arrays]
    candidates = []
    for a, (_, _, items) in enumerate(arrays):
        if keeps[a] is None:
            continue
        stats = field_stats(items)
        for i, item in enumerate(items):
            data, mark = compact(item), compact(marker(item, namespace))
            candidates.append({"array": a, "item": i, "bytes": data, "tokens": count(data),
                               "marker": mark, "marker_tokens": count(mark),
                               "fingerprint": fingerprint(item),
                               "score": outlier_score(item, stats),
                               "signal": has_signal(item), "edge": i in (0, len(items) - 1)})
    droppable = []
    for i, c in enumerate(candidates):
        if c["tokens"] > c["marker_tokens"]:
            droppable.append(i)
        else:
            keeps[c["array"]][c["item"]] = True

    marker_tokens = sum(candidates[i]["marker_tokens"] for i in droppable)
    item_tokens = sum(candidates[i]["tokens"] for i in droppable)
    ratio = min(max(keep_ratio, 0.0), 1.0)
    budget = math.floor((item_tokens - marker_tokens) * ratio + 0.5) + marker_tokens
    tokens, size, kept = marker_tokens, sum(len(candidates[i]["marker"]) for i in droppable), 0
    exact_checks = [0] * len(arrays)
    for i in retention_order(candidates, droppable):
        c = candidates[i]
        new_size = size - len(c["marker"]) + len(c["bytes"])
        estimate = tokens - c["marker_tokens"] + c["tokens"]
        if new_size <= budget or estimate + 32 + kept // 2 <= budget:
            tokens = estimate
        else:
            if exact_checks[c["array"]] >= 16:
                continue
            exact_checks[c["array"]] += 1
            items, flags = arrays[c["array"]][2], keeps[c["array"]]

            def assembled():
                return count(compact([it if flags[j] else marker(it, namespace)
                                      for j, it in enumerate(items)]))

            flags[c["item"]] = True
            with_item = assembled()
            flags[c["item"]] = False
            delta = with_item - assembled()
            if tokens + delta > budget:
                continue
            tokens += delta
        keeps[c["array"]][c["item"]] = True
        size = new_size
        kept += 1

    dropped = [(f"{pointer}/{i}", item) for (_, pointer, items), flags in zip(arrays, keeps)
               if flags is not None for i, item in enumerate(items) if not flags[i]]
    if not dropped:
        return None
    position = iter(range(len(arrays)))

    def rewrite(v):
        if isinstance(v, dict):
            return {k: rewrite(c) for k, c in v.items()}
        if not isinstance(v, list):
            return v
        if len(v) < 2:
            return [rewrite(c) for c in v]
        flags = keeps[next(position)]
        if flags is None:
            return v
        return [item if flags[i] else marker(item, namespace) for i, item in enumerate(v)]

    return rewrite(doc), dropped


def reference_lossy(doc, keep_ratio, namespace, target=None):
    """The outcome the lossy stage keeps: one prune at `keep_ratio` and, when that meets the target,
    twelve halvings towards the largest keep ratio that still meets it."""
    best = reference_prune(doc, keep_ratio, namespace)
    if best is None or target is None or count(compact(best[0])) > target:
        return best
    low, high = keep_ratio, 1.0
    for _ in range(12):
        middle = (low + high) * 0.5
        outcome = reference_prune(doc, middle, namespace)
        if outcome is not None and count(compact(outcome[0])) <= target:
            best, low = outcome, middle
        else:
            high = middle
    return best


# ==== Lossy pruning end to end ====================================================================

WORDS = ("upstream connection reset while reading response header from backend pool retry "
         "budget exhausted cache miss on shard replica lagging behind leader election timeout "
         "flushed queue drained worker pool scaled deployment rollout paused canary analysis "
         "metric threshold").split()
# Records that the retention order must keep at keep ratio 0.3: failures (a 5xx status code,
# "ok": false, a positive error count, retries) and numeric outliers among records of their shape.
FAILURES = {10: ("status_code", 503), 31: ("ok", False), 42: ("error_count", 4), 66: ("retries", 3)}
OUTLIERS = {20: ("latency_ms", 9_400), 51: ("duration_s", 1_850), 82: ("replicas", 40)}


def sentence(rng, n):
    return " ".join(f"{rng.choice(WORDS)}{rng.randrange(100)}" if rng.random() < 0.3
                    else rng.choice(WORDS) for _ in range(n))


def incident_document(n=100, seed=3):
    """A service's event feed of five record shapes. Requests, jobs and deploys carry numeric fields
    and a free text of 40 to 50 words, so each costs several markers' worth of tokens; audit records
    have no numeric field besides the time and never a failure, so their group has the weakest head;
    heartbeats are short, some cheaper than their marker and some just dearer, so the walk ends on
    small items that only an exact measurement can admit. No two records are alike, and the shapes
    are mixed, so neither field folding nor the value dictionary can beat pruning."""
    rng = random.Random(seed)
    events = []
    for i in range(n):
        ts = 1_700_000_000 + 60 * i
        shape = i % 5
        if shape == 0:
            event = {"ts": ts, "kind": "request", "route": f"/api/v2/orders/{rng.randrange(10**6)}",
                     "status_code": 200, "latency_ms": rng.randrange(90, 130),
                     "host": f"web-{rng.randrange(8)}", "message": sentence(rng, 45)}
        elif shape == 1:
            event = {"ts": ts, "kind": "job", "job": f"nightly-export-{rng.randrange(100)}",
                     "ok": True, "duration_s": rng.randrange(28, 36), "retries": 0,
                     "log": sentence(rng, 50)}
        elif shape == 2:
            event = {"ts": ts, "kind": "deploy", "service": f"svc-{rng.randrange(20)}",
                     "result": "succeeded", "error_count": 0, "replicas": 3,
                     "notes": sentence(rng, 40)}
        elif shape == 3:
            event = {"ts": ts, "kind": "audit", "actor": f"user-{rng.randrange(50)}",
                     "action": rng.choice(["login", "rotate-key", "export"]),
                     "details": sentence(rng, 30)}
        else:
            event = {"ts": ts, "kind": "heartbeat", "host": f"web-{rng.randrange(8)}",
                     "note": sentence(rng, rng.randrange(14, 34))}
        events.append(event)
    for index, (field, value) in {**FAILURES, **OUTLIERS}.items():
        events[index][field] = value
    events[42]["result"] = "failed"
    return {"service": "checkout", "region": "eu-west-1", "events": events}


DOC = incident_document()
PAYLOAD = json.dumps(DOC, indent=2).encode()


@functools.cache
def lossless_payload(payload=PAYLOAD):
    return nimbrel.compress(payload, format="json").payload


def check_markers_retrieve(output, doc_items, store, namespace):
    """Every marker in `output` names a dropped item by the SHA-256 of its compact text and gives
    that exact text back by each form of reference. Returns the indices of the dropped items."""
    parsed = json.loads(output)
    items = parsed["events"] if isinstance(parsed, dict) else parsed
    dropped = []
    for index, (item, original) in enumerate(zip(items, doc_items)):
        if "$nb_ref" not in item:
            assert item == original
            continue
        dropped.append(index)
        data = compact(original)
        assert item == marker(original, namespace)
        for reference in (item, json.dumps(item), item["$nb_ref"], item["$nb_ref"]["hash"].upper()):
            assert nimbrel.retrieve(reference, retrieval_store=store, namespace=namespace) == data
        assert nimbrel.retrieve(item, retrieval_store=str(store)) == data
    return dropped


@pytest.mark.parametrize("keep_ratio,namespace", [(0.3, "incident-42"), (0.6, 'ops "blue"'),
                                                  (0.05, "default")])
def test_pruning_keeps_failures_and_outliers_and_stores_the_rest(tmp_path, keep_ratio, namespace):
    store = tmp_path / "store"
    pruning = nimbrel.PruningPolicy(keep_ratio=keep_ratio, retrieval_store=store,
                                    retrieval_namespace=namespace)
    result = nimbrel.compress(PAYLOAD, format="json", pruning=pruning)
    expected, dropped = reference_prune(DOC, keep_ratio, namespace)
    assert result.payload == compact(expected)

    dropped_indices = check_markers_retrieve(result.payload, DOC["events"], store, namespace)
    assert [f"/events/{i}" for i in dropped_indices] == [pointer for pointer, _ in dropped]
    assert len(dropped_indices) > len(DOC["events"]) // 4
    if keep_ratio >= 0.3:
        assert not set(FAILURES) & set(dropped_indices)
        assert not set(OUTLIERS) & set(dropped_indices)

    raw = result.report.raw
    tokens = count(result.payload)
    assert result.report.compressed_tokens == tokens
    assert rows_of(result.report)[2:] == [
        ("json_prune", "applied", None),
        ("json_field_fold", "skipped", "incompatible_with_lossy"),
        ("json_value_dict", "skipped", "incompatible_with_lossy")]
    prune_row = raw["transforms"][2]
    assert (prune_row["tokens_before"], prune_row["tokens_after"]) == (count(compact(DOC)), tokens)
    assert raw["pruning"] == {
        "requested": True, "applied": True, "preview": False,
        "candidate_items": len(DOC["events"]), "pruned_items": len(dropped),
        "retained_items": len(DOC["events"]) - len(dropped), "evidence_refs": len(dropped),
        "preserve_paths": []}
    # The raw payload is captured too: one more entry, retrievable by its own hash.
    assert raw["retrieval"] == {
        "store_namespace": namespace, "hash_algorithm": "sha256", "ttl_seconds": 604800,
        "marker_count": len(dropped) + 1, "skipped_original_bytes": 0,
        "persisted_original_bytes": len(PAYLOAD) + sum(len(compact(item)) for _, item in dropped)}
    assert nimbrel.retrieve(hashlib.sha256(PAYLOAD).hexdigest(), retrieval_store=store,
                            namespace=namespace) == PAYLOAD
    assert raw["quality"]["eval_profile_id"] == "unvalidated"
    assert raw["quality"]["gate_passed"] is False


@pytest.mark.parametrize("doc,preserve_paths", [
    (DOC, ["events"]),
    (DOC, ["events.message"]),      # a field of the items protects the array holding them
    (DOC["events"], ["anything"]),  # a root array is protected by any non-empty entry
])
def test_preserved_arrays_are_never_pruned(tmp_path, doc, preserve_paths):
    payload = json.dumps(doc).encode()
    pruning = nimbrel.PruningPolicy(keep_ratio=0.3, preserve_paths=preserve_paths,
                                    retrieval_store=tmp_path / "store")
    result = nimbrel.compress(payload, format="json", pruning=pruning)
    assert reference_prune(doc, 0.3, "default", preserve_paths) is None
    assert result.payload == lossless_payload(payload)
    assert rows_of(result.report)[2] == ("json_prune", "no_op", None)
    assert result.report.raw["pruning"]["pruned_items"] == 0
    assert result.report.raw["pruning"]["preserve_paths"] == preserve_paths


def test_root_array_is_pruned_like_any_other(tmp_path):
    doc = DOC["events"]
    store = tmp_path / "store"
    pruning = nimbrel.PruningPolicy(keep_ratio=0.3, retrieval_store=store)
    result = nimbrel.compress(json.dumps(doc), format="json", pruning=pruning)
    expected, dropped = reference_prune(doc, 0.3, "default")
    assert result.payload == compact(expected)
    assert [f"/{i}" for i in check_markers_retrieve(result.payload, doc, store, "default")] == \
        [pointer for pointer, _ in dropped]


def test_token_targets(tmp_path):
    """One table over the target: met by the lossless output alone, met by searching for the largest
    keep ratio, and missed even by the first prune (a best effort, refused by require_target)."""
    keep_ratio, namespace = 0.05, "budget"
    pruning = nimbrel.PruningPolicy(keep_ratio=keep_ratio, retrieval_store=tmp_path / "store",
                                    retrieval_namespace=namespace)
    lossless = count(lossless_payload())
    first = count(compact(reference_prune(DOC, keep_ratio, namespace)[0]))
    assert first < lossless

    def run(target, **kwargs):
        return nimbrel.compress(PAYLOAD, format="json", target_tokens=target, pruning=pruning,
                                **kwargs)

    # Already met without pruning: nothing is pruned and the lossless rows are skipped too.
    result = run(lossless, require_target=True)
    assert result.payload == lossless_payload()
    assert rows_of(result.report)[2:] == [("json_prune", "skipped", "target_already_met")] + [
        (i, "skipped", "target_already_met") for i in ("json_field_fold", "json_value_dict")]
    assert result.report.raw["budget"]["status"] == "met"
    assert result.report.raw["pruning"]["pruned_items"] == 0

    # Met by pruning: the largest keep ratio whose output fits, found by halving.
    for target in ((first + lossless) // 2, first + (lossless - first) // 5):
        result = run(target, require_target=True)
        expected = compact(reference_lossy(DOC, keep_ratio, namespace, target)[0])
        assert result.payload == expected
        assert result.report.compressed_tokens == count(expected) <= target
        assert result.report.raw["budget"] == {"status": "met", "target_tokens": target,
                                               "protected_floor": 0,
                                               "achieved_tokens": count(expected)}
        check_markers_retrieve(result.payload, DOC["events"], tmp_path / "store", namespace)

    # Not reachable: the first prune stands as a best effort.
    target = first - 1
    result = run(target)
    assert result.payload == compact(reference_prune(DOC, keep_ratio, namespace)[0])
    assert result.report.raw["budget"]["status"] == "best_effort"
    with pytest.raises(nimbrel.BudgetUnmetError) as info:
        run(target, require_target=True)
    assert str(info.value) == f"token budget unmet: achieved {first} tokens"
    receipt = info.value.receipt
    assert receipt.compressed_tokens == first
    assert receipt.raw["budget"] == {"status": "best_effort", "target_tokens": target,
                                     "protected_floor": 0, "achieved_tokens": first}
    assert receipt.raw["pruning"]["applied"] is True


@pytest.mark.parametrize("target", [None, 7000])
def test_inspect_reports_the_same_pruning_and_writes_nothing(tmp_path, target):
    store = tmp_path / "store"
    pruning = nimbrel.PruningPolicy(keep_ratio=0.3, retrieval_store=store)
    preview = nimbrel.inspect(PAYLOAD, format="json", target_tokens=target, pruning=pruning)
    assert not store.exists()
    assert not (tmp_path / "xdg").exists()
    assert preview.payload == PAYLOAD

    result = nimbrel.compress(PAYLOAD, format="json", target_tokens=target, pruning=pruning)
    assert preview.report.compressed_tokens == result.report.compressed_tokens
    assert rows_of(preview.report) == rows_of(result.report)
    assert preview.report.raw["budget"] == result.report.raw["budget"]
    assert preview.report.raw["retrieval"] is None
    pruned = result.report.raw["pruning"]["pruned_items"]
    assert pruned > 0
    assert preview.report.raw["pruning"] == {**result.report.raw["pruning"], "preview": True,
                                             "evidence_refs": 0}
    assert store.is_dir()  # the same path is writable: only the inspection kept away from it


@pytest.mark.parametrize("obstacle", ["parent_is_a_file", "root_is_a_file"])
@pytest.mark.parametrize("target", [None, 8000])
def test_unwritable_store_leaves_no_marker(tmp_path, obstacle, target):
    blocker = tmp_path / "blocker"
    blocker.write_bytes(b"a regular file")
    store = blocker / "store" if obstacle == "parent_is_a_file" else blocker
    pruning = nimbrel.PruningPolicy(keep_ratio=0.3, retrieval_store=store,
                                    retrieval_namespace="ns")
    result = nimbrel.compress(PAYLOAD, format="json", target_tokens=target, pruning=pruning)

    # The lossless output stands, with every item in place.
    assert result.payload == lossless_payload()
    assert list(markers_in(json.loads(nimbrel.decode(result.payload)))) == []
    assert rows_of(result.report)[2] == ("json_prune", "no_op", None)
    _, dropped = reference_lossy(DOC, 0.3, "ns", target)
    assert result.report.raw["retrieval"] == {
        "store_namespace": "ns", "hash_algorithm": "sha256", "ttl_seconds": None,
        "marker_count": 0, "persisted_original_bytes": 0,
        "skipped_original_bytes": len(PAYLOAD) + sum(len(compact(item)) for _, item in dropped)}
    assert result.report.raw["pruning"]["applied"] is False
    assert result.report.raw["pruning"]["pruned_items"] == 0
    assert blocker.read_bytes() == b"a regular file"
    assert [p.name for p in tmp_path.iterdir()] == ["blocker"]


def test_secrets_never_reach_the_store(tmp_path):
    """The raw payload holds a credential, so raw capture refuses it; the pruned items come from the
    redacted document, so what is stored and given back carries the placeholder."""
    secret = "Bearer f00dcafe.deadbeef-0123456789=="
    doc = incident_document(seed=9)
    doc["events"][43]["details"] += f" retried with header Authorization: {secret}"
    payload = json.dumps(doc).encode()
    redacted = json.loads(payload.decode().replace(secret, "Bearer [REDACTED:bearer_token]"))

    store = tmp_path / "store"
    pruning = nimbrel.PruningPolicy(keep_ratio=0.3, retrieval_store=store)
    result = nimbrel.compress(payload, format="json", pruning=pruning)
    expected, dropped = reference_prune(redacted, 0.3, "default")
    assert "/events/43" in [pointer for pointer, _ in dropped]
    assert result.payload == compact(expected)
    check_markers_retrieve(result.payload, redacted["events"], store, "default")

    assert rows_of(result.report)[0] == ("secret_redaction", "applied", None)
    assert result.report.raw["retrieval"] == {
        "store_namespace": "default", "hash_algorithm": "sha256", "ttl_seconds": 604800,
        "marker_count": len(dropped), "skipped_original_bytes": len(payload),
        "persisted_original_bytes": sum(len(compact(item)) for _, item in dropped)}
    stored = [p for p in store.rglob("*") if p.is_file()]
    assert len([p for p in stored if p.suffix == ".bin"]) == len(dropped)
    assert not any(b"f00dcafe" in p.read_bytes() for p in stored)

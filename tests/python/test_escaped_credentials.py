"""Credentials spelled with JSON escapes: every output path of a JSON payload (minify, column fold,
value dictionary, TOON, lossy pruning with its store, raw capture) must come out without a
cleartext match of any credential shape, in the output as written, in its decoded form and in
every string of it, and the store must not receive one either."""

import hashlib
import json
import pathlib
import re

import pytest

import nimbrel

WHITE_SPACE = "\t\n\x0b\x0c\r \x85\xa0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000"
LINE_SPACE = "\t \xa0\u1680\u2000-\u200a\u202f\u205f\u3000"  # without the line breaks
SHAPES = [
    re.compile(r"eyJ[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+"),
    re.compile(r"sk-[A-Za-z0-9]{20,}"),
    re.compile(r"AKIA[A-Z0-9]{16}"),
    re.compile(rf'([Hh][Tt][Tt][Pp][Ss]?://)[^:/{WHITE_SPACE}"]+:[^/{WHITE_SPACE}"]+@'),
    re.compile(rf"[Bb][Ee][Aa][Rr][Ee][Rr][{LINE_SPACE}]+[A-Za-z0-9\-._~+/\u212a\u017f]"
               rf"[A-Za-z0-9\-._~+/=\u212a\u017f]*"),
]

JWT = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2lnbmF0dXJl"


def u(text, upper=False):
    """Every character of `text` as a \\uXXXX escape."""
    return "".join(f"\\u{ord(c):04X}" if upper else f"\\u{ord(c):04x}" for c in text)


# Spellings as they stand between the quotes of a JSON string literal.
SPELLINGS = {
    "bearer_first_letter": "\\u0042earer abcdefghijklmnop123",
    "bearer_mixed_case_escapes": "\\u0062EA\\u0052er abcdefghijklmnop123",
    "bearer_all_escaped": u("Bearer", upper=True) + "\\u0020" + u("abcdefghijklmnop123"),
    "bearer_tab_escape": "bearer\\tq.w-e~r+t/y==",
    "bearer_backspace_escape": "x\\u0008earer abcdefghij",
    "url_slash_escapes": "https:\\/\\/bob:hunter2@example.com\\/",
    "url_unicode_slashes": "https:\\u002f\\u002Fbob:hunter2@example.com\\u002F",
    "url_escaped_colon": "http://bob\\u003Ahunter2\\u0040example.com",
    "url_newline_in_user": "http:\\/\\/bob\\n:hunter2@example.com",
    "jwt_escaped_prefix": "\\u0065yJ" + JWT[3:],
    "jwt_escaped_dots": JWT.replace(".", "\\u002e"),
    "api_key_escaped_prefix": "s\\u006B\\u002dabcdefghijklmnopqrstuvwxyz012345",
    "aws_escaped_prefix": "\\u0041\\u004b\\u0049\\u0041IOSFODNN7EXAMPLE",
    "aws_escaped_body": "AKIA" + u("IOSFODNN7EXAMPLE", upper=True),
}
assert all(json.loads(f'"{s}"') != s for s in SPELLINGS.values())  # every one is escaped


def matches(text):
    return [m.group(0) for shape in SHAPES for m in shape.finditer(text)]


def strings_in(value):
    if isinstance(value, str):
        yield value
    elif isinstance(value, list):
        for v in value:
            yield from strings_in(v)
    elif isinstance(value, dict):
        for k, v in value.items():
            yield k
            yield from strings_in(v)


def assert_clean_json_text(text):
    """No shape in the text, nor in any string of the value it holds, nor in that value written
    again (with and without ASCII escapes)."""
    assert matches(text) == [], text
    value = json.loads(text)
    for s in strings_in(value):
        assert matches(s) == [], s
    for again in (json.dumps(value), json.dumps(value, ensure_ascii=False, separators=(",", ":"))):
        assert matches(again) == [], again


def literal(spelling):
    return f'"token {spelling} end"'


def records_document(spelling, count=40):
    """Uniform records (column fold, pruning); every fifth one carries the credential in a value,
    and a key carries it too."""
    rows = []
    for i in range(count):
        secret = literal(spelling) if i % 5 == 0 else '"none"'
        rows.append(f'{{"id": {i}, "host": "host-{i % 3}.internal.example", '
                    f'"status": "service temporarily unavailable", "auth": {secret}, '
                    f'"trace": "{"frame " * (30 + i)}"}}')
    return f'{{{literal(spelling)}: 1, "records": [{", ".join(rows)}]}}'.encode()


def dictionary_document(spelling, count=30):
    """Objects of different keys (no fold) that repeat long values, the credential among them
    (value dictionary)."""
    rows = [f'{{"field{i}": "service temporarily unavailable, retry later please", '
            f'"note{i}": {literal(spelling)}}}' for i in range(count)]
    return f'[{", ".join(rows)}]'.encode()


def applied(result):
    return [t["id"] for t in result.report.raw["transforms"] if t["status"] == "applied"]


@pytest.mark.parametrize("name", SPELLINGS)
def test_minified_output(name):
    payload = f'{{ "a" : {literal(SPELLINGS[name])}, {literal(SPELLINGS[name])} : [ 1, 2 ] }}'
    result = nimbrel.compress(payload, format="json")
    assert "json_minify" in applied(result)
    assert_clean_json_text(result.payload.decode())
    assert_clean_json_text(nimbrel.decode(result.payload).decode())


@pytest.mark.parametrize("name", SPELLINGS)
@pytest.mark.parametrize("document,transform", [(records_document, "json_field_fold"),
                                                (dictionary_document, "json_value_dict")],
                         ids=["fold", "dictionary"])
def test_folded_dictionary_and_toon_outputs(name, document, transform):
    payload = document(SPELLINGS[name])
    result = nimbrel.compress(payload, format="json")
    assert transform in applied(result)
    assert_clean_json_text(result.payload.decode())
    assert_clean_json_text(nimbrel.decode(result.payload).decode())

    toon = nimbrel.compress(payload, format="json", encoding="toon")
    assert toon.report.raw["output_encoding"] == "toon"
    assert matches(toon.payload.decode()) == []
    assert_clean_json_text(nimbrel.decode(toon.payload, from_format="toon").decode())


@pytest.mark.parametrize("name", SPELLINGS)
def test_passthrough_output_of_an_already_minified_payload(name):
    # Nothing to minify: the redacted text itself is the output.
    payload = f'[{literal(SPELLINGS[name])}]'
    result = nimbrel.compress(payload, format="json")
    assert_clean_json_text(result.payload.decode())


@pytest.mark.parametrize("fmt", ["openai_json", "anthropic_json"])
def test_chat_formats(fmt):
    message = literal(SPELLINGS["url_slash_escapes"])
    payload = f'{{"model": "m", "messages": [{{"role": "user", "content": {message}}}]}}'
    result = nimbrel.compress(payload, format=fmt)
    assert_clean_json_text(result.payload.decode())


@pytest.mark.parametrize("name", SPELLINGS)
def test_pruned_output_and_stored_files(name, tmp_path):
    root = tmp_path / "store"
    payload = records_document(SPELLINGS[name])
    pruning = nimbrel.PruningPolicy(keep_ratio=0.3, retrieval_store=str(root))
    result = nimbrel.compress(payload, format="json", pruning=pruning)
    assert "json_prune" in applied(result)
    assert_clean_json_text(result.payload.decode())

    # The raw payload holds the escaped credential: the store refuses it, the call records it.
    retrieval = result.report.raw["retrieval"]
    assert retrieval["skipped_original_bytes"] >= len(payload)
    stored = sorted(pathlib.Path(root).rglob("*.bin"))
    assert stored, "the dropped items were stored"
    for path in stored:
        data = path.read_bytes()
        assert data != payload
        assert_clean_json_text(data.decode())


def test_raw_capture_of_a_clean_payload_is_stored(tmp_path):
    """The refusal above is the credential's doing: the same document without it is captured."""
    root = tmp_path / "store"
    pruning = nimbrel.PruningPolicy(keep_ratio=0.3, retrieval_store=str(root))
    clean = records_document("nothing secret")
    result = nimbrel.compress(clean, format="json", pruning=pruning)
    assert result.report.raw["retrieval"]["skipped_original_bytes"] == 0
    assert nimbrel.retrieve(hashlib.sha256(clean).hexdigest(), retrieval_store=str(root)) == clean


# Credentials as hostile inputs spell them, each with the only acceptable result.
TOKEN = "ya29.a0AfH6SM{}bx7Qk9sEcReT"
BEARER_ESCAPES = ["\\/", "\\u0041", "\\u002B", "\\u003D", "\\u002e"]


@pytest.mark.parametrize("escape", BEARER_ESCAPES)
@pytest.mark.parametrize("encoding", ["json", "toon"])
def test_an_escape_inside_a_bearer_token_does_not_end_it(escape, encoding):
    payload = f'{{"Authorization":"Bearer {TOKEN.format(escape)}"}}'
    result = nimbrel.compress(payload, format="json", encoding=encoding)
    decoded = json.loads(nimbrel.decode(result.payload, from_format=encoding))
    assert decoded == {"Authorization": "Bearer [REDACTED:bearer_token]"}


TEXT_FORMATS = ["auto", "plain_text", "command_output", "git_diff"]


@pytest.mark.parametrize("fmt", TEXT_FORMATS)
@pytest.mark.parametrize("payload,expected", [
    # JSON lines and PHP's JSON writer escape slashes.
    ('{"db":"https:\\/\\/admin:hunter2@db.internal"}\n',
     '{"db":"https:\\/\\/[REDACTED-BASIC-AUTH]@db.internal"}\n'),
    ('{"h":"Bearer ya29\\u002Bbx7\\/Qk9"}\n', '{"h":"Bearer [REDACTED:bearer_token]"}\n'),
    # The user-info ends at the last "@" before the host; schemes in any letter case.
    ("clone https://john@corp.com:Hunter2pw@git.corp.com/x\n",
     "clone https://[REDACTED-BASIC-AUTH]@git.corp.com/x\n"),
    ("https://admin:p@ssw0rd@db\n", "https://[REDACTED-BASIC-AUTH]@db\n"),
    ("HTTPS://admin:hunter2@host\n", "HTTPS://[REDACTED-BASIC-AUTH]@host\n"),
    # The bearer token is on the keyword's line: the next line is data.
    ("token_type: bearer\nexpires_in: 3600\n", "token_type: bearer\nexpires_in: 3600\n"),
])
def test_text_formats(fmt, payload, expected):
    assert nimbrel.compress(payload, format=fmt).payload.decode() == expected

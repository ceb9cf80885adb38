"""Secret redaction against a backtracking regular-expression engine on generated inputs.

The C++ redaction is driven through the `tool_redact_cli` test tool (built with the C++ tests;
found through NIMBREL_TOOLS_DIR or build/cpp/tests). The reference is the
`regex` module running the five patterns, one after the other, with `subn`.

Two references are compared:

* EXACT spells out what the engine-independent semantics require: `\\s` as the Unicode
  White_Space property (without its line breaks between "Bearer" and the token) and
  case-insensitive "Bearer" with simple case folding, under which the ASCII letter class gains
  U+212A KELVIN SIGN and U+017F LONG S and nothing else; a URL scheme in any ASCII letter case.
* VERBATIM is the pattern texts as written, with `(?i)` and `\\s`. The `regex` module's `\\s` is
  White_Space already, but its case-insensitive letter class also takes U+0130 and U+0131 (it
  folds Turkish dotted and dotless i), so it is compared only on inputs without those two.
"""

from __future__ import annotations

import os
import random
import struct
import subprocess
from pathlib import Path

import pytest
from conftest import tool_path

regex = pytest.importorskip("regex")

ROOT = Path(__file__).resolve().parents[2]

WHITE_SPACE = "\t\n\x0b\x0c\r \x85\xa0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000"
# White space within a line: White_Space without the line breaks.
LINE_SPACE = "\t \xa0\u1680\u2000-\u200a\u202f\u205f\u3000"

EXACT = [
    (r"eyJ[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+", "[REDACTED:jwt]"),
    (r"sk-[A-Za-z0-9]{20,}", "[REDACTED:api_key]"),
    (r"AKIA[A-Z0-9]{16}", "[REDACTED:aws_key]"),
    (rf'([Hh][Tt][Tt][Pp][Ss]?://)[^:/{WHITE_SPACE}"]+:[^/{WHITE_SPACE}"]+@',
     r"\1[REDACTED-BASIC-AUTH]@"),
    (
        rf"[Bb][Ee][Aa][Rr][Ee][Rr][{LINE_SPACE}]+[A-Za-z0-9\-._~+/\u212a\u017f]"
        r"[A-Za-z0-9\-._~+/=\u212a\u017f]*",
        "Bearer [REDACTED:bearer_token]",
    ),
]

VERBATIM = [
    (r"eyJ[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+", "[REDACTED:jwt]"),
    (r"sk-[A-Za-z0-9]{20,}", "[REDACTED:api_key]"),
    (r"AKIA[A-Z0-9]{16}", "[REDACTED:aws_key]"),
    (r'([Hh][Tt][Tt][Pp][Ss]?://)[^:/\s"]+:[^/\s"]+@', r"\1[REDACTED-BASIC-AUTH]@"),
    (r"(?i)Bearer[^\S\n\x0b\x0c\r\x85\u2028\u2029]+[A-Za-z0-9\-._~+/][A-Za-z0-9\-._~+/=]*",
     "Bearer [REDACTED:bearer_token]"),
]


def reference(data: bytes, patterns) -> tuple[str, int]:
    text = data.decode("utf-8", "replace")  # one U+FFFD per maximal ill-formed subpart
    total = 0
    for pattern, replacement in patterns:
        text, count = regex.subn(pattern, replacement, text)
        total += count
    return text, total


@pytest.fixture(scope="module")
def run_cli():
    cli = tool_path("redact_cli")

    def run(inputs: list[bytes]) -> list[tuple[str, int, bool]]:
        stdin = b"".join(struct.pack("<I", len(x)) + x for x in inputs)
        out = subprocess.run([str(cli)], input=stdin, capture_output=True, check=True).stdout
        results, pos = [], 0
        for _ in inputs:
            count, found, size = struct.unpack_from("<QBI", out, pos)
            pos += 13
            raw = out[pos : pos + size]
            pos += size
            results.append((raw.decode("utf-8"), count, bool(found)))  # must be valid UTF-8
        assert pos == len(out)
        return results

    return run


# Fragments that build credentials, near misses of every pattern, the characters that end or
# continue each run, Unicode white space and its look-alikes, case-folding edge letters, and
# invalid UTF-8 sequences.
FRAGMENTS = [
    "eyJ", "eyJ", "eyj", ".", ".", "sk-", "sk-", "SK-", "AKIA", "AKIA", "akia", "AKI",
    "http://", "https://", "HTTP://", "https:/", "http", "s", "://",
    "Bearer", "bearer", "BEARER", "bEaReR", "Beare", "Bearer ", "Bearer\t",
    ":", ":", "@", "@", "/", "=", "==", "-", "_", "~", "+", ",", ";", "[", "]", '"',
    " ", " ", "\t", "\n", "\r\n", "\x0b", "\x0c", "\x1c", "\x1f", "\x00",
    "\x85", "\xa0", "\u1680", "\u2000", "\u2007", "\u200a", "\u200b", "\u2028", "\u2029",
    "\u202f", "\u205f", "\u3000", "\u180e", "\ufeff",
    "\u212a", "\u017f", "\u0130", "\u0131", "\u00e9", "\u20ac", "\U0001f600", "\ufffd",
    b"\xff", b"\xfe", b"\x80", b"\xc0\x80", b"\xc2", b"\xe2\x80", b"\xe2\x84", b"\xc5",
    b"\xed\xa0\x80", b"\xf0\x80", b"\xf4\x90\x80\x80", b"\xe3\x80",
]

ALNUM = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"
UPPER = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"


def as_bytes(fragment) -> bytes:
    return fragment if isinstance(fragment, bytes) else fragment.encode("utf-8")


def run_of(rng: random.Random) -> bytes:
    # Lengths around the thresholds of the key patterns (20 and 16) are the interesting ones.
    length = rng.choice([0, 1, 2, 3, 15, 16, 17, 19, 20, 21, rng.randrange(40)])
    alphabet = rng.choice([ALNUM, UPPER, ALNUM + "-_", ALNUM + ".~+/"])
    return "".join(rng.choice(alphabet) for _ in range(length)).encode()


def generate(rng: random.Random) -> bytes:
    parts = []
    for _ in range(rng.randrange(1, 14)):
        if rng.random() < 0.35:
            parts.append(run_of(rng))
        else:
            parts.append(as_bytes(rng.choice(FRAGMENTS)))
    return b"".join(parts)


def credential(rng: random.Random) -> bytes:
    """A credential of one shape embedded in noise, possibly mutated by one character."""

    def run(alphabet: str, low: int, high: int) -> str:
        return "".join(rng.choice(alphabet) for _ in range(rng.randrange(low, high)))

    segment = ALNUM + "-_"
    token = ALNUM + "-._~+/\u212a\u017f"
    shape = rng.randrange(5)
    if shape == 0:
        text = f"eyJ{run(segment, 1, 12)}.{run(segment, 1, 12)}.{run(segment, 1, 12)}"
    elif shape == 1:
        text = "sk-" + run(ALNUM, 18, 30)
    elif shape == 2:
        text = "AKIA" + run(UPPER, 14, 20)
    elif shape == 3:
        scheme = rng.choice(["http://", "https://", "HTTPS://", "Http://"])
        user = run(segment, 0, 6) + rng.choice(["", "", "@corp.example"])
        password = run(segment, 0, 6) + rng.choice(["", "", "@", "@x"])
        text = f"{scheme}{user}:{password}@host"
    else:
        word = rng.choice(["Bearer", "bearer", "BEARER"])
        space = rng.choice([" ", "\t", "\u3000", "\xa0", "\u2003 ", ""])
        text = word + space + run(token, 0, 10) + "=" * rng.randrange(3)
    if rng.random() < 0.5:
        i = rng.randrange(len(text))
        mutation = rng.choice(["", " ", ".", ":", "@", "/", "=", "\u00e9", "\ufffd", "-"])
        text = text[:i] + mutation + text[i + 1 :]
    return generate(rng) + text.encode() + generate(rng)


@pytest.fixture(scope="module")
def corpus() -> list[bytes]:
    rng = random.Random(20240607)
    cases = [generate(rng) for _ in range(6000)] + [credential(rng) for _ in range(6000)]
    # Whole documents mixing many credentials and near misses.
    cases += [b" ".join(credential(rng) for _ in range(20)) for _ in range(200)]
    return cases


def test_matches_reference_engine(run_cli, corpus):
    results = run_cli(corpus)
    redacted = 0
    for data, (text, count, found) in zip(corpus, results):
        assert (text, count) == reference(data, EXACT), data
        assert found == (count > 0), data
        redacted += count > 0
    # The corpus must exercise both outcomes substantially.
    assert len(corpus) // 5 < redacted < len(corpus) * 4 // 5


def test_exact_reference_agrees_with_verbatim_patterns(corpus):
    turkish_i = ("\u0130".encode(), "\u0131".encode())
    for data in corpus:
        if not any(t in data for t in turkish_i):
            assert reference(data, EXACT) == reference(data, VERBATIM), data


def test_each_shape_is_found(run_cli):
    samples = {
        b"x eyJhbGc.eyJzdWI.c2ln y": "x [REDACTED:jwt] y",
        b"sk-" + b"a" * 20: "[REDACTED:api_key]",
        b"AKIA" + b"B" * 16: "[REDACTED:aws_key]",
        b"https://u:p@h": "https://[REDACTED-BASIC-AUTH]@h",
        "bearer\u2003tok\u212a==".encode(): "Bearer [REDACTED:bearer_token]",
    }
    results = run_cli(list(samples))
    for (data, expected), (text, count, found) in zip(samples.items(), results):
        assert (text, count, found) == (expected, 1, True)
        assert reference(data, EXACT) == (expected, 1)

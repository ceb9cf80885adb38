"""The JSON reader and compact writer against Python's json module."""

import json
import math
import random
import struct
import subprocess

import pytest


def compact_double(d: float) -> str:
    """Shortest round-trip digits; plain decimal for exponents -5..15, else d.ddde±X."""
    if not math.isfinite(d):
        return "null"
    r = repr(abs(d))
    mant, _, exp = r.partition("e")
    exp = int(exp) if exp else 0
    int_part, _, frac = mant.partition(".")
    digits = (int_part + frac).lstrip("0")
    # Decimal exponent of the first significant digit.
    if int_part.strip("0"):
        e = len(int_part.lstrip("0")) - 1 + exp
    else:
        e = -(len(frac) - len(frac.lstrip("0")) + 1) + exp
    digits = digits.rstrip("0") or "0"
    sign = "-" if math.copysign(1, d) < 0 else ""
    if d == 0:
        return sign + "0.0"
    if -5 <= e <= 15:
        if e < 0:
            return sign + "0." + "0" * (-e - 1) + digits
        if len(digits) <= e + 1:
            return sign + digits + "0" * (e + 1 - len(digits)) + ".0"
        return sign + digits[: e + 1] + "." + digits[e + 1 :]
    mantissa = digits[0] + ("." + digits[1:] if len(digits) > 1 else "")
    return f"{sign}{mantissa}e{'-' if e < 0 else '+'}{abs(e)}"


def compact(v) -> str:
    if v is None:
        return "null"
    if v is True:
        return "true"
    if v is False:
        return "false"
    if isinstance(v, int):
        return str(v)
    if isinstance(v, float):
        return compact_double(v)
    if isinstance(v, str):
        return json.dumps(v, ensure_ascii=False)
    if isinstance(v, list):
        return "[" + ",".join(compact(x) for x in v) + "]"
    return "{" + ",".join(json.dumps(k, ensure_ascii=False) + ":" + compact(x) for k, x in v.items()) + "}"


def random_string(rng: random.Random) -> str:
    pool = ["a", "Z", " ", '"', "\\", "/", "\n", "\t", "\x00", "\x1f", "\x7f", "é", "€", "😀", "\u2028", "中"]
    return "".join(rng.choice(pool) for _ in range(rng.randrange(8)))


def random_number(rng: random.Random):
    kind = rng.randrange(7)
    if kind == 6:
        # Beyond 64 bits: read as a double, written back with every digit.
        return rng.choice([-1, 1]) * rng.randrange(2**64, 10**rng.randrange(20, 60))
    if kind == 0:
        return rng.randrange(-(2**63), 2**64)
    if kind == 1:
        return rng.randrange(-1000, 1000)
    if kind == 2:
        return struct.unpack("<d", rng.getrandbits(64).to_bytes(8, "little"))[0]
    if kind == 3:
        return float(rng.randrange(-10**6, 10**6))
    if kind == 4:
        return 10.0 ** rng.randrange(-320, 308)
    return rng.uniform(-1e6, 1e6)


def random_value(rng: random.Random, depth: int = 0):
    kind = rng.randrange(8 if depth < 5 else 5)
    if kind == 0:
        return None
    if kind == 1:
        return rng.random() < 0.5
    if kind in (2, 3):
        n = random_number(rng)
        return n if not (isinstance(n, float) and not math.isfinite(n)) else 0.5
    if kind == 4:
        return random_string(rng)
    if kind in (5, 6):
        return [random_value(rng, depth + 1) for _ in range(rng.randrange(5))]
    return {random_string(rng): random_value(rng, depth + 1) for _ in range(rng.randrange(5))}


def run_lines(tool, tmp_path, lines):
    src = tmp_path / "in.jsonl"
    src.write_bytes(b"\n".join(lines) + b"\n")
    out = subprocess.run([tool("json_roundtrip"), "--lines", src], check=True, capture_output=True).stdout
    return out.split(b"\n")[: len(lines)]


def test_random_documents_match_python(tool, tmp_path):
    rng = random.Random(1234)
    docs = [random_value(rng) for _ in range(3000)]
    lines = [json.dumps(d, ensure_ascii=rng.random() < 0.5, indent=rng.choice([None, 1])).replace("\n", " ").encode() for d in docs]
    for doc, got in zip(docs, run_lines(tool, tmp_path, lines)):
        assert got.decode() == compact(doc)
        back = json.loads(got)
        assert back == doc
        assert type(back) is type(doc)


def test_random_doubles_round_trip(tool, tmp_path):
    rng = random.Random(99)
    values = []
    for _ in range(120_000):
        d = struct.unpack("<d", rng.getrandbits(64).to_bytes(8, "little"))[0]
        if math.isfinite(d):
            values.append(d)
    values += [5e-324, 2.2250738585072014e-308, 1e-5, 1e-6, 1e15, 1e16, 123456789012345680.0, 0.1, 100.0]
    values += [float(10**k) for k in range(-20, 25)] + [float(rng.randrange(2**53)) for _ in range(2000)]
    # Magnitudes 1e-6 to 1e16, where most data lives: random fractions and scales, short decimals
    # and their neighbours, and the neighbours of powers of two (a narrower gap below).
    values += [rng.random() * 100 for _ in range(5_000)]
    values += [10 ** rng.uniform(-6.5, 16.5) for _ in range(5_000)]
    short = [rng.randrange(10**8) / 10 ** rng.randrange(14) for _ in range(2_000)]
    values += short + [math.nextafter(v, math.inf) for v in short] + [math.nextafter(v, 0) for v in short]
    powers = [2.0**k for k in range(-22, 55)]
    values += powers + [math.nextafter(v, math.inf) for v in powers] + [math.nextafter(v, 0) for v in powers]
    lines = [("[" + repr(v) + "]").encode() for v in values]
    for v, got in zip(values, run_lines(tool, tmp_path, lines)):
        text = got.decode()[1:-1]
        assert text == compact_double(v)
        assert float(text) == v and math.copysign(1, float(text)) == math.copysign(1, v)


def python_accepts(raw: bytes) -> bool:
    def refuse(name):
        raise ValueError(name)

    try:
        json.loads(raw.decode("utf-8"), parse_constant=refuse)
        return True
    except (ValueError, UnicodeDecodeError, RecursionError):
        return False


def intentionally_refused(raw: bytes) -> bool:
    """Inputs Python accepts that the reader refuses on purpose: lone surrogate escapes (not
    representable as UTF-8) and numbers that overflow to infinity."""
    try:
        v = json.loads(raw.decode("utf-8"))
    except Exception:
        return False

    def walk(x):
        if isinstance(x, float):
            return not math.isfinite(x)
        if isinstance(x, str):
            return any(0xD800 <= ord(c) <= 0xDFFF for c in x)
        if isinstance(x, list):
            return any(walk(i) for i in x)
        if isinstance(x, dict):
            return any(walk(k) or walk(i) for k, i in x.items())
        return False

    return walk(v)


def test_acceptance_agrees_with_python(tool, tmp_path):
    rng = random.Random(7)
    seeds = [b'{"a": [1, 2.5, -3e2, true, null], "b": "x\\u00e9\\ud83d\\ude00"}', b"[]", b"0", b'"s"',
             b'{"k": {"n": [1, {"m": false}]}}', b"-12.5e-3"]
    alphabet = b' \t\n\r{}[],:"\\/0123456789-+.eEtrufalsn\x00\x01\xff\xc3\xa9ux'
    cases = []
    for _ in range(20000):
        s = bytearray(rng.choice(seeds))
        for _ in range(rng.randrange(1, 4)):
            op = rng.randrange(3)
            pos = rng.randrange(len(s) + 1)
            if op == 0 and s:
                del s[min(pos, len(s) - 1)]
            elif op == 1:
                s.insert(pos, rng.choice(alphabet))
            elif s:
                s[min(pos, len(s) - 1)] = rng.choice(alphabet)
        if b"\n" in s or b"\r" in s:
            s = s.replace(b"\n", b" ").replace(b"\r", b" ")
        cases.append(bytes(s))
    cases += [b"NaN", b"[Infinity]", b"[-Infinity]", b"[1e400]", b'"\\ud800"', b"[1,]", b"{,}", b" "]
    results = run_lines(tool, tmp_path, cases)
    for raw, got in zip(cases, results):
        ours = not got.startswith(b"ERROR ")
        theirs = python_accepts(raw)
        if theirs and not ours and intentionally_refused(raw):
            continue
        assert ours == theirs, (raw, got)


@pytest.mark.parametrize("depth,ok", [(128, True), (129, False), (100000, False)])
def test_depth_limit(tool, tmp_path, depth, ok):
    got = run_lines(tool, tmp_path, [b"[" * depth + b"]" * depth])[0]
    assert got.startswith(b"ERROR ") != ok
    if not ok:
        assert b"recursion limit exceeded" in got

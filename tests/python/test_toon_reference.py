"""The C++ TOON encoder and decoder against PyPI `toon-format` on seeded random JSON documents.

The C++ side writes format version 3.0; `toon-format` follows a later version of the format. The
documents are therefore drawn from the large common ground on which both versions write the same
text: no empty arrays (3.0 writes `key[0]:`, later versions `key: []`), no objects whose members are
all uniform objects and no uniform object arrays with nested object columns (later versions have
table forms for those), no control characters other than LF, CR and TAB (later versions escape them
as \\uXXXX), no strings starting with '#' (later versions read such lines as comments) or shaped
like a '+'-signed number, no Unicode white space other than space and tab at a string's ends, and
numbers the later versions also write without an exponent.

Numbers: a double is written with its shortest round-trip digits, padded with zeros, which is what
the reference writes for a `Decimal` of those digits (for a float from 2^53 on it writes the exact
binary expansion instead). Where those digits have no fraction and would read back as a 64-bit
integer, the C++ side adds one fractional zero (10.0, not 10) so that the double stays a double; the
reference writes the integer. The expected text is the reference's text with exactly that change.

Decoding is compared on the encoder's output and on mutated copies of it: wherever both decoders
accept a text, they must give the same value, numbers of the same kind (int or float) included.

Drives the `tool_toon_cli` test tool built with the C++ tests.
"""

import json
import math
import os
import random
import re
import subprocess
from decimal import Decimal

import pytest
from conftest import tool_path

toon_format = pytest.importorskip("toon_format")

SEED = 20240607
DOCUMENTS = 400


@pytest.fixture(scope="module")
def cli():
    return str(tool_path("toon_cli"))


def run_batch(cli, mode, items):
    done = subprocess.run(
        [cli, mode], input=json.dumps(items, ensure_ascii=False).encode(), capture_output=True,
        check=True)
    return json.loads(done.stdout)


# ---------------------------------------------------------------------------------------------
# Random documents on the common ground of both format versions.

ALPHABET = list("abcxyzAZ019 _.-:,|\"\\[]{}\t\n\r#+e") + ["é", "你", "🚀", "\u00a0", "\x01"]
SPECIAL_STRINGS = [
    "", " ", "  ", "true", "false", "null", "42", "-3.14", "1e5", "1E-3", "05", "007", "0", "-",
    "- item", "a b", "[2]: x", "{key}", "key: value", "hello world", "a,b", "a|b", "x\ty", "0x10",
    "1.", ".5", "Infinity", "NaN", "1e400", "tab\there", "line\nbreak", "C:\\path", '"quoted"',
    "café", "你好", "🚀 launch", "trailing ", " leading", "a-b", "2024-01-15", "05a", "00.5",
]
BARE_KEYS = ["id", "name", "a", "b", "c", "_x", "a.b", "user_name", "v2", "items", "data"]
LATER_VERSION_NUMERIC = re.compile(r"[+-]?[0-9]+(?:\.[0-9]+)?(?:[eE][+-]?[0-9]+)?")
OTHER_TRIM_SPACE = "\u00a0\u1680\u2000\u2028\u2029\u202f\u205f\u3000\ufeff\x0b\x0c"


def in_common_string(s):
    if any(ord(c) < 0x20 and c not in "\n\r\t" for c in s):
        return False
    if s.startswith("#") or (s.startswith("+") and LATER_VERSION_NUMERIC.fullmatch(s)):
        return False
    return not (s and (s[0] in OTHER_TRIM_SPACE or s[-1] in OTHER_TRIM_SPACE))


def random_string(rng):
    while True:
        if rng.random() < 0.35:
            s = rng.choice(SPECIAL_STRINGS)
        else:
            s = "".join(rng.choice(ALPHABET) for _ in range(rng.randint(1, 8)))
        if in_common_string(s):
            return s


def random_key(rng):
    return rng.choice(BARE_KEYS) if rng.random() < 0.7 else random_string(rng)


def random_number(rng):
    kind = rng.random()
    if kind < 0.4:
        return rng.randint(-1000, 1000)
    if kind < 0.5:
        return rng.choice([0, 2**53 + 1, 2**63 - 1, -(2**63), 2**64 - 1])
    while True:
        d = rng.choice([
            rng.uniform(-1000, 1000), rng.uniform(-1, 1) * 10 ** rng.randint(-6, 20),
            float(rng.randint(-(10**6), 10**6)), 0.1, 1 / 3, -0.0, 1e20, 1.5e-6])
        if d == 0 or 1e-6 <= abs(d) < 1e21:
            return d


def random_primitive(rng):
    r = rng.random()
    if r < 0.45:
        return random_string(rng)
    if r < 0.8:
        return random_number(rng)
    return rng.choice([True, False, None])


def random_value(rng, depth):
    r = rng.random()
    if depth >= 4 or r < 0.3:
        return random_primitive(rng)
    if r < 0.55:
        return random_object(rng, depth + 1)
    if r < 0.7:
        return [random_primitive(rng) for _ in range(rng.randint(1, 5))]
    if r < 0.85:
        # Rows for a table: same keys, primitive values, sometimes in a different order.
        keys = list(dict.fromkeys(random_key(rng) for _ in range(rng.randint(1, 4))))
        rows = []
        for _ in range(rng.randint(1, 4)):
            order = keys[:] if rng.random() < 0.8 else rng.sample(keys, len(keys))
            rows.append({k: random_primitive(rng) for k in order})
        return rows
    return [random_value(rng, depth + 1) for _ in range(rng.randint(1, 4))]


def random_object(rng, depth):
    obj = {}
    for _ in range(rng.randint(0 if depth > 0 else 1, 5)):
        obj[random_key(rng)] = random_value(rng, depth)
    return obj


def is_primitive(v):
    return not isinstance(v, (dict, list))


def later_table(values):
    """True when later format versions write these values as one table: non-empty objects with
    the same keys whose columns are primitive or, recursively, such objects."""
    if not values or not all(isinstance(v, dict) and v for v in values):
        return False
    keys = values[0].keys()
    if any(v.keys() != keys for v in values):
        return False
    for k in keys:
        column = [v[k] for v in values]
        if not all(map(is_primitive, column)) and not later_table(column):
            return False
    return True


def in_common_value(v):
    """False for the shapes later format versions write in forms of their own."""
    if isinstance(v, list):
        if not v:
            return False
        nested = not all(is_primitive(x) for o in v if isinstance(o, dict) for x in o.values())
        if nested and later_table(v):
            return False  # a table with nested field groups
        return all(in_common_value(x) for x in v)
    if isinstance(v, dict):
        if len(v) >= 2 and later_table(list(v.values())):
            return False  # a keyed table
        return all(in_common_string(k) and in_common_value(x) for k, x in v.items())
    return True


def documents():
    rng = random.Random(SEED)
    docs = []
    while len(docs) < DOCUMENTS:
        r = rng.random()
        doc = (random_object(rng, 0) if r < 0.7
               else [random_value(rng, 1) for _ in range(rng.randint(1, 4))] if r < 0.9
               else random_primitive(rng))
        if in_common_value(doc):
            docs.append(doc)
    return docs


# ---------------------------------------------------------------------------------------------
# Comparison with number kinds.

def same(a, b):
    """JSON value equality that tells int from float and bool from int, keeping member order."""
    if isinstance(a, bool) or isinstance(b, bool):
        return type(a) is type(b) and a == b
    if isinstance(a, float) and isinstance(b, int):
        a, b = b, a
    if isinstance(a, int) and isinstance(b, float):
        # The C++ side reads integers beyond 64 bits as doubles.
        return not -(2**63) <= a < 2**64 and float(a) == b
    if isinstance(a, (int, float, str)) or a is None:
        return type(a) is type(b) and a == b
    if isinstance(a, list):
        return isinstance(b, list) and len(a) == len(b) and all(map(same, a, b))
    return (isinstance(b, dict) and list(a) == list(b)
            and all(same(a[k], b[k]) for k in a))


def same_by_value(a, b):
    """Equality with numbers compared by value as doubles (the reference reads digits without a
    fraction as an int)."""
    if isinstance(a, (int, float)) and not isinstance(a, bool):
        if not isinstance(b, (int, float)) or isinstance(b, bool):
            return False
        return float(a) == float(b) if isinstance(a, float) or isinstance(b, float) else a == b
    if isinstance(a, list):
        return isinstance(b, list) and len(a) == len(b) and all(map(same_by_value, a, b))
    if isinstance(a, dict):
        return isinstance(b, dict) and a.keys() == b.keys() and all(
            same_by_value(a[k], b[k]) for k in a)
    return type(a) is type(b) and a == b


# ---------------------------------------------------------------------------------------------
# Mutations for the decoder comparison: small edits that often keep the text valid TOON.

def mutations(text, rng):
    lines = text.split("\n")
    out = []
    for _ in range(6):
        ls = lines[:]
        i = rng.randrange(len(ls))
        op = rng.randrange(8)
        if op == 0 and len(ls) > 1:
            del ls[i]
        elif op == 1:
            ls.insert(i, ls[i])
        elif op == 2:
            ls.insert(i, "")
        elif op == 3:
            ls[i] = " " + ls[i]
        elif op == 4 and ls[i].startswith("  "):
            ls[i] = ls[i][2:]
        elif op == 5:
            ls[i] = re.sub(r"\[(\d+)", lambda m: "[" + str(int(m.group(1)) + rng.choice([-1, 1])),
                           ls[i], count=1)
        elif op == 6 and ls[i]:
            j = rng.randrange(len(ls[i]))
            ls[i] = ls[i][:j] + ls[i][j + 1:]
        else:
            ls[i] = ls[i] + rng.choice([",x", " ", ": 1", ",", "\"", "|"])
        out.append("\n".join(ls))
    return out


def python_decode(text):
    try:
        return True, toon_format.loads(text)
    except ValueError:
        return False, None


# A later format version reads a value `[]` as an empty array; version 3.0 reads it as a string.
LATER_EMPTY_ARRAY = re.compile(r"(^|\n) *(- |[^\n]*: )\[\]($|\n)")


# ---------------------------------------------------------------------------------------------


@pytest.fixture(scope="module")
def docs():
    return documents()


@pytest.fixture(scope="module")
def encoded(cli, docs):
    results = run_batch(cli, "encode-batch", docs)
    assert all(ok for ok, _ in results), [r for r in results if not r[0]][:3]
    return [text for _, text in results]


def reference_text(doc):
    """The text the C++ encoder must write for `doc`: the reference's text of the document with
    every float given as a `Decimal` of its shortest digits, except that integral floats (whose
    digits would read back as an integer) stand as placeholders, replaced afterwards by those
    digits and ".0"."""
    placeholders = {}

    def prepare(v):
        if isinstance(v, dict):
            return {k: prepare(x) for k, x in v.items()}
        if isinstance(v, list):
            return [prepare(x) for x in v]
        if not isinstance(v, float):
            return v
        digits = toon_format.dumps(Decimal(repr(v)))
        if re.fullmatch(r"-?[0-9]+", digits):
            name = f"@n{len(placeholders)}@"
            placeholders[name] = digits + ".0"
            return name
        return Decimal(repr(v))

    text = toon_format.dumps(prepare(doc))
    return re.sub(r"@n[0-9]+@", lambda m: placeholders[m.group()], text)


def test_numbers_as_the_reference_writes_them(cli):
    doc = {"a": [1.5, 10.0, -0.0, 2.0**53, 2.0**60, 1e20, 6.02214076e20, 0.1, 1e-6, 5]}
    expected = ("a[10]: 1.5,10.0,0.0,9007199254740992.0,1152921504606847000.0,"
                "100000000000000000000.0,602214076000000000000.0,0.1,0.000001,5")
    assert reference_text(doc) == expected
    assert run_batch(cli, "encode-batch", [doc]) == [[True, expected]]


def test_encoder_writes_the_reference_text(docs, encoded):
    mismatches = []
    for doc, ours in zip(docs, encoded):
        theirs = reference_text(doc)
        if ours != theirs:
            mismatches.append((doc, ours, theirs))
    assert not mismatches, mismatches[:3]


def test_reference_reads_our_text_back(docs, encoded):
    for doc, text in zip(docs, encoded):
        assert same_by_value(toon_format.loads(text), doc), (doc, text)


def test_decoders_agree_where_both_accept(cli, encoded):
    rng = random.Random(SEED + 1)
    texts = []
    for text in encoded:
        texts.append(text)
        texts.extend(mutations(text, rng))
    ours = run_batch(cli, "decode-batch", texts)
    both = 0
    for text, (ok, value) in zip(texts, ours):
        their_ok, theirs = python_decode(text)
        if not (ok and their_ok) or LATER_EMPTY_ARRAY.search(text):
            continue
        both += 1
        assert same(value, theirs), (text, value, theirs)
    # Every unmutated text is accepted by both.
    assert both >= len(encoded)
    assert all(ok for ok, _ in ours[:: 7])


def test_decoders_agree_on_number_tokens(cli):
    tokens = ["0", "-0", "1", "-1", "1.0", "-0.0", "1.5000", "-1E+03", "2.5e2", "1e-7", "0e1",
              "05", "-05", "1.", ".5", "+1", "1e400", "1e-400", "18446744073709551615",
              "9223372036854775807", "-9223372036854775808", "0.1", "123456789.123456789"]
    texts = [f"v: {t}" for t in tokens]
    ours = run_batch(cli, "decode-batch", texts)
    for text, (ok, value) in zip(texts, ours):
        their_ok, theirs = python_decode(text)
        if their_ok:
            assert ok and same(value, theirs), (text, value, theirs)
        else:
            # Only an out-of-range number: the reference refuses it, the C++ side keeps the string.
            assert ok and value == {"v": text[3:]}, (text, value)


def test_module_outputs_decode_to_pythons_json_values():
    """Integral doubles of every magnitude come back as floats from both encodings: json.dumps of
    the decoded output (which tells 1e23 from the integer 10**23) equals that of the original."""
    import nimbrel

    rng = random.Random(SEED + 2)
    floats = [6.02214076e23, 1e300, -1e300, 1e20, 2.0**64, 2.0**70, -(2.0**63) * 3, 1.7976931348623157e308,
              10.0, 0.5, 1e-300]
    floats += [float(rng.randint(1, 10**6)) * 10.0 ** rng.randint(0, 300) for _ in range(200)]
    doc = {"a": 6.02214076e23, "b": 1e300, "many": floats, "ints": [10**20, -(10**19), 5]}
    for encoding in ("json", "toon"):
        result = nimbrel.compress(json.dumps(doc), format="json", encoding=encoding)
        back = json.loads(nimbrel.decode(result.payload, from_format=encoding))
        assert json.dumps(back) == json.dumps(doc), encoding

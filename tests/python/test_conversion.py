"""Value conversion between Python data and JSON values.

`py_to_json` is reached through `retrieve`, which converts a non-str reference and writes it as
compact JSON: a value that does not name a stored item comes back inside the hash message, so the
message shows exactly what the conversion produced. `json_to_py` is reached through the report's
`raw` dict.
"""

import collections
import enum
import math
from decimal import Decimal
from fractions import Fraction

import pytest

import nimbrel
from conftest import Mutating

HASH = "ab" * 32
REPORT_KEYS = [
    "schema_version", "original_tokens", "compressed_tokens", "saved_tokens", "savings_ratio",
    "savings_pct", "estimator", "status", "preset", "format", "output_encoding", "task_scope",
    "request_id", "pipeline", "quality", "budget", "encoding", "pruning", "cache", "retrieval",
    "output_savings", "bypass", "command", "ledger", "transforms", "warnings",
]
ALWAYS_ABSENT = ["request_id", "pipeline", "cache", "output_savings", "bypass", "command", "ledger"]


def quoted(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def converted(value):
    """The compact JSON text that `py_to_json` makes of `value`, read back from the hash message."""
    with pytest.raises(nimbrel.InvalidInputError) as info:
        nimbrel.retrieve(value)
    message = str(info.value)
    suffix = " is not a valid SHA-256 hex hash"
    assert message.endswith(suffix), message
    shown = message[: -len(suffix)]
    assert shown.startswith('"') and shown.endswith('"'), message
    return unquote(shown[1:-1])


def unquote(text):
    """Undoes the backslash escapes of the quoted form (the texts here hold only \\ and \")."""
    out, chars = [], iter(text)
    for c in chars:
        out.append(next(chars) if c == "\\" else c)
    return "".join(out)


# ---- py_to_json: the rules in order ---------------------------------------------------------------

class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class Real:
    def __float__(self):
        return 2.5


class IndexAndFloat(Real, Index):
    pass


class Color(enum.IntEnum):
    RED = 7


class Text(str):
    pass


class TextWithIndex(str):
    def __index__(self):
        return 11


class Items(list):
    pass


# Named like NumPy's boolean scalar: recognised by module and name, NumPy is never imported.
FakeNumpyBool = type("bool_", (), {"__module__": "numpy", "__bool__": lambda self: True})


@pytest.mark.parametrize("value,text", [
    (None, "null"),
    (True, "true"),                       # rule 2 before rule 3
    (False, "false"),
    (FakeNumpyBool(), "true"),
    (0, "0"),
    (-1, "-1"),
    (2 ** 63 - 1, "9223372036854775807"),
    (-(2 ** 63), "-9223372036854775808"),
    (2 ** 63, "9.223372036854776e+18"),   # beyond signed 64 bits: a double
    (2 ** 64, "1.8446744073709552e+19"),
    (-(2 ** 63) - 1, "-9.223372036854776e+18"),
    (Color.RED, "7"),
    (Index(-5), "-5"),
    (IndexAndFloat(3), "3"),              # __index__ wins over __float__
    (3.0, "3.0"),                         # a float stays a double
    (1.5e-7, "1.5e-7"),
    (1e16, "1e+16"),
    (Real(), "2.5"),
    (Fraction(1, 4), "0.25"),
    (Decimal("2.5"), "2.5"),
    (math.nan, "null"),
    (math.inf, "null"),
    (-math.inf, "null"),
    ([TextWithIndex("x")], "[11]"),       # rule 3 comes before rule 5 (a str reference is
                                          # taken as text, so this one sits in a list)
    ([], "[]"),
    ([1, "a", None, True, 2.5, [[]]], '[1,"a",null,true,2.5,[[]]]'),
    ([Text("t"), 'q"\\', "é\n"], '["t","q\\"\\\\","é\\n"]'),
    (Items([1, 2]), "[1,2]"),
])
def test_scalars_and_lists(value, text):
    assert converted(value) == text


@pytest.mark.parametrize("value,type_name", [
    ((1, 2), "tuple"),
    ({1}, "set"),
    (frozenset(), "frozenset"),
    (b"x", "bytes"),
    (bytearray(b"x"), "bytearray"),
    (1 + 2j, "complex"),
    (range(3), "range"),
    (object(), "object"),
    (10 ** 400, "int"),                   # fits neither 64 bits nor a double
    ([1, [2, (3,)]], "tuple"),            # nested anywhere, the whole conversion fails
    ({"hash": HASH, "extra": {"deep": [b"x"]}}, "bytes"),
])
def test_unsupported_values(value, type_name):
    with pytest.raises(nimbrel.InvalidInputError) as info:
        nimbrel.retrieve(value)
    assert str(info.value) == f"unsupported reference value type: {type_name}"


@pytest.mark.parametrize("value", [{1: "a"}, {"ok": {None: 1}}, [{"a": 1, 2: "b"}]])
def test_dict_keys_must_be_str(value):
    with pytest.raises(TypeError):
        nimbrel.retrieve(value)


def test_lone_surrogate_in_data_is_refused():
    with pytest.raises(UnicodeEncodeError):
        nimbrel.retrieve(["\ud800"])
    with pytest.raises(TypeError, match="'reference'"):
        nimbrel.retrieve("\ud800")


# ---- py_to_json: dicts ----------------------------------------------------------------------------

@pytest.mark.parametrize("marker", [
    {"$nb_ref": {"hash": HASH, "alg": "sha256", "namespace": "team"}},
    {"$nb_ref": {"namespace": "team", "hash": HASH.upper()}},
    {"hash": HASH, "namespace": "team", "alg": 1},  # a non-string alg means sha256
    collections.OrderedDict([("hash", HASH), ("namespace", "team")]),
])
def test_marker_dicts_convert_to_json_markers(marker, tmp_path):
    with pytest.raises(nimbrel.RetrievalError) as info:
        nimbrel.retrieve(marker, retrieval_store=tmp_path)
    assert str(info.value) == (f"no stored original found for hash {quoted(HASH)} "
                               f'in namespace "team"')


def test_dict_entries_are_read_directly():
    class Lying(dict):
        def items(self):
            return [("hash", HASH)]

        def __iter__(self):
            return iter(["hash"])

    with pytest.raises(nimbrel.InvalidInputError) as info:
        nimbrel.retrieve(Lying({"hash": "not-hex"}))
    assert str(info.value) == '"not-hex" is not a valid SHA-256 hex hash'


def test_dict_values_convert_in_order():
    with pytest.raises(nimbrel.InvalidInputError) as info:
        nimbrel.retrieve({"hash": [Index(1), 2.0, None, {"k": False}]})
    assert str(info.value) == "retrieval JSON marker has no string hash field"
    with pytest.raises(nimbrel.InvalidInputError) as info:
        nimbrel.retrieve({"alg": "md5", "hash": HASH})
    assert str(info.value) == 'unsupported retrieval hash algorithm "md5"; expected "sha256"'


def assert_internal_fault(value, message):
    """An internal fault is a RuntimeError, caught like any other failure of a call, and not one of
    the module's own errors."""
    try:
        nimbrel.retrieve(value)
    except Exception as exc:  # noqa: BLE001 - what a caller's catch-all sees is the point
        caught = exc
    else:
        pytest.fail("no internal fault raised")
    assert isinstance(caught, RuntimeError) and not isinstance(caught, nimbrel.NimbrelError)
    assert type(caught).__qualname__ == "InternalFault"
    assert str(caught) == message


def test_dict_changing_size_during_conversion_is_an_internal_fault():
    data = {}
    data["a"] = Mutating(lambda: data.__setitem__("grown", 1))
    data["b"] = 2
    assert_internal_fault(data, "dictionary changed size during iteration")

    last = {"a": 1}
    last["z"] = Mutating(lambda: last.pop("a"))  # caught even after the last entry
    assert_internal_fault(last, "dictionary changed size during iteration")


def test_dict_keys_changing_during_conversion_is_an_internal_fault():
    data = {}

    def swap():
        del data["a"]
        data["c"] = 3

    data["a"] = Mutating(swap)
    data["b"] = 2
    assert_internal_fault(data, "dictionary keys changed during iteration")


def test_list_changing_during_conversion():
    shrinking = [1, None, 3, 4]
    shrinking[1] = Mutating(shrinking.pop)
    assert converted(shrinking) == "[1,1,3]"  # stops at the shorter length

    growing = [None, 2]
    growing[0] = Mutating(lambda: growing.append(9))
    assert converted(growing) == "[1,2]"  # never reads past the length seen first


def test_recursive_data_raises_recursion_error():
    loop = []
    loop.append(loop)
    with pytest.raises(RecursionError):
        nimbrel.retrieve(loop)
    deep = []
    for _ in range(100_000):
        deep = [deep]
    with pytest.raises(RecursionError):
        nimbrel.retrieve(deep)
    looped = {}
    looped["self"] = looped
    with pytest.raises(RecursionError):
        nimbrel.retrieve(looped)


# ---- json_to_py and report_to_py ------------------------------------------------------------------

def test_raw_has_the_26_keys_in_order_with_none_for_absent_records():
    raw = nimbrel.compress(b'{"a": [1, 2]}', format="json").report.raw
    assert list(raw) == REPORT_KEYS
    for key in ALWAYS_ABSENT + ["quality", "encoding", "pruning", "retrieval"]:
        assert raw[key] is None, key
    assert list(raw["estimator"]) == ["backend", "model", "is_exact"]
    assert list(raw["budget"]) == ["status", "target_tokens", "protected_floor", "achieved_tokens"]
    row = raw["transforms"][0]
    assert list(row) == ["id", "version", "tokens_before", "tokens_after", "saved_tokens",
                         "savings_ratio", "elapsed_micros", "status", "skipped_reason", "warnings"]
    assert list(raw["warnings"][0]) == ["code", "severity", "transform", "message"]


def test_raw_value_types():
    raw = nimbrel.compress(b"", format="plain_text").report.raw
    assert raw["original_tokens"] == 0 and type(raw["original_tokens"]) is int
    assert raw["savings_ratio"] == 0.0 and type(raw["savings_ratio"]) is float
    assert raw["savings_pct"] == 0.0 and type(raw["savings_pct"]) is float
    assert raw["estimator"]["is_exact"] in (True, False)
    assert type(raw["transforms"]) is list and type(raw["budget"]) is dict


def test_unsigned_64_bit_values_come_back_exactly():
    top = 2 ** 64 - 1
    raw = nimbrel.compress(b"{}", format="json", target_tokens=top).report.raw
    assert raw["budget"]["target_tokens"] == top
    assert type(raw["budget"]["target_tokens"]) is int


def test_every_conversion_builds_new_containers():
    first = nimbrel.compress(b"[1]", format="json").report
    second = nimbrel.compress(b"[1]", format="json").report
    assert first.raw == second.raw
    assert first.raw is not second.raw
    assert first.raw["transforms"] is not second.raw["transforms"]


def test_toon_report_records():
    raw = nimbrel.compress(b'{"rows": [{"a": 1, "b": 2}, {"a": 3, "b": 4}]}', format="json",
                           encoding="toon").report.raw
    enc = raw["encoding"]
    assert list(enc) == ["codec", "version", "roundtrip_verified", "tokens_before", "tokens_after",
                         "token_delta", "warnings"]
    assert enc["codec"] == "toon" and enc["roundtrip_verified"] is True
    assert enc["token_delta"] == enc["tokens_after"] - enc["tokens_before"]  # may be negative

"""The module's surface: its names, classes, exception types, enumeration members, PruningPolicy and
the result objects."""

import gc
import importlib
import inspect
import json
import math
import operator
import pathlib
import sys
import weakref
from decimal import Decimal
from fractions import Fraction

import pytest

import nimbrel

MODULE_NAMES = [
    "Preset", "InputFormat", "Encoding", "Status",
    "PruningPolicy", "EstimatorInfo", "CompressionReport", "CompressionResult",
    "NimbrelError", "InvalidInputError", "SafetyError", "EstimatorError", "ConfigError",
    "InternalError", "RetrievalError", "BudgetUnmetError",
    "compress", "inspect", "decode", "retrieve",
]
CLASSES = MODULE_NAMES[:8]
EXCEPTIONS = MODULE_NAMES[8:16]
# What every module has whatever it defines.
STANDARD_MODULE_ATTRS = {"__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__"}

Py_TPFLAGS_BASETYPE = 1 << 10
Py_TPFLAGS_HAVE_GC = 1 << 14

KEEP_RATIO_MESSAGE = "keep_ratio must be greater than 0 and at most 1"
RAW_DOC = (
    "Full report, structurally converted to a plain Python dict. The fields above are\n"
    "the subset promoted to first-class attributes;\n"
    "everything else -- `quality`, `budget`, `cache`, `retrieval`, `transforms`, etc. --\n"
    "is available here rather than modeled as another dozen pyclasses."
)


# Pretty-printed JSON: minifying it always saves tokens, so the call's status is "compressed".
PRETTY_JSON = json.dumps({"name": "nimbrel", "tags": ["a", "b"], "sizes": list(range(20))},
                         indent=4).encode()


@pytest.fixture(scope="module")
def result():
    return nimbrel.compress(PRETTY_JSON, format="json")


def instance_of(name, result):
    """One instance of each class, made the way users get them."""
    return {
        "Preset": nimbrel.Preset.BALANCED,
        "InputFormat": nimbrel.InputFormat.JSON,
        "Encoding": nimbrel.Encoding.TOON,
        "Status": nimbrel.Status.COMPRESSED,
        "PruningPolicy": nimbrel.PruningPolicy(),
        "EstimatorInfo": result.report.estimator,
        "CompressionReport": result.report,
        "CompressionResult": result,
    }[name]


# ---- Module ---------------------------------------------------------------------------------------

def test_module_adds_exactly_the_twenty_names_in_order():
    added = [name for name in vars(nimbrel) if name not in STANDARD_MODULE_ATTRS]
    assert added == MODULE_NAMES
    assert not hasattr(nimbrel, "__all__")
    assert not hasattr(nimbrel, "__version__")


def test_reimport_builds_a_new_module_over_the_same_process_wide_objects():
    saved = sys.modules.pop("nimbrel")
    try:
        fresh = importlib.import_module("nimbrel")
        assert fresh is not saved
        for name in CLASSES + EXCEPTIONS:
            assert getattr(fresh, name) is getattr(saved, name), name
        assert fresh.Status.COMPRESSED is saved.Status.COMPRESSED
    finally:
        sys.modules["nimbrel"] = saved


def test_function_signatures_and_docstrings():
    common = ("(payload, *, format=None, preset=None, target_tokens=None, require_target=False, "
              "encoding=None, pruning=None)")
    assert str(inspect.signature(nimbrel.compress)) == common
    assert str(inspect.signature(nimbrel.inspect)) == common
    assert str(inspect.signature(nimbrel.decode)) == "(payload, *, from_format='auto')"
    assert (str(inspect.signature(nimbrel.retrieve))
            == "(reference, *, retrieval_store=None, namespace=None)")
    # retrieve's docstring opens with these two lines; what follows them is free.
    assert nimbrel.retrieve.__doc__.splitlines()[:2] == [
        "Restore bytes by raw SHA-256 hash, legacy text marker, or serialized JSON `$nb_ref` marker.",
        "An explicit `namespace` overrides a namespace embedded in a marker.",
    ]
    for fn in (nimbrel.compress, nimbrel.inspect, nimbrel.decode, nimbrel.retrieve):
        assert fn.__module__ == "nimbrel"


# ---- Classes --------------------------------------------------------------------------------------

@pytest.mark.parametrize("name", CLASSES)
def test_class_properties(name, result):
    cls = getattr(nimbrel, name)
    assert cls.__module__ == "builtins"
    assert cls.__qualname__ == name and cls.__name__ == name
    assert cls.__bases__ == (object,)
    assert not cls.__flags__ & Py_TPFLAGS_BASETYPE
    assert not cls.__flags__ & Py_TPFLAGS_HAVE_GC
    assert cls.__dictoffset__ == 0 and cls.__weakrefoffset__ == 0
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})

    obj = instance_of(name, result)
    assert type(obj) is cls
    assert not gc.is_tracked(obj)
    assert not hasattr(obj, "__dict__")
    with pytest.raises(AttributeError):
        obj.extra = 1
    with pytest.raises(TypeError):
        weakref.ref(obj)


@pytest.mark.parametrize("name", [n for n in CLASSES if n != "PruningPolicy"])
def test_only_pruning_policy_can_be_instantiated(name):
    cls = getattr(nimbrel, name)
    with pytest.raises(TypeError):
        cls()
    assert cls.__doc__ is None


def test_pruning_policy_carries_only_its_text_signature():
    assert (str(inspect.signature(nimbrel.PruningPolicy))
            == "(keep_ratio=None, preserve_paths=None, retrieval_store=None, "
               "retrieval_namespace=None)")
    assert not nimbrel.PruningPolicy.__doc__


@pytest.mark.parametrize("name", ["PruningPolicy", "EstimatorInfo", "CompressionReport",
                                  "CompressionResult"])
def test_plain_classes_keep_object_defaults(name, result):
    cls = getattr(nimbrel, name)
    for method in ("__repr__", "__eq__", "__ne__", "__lt__", "__hash__"):
        assert getattr(cls, method) is getattr(object, method), method
    obj = instance_of(name, result)
    assert repr(obj).startswith(f"<{name} object at 0x")
    assert hash(obj) == object.__hash__(obj)
    assert nimbrel.PruningPolicy(0.5) != nimbrel.PruningPolicy(0.5)  # identity equality


# ---- Exceptions -----------------------------------------------------------------------------------

@pytest.mark.parametrize("name", EXCEPTIONS)
def test_exception_types(name):
    exc = getattr(nimbrel, name)
    assert exc.__module__ == "nimbrel" and exc.__qualname__ == name
    assert exc.__doc__ is None
    if name == "NimbrelError":
        assert exc.__bases__ == (Exception,)
    else:
        assert exc.__bases__ == (nimbrel.NimbrelError,)
        with pytest.raises(nimbrel.NimbrelError):
            raise exc("boom")


# ---- Enumerations ---------------------------------------------------------------------------------

ENUM_MEMBERS = [
    ("InputFormat", ["AUTO", "OPENAI_JSON", "ANTHROPIC_JSON", "JSON", "PLAIN_TEXT",
                     "COMMAND_OUTPUT", "GIT_DIFF"]),
    ("Preset", ["CONSERVATIVE", "BALANCED", "AGGRESSIVE"]),
    ("Encoding", ["JSON", "TOON"]),
    ("Status", ["COMPRESSED", "PASSTHROUGH"]),
]


@pytest.mark.parametrize("cls_name,members", ENUM_MEMBERS)
def test_enum_members_values_and_texts(cls_name, members):
    cls = getattr(nimbrel, cls_name)
    for value, member_name in enumerate(members):
        member = getattr(cls, member_name)
        assert type(member) is cls
        assert int(member) == value
        assert repr(member) == str(member) == f"{cls_name}.{member_name}"
        assert getattr(cls, member_name) is member  # one object per member
    assert [m for m in vars(cls) if m.isupper()] == members


@pytest.mark.parametrize("cls_name,members", ENUM_MEMBERS)
def test_enum_comparisons(cls_name, members):
    cls = getattr(nimbrel, cls_name)
    first, second = getattr(cls, members[0]), getattr(cls, members[1])
    assert first == first and not first != first
    assert first != second and not first == second
    assert first != 0 and not first == 0  # never equal to its int
    for order in (operator.lt, operator.le, operator.gt, operator.ge):
        with pytest.raises(TypeError):
            order(first, second)
    with pytest.raises(TypeError):
        hash(first)
    assert cls.__hash__ is None


def test_enum_members_of_different_classes_differ():
    assert nimbrel.Encoding.JSON != nimbrel.InputFormat.JSON
    assert int(nimbrel.Encoding.JSON) == 0 and int(nimbrel.InputFormat.JSON) == 3
    assert nimbrel.Preset.BALANCED != 1
    assert int(nimbrel.InputFormat.GIT_DIFF) == 6


def test_report_status_is_the_shared_member(result):
    assert result.report.status is nimbrel.Status.COMPRESSED
    passthrough = nimbrel.compress(b"plain words", format="plain_text")
    assert passthrough.report.status is nimbrel.Status.PASSTHROUGH


# ---- PruningPolicy --------------------------------------------------------------------------------

class Indexable:
    def __index__(self):
        return 1


class BadFloat:
    def __float__(self):
        raise ValueError("no float here")


@pytest.mark.parametrize("kwargs,keep_ratio,paths", [
    ({}, None, []),
    ({"keep_ratio": 1}, 1.0, []),
    ({"keep_ratio": 0.25}, 0.25, []),
    ({"keep_ratio": Fraction(1, 2)}, 0.5, []),
    ({"keep_ratio": Decimal("0.75")}, 0.75, []),
    ({"keep_ratio": Indexable()}, 1.0, []),
    ({"keep_ratio": True}, 1.0, []),
    ({"keep_ratio": 5e-324}, 5e-324, []),
    ({"preserve_paths": ("a", "b")}, None, ["a", "b"]),
    ({"preserve_paths": ["$.items", "é"]}, None, ["$.items", "é"]),
    ({"preserve_paths": []}, None, []),
    ({"retrieval_store": "/tmp/store", "retrieval_namespace": "logs"}, None, []),
    ({"retrieval_store": pathlib.Path("/tmp/store")}, None, []),
])
def test_pruning_policy_accepts(kwargs, keep_ratio, paths):
    policy = nimbrel.PruningPolicy(**kwargs)
    assert policy.keep_ratio == keep_ratio
    assert keep_ratio is None or type(policy.keep_ratio) is float
    assert policy.preserve_paths == paths


def test_pruning_policy_positional_arguments_and_hidden_fields():
    policy = nimbrel.PruningPolicy(0.5, ["a"], "/tmp/store", "ns")
    assert (policy.keep_ratio, policy.preserve_paths) == (0.5, ["a"])
    for hidden in ("retrieval_store", "retrieval_namespace"):
        with pytest.raises(AttributeError):
            getattr(policy, hidden)
    with pytest.raises(AttributeError):
        policy.keep_ratio = 0.1
    listed = policy.preserve_paths
    listed.append("b")
    assert policy.preserve_paths == ["a"]  # a new list on every read
    assert policy.preserve_paths is not policy.preserve_paths


@pytest.mark.parametrize("bad", [0, 0.0, -0.0, -0.5, 1.0000001, 2, math.nan, math.inf, -math.inf])
def test_pruning_policy_keep_ratio_range(bad):
    with pytest.raises(nimbrel.ConfigError) as info:
        nimbrel.PruningPolicy(keep_ratio=bad)
    assert str(info.value) == KEEP_RATIO_MESSAGE
    assert info.value.args == (KEEP_RATIO_MESSAGE,)


@pytest.mark.parametrize("kwargs,exc,param", [
    ({"keep_ratio": "0.5"}, TypeError, "keep_ratio"),
    ({"keep_ratio": b"1"}, TypeError, "keep_ratio"),
    ({"keep_ratio": [0.5]}, TypeError, "keep_ratio"),
    ({"keep_ratio": 10 ** 400}, OverflowError, "keep_ratio"),
    ({"keep_ratio": BadFloat()}, ValueError, None),  # the converter's own error passes unchanged
    ({"preserve_paths": "a.b"}, TypeError, "preserve_paths"),
    ({"preserve_paths": [1]}, TypeError, "preserve_paths"),
    ({"preserve_paths": ["a", None]}, TypeError, "preserve_paths"),
    ({"preserve_paths": 5}, TypeError, "preserve_paths"),
    ({"preserve_paths": {"a"}}, TypeError, "preserve_paths"),
    ({"preserve_paths": ["\ud800"]}, UnicodeEncodeError, None),
    ({"retrieval_store": 5}, TypeError, "retrieval_store"),
    ({"retrieval_store": b"/tmp"}, TypeError, "retrieval_store"),
    ({"retrieval_namespace": 5}, TypeError, "retrieval_namespace"),
    ({"retrieval_namespace": b"ns"}, TypeError, "retrieval_namespace"),
    # Converted in parameter order, all before validation.
    ({"keep_ratio": "x", "preserve_paths": "y"}, TypeError, "keep_ratio"),
    ({"keep_ratio": 0, "preserve_paths": "y"}, TypeError, "preserve_paths"),
    ({"keep_ratio": 0, "retrieval_namespace": 1}, TypeError, "retrieval_namespace"),
    ({"unknown": 1}, TypeError, None),
])
def test_pruning_policy_conversion_errors(kwargs, exc, param):
    with pytest.raises(exc) as info:
        nimbrel.PruningPolicy(**kwargs)
    if param is not None:
        assert param in str(info.value)


def test_pruning_policy_refuses_too_many_positionals():
    with pytest.raises(TypeError):
        nimbrel.PruningPolicy(0.5, [], None, None, None)


# ---- Result objects -------------------------------------------------------------------------------

def test_estimator_info(result):
    est = result.report.estimator
    assert type(est.backend) is str and est.backend in ("tiktoken", "heuristic")
    assert type(est.is_exact) is bool
    assert est.model == ("o200k_base" if est.is_exact else None)
    assert result.report.raw["estimator"] == {"backend": est.backend, "model": est.model,
                                              "is_exact": est.is_exact}


def test_report_attributes_mirror_raw(result):
    report = result.report
    raw = report.raw
    typed = {"schema_version": str, "original_tokens": int, "compressed_tokens": int,
             "saved_tokens": int, "savings_ratio": float, "savings_pct": float, "preset": str,
             "format": str, "task_scope": str}
    for name, kind in typed.items():
        value = getattr(report, name)
        assert type(value) is kind, name
        assert value == raw[name], name
    assert report.schema_version == "2.0"
    assert (report.preset, report.format, report.task_scope) == ("balanced", "json", "all")
    assert report.warnings == [w["message"] for w in raw["warnings"]]
    assert raw["status"] == "compressed"


def test_report_attribute_reads(result):
    report = result.report
    assert report.raw is report.raw
    assert report.estimator is report.estimator
    assert report.schema_version is report.schema_version
    assert report.warnings is not report.warnings
    report.warnings.clear()
    assert report.warnings  # the report keeps its own list
    for name in ("raw", "status", "original_tokens"):
        with pytest.raises(AttributeError):
            setattr(report, name, None)


def test_raw_is_mutable_and_edits_persist():
    report = nimbrel.compress(PRETTY_JSON, format="json").report
    report.raw["note"] = "mine"
    del report.raw["ledger"]
    assert report.raw["note"] == "mine" and "ledger" not in report.raw


def test_only_raw_has_a_docstring():
    getsets = vars(nimbrel.CompressionReport)
    assert getsets["raw"].__doc__ == RAW_DOC
    for name in ("schema_version", "original_tokens", "estimator", "status", "warnings"):
        assert getsets[name].__doc__ is None, name


def test_result_payload_text_and_saved_pct(result):
    assert type(result.payload) is bytes
    assert result.text == result.payload.decode("utf-8")
    assert result.payload is result.payload
    assert result.saved_pct() == result.report.savings_pct
    assert type(result.saved_pct()) is float
    assert nimbrel.CompressionResult.saved_pct.__text_signature__ == "($self)"
    toon = nimbrel.compress(b'{"a": [1, 2, 3]}', format="json", encoding="toon")
    assert toon.report.raw["output_encoding"] == "toon"
    assert toon.text == toon.payload.decode("utf-8")


@pytest.mark.parametrize("payload,start,end,reason", [
    (b"\xff", 0, 1, "invalid utf-8 sequence of 1 bytes from index 0"),
    (b"ok \xc3\x28 no", 3, 4, "invalid utf-8 sequence of 1 bytes from index 3"),
    (b"ab\xed\xa0\x80", 2, 3, "invalid utf-8 sequence of 1 bytes from index 2"),
    (b"ab\xe2\x82", 2, 4, "incomplete utf-8 byte sequence from index 2"),
])
def test_text_of_invalid_utf8(payload, start, end, reason):
    result = nimbrel.inspect(payload)  # inspect hands the input back unchanged
    with pytest.raises(UnicodeDecodeError) as info:
        result.text
    err = info.value
    assert (err.encoding, err.object, err.start, err.end, err.reason) == (
        "utf-8", payload, start, end, reason)
    assert result.payload == payload  # still readable

"""Property tests of the lossless transforms, and the log variable matcher against Python's `re`
and `regex` engines, driving the `tool_transforms_cli` test tool in batch mode.

Each example is a batch of generated inputs handled by one process, so that hypothesis can run
many inputs quickly and still shrink a failing batch down to the input that breaks.
"""

import json
import re
import subprocess

import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

try:
    import regex  # the third-party engine, when installed
except ImportError:  # pragma: no cover
    regex = None

SETTINGS = settings(max_examples=50, deadline=None,
                    suppress_health_check=[HealthCheck.function_scoped_fixture, HealthCheck.too_slow])


def run_batch(tool, command, inputs):
    """Outputs of `command` on each of `inputs` (bytes), in order."""
    data = b"".join(b"%d\n%s" % (len(x), x) for x in inputs)
    out = subprocess.run([tool("transforms_cli"), "--batch", command], input=data,
                         capture_output=True, check=True).stdout
    results, pos = [], 0
    while pos < len(out):
        nl = out.index(b"\n", pos)
        n = int(out[pos:nl])
        results.append(out[nl + 1:nl + 1 + n])
        pos = nl + 1 + n
    assert len(results) == len(inputs)
    return results


# JSON documents biased towards uniform arrays and repeated long values; reserved frame keys are
# never generated.
keys = st.sampled_from(["id", "name", "a", "b", "é", 'q"', "", "tags", "__nb", "examples"])
long_strings = st.sampled_from(
    ["abcdefghijklmnopqrstuvwxyz", "abcdefghijklmnopqrstuv", "abcdefghijklmnopqrstu",
     "line\nbreak \"quoted\" \\ and more text", "grüße aus köln und anderswo"])
scalars = (st.none() | st.booleans()
           | st.integers(min_value=-(2**63), max_value=2**64 - 1)
           | st.floats(allow_nan=False, allow_infinity=False)
           | st.text(st.characters(codec="utf-8"), max_size=30) | long_strings)


def _uniform(children):
    return st.lists(keys, min_size=1, max_size=4, unique=True).flatmap(
        lambda ks: st.lists(st.fixed_dictionaries({k: children for k in ks}), max_size=5))


json_values = st.recursive(
    scalars,
    lambda children: (st.lists(children, max_size=5)
                      | st.dictionaries(keys, children, max_size=4)
                      | _uniform(children)),
    max_leaves=40)


def _doubled(v):
    # Repeat the document's parts so that the dictionary finds something.
    return [v, v, {"x": v}] if isinstance(v, (list, dict)) else v


def _encode(values):
    return [json.dumps(v, ensure_ascii=False).encode() for v in values]


@SETTINGS
@given(st.lists(json_values, min_size=1, max_size=20))
def test_fold_json_round_trips(tool, values):
    srcs = _encode(values)
    assert run_batch(tool, "fold_json_round_trips", srcs) == [b"1"] * len(srcs)
    unfolded = run_batch(tool, "unfold_json", run_batch(tool, "fold_json", srcs))
    assert [json.loads(u) for u in unfolded] == values


@SETTINGS
@given(st.lists(json_values.map(_doubled), min_size=1, max_size=20))
def test_dict_json_round_trips(tool, values):
    srcs = _encode(values)
    assert run_batch(tool, "dict_json_round_trips", srcs) == [b"1"] * len(srcs)
    restored = run_batch(tool, "undict_json", run_batch(tool, "dict_json", srcs))
    assert [json.loads(r) for r in restored] == values


log_line = st.lists(
    st.sampled_from(["GET /a/", "0x", "0X", "x", " ", "pid=", "\r", "é", "-", ".", "1", "42", "0xff",
                     "00", "ok", "\t"]) | st.text(st.characters(codec="utf-8"), max_size=3),
    max_size=8).map("".join)
log_texts = (st.lists(log_line, max_size=30).map("\n".join)
             | st.text(st.characters(codec="utf-8"), max_size=60))


@SETTINGS
@given(st.lists(st.tuples(log_texts, st.booleans()), min_size=1, max_size=30))
def test_fold_log_round_trips(tool, cases):
    texts = [(t + ("\n" if nl else "")).encode() for t, nl in cases]
    assert run_batch(tool, "unfold_log", run_batch(tool, "fold_log", texts)) == texts
    assert run_batch(tool, "fold_log_round_trips", texts) == [b"1"] * len(texts)


VAR = "0x[0-9a-fA-F]+|[0-9]+"


def _byte_spans(text, engine):
    spans = []
    for m in engine.finditer(VAR, text):
        begin = len(text[:m.start()].encode())
        spans.append((begin, begin + len(m.group().encode())))
    return spans


@SETTINGS
@given(st.lists(log_texts, min_size=1, max_size=30))
def test_log_vars_agree_with_python_regular_expressions(tool, texts):
    outputs = run_batch(tool, "log_vars", [t.encode() for t in texts])
    for text, out in zip(texts, outputs):
        got = [tuple(map(int, line.split())) for line in out.decode().splitlines()]
        assert got == _byte_spans(text, re), text
        if regex is not None:
            assert got == _byte_spans(text, regex), text

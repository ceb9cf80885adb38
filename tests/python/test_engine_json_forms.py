"""Property tests of the readable forms for JSON data through `nimbrel_engine`: JSON lines of every
shape and spelling come back byte for byte, and the JSON lines table is the form kept where it is
the cheapest."""

import json

from hypothesis import HealthCheck, given, settings, strategies as st

import nimbrel_engine
from conftest import compact


def in_order(value):
    """A value with every object as its list of members, so that == also compares key order."""
    if isinstance(value, dict):
        return [(k, in_order(v)) for k, v in value.items()]
    if isinstance(value, list):
        return [in_order(v) for v in value]
    if isinstance(value, (int, float)) and not isinstance(value, bool):
        return float(value)  # a double beyond 64-bit integers may come back as integer digits
    return value


def same_data(decoded: bytes, doc) -> bool:
    return in_order(json.loads(decoded)) == in_order(doc)

SETTINGS = settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.too_slow])

keys = st.sampled_from(["Time", "Action", "id", "a.b", "é", 'q"', "", "x y", "1xx", "peers"])
scalars = (st.none() | st.booleans() | st.integers(min_value=-(2**63), max_value=2**64 - 1)
           | st.floats(allow_nan=False, allow_infinity=False)
           | st.text(st.characters(codec="utf-8"), max_size=20)
           | st.sampled_from(["2024-05-01T10:00:01Z", "ok\n", "> x", "1,5", "true", "…", "12"]))
values = st.recursive(scalars, lambda children: st.lists(children, max_size=3)
                      | st.dictionaries(keys, children, max_size=3), max_leaves=8)
records = st.dictionaries(keys, values, min_size=1, max_size=5)
# How a record is written: compact, Python's default spacing, ASCII escapes or not.
spellings = st.sampled_from([
    lambda r: json.dumps(r, separators=(",", ":"), ensure_ascii=False),
    lambda r: json.dumps(r),
    lambda r: json.dumps(r, separators=(",", ":")),
])
# Lines between the records that are none.
others = st.sampled_from(["", "not a record", "{}", "> quoted", "#jsonl-table: a"])


@SETTINGS
@given(st.lists(st.tuples(records, spellings, st.none() | others), min_size=2, max_size=12),
       st.booleans())
def test_json_lines_round_trip_byte_for_byte(lines, final_newline):
    text = "\n".join(spell(record) + ("" if other is None else "\n" + other)
                     for record, spell, other in lines) + ("\n" if final_newline else "")
    payload = text.encode()
    for fmt in ("plain_text", "auto"):
        result = nimbrel_engine.compress(payload, fmt)
        assert nimbrel_engine.decode(result.payload) == payload
        assert nimbrel_engine.decode(result.payload, "text") == payload


def test_go_test_events_become_a_table():
    events = []
    for i in range(40):
        test = f"TestCase{i % 5}"
        events.append({"Time": f"2024-05-01T10:00:{i:02d}.{i * 7919 % 1000000:06d}Z",
                       "Action": "output", "Package": "example.com/service/api", "Test": test,
                       "Output": f"=== RUN   {test}\n"})
        events.append({"Time": f"2024-05-01T10:00:{i:02d}.{i * 104729 % 1000000:06d}Z",
                       "Action": "pass", "Package": "example.com/service/api", "Test": test,
                       "Elapsed": i / 100})
    payload = "".join(json.dumps(e, separators=(",", ":")) + "\n" for e in events).encode()
    result = nimbrel_engine.compress(payload, "plain_text")
    assert result.report.raw["engine"]["form"] == "json_lines_table"
    assert result.payload.startswith(b"#jsonl-")
    assert result.report.compressed_tokens < result.report.original_tokens / 2
    assert nimbrel_engine.decode(result.payload) == payload


# ---- Keyed records and TOON of the data -----------------------------------------------------------

field_names = st.sampled_from(["id", "name", "price", "a.b", "@key", "options", "é", ""])


@st.composite
def keyed_documents(draw):
    """An object of records of one shape (some keyed by their own first field), inside a document
    that may hold other values beside it."""
    fields = draw(st.lists(field_names, min_size=1, max_size=4, unique=True))
    nested = draw(st.lists(field_names, max_size=2, unique=True))
    names = draw(st.lists(st.text(max_size=6), min_size=2, max_size=6, unique=True))
    own_id = draw(st.booleans())
    records = {}
    for name in names:
        record = {"id": name} if own_id else {}
        for f in fields:
            record.setdefault(f, draw(scalars))
        if nested:
            record["options"] = {f: draw(scalars) for f in nested}
        records[name] = record
    return draw(st.sampled_from([
        records, {"products": records, "count": len(records)}, [records, records]]))


@SETTINGS
@given(keyed_documents(), st.sampled_from(["auto", "toon", "json"]))
def test_keyed_records_round_trip_to_the_same_data_in_order(doc, encoding):
    payload = json.dumps(doc).encode()
    result = nimbrel_engine.compress(payload, "json", encoding=encoding)
    wrote = result.report.raw["output_encoding"]
    assert same_data(nimbrel_engine.decode(result.payload, wrote), doc)
    if result.payload:
        assert same_data(nimbrel_engine.decode(result.payload), doc)


def test_keyed_records_become_one_table_with_the_id_written_once():
    doc = {f"{9000000 + i}": {"item_id": f"{9000000 + i}",
                              "options": {"color": ["blue", "red"][i % 2], "size": "M"},
                              "price": 40 + i / 4} for i in range(30)}
    payload = json.dumps(doc, indent=2).encode()
    result = nimbrel_engine.compress(payload, "json", encoding="toon")
    assert result.report.raw["engine"]["form"] == "json_keyed_fold"
    assert result.payload.startswith(b'[30]{"@key=item_id",options.color,options.size,"price:float"}:')
    assert nimbrel_engine.decode(result.payload) == compact(doc)
    # Asked for JSON, no TOON form is kept.
    assert nimbrel_engine.compress(payload, "json", encoding="json").report.raw["output_encoding"] == "json"


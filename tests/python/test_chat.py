"""`nimbrel_chat` end to end: tool results inside OpenAI and Anthropic requests are compressed,
decode back to their data, and nothing else in the request changes; token counts, the guide, the
retrieval tool, the remembered results and the `nimbrel chat` command."""

import copy
import hashlib
import importlib.metadata
import json
import os
import pathlib
import re
import subprocess
import sys

import pytest

import nimbrel
import nimbrel_chat
import nimbrel_engine
from nimbrel_chat import RequestError, compress_messages
from conftest import compact, log_records, markers_in, tiktoken_o200k_base

ROOT = pathlib.Path(__file__).resolve().parents[2]
EXAMPLES = ROOT / "examples"
OPENAI = EXAMPLES / "chat_tool_results.openai.json"
ANTHROPIC = EXAMPLES / "chat_tool_results.anthropic.json"

DECODE_FROM = {"json": "json", "toon": "toon", "text": "text"}


# --------------------------------------------------------------------------------------------------
# Helpers


def load(path):
    return json.loads(path.read_bytes())


def steps(pointer):
    return [int(s) if s.isdigit() else s for s in pointer.split("/")[1:]]


def at(value, pointer):
    for step in steps(pointer):
        value = value[step]
    return value


def put(value, pointer, new):
    *head, last = steps(pointer)
    for step in head:
        value = value[step]
    value[last] = new


def same(a, b, ordered=True):
    """JSON value equality that tells 1 from 1.0 and, when `ordered`, compares key order too."""
    if type(a) is not type(b):
        return False
    if isinstance(a, dict):
        if (list(a) if ordered else sorted(a)) != (list(b) if ordered else sorted(b)):
            return False
        return all(same(a[k], b[k], ordered) for k in a)
    if isinstance(a, list):
        return len(a) == len(b) and all(same(x, y, ordered) for x, y in zip(a, b))
    return a == b


def with_originals(result_request, original_request, rows):
    """The compressed request with every tool-result text put back as it was."""
    restored = copy.deepcopy(result_request)
    for row in rows:
        put(restored, row["pointer"], at(original_request, row["pointer"]))
    return restored


def check_decodes(original_text, new_text, row):
    decoder = nimbrel_engine.decode if row["engine"] == "nimbrel_engine" else nimbrel.decode
    decoded = decoder(new_text, from_format=DECODE_FROM[row["encoding"]])
    if row["format"] == "json":
        assert same(json.loads(decoded), json.loads(original_text), ordered=False), row
    else:
        assert decoded == original_text.encode(), row


def openai_request(*contents):
    messages = [{"role": "system", "content": "You are terse.\nUse the tools."},
                {"role": "user", "content": "go"}]
    for i, content in enumerate(contents):
        messages.append({"role": "assistant", "content": None, "tool_calls": [
            {"id": f"call_{i}", "type": "function", "function": {"name": "run", "arguments": "{\"n\": 1}"}}]})
        messages.append({"role": "tool", "tool_call_id": f"call_{i}", "content": content})
    return {"model": "gpt-4o", "messages": messages, "temperature": 0}


def anthropic_request(*contents):
    messages = [{"role": "user", "content": "go"}]
    for i, content in enumerate(contents):
        messages.append({"role": "assistant", "content": [
            {"type": "tool_use", "id": f"toolu_{i}", "name": "run", "input": {"n": 1}}]})
        messages.append({"role": "user", "content": [
            {"type": "tool_result", "tool_use_id": f"toolu_{i}", "content": content}]})
    return {"model": "claude", "system": "Be terse.", "max_tokens": 100, "messages": messages}


def records_text(n, indent=2):
    return json.dumps([{"id": i, "name": f"item-{i}", "state": ["open", "closed"][i % 2], "score": i * 1.25 + 0.5}
                       for i in range(n)], indent=indent)


def log_text(n):
    return "".join(f"2024-05-14T09:{i // 60:02d}:{i % 60:02d}Z INFO request {1000 + i} done in {i % 17} ms\n"
                   for i in range(n))


@pytest.fixture(autouse=True)
def fresh_cache():
    nimbrel_chat.cache_clear()
    yield
    nimbrel_chat.cache_clear()


# --------------------------------------------------------------------------------------------------
# The bundled examples, end to end


@pytest.mark.parametrize("path,provider", [(OPENAI, "openai"), (ANTHROPIC, "anthropic")])
@pytest.mark.parametrize("encoding", ["json", "auto"])
def test_examples_compress_decode_and_keep_everything_else(path, provider, encoding):
    original = load(path)
    given = copy.deepcopy(original)
    result = compress_messages(given, encoding=encoding)

    assert result.provider == provider
    assert same(given, original), "the input was changed"
    assert result.rows and any(row["replaced"] for row in result.rows)
    assert result.tokens_before == sum(r["tokens_before"] for r in result.rows)
    assert result.tokens_after == sum(r["tokens_after"] for r in result.rows) < result.tokens_before
    for row in result.rows:
        before, after = at(original, row["pointer"]), at(result.messages, row["pointer"])
        assert row["tokens_before"] == nimbrel_chat.count_tokens(before)
        assert row["tokens_after"] == nimbrel_chat.count_tokens(after)
        if row["replaced"]:
            assert row["tokens_after"] < row["tokens_before"] and row["note"] is None
            check_decodes(before, after, row)
        else:
            assert after is before and row["encoding"] is None
    # Put the original texts back and the request is exactly what was given, key order included.
    assert same(with_originals(result.messages, original, result.rows), original)
    # Messages without a replaced text are the input's own objects.
    touched = {row["message"] for row in result.rows if row["replaced"]}
    for i, message in enumerate(result.messages["messages"]):
        assert (message is given["messages"][i]) == (i not in touched)


@pytest.mark.parametrize("engine,log,diff", [("nimbrel_engine", "log", "git_diff"),
                                              ("nimbrel", "command_output", "command_output")])
def test_anthropic_example_rows(engine, log, diff):
    """The Anthropic example holds a JSON result, a log in a list of text blocks, a JSON result
    that TOON writes smaller, and a short diff that does not pay. The engine names the kind of
    each text; the module's forms know JSON and command output only."""
    data = load(ANTHROPIC)
    rows = compress_messages(data, engine=engine).rows
    auto = compress_messages(data, encoding="auto", engine=engine).rows
    assert [(r["pointer"], r["format"], r["encoding"], r["engine"]) for r in rows] == [
        ("/messages/2/content/0/content", "json", "json", engine),
        ("/messages/4/content/0/content/0/text", log, "text", engine),
        ("/messages/6/content/0/content", "json", "json", engine),
        ("/messages/6/content/1/content", diff, None, engine),
    ]
    assert rows[3]["note"] == "not smaller"
    assert [r["tool_call_id"] for r in rows][:2] == ["toolu_01HXq7mcdPfVhQ4oRk2Zb9Tn", "toolu_01Bv3KfT8sWw2nYc5LpQe6Ua"]
    # The per-endpoint metrics (flat records with floats) are smaller as TOON; the nested pod
    # list stays folded JSON under "auto".
    assert auto[2]["encoding"] == "toon" and auto[2]["tokens_after"] < rows[2]["tokens_after"]
    assert auto[0]["encoding"] == "json" and auto[0]["tokens_after"] == rows[0]["tokens_after"]


@pytest.mark.parametrize("path", [OPENAI, ANTHROPIC])
def test_every_form_gives_the_same_request(path):
    data = path.read_bytes()
    as_dict = compress_messages(json.loads(data))
    as_bytes = compress_messages(data)
    as_str = compress_messages(data.decode())
    as_bytearray = compress_messages(bytearray(data))
    assert isinstance(as_bytes.messages, bytes) and isinstance(as_str.messages, str)
    compact = json.dumps(as_dict.messages, ensure_ascii=False, separators=(",", ":"))
    assert as_str.messages == compact
    assert as_bytes.messages == as_bytearray.messages == compact.encode()
    assert as_bytes.rows == as_str.rows == as_dict.rows

    alone = compress_messages(json.loads(data)["messages"])
    assert isinstance(alone.messages, list)
    assert same(alone.messages, as_dict.messages["messages"])
    assert [r["pointer"] for r in alone.rows] == [r["pointer"].removeprefix("/messages") for r in as_dict.rows]


@pytest.mark.parametrize("path", [OPENAI, ANTHROPIC])
def test_deterministic_bytes_cold_and_remembered(path):
    data = path.read_bytes()
    first = compress_messages(data, encoding="auto").messages
    again = compress_messages(data, encoding="auto").messages
    nimbrel_chat.cache_clear()
    cold = compress_messages(data, encoding="auto").messages
    assert first == again == cold


# --------------------------------------------------------------------------------------------------
# Shapes of tool results


@pytest.mark.parametrize("engine,log,short", [("nimbrel_engine", "log", "plain_text"),
                                               ("nimbrel", "command_output", "command_output")])
def test_openai_content_parts(engine, log, short):
    parts = [{"type": "text", "text": records_text(30)},
             {"type": "image_url", "image_url": {"url": "data:image/png;base64,AAAA"}},
             {"type": "text", "text": log_text(40)},
             {"type": "text", "text": "done"}]
    original = openai_request(parts)
    result = compress_messages(copy.deepcopy(original), engine=engine)
    assert [(r["pointer"], r["format"], r["replaced"]) for r in result.rows] == [
        ("/messages/3/content/0/text", "json", True),
        ("/messages/3/content/2/text", log, True),
        ("/messages/3/content/3/text", short, False),
    ]
    assert all(r["tool_call_id"] == "call_0" for r in result.rows)
    assert same(with_originals(result.messages, original, result.rows), original)
    for row in result.rows[:2]:
        check_decodes(at(original, row["pointer"]), at(result.messages, row["pointer"]), row)


def test_anthropic_tool_result_blocks():
    original = anthropic_request(
        [{"type": "text", "text": records_text(30)}, {"type": "image", "source": {"type": "base64", "data": "AA"}}],
        records_text(20),
    )
    # An error result, a result without content and one with content of another type are kept.
    original["messages"][-1]["content"] += [
        {"type": "tool_result", "tool_use_id": "toolu_x", "is_error": True, "content": log_text(30)},
        {"type": "tool_result", "tool_use_id": "toolu_y"},
        {"type": "tool_result", "tool_use_id": "toolu_z", "content": {"odd": True}},
        {"type": "text", "text": records_text(30)},  # a user's own text is not a tool result
    ]
    result = compress_messages(copy.deepcopy(original))
    assert result.provider == "anthropic"
    assert [(r["pointer"], r["tool_call_id"], r["replaced"]) for r in result.rows] == [
        ("/messages/2/content/0/content/0/text", "toolu_0", True),
        ("/messages/4/content/0/content", "toolu_1", True),
        ("/messages/4/content/1/content", "toolu_x", True),
    ]
    assert same(with_originals(result.messages, original, result.rows), original)
    assert result.messages["messages"][4]["content"][1]["is_error"] is True


class Model:
    """Stands in for a pydantic model (an SDK's message or content object): only its methods count."""

    def __init__(self, **fields):
        self.fields = fields

    def model_dump(self, *, mode, exclude_none):
        assert mode == "json" and exclude_none
        return {k: v for k, v in self.fields.items() if v is not None}


RESULT = records_text(30)


@pytest.mark.parametrize("request_value,provider,pointers", [
    # The older OpenAI "function" role.
    ({"messages": [{"role": "user", "content": "go"}, {"role": "function", "name": "run", "content": RESULT}]},
     "openai", ["/messages/1/content"]),
    # Anthropic MCP results beside client tool results.
    ({"messages": [{"role": "user", "content": [
        {"type": "mcp_tool_result", "tool_use_id": "mcptoolu_1", "is_error": False, "content": RESULT},
        {"type": "tool_result", "tool_use_id": "toolu_1", "content": [{"type": "text", "text": RESULT}]}]}]},
     "anthropic", ["/messages/0/content/0/content", "/messages/0/content/1/content/0/text"]),
    # The Responses API: an "input" list, a string output and a list of input_text parts; other items
    # (messages, function calls, a reasoning item) stay as they are.
    ({"model": "gpt-4o", "input": [
        {"role": "user", "content": RESULT},
        {"type": "function_call", "call_id": "c1", "name": "run", "arguments": RESULT},
        {"type": "reasoning", "id": "rs_1", "summary": []},
        {"type": "function_call_output", "call_id": "c1", "output": RESULT},
        {"type": "function_call_output", "call_id": "c2", "output": [
            {"type": "input_image", "image_url": "data:image/png;base64,AA"}, {"type": "input_text", "text": RESULT}]}]},
     "openai_responses", ["/input/3/output", "/input/4/output/1/text"]),
    # The input list alone.
    ([{"role": "user", "content": "go"}, {"type": "function_call_output", "call_id": "c1", "output": RESULT}],
     "openai_responses", ["/1/output"]),
    # SDK objects: a message, and content blocks inside a plain message.
    ({"messages": [{"role": "user", "content": "go"},
                   Model(role="assistant", content=None, tool_calls=[{"id": "call_1", "type": "function"}]),
                   Model(role="tool", tool_call_id="call_1", content=RESULT, refusal=None)]},
     "openai", ["/messages/2/content"]),
    ({"messages": [{"role": "assistant", "content": [Model(type="tool_use", id="toolu_1", name="run", input={})]},
                   {"role": "user", "content": [Model(type="tool_result", tool_use_id="toolu_1", content=RESULT)]}]},
     "anthropic", ["/messages/1/content/0/content"]),
])
def test_request_shapes(request_value, provider, pointers):
    result = compress_messages(request_value)
    assert result.provider == provider
    assert [row["pointer"] for row in result.rows] == pointers
    assert all(row["replaced"] and row["format"] == "json" for row in result.rows)
    assert same(json.loads(json.dumps(result.messages)), result.messages)  # no model is left in it
    for row in result.rows:
        check_decodes(RESULT, at(result.messages, row["pointer"]), row)
    originals = with_originals(result.messages, result.messages, [])
    for row in result.rows:
        put(originals, row["pointer"], RESULT)
    expected = json.loads(json.dumps(request_value, default=lambda m: m.model_dump(mode="json", exclude_none=True)))
    assert same(originals, expected)


@pytest.mark.parametrize("request_value,where", [
    (openai_request(RESULT), ("messages", 0, "content")),
    ({"messages": [{"role": "user", "content": "go"}, {"role": "tool", "tool_call_id": "c", "content": RESULT}]},
     ("messages", 0, "content")),
    (anthropic_request(RESULT), ("system",)),
    ({**anthropic_request(RESULT), "system": [{"type": "text", "text": "Be terse."}]}, ("system", 1, "text")),
    ({"input": [{"type": "function_call_output", "call_id": "c", "output": RESULT}], "instructions": "Be terse."},
     ("instructions",)),
])
def test_add_guide_puts_the_guide_and_the_tool_in_and_counts_them(request_value, where, tmp_path):
    policy = nimbrel.PruningPolicy(keep_ratio=0.5, retrieval_store=str(tmp_path))
    given = copy.deepcopy(request_value)
    result = compress_messages(given, add_guide=True, pruning=policy)
    assert same(given, request_value)  # the request itself is not changed
    text = result.messages
    for step in where:
        text = text[step]
    assert text.endswith(nimbrel_chat.GUIDE)
    assert [t for t in result.messages["tools"] if "nimbrel_retrieve" in json.dumps(t)] == [
        nimbrel_chat.retrieval_tool(result.provider)]
    # What was added is what the figures count (as the model reads it: text, not JSON escapes).
    plain = compress_messages(copy.deepcopy(request_value), pruning=policy)
    assert (result.guide_tokens, result.tool_tokens) == (plain.guide_tokens, plain.tool_tokens) != (0, 0)
    # Added once: a request that holds both already gets neither again.
    again = compress_messages(result.messages, add_guide=True, pruning=policy)
    assert again.guide_tokens == again.tool_tokens == 0 and same(again.messages, result.messages)
    # Without pruning the tool is not needed; with nothing replaced, neither is the guide.
    assert compress_messages(copy.deepcopy(request_value), add_guide=True).tool_tokens == 0
    kept = compress_messages(openai_request("ok"), add_guide=True)
    assert kept.guide_tokens == 0 and same(kept.messages, openai_request("ok"))
    with pytest.raises(ValueError, match="not the message list alone"):
        compress_messages(openai_request(RESULT)["messages"], add_guide=True)


def test_a_responses_request_with_text_input_has_nothing_to_compress():
    request_value = {"model": "gpt-4o", "input": "What is the weather?"}
    result = compress_messages(request_value)
    assert result.provider is None and result.rows == [] and result.messages == request_value
    with pytest.raises(RequestError, match="the request is an OpenAI Responses request"):
        compress_messages(request_value, provider="anthropic")


def test_net_figures_count_the_guide_and_the_tool():
    encoder = tiktoken_o200k_base()
    for provider, path in (("openai", OPENAI), ("anthropic", ANTHROPIC)):
        result = compress_messages(load(path))
        tool = json.dumps(nimbrel_chat.retrieval_tool(provider), separators=(",", ":"))
        assert result.guide_tokens == len(encoder.encode("\n\n" + nimbrel_chat.GUIDE, allowed_special="all"))
        assert result.tool_tokens == len(encoder.encode(tool, allowed_special="all"))
        assert result.net_saved_tokens == result.saved_tokens - result.guide_tokens - result.tool_tokens
    nothing = compress_messages([{"role": "user", "content": "hi"}])
    assert nothing.tool_tokens == 0 and nothing.net_saved_tokens == -nothing.guide_tokens


def test_pass_through_where_compression_does_not_pay():
    texts = ["ok", "42", "", '{"id":7}', "Error: permission denied (publickey).\n", "[]"]
    original = openai_request(*texts)
    data = json.dumps(original).encode()
    result = compress_messages(data)
    assert [r["replaced"] for r in result.rows] == [False] * len(texts)
    assert [r["note"] for r in result.rows] == ["not smaller"] * 2 + ["empty"] + ["not smaller"] * 3
    assert result.rows[2]["tokens_before"] == 0
    assert result.tokens_before == result.tokens_after
    assert same(json.loads(result.messages), original)
    for row, text in zip(result.rows, texts):
        assert at(json.loads(result.messages), row["pointer"]) == text


@pytest.mark.parametrize("request_value", [
    {"model": "gpt-4o", "messages": [{"role": "system", "content": "hi\nthere"}, {"role": "user", "content": "x"}]},
    [{"role": "user", "content": [{"type": "text", "text": records_text(40)}]}],
    {"model": "claude", "system": [{"type": "text", "text": records_text(40)}], "messages": []},
])
def test_requests_without_tool_results_pass_through(request_value):
    result = compress_messages(copy.deepcopy(request_value))
    assert result.provider is None and result.rows == [] and result.tokens_before == result.tokens_after == 0
    assert same(result.messages, request_value)
    assert result.messages is not request_value


@pytest.mark.parametrize("engine,kinds", [("nimbrel_engine", ["plain_text", "log"]),
                                          ("nimbrel", ["command_output", "command_output"])])
def test_text_that_is_not_json_is_compressed_as_text(engine, kinds):
    broken = '{"items": [' + ",".join(f'{{"id": {i}}}' for i in range(80))  # cut off: invalid JSON
    log = log_text(50)
    result = compress_messages(openai_request(broken, log), engine=engine)
    assert [r["format"] for r in result.rows] == kinds
    assert result.rows[1]["replaced"]
    for row, text in zip(result.rows, [broken, log]):
        if row["replaced"]:
            check_decodes(text, at(result.messages, row["pointer"]), row)


def test_unchanged_parts_are_never_compressed():
    """A JSON system prompt, a JSON user turn and JSON tool-call arguments stay as they are, however
    well they would compress."""
    doc = records_text(40)
    original = openai_request(doc)
    original["messages"][0]["content"] = doc
    original["messages"][1]["content"] = doc
    original["messages"][2]["tool_calls"][0]["function"]["arguments"] = doc
    original["messages"][2]["x-vendor"] = {"keep": [doc]}
    original["metadata"] = {"trace": doc}
    result = compress_messages(copy.deepcopy(original))
    assert [r["pointer"] for r in result.rows] == ["/messages/3/content"] and result.rows[0]["replaced"]
    assert same(with_originals(result.messages, original, result.rows), original)


# --------------------------------------------------------------------------------------------------
# encoding="auto"


def test_auto_keeps_toon_only_where_it_is_smaller():
    flat = json.dumps({"rows": [{"sku": f"SKU-{i:05d}", "price": i * 3 + 0.49, "stock": i % 9,
                                 "ratio": (i % 13) / 7 + 0.001} for i in range(60)]}, indent=2)
    nested = json.dumps([{"id": i, "tags": [{"k": "env", "v": "prod"}, {"k": "tier", "v": str(i % 3)}],
                          "owner": {"team": "payments", "oncall": f"user{i % 4}"}} for i in range(40)], indent=2)
    data = openai_request(flat, nested)
    plain = compress_messages(data).rows
    auto = compress_messages(data, encoding="auto").rows
    for p, a in zip(plain, auto):
        assert a["tokens_after"] <= p["tokens_after"]
        assert (a["encoding"] == "toon") == (a["tokens_after"] < p["tokens_after"])
    assert auto[0]["encoding"] == "toon"
    result = compress_messages(data, encoding="auto")
    for row in result.rows:
        check_decodes(at(data, row["pointer"]), at(result.messages, row["pointer"]), row)


def test_auto_survives_documents_toon_cannot_write():
    """Whether or not TOON can write integral doubles (10.0), "auto" answers, and whatever it
    picks decodes to the same numbers of the same kinds."""
    doc = json.dumps([{"id": i, "amount": float(10 * i), "fee": 2.5} for i in range(40)], indent=2)
    result = compress_messages(openai_request(doc), encoding="auto")
    row = result.rows[0]
    assert row["replaced"] and row["encoding"] in ("json", "toon")
    check_decodes(doc, at(result.messages, row["pointer"]), row)


def test_auto_does_not_touch_command_output():
    log = log_text(60)
    assert compress_messages(openai_request(log), encoding="auto").rows == compress_messages(openai_request(log)).rows


# --------------------------------------------------------------------------------------------------
# Provider detection and bad requests


def test_provider_detection():
    both = openai_request(records_text(20))
    both["messages"] += anthropic_request(records_text(20))["messages"][1:]
    with pytest.raises(RequestError, match="cannot tell the provider"):
        compress_messages(both)
    # Named, each provider takes only its own shape.
    assert [r["pointer"] for r in compress_messages(both, provider="openai").rows] == ["/messages/3/content"]
    assert [r["pointer"] for r in compress_messages(both, provider="Anthropic").rows] == ["/messages/5/content/0/content"]
    with pytest.raises(RequestError, match="provider \"anthropic\" was given"):
        compress_messages(openai_request("x"), provider="anthropic")
    with pytest.raises(RequestError, match="provider \"openai\" was given"):
        compress_messages(anthropic_request("x"), provider="openai")
    with pytest.raises(ValueError, match="provider must be"):
        compress_messages(openai_request("x"), provider="gemini")


@pytest.mark.parametrize("request_value,error,message", [
    (b"{\"messages\": [", RequestError, "request is not valid JSON"),
    ("", RequestError, "request is not valid JSON"),
    (b"\xff\xfe", RequestError, "request is not valid JSON"),
    (b"{\"messages\": [], \"t\": NaN}", RequestError, "request is not valid JSON"),
    (b"{\"messages\": [], \"t\": 1e999}", RequestError, "number out of range"),
    (b"42", RequestError, "request JSON is a int"),
    ({"model": "x"}, RequestError, "request has neither \"messages\" nor \"input\"; expected an OpenAI Chat"),
    ({"messages": {"role": "user"}}, RequestError, "request's \"messages\" is a dict, not a list"),
    ({"input": 7}, RequestError, "request's \"input\" is a int, not a list"),
    ([{"content": "no role"}], RequestError, "message 0 has no \"role\""),
    ([{"type": "function_call_output", "output": "x"}, {"content": "x"}], RequestError,
     "input item 1 has neither \"type\" nor \"role\""),
    ([{"role": "user", "content": "x"}, "hello"], RequestError, "message 1 is not an object but a str"),
    (42, TypeError, "not int"),
    (("a",), TypeError, "not tuple"),
    (None, TypeError, "not NoneType"),
])
def test_bad_requests(request_value, error, message):
    with pytest.raises(error, match=re.escape(message)):
        compress_messages(request_value)


def test_bad_settings():
    request = openai_request(records_text(5))
    with pytest.raises(ValueError, match="encoding must be"):
        compress_messages(request, encoding="toon")
    with pytest.raises(nimbrel.ConfigError, match="unknown Preset"):
        compress_messages(request, preset="fast")
    with pytest.raises(nimbrel.ConfigError, match="requires keep_ratio"):
        compress_messages(request, pruning=nimbrel.PruningPolicy())
    with pytest.raises(TypeError, match="pruning must be"):
        compress_messages(request, pruning={"keep_ratio": 0.5})
    # Presets resolve as the module resolves them.
    for preset in ("aggressive", "AGGRESSIVE", nimbrel.Preset.AGGRESSIVE):
        assert compress_messages(request, preset=preset).rows == compress_messages(request, preset="Aggressive").rows


def test_lone_surrogate_text_is_kept():
    request = openai_request("\ud800" + records_text(10))
    result = compress_messages(request)
    assert not result.rows[0]["replaced"] and "surrogate" in result.rows[0]["note"]
    # As JSON text the same request comes back with the surrogate escaped.
    data = compress_messages(json.dumps(request).encode()).messages
    assert json.loads(data) == request


SECRETS = [
    ("Authorization: Bearer abcdef123456", "abcdef123456"),
    ("key sk-proj0123456789abcdefghijKLMN", "sk-proj0123456789abcdefghijKLMN"),
    ("aws AKIAIOSFODNN7EXAMPLE", "AKIAIOSFODNN7EXAMPLE"),
    ("clone https://u:pw@git.example.com/x", "u:pw@"),
    ('{"auth": "Bearer abcdef123456"}', "abcdef123456"),
    ("\ud800 Authorization: Bearer abcdef123456", "abcdef123456"),
]


@pytest.mark.parametrize("text,secret", SECRETS)
@pytest.mark.parametrize("shape", [openai_request, anthropic_request])
def test_a_credential_is_redacted_even_when_that_saves_nothing(text, secret, shape):
    request = shape(text)
    result = compress_messages(request)
    row = result.rows[0]
    assert row["replaced"] and row["redacted"], row
    if row["tokens_after"] >= row["tokens_before"]:
        assert "credentials were redacted" in row["note"]
    new = at(result.messages, row["pointer"])
    assert secret not in new and "[REDACTED" in new
    assert new.count("\ud800") == text.count("\ud800")
    # Counted as sent (a lone surrogate as U+FFFD), never as 0.
    expected = nimbrel_chat.count_tokens(text.replace("\ud800", "\ufffd"))
    assert row["tokens_before"] == expected > 0
    assert row["tokens_after"] == nimbrel_chat.count_tokens(new.replace("\ud800", "\ufffd"))
    assert result.tokens_before == expected
    # The same through JSON text, and through the command.
    data = json.dumps(request).encode()
    assert secret.encode() not in compress_messages(data).messages
    done = cli(stdin=data)
    assert done.returncode == 0, done.stderr
    assert secret.encode() not in done.stdout and done.stderr.count(b", replaced") == 1


def test_texts_without_credentials_keep_their_rows_unredacted():
    result = compress_messages(openai_request("ok", records_text(20), "\udc00 plain"))
    assert [r["redacted"] for r in result.rows] == [False, False, False]
    assert [r["replaced"] for r in result.rows] == [False, True, False]
    assert result.rows[2]["tokens_before"] == nimbrel_chat.count_tokens("\ufffd plain")


@pytest.mark.parametrize("form", [bytes, str])
def test_escaped_lone_surrogates_stay_escaped_in_json_text(form):
    # A history whose texts hold lone surrogates as escapes (in tool results, which are kept, and
    # in a user turn, never touched) beside a result that is compressed.
    request = openai_request("\ud83d", records_text(20) + "\udfff", "x\ud83dy", records_text(20))
    request["messages"][1]["content"] = "why \ud83d?"
    text = json.dumps(request)  # escapes them as "\\ud83d"
    given = text.encode() if form is bytes else text
    result = compress_messages(given)
    assert isinstance(result.messages, form)
    sent = result.messages.encode("utf-8") if form is str else result.messages  # must not raise
    assert json.loads(sent)["messages"][1]["content"] == "why \ud83d?"
    assert b"\\ud83d" in sent and not re.search(rb"\xed[\xa0-\xbf]", sent)
    assert [row["replaced"] for row in result.rows] == [False, False, False, True]
    assert same(with_originals(json.loads(sent), request, result.rows), request)


def test_a_result_that_is_itself_a_frame_carries_the_warning():
    frame = json.dumps({"__nb_cols__": ["id", "name"], "__nb_rows__": [[i, f"n{i}"] for i in range(30)]}, indent=2)
    rows = compress_messages(openai_request(frame, records_text(5))).rows
    assert any(w.startswith("frame_keys_present: ") for w in rows[0]["warnings"]), rows[0]
    assert rows[1]["warnings"] == []


# --------------------------------------------------------------------------------------------------
# Pruning and the retrieval tool


def test_pruned_results_can_be_fetched_back_through_the_tool(tmp_path):
    store = tmp_path / "store"
    doc = log_records(3, 60)
    text = json.dumps(doc, indent=2)
    policy = nimbrel.PruningPolicy(keep_ratio=0.3, retrieval_store=str(store), retrieval_namespace="agent")
    result = compress_messages(anthropic_request(text), pruning=policy)
    row = result.rows[0]
    assert row["replaced"] and row["format"] == "json"
    compressed = json.loads(nimbrel.decode(at(result.messages, row["pointer"]), from_format="json"))
    markers = list(markers_in(compressed))
    assert markers and all(m["$nb_ref"]["namespace"] == "agent" for m in markers)
    assert row["pruned"] and row["markers"] == len(markers)
    by_hash = {hashlib.sha256(compact(record)).hexdigest(): record for record in doc["records"]}
    for marker in markers:
        ref = marker["$nb_ref"]
        # OpenAI sends the arguments as JSON text, Anthropic as a dict.
        answers = [nimbrel_chat.answer_retrieval(json.dumps({"hash": ref["hash"], "namespace": "agent"}),
                                                 retrieval_store=store),
                   nimbrel_chat.answer_retrieval({"hash": ref["hash"].upper(), "namespace": "agent"},
                                                 retrieval_store=store),
                   nimbrel_chat.answer_retrieval(marker, retrieval_store=store)]
        for answer in answers:
            assert json.loads(answer) == by_hash[ref["hash"]]


def test_a_new_policy_object_is_not_served_from_another_store(tmp_path):
    text = json.dumps(log_records(5, 40), indent=2)
    for name in ("a", "b"):
        store = tmp_path / name
        policy = nimbrel.PruningPolicy(keep_ratio=0.3, retrieval_store=str(store))
        result = compress_messages(openai_request(text), pruning=policy)
        marker = next(markers_in(json.loads(nimbrel.decode(at(result.messages, "/messages/3/content")))))
        assert not nimbrel_chat.answer_retrieval(marker, retrieval_store=store).startswith("error")


def test_expired_and_unknown_items_answer_with_an_error(tmp_path):
    store = tmp_path / "store"
    text = json.dumps(log_records(7, 40), indent=2)
    policy = nimbrel.PruningPolicy(keep_ratio=0.3, retrieval_store=str(store))
    result = compress_messages(openai_request(text), pruning=policy)
    marker = next(markers_in(json.loads(nimbrel.decode(at(result.messages, "/messages/3/content")))))
    digest = marker["$nb_ref"]["hash"]
    meta = store / "default" / f"{digest}.meta.json"
    meta.write_text(re.sub(r'"stored_at_unix": \d+', '"stored_at_unix": 1', meta.read_text()))
    answer = nimbrel_chat.answer_retrieval({"hash": digest}, retrieval_store=store)
    assert answer.startswith("error: ") and "has expired" in answer and digest in answer
    unknown = nimbrel_chat.answer_retrieval({"hash": "ab" * 32}, retrieval_store=store)
    assert unknown.startswith("error: no stored original found") and "ab" * 32 in unknown


@pytest.mark.parametrize("arguments,says", [
    ("", "not JSON"),
    ("{\"hash\": ", "not JSON"),
    (b"\xff", "not JSON"),
    ("[1, 2]", "must be a JSON object"),
    (None, "must be a JSON object"),
    (7, "must be a JSON object"),
    ({}, "no \"hash\""),
    ({"hash": ""}, "no \"hash\""),
    ({"hash": 12}, "no \"hash\""),
    ({"hash": "xyz"}, "is not a valid SHA-256 hex hash"),
    ({"hash": "ab" * 32, "namespace": "../etc"}, "no stored original found"),  # never a path
    ({"hash": {"$nb_ref": {"hash": "ab" * 32, "alg": "md5"}}}, "unsupported retrieval hash algorithm"),
    ({"hash": "ab" * 32}, "no stored original found"),
])
def test_answer_retrieval_never_raises(tmp_path, arguments, says):
    answer = nimbrel_chat.answer_retrieval(arguments, retrieval_store=tmp_path / "none")
    assert answer.startswith("error: ") and says in answer


def test_answer_retrieval_does_not_echo_a_huge_argument():
    for bogus in ("z" * 10_000_000, {"$nb_ref": {"hash": "a" * 10_000_000, "alg": "sha256"}}):
        answer = nimbrel_chat.answer_retrieval({"hash": bogus} if isinstance(bogus, str) else bogus)
        assert answer.startswith("error: ") and len(answer) < 1000, answer[:300]


def test_answer_retrieval_with_a_broken_store_answers_too(tmp_path):
    not_a_dir = tmp_path / "file"
    not_a_dir.write_text("x")
    answer = nimbrel_chat.answer_retrieval({"hash": "ab" * 32}, retrieval_store=not_a_dir)
    assert answer.startswith("error: ")


def test_retrieval_tool_shapes():
    openai = nimbrel_chat.retrieval_tool("openai")
    anthropic = nimbrel_chat.retrieval_tool("anthropic")
    responses = nimbrel_chat.retrieval_tool("openai_responses")
    assert openai["type"] == responses["type"] == "function" and responses["strict"] is False
    assert openai["function"]["name"] == anthropic["name"] == responses["name"] == nimbrel_chat.RETRIEVAL_TOOL_NAME
    assert openai["function"]["parameters"] == anthropic["input_schema"] == responses["parameters"]
    schema = anthropic["input_schema"]
    assert schema["type"] == "object" and schema["required"] == ["hash"]
    assert set(schema["properties"]) == {"hash", "namespace"}
    # Each call gives a fresh definition.
    schema["required"].append("x")
    assert nimbrel_chat.retrieval_tool("anthropic")["input_schema"]["required"] == ["hash"]
    with pytest.raises(ValueError, match="provider must be"):
        nimbrel_chat.retrieval_tool("gemini")


# --------------------------------------------------------------------------------------------------
# Counting and the guide

@pytest.fixture(scope="module")
def reference():
    """tiktoken built offline from the repository's rank file, as the tokenizer's own tests do."""
    return tiktoken_o200k_base()


COUNT_TEXTS = [
    b"", b"hello world", b"<|endoftext|>", b"a<|endoftext|>b <|endofprompt|>", b"<|endoftext", b"<|fim_prefix|>",
    "caf\u00e9 \u4e2d\u6587 \U0001f600 \u0645\u0631\u062d\u0628\u0627".encode(), b"ab\xffcd\xc3", b"\x00\r\n\t  x",
    OPENAI.read_bytes(), (EXAMPLES / "app.log").read_bytes()[:20000],
]


def test_count_tokens_matches_tiktoken_with_special_tokens_allowed(reference):
    for data in COUNT_TEXTS:
        expected = len(reference.encode(data.decode("utf-8", "replace"), allowed_special="all"))
        assert nimbrel_chat.count_tokens(data) == expected, data[:40]
        if b"\xff" not in data and not data.endswith(b"\xc3"):
            assert nimbrel_chat.count_tokens(data.decode()) == expected
    # What a report counts for the same payload.
    assert nimbrel_chat.count_tokens(OPENAI.read_bytes()) == \
        nimbrel.compress(OPENAI.read_bytes(), format="openai_json").report.original_tokens


def test_count_tokens_refuses_other_types():
    for value in (None, 3, ["a"]):
        with pytest.raises(TypeError):
            nimbrel_chat.count_tokens(value)


FRAME_KEYS = ["__nb_cols__", "__nb_rows__", "__nb_dict__", "__nb_data__", "__nb_ref__", "__nb_logfold1__", "$nb_ref"]


def test_guide_names_every_frame_key(tmp_path):
    keys = set(FRAME_KEYS)
    rows = [{"id": i, "note": "a rather long repeated value here"} for i in range(20)]
    outputs = [
        nimbrel.compress(json.dumps({"a": rows, "b": rows}), format="json").text,
        nimbrel.compress(log_text(40), format="plain_text").text,
        nimbrel.compress(json.dumps(log_records(1, 40)), format="json",
                         pruning=nimbrel.PruningPolicy(keep_ratio=0.3, retrieval_store=str(tmp_path))).text,
    ]
    written = set()
    for text in outputs:
        written |= set(re.findall(r"__nb_[a-z0-9]+__|\$nb_ref", text))
    assert written == keys, "the engine writes keys this test does not know"
    for key in sorted(keys):
        assert key in nimbrel_chat.GUIDE, key
    assert nimbrel_chat.RETRIEVAL_TOOL_NAME in nimbrel_chat.GUIDE


def test_the_guide_fits_in_600_tokens():
    # Every form a model may meet is explained in the one guide that goes into every system prompt.
    assert len(tiktoken_o200k_base().encode(nimbrel_chat.GUIDE, allowed_special="all")) <= 600


def test_readme_shows_the_guide_as_it_is():
    readme = (ROOT / "README.md").read_text()
    section = readme[readme.index("## In an agent loop"):]
    shown = re.search(r"`nimbrel_chat.GUIDE`, for the system prompt:\n\n```text\n(.*?)```", section, re.S)
    assert shown and shown.group(1) == nimbrel_chat.GUIDE


# --------------------------------------------------------------------------------------------------
# Remembered results


def test_repeated_history_is_served_from_memory():
    data = load(ANTHROPIC)
    first = compress_messages(data)
    info = nimbrel_chat.cache_info()
    assert info["misses"] == len(first.rows) and info["hits"] == 0
    # The next turn re-sends the history plus one new result.
    data["messages"] += anthropic_request(records_text(25))["messages"][1:]
    second = compress_messages(data)
    info = nimbrel_chat.cache_info()
    assert info["hits"] == len(first.rows) and info["misses"] == len(first.rows) + 1
    assert second.rows[:len(first.rows)] == first.rows
    # Other settings are other entries.
    compress_messages(data, preset="conservative")
    info = nimbrel_chat.cache_info()
    assert info["hits"] == len(first.rows) and info["misses"] == len(first.rows) + 1 + len(second.rows)


def test_memory_is_bounded():
    from nimbrel_chat._results import OutcomeCache, Settings

    settings = Settings("BALANCED", "json", None)
    table = OutcomeCache(max_entries=3, max_bytes=10_000)
    texts = [records_text(20 + i) for i in range(6)]
    for text in texts:
        table.outcome(text, settings)
    info = table.info()
    assert info["entries"] <= 3 and info["bytes"] <= 10_000
    table.outcome(texts[-1], settings)
    assert table.info()["hits"] == 1
    table.outcome(texts[0], settings)  # evicted long ago
    assert table.info()["misses"] == 7
    small = OutcomeCache(max_entries=100, max_bytes=1_500)
    for text in texts:
        small.outcome(text, settings)
    assert small.info()["bytes"] <= 1_500


# --------------------------------------------------------------------------------------------------
# Types and packaging


def mypy_strict(cwd, *targets):
    return subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-error-summary", "--cache-dir",
                           str(cwd / ".mypy-cache"), *map(str, targets)], cwd=cwd, capture_output=True, text=True,
                          env={k: v for k, v in os.environ.items() if k != "MYPYPATH"})


def test_package_passes_mypy_strict(tmp_path):
    pytest.importorskip("mypy")
    # The package's own source ...
    source = ROOT / "python" / "nimbrel_chat"
    checked = mypy_strict(tmp_path, source)
    assert checked.returncode == 0, checked.stdout + checked.stderr
    # ... and a program using the installed package, which mypy finds by its py.typed marker.
    try:
        files = importlib.metadata.distribution("nimbrel").files or []
    except importlib.metadata.PackageNotFoundError:
        pytest.skip("nimbrel is not installed as a distribution")
    assert any(str(f).replace("\\", "/") == "nimbrel_chat/py.typed" for f in files), "the wheel lacks py.typed"
    program = tmp_path / "agent.py"
    program.write_text(
        "import nimbrel\n"
        "import nimbrel_chat\n\n"
        "def turn(request: dict[str, object], raw: bytes) -> tuple[dict[str, object], bytes, int]:\n"
        "    small = nimbrel_chat.compress_messages(request, provider='openai', encoding='auto')\n"
        "    text = nimbrel_chat.compress_messages(raw, pruning=nimbrel.PruningPolicy(keep_ratio=0.5))\n"
        "    rows: list[nimbrel_chat.ToolResultRow] = small.rows\n"
        "    tool: nimbrel_chat.AnthropicTool = nimbrel_chat.retrieval_tool('anthropic')\n"
        "    answer: str = nimbrel_chat.answer_retrieval({'hash': '0' * 64}) + nimbrel_chat.GUIDE\n"
        "    count: int = nimbrel_chat.count_tokens(answer) + rows[0]['tokens_after'] + len(tool)\n"
        "    return small.messages, text.messages, count + small.saved_tokens\n\n"
        "wrong: str = nimbrel_chat.compress_messages(b'[]').messages  # E\n")
    checked = mypy_strict(tmp_path, program)
    errors = re.findall(r"agent\.py:(\d+): error", checked.stdout)
    assert errors == ["13"], checked.stdout + checked.stderr


# --------------------------------------------------------------------------------------------------
# The command


def cli(*args, stdin=b""):
    return subprocess.run([sys.executable, "-m", "nimbrel_cli.main", "chat", *map(str, args)], input=stdin,
                          capture_output=True)


@pytest.mark.parametrize("path", [OPENAI, ANTHROPIC])
def test_cli_chat_prints_the_request_and_a_summary(path, tmp_path):
    expected = compress_messages(path.read_bytes(), encoding="auto")
    r = cli(path, "--encoding", "auto")
    assert r.returncode == 0, r.stderr
    assert r.stdout == expected.messages
    lines = r.stderr.decode().splitlines()
    assert len(lines) == len(expected.rows) + 1
    for line, row in zip(lines, expected.rows):
        assert line.startswith(row["pointer"]) and f"{row['tokens_before']} -> {row['tokens_after']} tokens" in line
    assert f"{expected.tokens_before} -> {expected.tokens_after} tokens" in lines[-1]

    out = tmp_path / "out.json"
    r = cli("-q", "-o", out, stdin=path.read_bytes())
    assert r.returncode == 0 and r.stdout == b"" and r.stderr == b""
    assert out.read_bytes() == compress_messages(path.read_bytes()).messages


def test_cli_chat_report_json():
    request = ANTHROPIC.read_bytes()
    expected = compress_messages(request)
    r = cli(ANTHROPIC, "--report", "json")
    assert r.returncode == 0 and r.stdout == expected.messages
    report = json.loads(r.stderr)
    assert report["rows"] == expected.rows and report["provider"] == "anthropic"
    assert report["net_saved_tokens"] == expected.net_saved_tokens == (
        report["tokens_before"] - report["tokens_after"] - report["guide_tokens"] - report["tool_tokens"])


def test_cli_chat_prunes_into_a_store(tmp_path):
    store = tmp_path / "store"
    request = json.dumps(openai_request(json.dumps(log_records(9, 60), indent=2))).encode()
    r = cli("--keep-ratio", "0.3", "--store", store, "--namespace", "cli", stdin=request)
    assert r.returncode == 0, r.stderr
    marker = next(markers_in(json.loads(nimbrel.decode(at(json.loads(r.stdout), "/messages/3/content")))))
    assert marker["$nb_ref"]["namespace"] == "cli"
    assert nimbrel.retrieve(marker, retrieval_store=store)


@pytest.mark.parametrize("args,stdin,status,says", [
    ((), b"not json", 3, "invalid input: request is not valid JSON"),
    (("--provider", "anthropic"), json.dumps(openai_request("x")).encode(), 3, "provider \"anthropic\" was given"),
    (("--preset", "fast"), json.dumps(openai_request("x")).encode(), 2, "invalid preset 'fast'"),
    (("--keep-ratio", "2"), json.dumps(openai_request("x")).encode(), 2, "invalid keep ratio '2'"),
    (("/nonexistent/request.json",), b"", 10, "cannot read"),
    (("--provider", "gemini"), b"{}", 2, "invalid provider 'gemini' (choose from openai, openai_responses, anthropic)"),
])
def test_cli_chat_errors(args, stdin, status, says):
    r = cli(*args, stdin=stdin)
    assert r.returncode == status, r.stderr
    assert says in r.stderr.decode() and r.stdout == b""

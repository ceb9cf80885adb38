"""compress and inspect: argument conversion, name resolution, the early checks, how the arguments
fill the policy, the mapping of engine errors, the estimator and budget checks, and what inspect
hands back."""

import json
import random
import re

import pytest

import nimbrel

FUNCTIONS = [nimbrel.compress, nimbrel.inspect]
PRETTY_JSON = json.dumps({"service": "api", "ok": True, "codes": list(range(30))}, indent=4).encode()
# A document with a long array of records, each carrying a long trace: items worth more tokens than
# the marker that replaces them, so that the lossy stage prunes them.
WORDS = "kernel socket timeout retry cache shard replica leader commit abort flush queue".split()
_rnd = random.Random(7)
LOGS = {"records": [{"id": i, "level": "error" if i % 9 == 0 else "info",
                     "trace": " ".join(f"{_rnd.choice(WORDS)}{_rnd.randrange(1000)}"
                                       for _ in range(60))}
                    for i in range(60)]}
LOGS_JSON = json.dumps(LOGS).encode()


def quoted(text):
    """The quoted form of a printable text, as messages show caller-supplied names."""
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


# ---- Argument conversion --------------------------------------------------------------------------

@pytest.mark.parametrize("fn", FUNCTIONS, ids=["compress", "inspect"])
@pytest.mark.parametrize("args,kwargs,exc,param", [
    ((5,), {}, TypeError, "payload"),
    ((None,), {}, TypeError, "payload"),
    (([256],), {}, TypeError, "payload"),
    (([-1],), {}, TypeError, "payload"),
    (([10 ** 30],), {}, TypeError, "payload"),
    ((["a"],), {}, TypeError, "payload"),
    (({"a": 1},), {}, TypeError, "payload"),
    (("\ud800",), {}, TypeError, "payload"),
    ((b"{}",), {"format": 3}, TypeError, "format"),
    ((b"{}",), {"format": nimbrel.Preset.BALANCED}, TypeError, "format"),
    ((b"{}",), {"format": b"json"}, TypeError, "format"),
    ((b"{}",), {"preset": nimbrel.InputFormat.JSON}, TypeError, "preset"),
    ((b"{}",), {"preset": 1}, TypeError, "preset"),
    ((b"{}",), {"target_tokens": 1.5}, TypeError, "target_tokens"),
    ((b"{}",), {"target_tokens": "5"}, TypeError, "target_tokens"),
    ((b"{}",), {"target_tokens": -1}, OverflowError, "target_tokens"),
    ((b"{}",), {"target_tokens": 2 ** 64}, OverflowError, "target_tokens"),
    ((b"{}",), {"require_target": None}, TypeError, "require_target"),
    ((b"{}",), {"require_target": 1}, TypeError, "require_target"),
    ((b"{}",), {"require_target": "yes"}, TypeError, "require_target"),
    ((b"{}",), {"encoding": 1}, TypeError, "encoding"),
    ((b"{}",), {"encoding": nimbrel.InputFormat.JSON}, TypeError, "encoding"),
    ((b"{}",), {"pruning": {"keep_ratio": 0.5}}, TypeError, "pruning"),
    ((b"{}",), {"pruning": 0.5}, TypeError, "pruning"),
    # Converted in parameter order: the first bad argument is the one reported.
    ((5,), {"format": 3}, TypeError, "payload"),
    ((b"",), {"format": 3, "target_tokens": -1}, TypeError, "format"),
    ((b"",), {"preset": 3, "format": "xml"}, TypeError, "preset"),
    ((b"",), {"target_tokens": -1, "require_target": None}, OverflowError, "target_tokens"),
    ((b"",), {"require_target": None, "encoding": 1}, TypeError, "require_target"),
    ((b"",), {"encoding": 1, "pruning": 5}, TypeError, "encoding"),
    # Conversion comes before the early checks.
    ((b"",), {"require_target": True, "pruning": 5}, TypeError, "pruning"),
    # The binding layer's own refusals.
    ((), {}, TypeError, None),
    ((b"{}", "json"), {}, TypeError, None),
    ((b"{}",), {"fmt": "json"}, TypeError, None),
])
def test_conversion_errors(fn, args, kwargs, exc, param):
    with pytest.raises(exc) as info:
        fn(*args, **kwargs)
    if param is not None:
        assert f"'{param}'" in str(info.value)


@pytest.mark.parametrize("payload", [
    '{"k": "välue"}',
    b'{"k": "v\xc3\xa4lue"}',
    bytearray(b'{"k": "v\xc3\xa4lue"}'),
    memoryview(b'{"k": "v\xc3\xa4lue"}'),
    list(b'{"k": "v\xc3\xa4lue"}'),
    tuple(b'{"k": "v\xc3\xa4lue"}'),
    type("Blob", (bytes,), {})(b'{"k": "v\xc3\xa4lue"}'),
])
def test_payload_forms_give_identical_results(payload):
    expected = nimbrel.compress('{"k": "välue"}'.encode(), format="json")
    got = nimbrel.compress(payload, format="json")
    assert got.payload == expected.payload
    assert got.report.raw == expected.report.raw
    assert nimbrel.inspect(payload).payload == '{"k": "välue"}'.encode()


def test_payload_sequences_of_ints():
    assert nimbrel.compress([123, 125], format="json").payload == b"{}"
    assert nimbrel.inspect(range(65, 70)).payload == b"ABCDE"
    assert nimbrel.inspect([True, 0x41]).payload == b"\x01A"  # ints by __index__
    assert nimbrel.inspect("é").payload == b"\xc3\xa9"  # a str is encoded, never split


def test_target_tokens_accepts_index_objects():
    assert nimbrel.compress(b"{}", format="json", target_tokens=True).report.raw["budget"][
        "target_tokens"] == 1
    big = 2 ** 64 - 1
    assert nimbrel.compress(b"{}", format="json", target_tokens=big).report.raw["budget"][
        "target_tokens"] == big


# ---- Name resolution ------------------------------------------------------------------------------

@pytest.mark.parametrize("given,name", [
    ("json", "json"), ("JSON", "json"), ("jSoN", "json"), (nimbrel.InputFormat.JSON, "json"),
    ("plain_text", "plain_text"), ("Plain_Text", "plain_text"), ("PLAIN_TEXT", "plain_text"),
    ("openai_json", "openai_json"), ("Git_Diff", "git_diff"), ("auto", "auto"), (None, "auto"),
    (nimbrel.InputFormat.COMMAND_OUTPUT, "command_output"),
])
def test_format_resolution(given, name):
    payload = b'{"messages": []}'
    assert nimbrel.compress(payload, format=given).report.format == name


@pytest.mark.parametrize("given,shown", [
    ("xml", quoted("XML")),
    ("plain-text", quoted("PLAIN-TEXT")),
    ("plaintext", quoted("PLAINTEXT")),
    ("", quoted("")),
    (" json", quoted(" JSON")),
    ("jsön", quoted("JSöN")),       # only ASCII letters change case
    ("ßtext", quoted("ßTEXT")),
    ('a"b\\c', quoted('A"B\\C')),
    ("a\tb\n", '"A\\tB\\n"'),
    ("e\u0301", '"E\\u{301}"'),      # a combining mark is shown by its code point
])
def test_unknown_format_messages(given, shown):
    with pytest.raises(nimbrel.ConfigError) as info:
        nimbrel.compress(b"{}", format=given)
    assert str(info.value) == "unknown InputFormat: " + shown


@pytest.mark.parametrize("given,name", [
    (None, "balanced"), ("balanced", "balanced"), ("Aggressive", "aggressive"),
    ("CONSERVATIVE", "conservative"), (nimbrel.Preset.AGGRESSIVE, "aggressive"),
])
def test_preset_resolution(given, name):
    report = nimbrel.compress(b"{}", format="json", preset=given).report
    assert report.preset == name
    assert type(report.preset) is str


@pytest.mark.parametrize("given,shown", [("max", quoted("MAX")), ("balance", quoted("BALANCE"))])
def test_unknown_preset_messages(given, shown):
    with pytest.raises(nimbrel.ConfigError) as info:
        nimbrel.compress(b"{}", preset=given)
    assert str(info.value) == "unknown Preset: " + shown


@pytest.mark.parametrize("given,encoding", [
    (None, "json"), ("json", "json"), ("JSON", "json"), ("toon", "toon"), ("TOON", "toon"),
    ("tOoN", "toon"), (nimbrel.Encoding.TOON, "toon"), (nimbrel.Encoding.JSON, "json"),
])
def test_encoding_resolution(given, encoding):
    report = nimbrel.compress(b'{"a": [1, 2]}', format="json", encoding=given).report
    assert report.raw["output_encoding"] == encoding
    assert (report.raw["encoding"] is not None) == (encoding == "toon")


@pytest.mark.parametrize("given", ["Toons", "yaml", "tooN ", "", "js\u017fn", "\u0130son"])
def test_unknown_encoding_keeps_the_callers_case(given):
    with pytest.raises(nimbrel.ConfigError) as info:
        nimbrel.compress(b"{}", format="json", encoding=given)
    assert str(info.value) == "unknown Encoding: " + quoted(given)


# ---- Early checks and the order of failures -------------------------------------------------------

@pytest.mark.parametrize("fn", FUNCTIONS, ids=["compress", "inspect"])
@pytest.mark.parametrize("kwargs,message", [
    # Before the payload or any name is looked at.
    ({"format": "json", "require_target": True}, "require_target requires target_tokens"),
    ({"format": "xml", "require_target": True}, "require_target requires target_tokens"),
    ({"format": "xml", "pruning": nimbrel.PruningPolicy()},
     "pruning requires target_tokens or keep_ratio"),
    ({"require_target": True, "pruning": nimbrel.PruningPolicy()},
     "require_target requires target_tokens"),
    # Names resolve in order: format, preset, then (after the policy) encoding.
    ({"format": "xml", "preset": "max"}, 'unknown InputFormat: "XML"'),
    ({"preset": "max", "encoding": "yaml"}, 'unknown Preset: "MAX"'),
    # The encoding is resolved before the engine sees the (invalid) payload.
    ({"format": "json", "encoding": "yaml"}, 'unknown Encoding: "yaml"'),
])
def test_config_errors_in_order(fn, kwargs, message):
    with pytest.raises(nimbrel.ConfigError) as info:
        fn(b"", **kwargs)  # an empty payload is not valid JSON
    assert str(info.value) == message
    assert info.value.args == (message,)


def test_pruning_with_a_keep_ratio_and_no_target_runs(tmp_path):
    pruning = nimbrel.PruningPolicy(keep_ratio=0.5, retrieval_store=str(tmp_path / "store"))
    report = nimbrel.compress(LOGS_JSON, format="json", pruning=pruning).report
    assert report.raw["pruning"]["requested"] is True


@pytest.mark.parametrize("namespace,reason", [
    ("a/b", 'invalid retrieval namespace: "a/b"'),
    ("..", 'invalid retrieval namespace: ".."'),
    ("", 'invalid retrieval namespace: ""'),
    ("n" * 256, "n" * 256),  # the file system refuses the name; its message names the path
])
def test_a_refused_namespace_keeps_everything_and_says_why(tmp_path, namespace, reason):
    """Nothing is dropped and nothing written, as the store cannot take the dropped items, and a
    warning says so: the outcome alone looks like a document with nothing to drop."""
    root = tmp_path / "store"
    pruning = nimbrel.PruningPolicy(keep_ratio=0.3, retrieval_store=str(root),
                                    retrieval_namespace=namespace)
    # Items large enough that a marker naming a long namespace still saves.
    payload = json.dumps([f"{i} " + "r" * 2000 for i in range(20)])
    raw = nimbrel.compress(payload, format="json", pruning=pruning).report.raw
    assert raw["pruning"]["pruned_items"] == 0
    assert [t["status"] for t in raw["transforms"] if t["id"] == "json_prune"] == ["no_op"]
    warnings = [w for w in raw["warnings"] if w["code"] == "safety_downgrade"]
    assert len(warnings) == 1, raw["warnings"]
    assert warnings[0]["severity"] == "warn" and warnings[0]["transform"] == "json_prune"
    assert "it would have dropped: the retrieval store could not take them (" in warnings[0]["message"]
    assert reason in warnings[0]["message"]
    assert not [p for p in root.rglob("*") if p.is_file() and p.name != ".nimbrel.lock"]


# ---- Engine errors --------------------------------------------------------------------------------

@pytest.mark.parametrize("fn", FUNCTIONS, ids=["compress", "inspect"])
@pytest.mark.parametrize("payload,kwargs,exc,message", [
    (b"", {"format": "json"}, nimbrel.InvalidInputError, re.compile(r"invalid JSON: .+")),
    (b'{"a": 1', {"format": "openai_json"}, nimbrel.InvalidInputError,
     re.compile(r"invalid JSON: .+ at line 1 column \d+")),
    (b"[1]", {"format": "auto", "encoding": "toon"}, nimbrel.InvalidInputError,
     re.compile(re.escape("TOON encoding is only valid for generic JSON input"))),
    (b"a: 1", {"format": "plain_text", "encoding": nimbrel.Encoding.TOON},
     nimbrel.InvalidInputError,
     re.compile(re.escape("TOON encoding is only valid for generic JSON input"))),
])
def test_engine_errors_map_to_exception_classes(fn, payload, kwargs, exc, message):
    with pytest.raises(exc) as info:
        fn(payload, **kwargs)
    assert message.fullmatch(str(info.value))
    assert len(info.value.args) == 1
    assert isinstance(info.value, nimbrel.NimbrelError)


def test_budgeted_compress_needs_an_exact_estimator():
    exact = nimbrel.compress(b"{}", format="json").report.estimator.is_exact
    if exact:
        result = nimbrel.compress(PRETTY_JSON, format="json", target_tokens=1)
        assert result.report.estimator.is_exact
    else:
        with pytest.raises(nimbrel.EstimatorError) as info:
            nimbrel.compress(PRETTY_JSON, format="json", target_tokens=1)
        assert str(info.value) == (
            "exact token estimator unavailable for a budget-constrained call; pass "
            "allow_heuristic_budget=True to opt into the heuristic estimator")
    # inspect never refuses a budgeted call for want of an exact estimator.
    assert nimbrel.inspect(PRETTY_JSON, format="json", target_tokens=1).payload == PRETTY_JSON


# ---- Budget ---------------------------------------------------------------------------------------

@pytest.mark.parametrize("fn", FUNCTIONS, ids=["compress", "inspect"])
@pytest.mark.parametrize("payload,fmt", [
    (PRETTY_JSON, "json"),                                                  # best effort
    (json.dumps({"messages": [{"role": "user", "content": "explain the failing build " * 20}]})
     .encode(), "openai_json"),                                              # below the floor
])
def test_unmet_target_raises_with_a_receipt(fn, payload, fmt):
    with pytest.raises(nimbrel.BudgetUnmetError) as info:
        fn(payload, format=fmt, target_tokens=3, require_target=True)
    err = info.value
    achieved = int(re.fullmatch(r"token budget unmet: achieved (\d+) tokens", str(err)).group(1))
    assert err.args == (str(err),)
    assert type(err.receipt) is nimbrel.CompressionReport
    assert err.receipt.compressed_tokens == achieved
    assert err.receipt.raw["budget"]["status"] in ("best_effort", "unreachable")
    assert err.receipt.raw["budget"]["target_tokens"] == 3
    assert isinstance(err, nimbrel.NimbrelError)


def test_unmet_target_without_require_target_returns_the_result():
    result = nimbrel.compress(PRETTY_JSON, format="json", target_tokens=3)
    assert result.report.raw["budget"]["status"] == "best_effort"
    assert result.report.compressed_tokens > 3


def test_met_target_with_require_target_returns_the_result():
    result = nimbrel.compress(PRETTY_JSON, format="json", target_tokens=10_000,
                              require_target=True)
    assert result.report.raw["budget"]["status"] == "met"


# ---- How the arguments fill the policy -----------------------------------------------------------

def test_defaults_of_a_bare_call():
    report = nimbrel.compress(PRETTY_JSON).report
    assert (report.preset, report.format, report.task_scope) == ("balanced", "auto", "all")
    raw = report.raw
    assert raw["output_encoding"] == "native"
    assert raw["budget"]["status"] == "not_requested"
    assert raw["pruning"] is None and raw["retrieval"] is None
    # "auto" is never sniffed: only secret redaction runs.
    assert [t["id"] for t in raw["transforms"]] == ["secret_redaction"]


def test_pruning_fills_the_lossy_fields(tmp_path):
    store = tmp_path / "store"
    pruning = nimbrel.PruningPolicy(keep_ratio=0.3, preserve_paths=["/never"],
                                    retrieval_store=store, retrieval_namespace="team-a")
    raw = nimbrel.compress(LOGS_JSON, format="json", pruning=pruning).report.raw
    assert raw["pruning"]["requested"] is True and raw["pruning"]["preview"] is False
    assert raw["pruning"]["preserve_paths"] == ["/never"]
    assert raw["retrieval"]["store_namespace"] == "team-a"
    assert raw["retrieval"]["hash_algorithm"] == "sha256"


def test_target_only_pruning_searches_for_the_largest_keep_ratio(tmp_path):
    """Pruning with a target and no keep ratio starts from keep ratio 0.0 and searches upward for the
    largest ratio that meets the target; the attached request carries no keep ratio and validates."""
    pruning = nimbrel.PruningPolicy(retrieval_store=tmp_path / "store")
    lossless = nimbrel.compress(LOGS_JSON, format="json").report.compressed_tokens

    # Below what the markers alone cost: the ratio-0.0 result stands as a best effort.
    floor = nimbrel.compress(LOGS_JSON, format="json", target_tokens=1, pruning=pruning).report
    assert floor.raw["budget"]["status"] == "best_effort"
    least = floor.raw["pruning"]["retained_items"]

    kept = []
    for target in (lossless * 5 // 10, lossless * 8 // 10):
        report = nimbrel.compress(LOGS_JSON, format="json", target_tokens=target,
                                  pruning=pruning, require_target=True).report
        assert report.compressed_tokens <= target
        assert report.raw["budget"]["status"] == "met"
        prune = [t for t in report.raw["transforms"] if t["id"] == "json_prune"]
        assert [t["status"] for t in prune] == ["applied"]
        kept.append(report.raw["pruning"]["retained_items"])
    assert least < kept[0] < kept[1]


def test_inspect_returns_the_input_and_writes_nothing(tmp_path):
    store = tmp_path / "store"
    pruning = nimbrel.PruningPolicy(keep_ratio=0.2, retrieval_store=store)
    result = nimbrel.inspect(LOGS_JSON, format="json", pruning=pruning)
    assert result.payload == LOGS_JSON
    assert result.report.compressed_tokens < result.report.original_tokens
    assert result.report.raw["pruning"]["preview"] is True
    assert result.report.raw["pruning"]["evidence_refs"] == 0
    assert not store.exists()
    assert not (tmp_path / "xdg").exists()  # nor in the default location


def test_inspect_payload_is_the_input_even_when_compress_would_change_it():
    compressed = nimbrel.compress(PRETTY_JSON, format="json")
    previewed = nimbrel.inspect(PRETTY_JSON, format="json")
    assert compressed.payload != PRETTY_JSON
    assert previewed.payload == PRETTY_JSON
    assert previewed.report.compressed_tokens == compressed.report.compressed_tokens
    assert previewed.report.savings_pct > 0


def test_concurrent_calls_from_threads_agree():
    """Every call holds the GIL throughout; calls from many threads give the same results as one."""
    from concurrent.futures import ThreadPoolExecutor

    expected = nimbrel.compress(LOGS_JSON, format="json", encoding="toon")

    def work(_):
        result = nimbrel.compress(LOGS_JSON, format="json", encoding="toon")
        return result.payload, result.report.raw, result.report.status is nimbrel.Status.COMPRESSED

    with ThreadPoolExecutor(max_workers=8) as pool:
        outcomes = list(pool.map(work, range(64)))
    assert all(o == (expected.payload, expected.report.raw, True) for o in outcomes)

"""decode and retrieve: format names, round trips of compressed output, the reference forms,
namespaces, and the not-found and expired outcomes."""

import errno
import hashlib
import json
import os
import pathlib
import random
import shutil
import tempfile
import time

import pytest

import nimbrel
from conftest import markers_in

ROWS = {"rows": [{"id": i, "state": "open" if i % 3 else "closed", "title": f"issue {i}"}
                 for i in range(40)]}
# Records with long traces: each is worth more tokens than its marker, so pruning drops them.
WORDS = "kernel socket timeout retry cache shard replica leader commit abort flush queue".split()
_rnd = random.Random(11)
RECORDS = {"records": [{"id": i, "level": "error" if i % 9 == 0 else "info",
                        "trace": " ".join(f"{_rnd.choice(WORDS)}{_rnd.randrange(1000)}"
                                          for _ in range(60))}
                       for i in range(50)]}


@pytest.fixture
def default_root(private_data_home):
    """The default store root, under the test's own XDG_DATA_HOME (conftest.py)."""
    return private_data_home / "nimbrel" / "retrieve"


def quoted(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def put_entry(root, data, namespace="default", ttl=None, stored_at=None):
    """Writes one store entry the way the store lays it out on disk; returns its hash."""
    digest = hashlib.sha256(data).hexdigest()
    folder = pathlib.Path(root) / namespace
    folder.mkdir(parents=True, exist_ok=True)
    (folder / f"{digest}.bin").write_bytes(data)
    meta = {"stored_at_unix": int(time.time()) if stored_at is None else stored_at,
            "ttl_seconds": ttl, "bytes": len(data)}
    (folder / f"{digest}.meta.json").write_text(json.dumps(meta, indent=2))
    return digest


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False).encode()


# ---- decode ---------------------------------------------------------------------------------------

@pytest.mark.parametrize("from_format", ["json", "JSON", "Json", "auto", "AUTO"])
def test_decode_json_names(from_format):
    assert nimbrel.decode(b'{ "a" : [1, 2] }', from_format=from_format) == b'{"a":[1,2]}'


@pytest.mark.parametrize("given,shown", [
    ("yaml", '"yaml"'), ("YAML", '"yaml"'), ("", '""'), ("Tëxt", '"tëxt"'), ("json ", '"json "'),
])
def test_decode_unknown_format(given, shown):
    with pytest.raises(nimbrel.ConfigError) as info:
        nimbrel.decode(b"{}", from_format=given)
    assert str(info.value) == "unknown decode format: " + shown


@pytest.mark.parametrize("args,kwargs,param", [
    ((5,), {}, "payload"),
    ((b"{}",), {"from_format": None}, "from_format"),
    ((b"{}",), {"from_format": nimbrel.Encoding.JSON}, "from_format"),
    ((b"{}", "json"), {}, None),
    ((), {}, None),
])
def test_decode_conversion_errors(args, kwargs, param):
    with pytest.raises(TypeError) as info:
        nimbrel.decode(*args, **kwargs)
    if param:
        assert f"'{param}'" in str(info.value)


def test_decode_text_and_payload_forms():
    text = "line one\nline two — ok\n"
    assert nimbrel.decode(text.encode(), from_format="text") == text.encode()
    assert nimbrel.decode(text, from_format="TEXT") == text.encode()
    assert nimbrel.decode(list(b"[1]"), from_format="json") == b"[1]"


@pytest.mark.parametrize("payload,from_format", [(b'{"a": 1', "json"), (b"{", "auto")])
def test_decode_invalid_input(payload, from_format):
    with pytest.raises(nimbrel.InvalidInputError):
        nimbrel.decode(payload, from_format=from_format)


BOM = "\ufeff".encode()


@pytest.mark.parametrize("call,message", [
    (lambda: nimbrel.compress(BOM + b"{}", format="json"),
     "invalid JSON: unexpected byte-order mark (U+FEFF) at line 1 column 1"),
    (lambda: nimbrel.decode(BOM + b"{}", from_format="json"),
     "invalid Nimbrel JSON frame: invalid json: unexpected byte-order mark (U+FEFF) at line 1 column 1"),
    (lambda: nimbrel.decode(BOM + b"a: 1", from_format="toon"),
     "invalid TOON: unexpected byte-order mark (U+FEFF) at line 1"),
    (lambda: nimbrel.decode(BOM + b'{"a": 1}'),
     "encoded input starts with a byte-order mark (U+FEFF); remove it"),
    (lambda: nimbrel.compress(b'["\\udc00"]', format="json"),
     "invalid JSON: lone trailing surrogate in hex escape at line 1 column 9"),
    (lambda: nimbrel.compress(b'["\\ud800\\u0041"]', format="json"),
     "invalid JSON: lone leading surrogate in hex escape at line 1 column 15"),
], ids=["compress-bom", "decode-json-bom", "decode-toon-bom", "decode-auto-bom", "trailing-surrogate",
        "leading-surrogate"])
def test_reader_messages_name_the_fault(call, message):
    with pytest.raises(nimbrel.InvalidInputError) as info:
        call()
    assert str(info.value) == message


@pytest.mark.parametrize("kwargs,from_format", [
    ({}, "auto"), ({}, "json"), ({"encoding": "toon"}, "auto"), ({"encoding": "toon"}, "toon"),
])
def test_decode_undoes_compression(kwargs, from_format):
    result = nimbrel.compress(json.dumps(ROWS, indent=2), format="json", **kwargs)
    assert result.payload != compact(ROWS)
    assert json.loads(nimbrel.decode(result.payload, from_format=from_format)) == ROWS


# ---- retrieve: reference forms and namespaces ------------------------------------------------------

def test_retrieve_by_hash_under_the_default_root(default_root):
    data = b'{"id":7,"msg":"dropped"}'
    digest = put_entry(default_root, data)
    for reference in (digest, digest.upper(), f"  {digest}\n", f"\u3000{digest}\t"):
        assert nimbrel.retrieve(reference) == data


@pytest.mark.parametrize("as_path", [str, pathlib.Path])
def test_retrieve_reference_forms(tmp_path, as_path):
    root = tmp_path / "store"
    data = "ünïcode item".encode()
    digest = put_entry(root, data, namespace="logs")
    inner = {"hash": digest, "alg": "sha256", "namespace": "logs"}
    marker = {"$nb_ref": inner}
    references = [
        marker,
        json.dumps(marker),
        inner,
        json.dumps({"namespace": "logs", "hash": digest.upper()}),
        f"[nimbrel:retrieve hash={digest} alg=sha256 namespace=logs]",
        f"see [nimbrel:retrieve hash={digest} namespace=logs] for the rest",
    ]
    for reference in references:
        assert nimbrel.retrieve(reference, retrieval_store=as_path(root)) == data, reference
    assert nimbrel.retrieve(digest, retrieval_store=as_path(root), namespace="logs") == data


def test_explicit_namespace_overrides_the_marker(tmp_path):
    root = tmp_path / "store"
    in_b = put_entry(root, b"b-data", namespace="b")
    assert nimbrel.retrieve({"hash": in_b, "namespace": "a"}, retrieval_store=root,
                            namespace="b") == b"b-data"
    in_a = put_entry(root, b"a-data", namespace="a")
    with pytest.raises(nimbrel.RetrievalError) as info:
        nimbrel.retrieve({"hash": in_a, "namespace": "a"}, retrieval_store=root, namespace="b")
    assert str(info.value) == f'no stored original found for hash {quoted(in_a)} in namespace "b"'


def test_embedded_namespace_is_validated_even_when_overridden(tmp_path):
    with pytest.raises(nimbrel.InvalidInputError) as info:
        nimbrel.retrieve({"hash": "a" * 64, "namespace": "a/b"}, retrieval_store=tmp_path,
                         namespace="fine")
    assert str(info.value) == 'invalid retrieval namespace: "a/b"'


@pytest.mark.parametrize("namespace", ["../escape", "a/b", "", "."])
def test_explicit_namespace_is_not_validated_and_finds_nothing(tmp_path, namespace):
    (tmp_path / "escape").mkdir()
    put_entry(tmp_path / "store", b"x", namespace="default")
    with pytest.raises(nimbrel.RetrievalError) as info:
        nimbrel.retrieve("c" * 64, retrieval_store=tmp_path / "store", namespace=namespace)
    assert str(info.value).endswith(f" in namespace {quoted(namespace)}")


# ---- retrieve: failures ---------------------------------------------------------------------------

def test_not_found_message_and_nothing_created(tmp_path):
    missing = tmp_path / "no" / "such" / "store"
    digest = "0123456789abcdef" * 4
    with pytest.raises(nimbrel.RetrievalError) as info:
        nimbrel.retrieve(digest.upper(), retrieval_store=missing)
    assert str(info.value) == (
        f'no stored original found for hash "{digest}" in namespace "default"')
    assert info.value.args == (str(info.value),)
    assert not (tmp_path / "no").exists()


def test_a_store_that_cannot_be_read_raises_oserror_naming_the_path(tmp_path):
    # A namespace name longer than the file system allows: the lookup fails at its directory.
    put_entry(tmp_path, b"x")
    namespace = "n" * 300
    with pytest.raises(OSError) as info:
        nimbrel.retrieve("c" * 64, retrieval_store=tmp_path, namespace=namespace)
    e = info.value
    assert type(e) is OSError
    assert (e.errno, e.strerror, e.filename) == (
        errno.ENAMETOOLONG, os.strerror(errno.ENAMETOOLONG), str(tmp_path / namespace))
    assert e.args == (f'cannot read "{tmp_path / namespace}": {os.strerror(errno.ENAMETOOLONG)} '
                      f"(os error {errno.ENAMETOOLONG})",)


def test_expired_entry(tmp_path):
    digest = put_entry(tmp_path, b"old", ttl=60, stored_at=int(time.time()) - 3600)
    with pytest.raises(nimbrel.RetrievalError) as info:
        nimbrel.retrieve(digest, retrieval_store=tmp_path)
    assert str(info.value) == (
        f'stored original for hash "{digest}" in namespace "default" has expired')
    fresh = put_entry(tmp_path, b"new", ttl=3600)
    assert nimbrel.retrieve(fresh, retrieval_store=tmp_path) == b"new"


def _tamper(path, how):
    data = path.read_bytes()
    path.write_bytes({"overwritten": b"x" * len(data), "truncated": data[:-1],
                      "extended": data + b" ", "emptied": b""}[how])


@pytest.mark.parametrize("how", ["overwritten", "truncated", "extended", "emptied"])
def test_a_tampered_entry_is_reported_corrupt(tmp_path, how):
    store = tmp_path / "store"
    pruning = nimbrel.PruningPolicy(keep_ratio=0.2, retrieval_store=store)
    payload = json.dumps(RECORDS).encode()
    result = nimbrel.compress(payload, format="json", pruning=pruning)
    item = next(markers_in(json.loads(nimbrel.decode(result.payload))))["$nb_ref"]["hash"]
    # The raw capture is keyed by the hash of the payload as given, like any other entry.
    raw = hashlib.sha256(payload).hexdigest()
    assert nimbrel.retrieve(raw, retrieval_store=store) == payload
    for digest in (item, raw):
        _tamper(store / "default" / f"{digest}.bin", how)
        with pytest.raises(nimbrel.RetrievalError) as info:
            nimbrel.retrieve(digest, retrieval_store=store)
        assert str(info.value).startswith(
            f'stored original for hash "{digest}" in namespace "default" is corrupt: ')


def test_corrupt_messages_say_what_is_wrong(tmp_path):
    digest = put_entry(tmp_path, b"twelve bytes")
    data = tmp_path / "default" / f"{digest}.bin"
    data.write_bytes(b"eleven byte")
    with pytest.raises(nimbrel.RetrievalError, match=r"is corrupt: its data file holds 11 bytes "
                                                     r"where its metadata records 12$"):
        nimbrel.retrieve(digest, retrieval_store=tmp_path)
    data.write_bytes(b"TWELVE BYTES")
    with pytest.raises(nimbrel.RetrievalError, match=r"is corrupt: its data file holds bytes with "
                                                     r"another SHA-256 hash$"):
        nimbrel.retrieve(digest, retrieval_store=tmp_path)
    # Storing the bytes again repairs the entry.
    put_entry(tmp_path, b"twelve bytes")
    assert nimbrel.retrieve(digest, retrieval_store=tmp_path) == b"twelve bytes"


# ---- retrieve: a store the caller may read but not write ------------------------------------------

NOBODY = 65534


def lookups_as_reader(root, lookups):
    """Runs the lookups in a child process that may read the store but not write to it: as the
    user nobody when the tests run as root (whose access is never denied), else as this user, the
    store having been made read-only. Each lookup gives ["found", text] or [exception class,
    message] (for an OSError: the message, errno, strerror and filename)."""
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            os.close(read_end)
            if os.geteuid() == 0:
                os.setgroups([])
                os.setgid(NOBODY)
                os.setuid(NOBODY)
            out = []
            for digest, namespace in lookups:
                try:
                    data = nimbrel.retrieve(digest, retrieval_store=root, namespace=namespace)
                    out.append(["found", data.decode()])
                except nimbrel.RetrievalError as e:
                    out.append([type(e).__name__, str(e)])
                except OSError as e:
                    out.append([type(e).__name__, *e.args, e.errno, e.strerror, e.filename])
            os.write(write_end, json.dumps(out).encode())
            code = 0
        finally:
            os._exit(code)
    os.close(write_end)
    with os.fdopen(read_end, "rb") as pipe:
        data = pipe.read()
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0
    return json.loads(data)


@pytest.fixture
def shared_dir():
    """A directory every user may enter (a test's own tmp_path is private to its owner)."""
    path = pathlib.Path(tempfile.mkdtemp(prefix="nimbrel-shared-"))
    path.chmod(0o755)
    yield path
    for p in [path, *path.rglob("*")]:
        p.chmod(0o755 if p.is_dir() else 0o644)
    shutil.rmtree(path)


def test_a_store_that_can_be_read_but_not_written(shared_dir):
    root = shared_dir / "store"
    found = put_entry(root, b"readable", namespace="ok")
    no_meta = put_entry(root, b"sidecar unreadable", namespace="meta")
    no_data = put_entry(root, b"data unreadable", namespace="data")
    closed = put_entry(root, b"namespace closed", namespace="closed")
    lock = root / ".nimbrel.lock"
    lock.touch()
    for p in [root, *root.rglob("*")]:
        p.chmod(0o555 if p.is_dir() else 0o444)
    (root / "meta" / f"{no_meta}.meta.json").chmod(0)
    (root / "data" / f"{no_data}.bin").chmod(0)
    (root / "closed").chmod(0)
    absent = hashlib.sha256(b"never stored").hexdigest()
    lookups = [(found, "ok"), (absent, "ok"), (absent, "nowhere"), (no_meta, "meta"),
               (no_data, "data"), (closed, "closed")]

    def denied(path):
        return ["OSError", f'cannot read "{path}": Permission denied (os error 13)',
                errno.EACCES, "Permission denied", str(path)]

    expected = [
        ["found", "readable"],
        ["RetrievalError", f'no stored original found for hash "{absent}" in namespace "ok"'],
        ["RetrievalError", f'no stored original found for hash "{absent}" in namespace "nowhere"'],
        denied(root / "meta" / f"{no_meta}.meta.json"),
        denied(root / "data" / f"{no_data}.bin"),
        denied(root / "closed" / f"{closed}.meta.json"),
    ]
    # With a lock file it cannot write, and with none that it could create.
    assert lookups_as_reader(root, lookups) == expected
    root.chmod(0o755)
    lock.unlink()
    root.chmod(0o555)
    assert lookups_as_reader(root, lookups) == expected
    assert not lock.exists()


@pytest.mark.parametrize("reference,message", [
    (b"abc", "unsupported reference value type: bytes"),
    (("a",), "unsupported reference value type: tuple"),
    ("", '"" is not a valid SHA-256 hex hash'),
    ("a" * 63, f'"{"a" * 63}" is not a valid SHA-256 hex hash'),
    (None, '"null" is not a valid SHA-256 hex hash'),
    ({"hash": 5}, "retrieval JSON marker has no string hash field"),
    ('{"hash": ', None),
    ("[nimbrel:retrieve alg=sha256]", "retrieval marker has no hash=<hex> field"),
])
def test_invalid_references(reference, message):
    with pytest.raises(nimbrel.InvalidInputError) as info:
        nimbrel.retrieve(reference)
    if message is None:
        assert str(info.value).startswith("invalid retrieval JSON marker: ")
    else:
        assert str(info.value) == message


@pytest.mark.parametrize("kwargs,param", [
    ({"namespace": 5}, "namespace"),
    ({"namespace": b"ns"}, "namespace"),
    ({"retrieval_store": 5}, "retrieval_store"),
    ({"retrieval_store": b"/tmp"}, "retrieval_store"),
])
def test_retrieve_converts_its_options_before_the_reference(kwargs, param):
    with pytest.raises(TypeError) as info:
        nimbrel.retrieve(b"an unsupported reference", **kwargs)
    assert f"'{param}'" in str(info.value)


def test_retrieve_refuses_positional_options():
    with pytest.raises(TypeError):
        nimbrel.retrieve("a" * 64, "/tmp")


# ---- The whole road: compress drops items, retrieve gives them back ----------------------------------

def test_dropped_items_come_back(tmp_path):
    store = tmp_path / "store"
    pruning = nimbrel.PruningPolicy(keep_ratio=0.2, retrieval_store=store,
                                    retrieval_namespace="run-1")
    result = nimbrel.compress(json.dumps(RECORDS), format="json", pruning=pruning)
    markers = list(markers_in(json.loads(nimbrel.decode(result.payload))))
    assert markers and len(markers) == result.report.raw["pruning"]["pruned_items"]
    originals = {compact(item) for item in RECORDS["records"]}
    for marker in markers:
        item = nimbrel.retrieve(marker, retrieval_store=store)
        assert item in originals
        assert nimbrel.retrieve(json.dumps(marker), retrieval_store=store) == item
        assert nimbrel.retrieve(marker["$nb_ref"], retrieval_store=store) == item
        assert nimbrel.retrieve(marker["$nb_ref"]["hash"], retrieval_store=store,
                                namespace="run-1") == item

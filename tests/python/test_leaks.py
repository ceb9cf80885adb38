"""100,000 mixed calls, successes and every reachable error path, leave the resident memory of the
process flat: nothing the binding makes on any path outlives its call.

Two measures: the resident set size, which also sees memory of the C++ engine, and the number of
memory blocks Python has allocated, which is exact for Python objects and not blurred by the
allocator handing pages back to the system."""

import gc
import hashlib
import json
import os
import pathlib
import sys
import time

import pytest

import nimbrel
from conftest import Mutating

CALLS = 100_000
WARM_UP = 10_000
# Growth allowed after the warm-up. Every operation below runs about 2,000 times in the measured
# calls, so a Python object leaked on any single path adds about 2,000 blocks; a leaked engine
# record (kilobytes) on any path adds megabytes.
ALLOWED_GROWTH = 1024 * 1024
ALLOWED_BLOCKS = 500

PAGE_SIZE = os.sysconf("SC_PAGE_SIZE") if hasattr(os, "sysconf") else 4096
pytestmark = pytest.mark.skipif(not pathlib.Path("/proc/self/statm").exists(),
                                reason="needs /proc/self/statm to read the resident set size")


def resident_bytes():
    return int(pathlib.Path("/proc/self/statm").read_text().split()[1]) * PAGE_SIZE


def expect(exc, fn, *args, **kwargs):
    try:
        fn(*args, **kwargs)
    except exc:
        return
    raise AssertionError(f"{fn.__name__} did not raise {exc.__name__}")


def dict_mutation_fault():
    data = {}
    data["a"] = Mutating(lambda: data.__setitem__("b", 2))
    try:
        nimbrel.retrieve(data)
    except RuntimeError as fault:
        assert "changed size" in str(fault)
        return
    raise AssertionError("expected an internal fault")


def build_operations(root):
    doc = json.dumps({"rows": [{"id": i, "ok": i % 2 == 0, "name": f"n{i}"} for i in range(12)]},
                     indent=2).encode()
    # Items worth more tokens than their markers, so that the lossy stage really prunes.
    words = "kernel socket timeout retry cache shard replica leader".split()
    big = json.dumps({"items": [{"id": i, "trace": " ".join(f"{words[(i * j) % 8]}{i * j}"
                                                            for j in range(40))}
                                for i in range(8)]}).encode()
    stored = b'{"id":1,"msg":"kept on disk"}'
    digest = hashlib.sha256(stored).hexdigest()
    (root / "default").mkdir(parents=True)
    (root / "default" / f"{digest}.bin").write_bytes(stored)
    (root / "default" / f"{digest}.meta.json").write_text(json.dumps(
        {"stored_at_unix": int(time.time()), "ttl_seconds": None, "bytes": len(stored)}))
    policy = nimbrel.PruningPolicy(keep_ratio=0.3, preserve_paths=["/x"], retrieval_store=root,
                                   retrieval_namespace="default")
    # A store that cannot be opened (its root lies under a file): the lossy stage of compress runs
    # and puts every dropped item back, without the cost of writing to disk on every call.
    (root.parent / "a-file").write_bytes(b"")
    unusable = nimbrel.PruningPolicy(keep_ratio=0.3, retrieval_store=root.parent / "a-file" / "x")
    assert nimbrel.inspect(big, format="json", pruning=policy).report.raw["pruning"]["applied"]
    exact = nimbrel.compress(b"{}", format="json").report.estimator.is_exact

    def read_everything(result):
        report = result.report
        values = (result.payload, result.text, result.saved_pct(), report.raw, report.warnings,
                  report.status, report.estimator.backend, report.estimator.model,
                  report.estimator.is_exact, report.schema_version, report.preset)
        assert values[0]

    def budget_unmet():
        try:
            nimbrel.compress(doc, format="json", target_tokens=2, require_target=True)
        except nimbrel.BudgetUnmetError as err:
            assert err.receipt.compressed_tokens > 2
            return
        raise AssertionError("expected BudgetUnmetError")

    def invalid_text():
        try:
            nimbrel.inspect(b"ok\xff").text
        except UnicodeDecodeError:
            return
        raise AssertionError("expected UnicodeDecodeError")

    def recursion():
        loop = []
        loop.append(loop)
        expect(RecursionError, nimbrel.retrieve, [loop])

    return [
        # Successes.
        lambda: read_everything(nimbrel.compress(doc, format="json")),
        lambda: read_everything(nimbrel.compress(doc, format="json", encoding="toon")),
        lambda: read_everything(nimbrel.inspect(doc, format=nimbrel.InputFormat.JSON,
                                                preset="aggressive")),
        lambda: nimbrel.inspect(big, format="json", target_tokens=400, pruning=policy),
        lambda: nimbrel.inspect(big, format="json", pruning=policy),
        lambda: nimbrel.compress(big, format="json", pruning=unusable),
        lambda: nimbrel.compress("plain text, a str payload", format="plain_text"),
        lambda: nimbrel.compress(list(b"[1, 2]"), format="json", target_tokens=100),
        lambda: nimbrel.PruningPolicy(0.5, ("a", "b"), root, "ns").preserve_paths,
        lambda: nimbrel.decode(nimbrel.compress(doc, format="json").payload),
        lambda: nimbrel.retrieve(digest, retrieval_store=root),
        lambda: nimbrel.retrieve({"$nb_ref": {"hash": digest, "alg": "sha256"}},
                                 retrieval_store=str(root)),
        # Conversion errors.
        lambda: expect(TypeError, nimbrel.compress, 5),
        lambda: expect(TypeError, nimbrel.compress, [1, 300]),
        lambda: expect(TypeError, nimbrel.compress, "\ud800"),
        lambda: expect(TypeError, nimbrel.compress, b"{}", format=3.0),
        lambda: expect(TypeError, nimbrel.inspect, b"{}", require_target=None),
        lambda: expect(TypeError, nimbrel.compress, b"{}", target_tokens=1.5),
        lambda: expect(OverflowError, nimbrel.compress, b"{}", target_tokens=-1),
        lambda: expect(TypeError, nimbrel.compress, b"{}", pruning={}),
        lambda: expect(TypeError, nimbrel.compress, b"{}", nope=1),
        lambda: expect(TypeError, nimbrel.PruningPolicy, preserve_paths="a.b"),
        lambda: expect(TypeError, nimbrel.PruningPolicy, keep_ratio="0.5"),
        lambda: expect(OverflowError, nimbrel.PruningPolicy, keep_ratio=10 ** 400),
        lambda: expect(TypeError, nimbrel.decode, b"{}", from_format=None),
        lambda: expect(TypeError, nimbrel.retrieve, "x", namespace=1),
        lambda: expect(TypeError, nimbrel.retrieve, {1: 2}),
        # Configuration errors.
        lambda: expect(nimbrel.ConfigError, nimbrel.compress, b"{}", format="xml"),
        lambda: expect(nimbrel.ConfigError, nimbrel.compress, b"{}", preset="max"),
        lambda: expect(nimbrel.ConfigError, nimbrel.compress, b"{}", encoding="yaml"),
        lambda: expect(nimbrel.ConfigError, nimbrel.compress, b"{}", require_target=True),
        lambda: expect(nimbrel.ConfigError, nimbrel.compress, b"{}",
                       pruning=nimbrel.PruningPolicy()),
        lambda: expect(nimbrel.ConfigError, nimbrel.PruningPolicy, keep_ratio=0),
        lambda: expect(nimbrel.ConfigError, nimbrel.decode, b"{}", from_format="yaml"),
        # Engine errors, budget, estimator and the result's own errors.
        lambda: expect(nimbrel.InvalidInputError, nimbrel.compress, b'{"a":', format="json"),
        lambda: expect(nimbrel.InvalidInputError, nimbrel.compress, b"[]", encoding="toon"),
        lambda: expect(nimbrel.InvalidInputError, nimbrel.decode, b"{", from_format="json"),
        budget_unmet,
        (lambda: None) if exact else (lambda: expect(nimbrel.EstimatorError, nimbrel.compress,
                                                     b"{}", target_tokens=5)),
        invalid_text,
        # Retrieval errors and the conversion's faults.
        lambda: expect(nimbrel.RetrievalError, nimbrel.retrieve, "f" * 64, retrieval_store=root),
        lambda: expect(nimbrel.InvalidInputError, nimbrel.retrieve, "not a hash"),
        lambda: expect(nimbrel.InvalidInputError, nimbrel.retrieve, [1, (2,)]),
        lambda: expect(nimbrel.InvalidInputError, nimbrel.retrieve, {"hash": 5}),
        dict_mutation_fault,
        recursion,
    ]


def test_resident_memory_stays_flat(tmp_path, private_data_home):
    operations = build_operations(tmp_path / "store")

    def run(start, stop):
        for i in range(start, stop):
            operations[i % len(operations)]()

    run(0, WARM_UP)
    gc.collect()
    before, blocks_before = resident_bytes(), sys.getallocatedblocks()
    run(WARM_UP, CALLS)
    gc.collect()
    growth = resident_bytes() - before
    blocks = sys.getallocatedblocks() - blocks_before
    # AddressSanitizer keeps freed memory in quarantine, so resident size grows there by design; the
    # regular build checks it. Python's own block count is meaningful in both builds.
    if not os.environ.get("NIMBREL_SANITIZED"):
        assert growth < ALLOWED_GROWTH, f"resident memory grew by {growth} bytes"
    assert blocks < ALLOWED_BLOCKS, f"{blocks} more Python memory blocks are in use"
    assert not private_data_home.exists()

"""Write failures in the middle of a batch store: the batch rolls back the entries it created, keeps
the entries that were there before, and the compression still returns a correct output in which the
dropped items are put back (no markers)."""

import hashlib
import json
import multiprocessing
import pathlib
import random
import resource
import signal
import time

import pytest

import nimbrel
from conftest import markers_in

FILE_SIZE_LIMIT = 4096  # bytes; every record fits, the big one does not
BIG = 12  # index of the record that cannot be written; several records before it are dropped too
WORDS = "alpha beta gamma delta epsilon zeta theta kappa lambda sigma omega".split()


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False).encode()


def document():
    rng = random.Random(5)
    items = [{"id": i, "level": "info", "host": f"host-{i % 4}",
              "msg": " ".join(rng.choice(WORDS) for _ in range(100))} for i in range(20)]
    items[BIG]["msg"] = " ".join(rng.choice(WORDS) for _ in range(1500))
    return {"records": items}


DOCUMENT = document()
PAYLOAD = json.dumps(DOCUMENT).encode()
HASHES = [hashlib.sha256(compact(item)).hexdigest() for item in DOCUMENT["records"]]
PAYLOAD_HASH = hashlib.sha256(PAYLOAD).hexdigest()


def compress(root):
    pruning = nimbrel.PruningPolicy(keep_ratio=0.3, retrieval_store=root, retrieval_namespace="ns")
    return nimbrel.compress(PAYLOAD, format="json", pruning=pruning)


def dropped_indices(result):
    """Indices of the records the call replaced by markers, in output order."""
    markers = markers_in(json.loads(nimbrel.decode(result.payload)))
    return [HASHES.index(m["$nb_ref"]["hash"]) for m in markers]


def put_entry(root, data, namespace="ns"):
    """An entry written the way the store lays it out, standing for one stored earlier."""
    digest = hashlib.sha256(data).hexdigest()
    folder = pathlib.Path(root) / namespace
    folder.mkdir(parents=True, exist_ok=True)
    (folder / f"{digest}.bin").write_bytes(data)
    meta = {"stored_at_unix": int(time.time()), "ttl_seconds": None, "bytes": len(data)}
    (folder / f"{digest}.meta.json").write_text(json.dumps(meta, indent=2))


def store_files(root):
    folder = pathlib.Path(root) / "ns"
    return sorted(f.name for f in folder.iterdir()) if folder.is_dir() else []


@pytest.fixture(scope="module")
def reference(tmp_path_factory):
    """What the call does when nothing fails: the records it drops."""
    result = compress(str(tmp_path_factory.mktemp("reference") / "store"))
    dropped = dropped_indices(result)
    # The failing record must be stored after others, so the failure hits the middle of the batch.
    assert BIG in dropped and dropped.index(BIG) >= 2
    return dropped


def compress_with_file_size_limit(root, connection):
    """Child process: a small RLIMIT_FSIZE makes writing the big record fail with EFBIG."""
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (FILE_SIZE_LIMIT, FILE_SIZE_LIMIT))
    try:
        result = compress(root)
        connection.send(("ok", result.payload, result.report.raw))
    except BaseException as error:  # reported to the parent, which fails the test
        connection.send(("error", repr(error), None))
    connection.close()


def run_with_file_size_limit(root):
    context = multiprocessing.get_context("fork")
    receiver, sender = context.Pipe(duplex=False)
    child = context.Process(target=compress_with_file_size_limit, args=(root, sender))
    child.start()
    sender.close()
    message = receiver.recv()
    child.join(timeout=60)
    assert child.exitcode == 0
    return message


def check_items_put_back(payload, report, reference, raw_captured):
    """No marker, the whole document, and a report that counts every dropped item as skipped. The
    raw payload (captured before the transforms) is stored when the fault spares it."""
    assert list(markers_in(json.loads(nimbrel.decode(payload)))) == []
    assert json.loads(nimbrel.decode(payload)) == DOCUMENT
    skipped = sum(len(compact(DOCUMENT["records"][i])) for i in reference)
    if not raw_captured:
        skipped += len(PAYLOAD)
    assert report["retrieval"]["marker_count"] == int(raw_captured)
    assert report["retrieval"]["skipped_original_bytes"] == skipped
    prune_rows = [t for t in report["transforms"] if t["id"] == "json_prune"]
    assert [t["status"] for t in prune_rows] == ["no_op"]
    assert report["pruning"]["applied"] is False and report["pruning"]["pruned_items"] == 0


def test_a_file_size_limit_hit_mid_batch_rolls_back_and_puts_the_items_back(tmp_path, reference):
    root = str(tmp_path / "store")
    earlier = reference[0]  # an entry that was stored before this call
    put_entry(root, compact(DOCUMENT["records"][earlier]))

    status, payload, report = run_with_file_size_limit(root)
    assert status == "ok", payload
    assert len(PAYLOAD) > FILE_SIZE_LIMIT  # so the raw capture fails too
    check_items_put_back(payload, report, reference, raw_captured=False)

    # The batch removed what it had created and kept the earlier entry; no staging file is left.
    digest = HASHES[earlier]
    assert store_files(root) == [f"{digest}.bin", f"{digest}.meta.json"]
    assert nimbrel.retrieve(digest, retrieval_store=root, namespace="ns") == \
        compact(DOCUMENT["records"][earlier])

    # Without the limit the same call stores everything: the store was left usable.
    result = compress(root)
    assert dropped_indices(result) == reference
    for marker in markers_in(json.loads(nimbrel.decode(result.payload))):
        assert hashlib.sha256(nimbrel.retrieve(marker, retrieval_store=root)).hexdigest() == \
            marker["$nb_ref"]["hash"]


@pytest.mark.parametrize("obstacle", ["directory_at_an_entry", "file_at_the_namespace"])
def test_an_unwritable_path_rolls_back_and_puts_the_items_back(tmp_path, reference, obstacle):
    """The same with obstacles that permissions cannot make here (the tests may run as root): a
    non-empty directory where a record's data file goes (fails in the middle of the batch), and a
    file where the namespace directory goes (fails at the first record)."""
    root = tmp_path / "store"
    root.mkdir()
    if obstacle == "directory_at_an_entry":
        blocked = root / "ns" / f"{HASHES[BIG]}.bin"
        blocked.mkdir(parents=True)
        (blocked / "keep").write_bytes(b"")
    else:
        (root / "ns").write_bytes(b"not a directory")

    result = compress(str(root))
    blocked_entry = obstacle == "directory_at_an_entry"
    check_items_put_back(result.payload, result.report.raw, reference, raw_captured=blocked_entry)
    if blocked_entry:
        assert store_files(root) == sorted([f"{HASHES[BIG]}.bin", f"{PAYLOAD_HASH}.bin",
                                            f"{PAYLOAD_HASH}.meta.json"])
    else:
        assert (root / "ns").read_bytes() == b"not a directory"

"""Crash consistency of the retrieval store: writers killed with SIGKILL at random points of their
batch stores leave a store in which every entry is either absent or complete and retrievable, and
storing the same items again repairs whatever a kill left half written."""

import hashlib
import json
import multiprocessing
import os
import pathlib
import random
import signal
import time

import pytest

import nimbrel
from conftest import compact, log_records, markers_in

ROUNDS = int(os.environ.get("NIMBREL_CRASH_ROUNDS", "40"))
TIME_BUDGET_SECONDS = 35  # rounds stop early rather than exceed this
SPOT_REPAIRS = 4  # payloads stored again although none of their entries was left half written
WRITERS_PER_ROUND = 2
PAYLOADS_PER_WRITER = 3


def records(seed, count=24, words=150):
    return log_records(seed, count, words)


def entry_owners(seeds):
    """Hash -> seed for everything storing `seeds` can write: the raw payloads and every record."""
    owners = {}
    for seed in seeds:
        document = records(seed)
        owners[hashlib.sha256(json.dumps(document).encode()).hexdigest()] = seed
        for item in document["records"]:
            owners[hashlib.sha256(compact(item)).hexdigest()] = seed
    return owners


def store_payload(root, seed):
    """Compresses one payload with pruning into `root`: one raw capture and one batch of dropped
    items."""
    pruning = nimbrel.PruningPolicy(keep_ratio=0.3, retrieval_store=root,
                                    retrieval_namespace=f"ns{seed % 2}")
    return nimbrel.compress(json.dumps(records(seed)), format="json", pruning=pruning)


def writer(root, seeds):
    for seed in seeds:
        store_payload(root, seed)
    os._exit(0)


def survey(root):
    """Checks every entry on disk. An entry with both files must be complete (its sidecar reads,
    its data hashes to its name and has the recorded length) and retrievable; an entry with one file
    must read as absent. Returns (complete hashes, half hashes, number of stale sidecars)."""
    complete, half, sidecars = set(), set(), 0
    for folder in pathlib.Path(root).iterdir():
        if not folder.is_dir():
            continue
        hashes = set()
        for f in folder.iterdir():
            if f.name.startswith("."):
                sidecars += 1
            elif f.name.endswith(".meta.json"):
                hashes.add(f.name[:-len(".meta.json")])
            elif f.name.endswith(".bin"):
                hashes.add(f.name[:-len(".bin")])
        for digest in hashes:
            data_file, meta_file = folder / f"{digest}.bin", folder / f"{digest}.meta.json"
            if data_file.exists() and meta_file.exists():
                data = data_file.read_bytes()
                meta = json.loads(meta_file.read_text())
                assert hashlib.sha256(data).hexdigest() == digest, f"{data_file} is corrupt"
                assert meta["bytes"] == len(data), f"{meta_file} describes other bytes"
                assert nimbrel.retrieve(digest, retrieval_store=root, namespace=folder.name) == data
                complete.add(digest)
            else:
                with pytest.raises(nimbrel.RetrievalError):
                    nimbrel.retrieve(digest, retrieval_store=root, namespace=folder.name)
                half.add(digest)
    return complete, half, sidecars


def test_killed_writers_leave_only_absent_or_complete_entries(tmp_path):
    root = str(tmp_path / "store")
    context = multiprocessing.get_context("fork")
    rng = random.Random(20240611)
    # How long a round's writers take, so that kills land while they store, whatever the disk.
    calibration = time.monotonic()
    store_payload(str(tmp_path / "calibration"), 0)
    writing = (time.monotonic() - calibration) * PAYLOADS_PER_WRITER * WRITERS_PER_ROUND
    started = time.monotonic()
    used_seeds, rounds, kills, halves = set(), 0, 0, set()

    while rounds < ROUNDS and time.monotonic() - started < TIME_BUDGET_SECONDS:
        # Each writer has payloads of its own plus one that every writer of the round stores, so
        # kills also land while another process rewrites the same entries.
        shared = 100000 + rounds
        plans = [[shared] + [rounds * 100 + w * 10 + i for i in range(PAYLOADS_PER_WRITER - 1)]
                 for w in range(WRITERS_PER_ROUND)]
        for plan in plans:
            rng.shuffle(plan)
            used_seeds.update(plan)
        writers = [context.Process(target=writer, args=(root, plan)) for plan in plans]
        for w in writers:
            w.start()
        time.sleep(rng.uniform(0.005, writing))
        for w in writers:
            if rng.random() < 0.8:
                os.kill(w.pid, signal.SIGKILL)
        for w in writers:
            w.join(timeout=60)
            assert not w.is_alive(), "a writer hangs: a killed process kept the store lock"
            kills += w.exitcode == -signal.SIGKILL
        rounds += 1
        _, half, _ = survey(root)
        halves |= half

    assert rounds >= min(ROUNDS, 10)
    assert kills > 0

    # Every file on disk belongs to an item of the stored payloads: nothing foreign, nothing torn.
    owners = entry_owners(used_seeds)
    complete, half, _ = survey(root)
    assert complete | half <= owners.keys()

    # Storing the items again repairs every half entry (and rewrites complete ones) and loses nothing.
    repaired = {owners[digest] for digest in halves}
    repaired |= set(rng.sample(sorted(used_seeds), SPOT_REPAIRS))
    for seed in sorted(repaired):
        result = store_payload(root, seed)
        originals = {compact(item) for item in records(seed)["records"]}
        for marker in markers_in(json.loads(nimbrel.decode(result.payload))):
            assert nimbrel.retrieve(marker, retrieval_store=root) in originals
    complete, half, sidecars = survey(root)
    assert half == set()
    # The killed writers' staging and backup files went with the next store.
    assert sidecars == 0
    print(f"\n{rounds} rounds, {kills} writers killed, {len(halves)} half entries seen and "
          f"repaired, {len(complete)} entries complete")


def test_every_state_a_kill_can_leave_reads_as_absent_and_is_repaired(tmp_path):
    """The states a kill leaves are rare to hit at random, so they are made here by hand: a data
    file without its sidecar (killed between the two publishes, or during a rollback), a sidecar
    without its data file (killed while a rewrite had the old data file moved aside), and stale
    staging and backup files."""
    root = tmp_path / "store"
    result = store_payload(str(root), 3)
    markers = list(markers_in(json.loads(nimbrel.decode(result.payload))))
    assert len(markers) >= 3
    folder = root / markers[0]["$nb_ref"]["namespace"]
    lone_data, lone_meta, stale = (m["$nb_ref"]["hash"] for m in markers[:3])

    (folder / f"{lone_data}.meta.json").unlink()
    data = folder / f"{lone_meta}.bin"
    data.rename(folder / f".{lone_meta}.bin.{os.getpid()}.0.bak")
    (folder / f".{stale}.bin.{os.getpid()}.1.tmp").write_bytes(b"half written")
    (folder / f".{stale}.meta.json.{os.getpid()}.2.tmp").write_bytes(b"{")

    for digest in (lone_data, lone_meta):
        with pytest.raises(nimbrel.RetrievalError, match="no stored original found"):
            nimbrel.retrieve(digest, retrieval_store=root, namespace=folder.name)
    assert nimbrel.retrieve(stale, retrieval_store=root, namespace=folder.name)

    again = store_payload(str(root), 3)
    assert again.payload == result.payload
    for marker in markers:
        item = nimbrel.retrieve(marker, retrieval_store=root)
        assert hashlib.sha256(item).hexdigest() == marker["$nb_ref"]["hash"]
    _, half, _ = survey(root)
    assert half == set()


def ended_process():
    """The pid of a process that has ended and been reaped."""
    pid = os.fork()
    if pid == 0:
        os._exit(0)
    os.waitpid(pid, 0)
    return pid


def test_the_next_store_clears_what_a_killed_writer_left(tmp_path):
    """A writer killed in the middle of a batch leaves staged files (one holding a copy of the raw
    payload), perhaps a backup of a file it was replacing, and its pid in the lock file; the next
    store, of any payload, removes the staged files and puts the backup back."""
    root = tmp_path / "store"
    result = store_payload(str(root), 5)
    markers = list(markers_in(json.loads(nimbrel.decode(result.payload))))
    folder = root / markers[0]["$nb_ref"]["namespace"]
    moved, rewritten = (m["$nb_ref"]["hash"] for m in markers[:2])
    raw = hashlib.sha256(json.dumps(records(5)).encode()).hexdigest()
    dead = ended_process()

    (folder / f".{raw}.bin.{dead}.0.tmp").write_bytes(json.dumps(records(5)).encode()[:100])
    (folder / f".{rewritten}.meta.json.{dead}.1.tmp").write_bytes(b"{")
    (folder / f"{moved}.bin").rename(folder / f".{moved}.bin.{dead}.2.bak")
    (root / ".nimbrel.lock").write_text(f"{dead}\n")
    with pytest.raises(nimbrel.RetrievalError, match="no stored original found"):
        nimbrel.retrieve(moved, retrieval_store=root, namespace=folder.name)

    store_payload(str(root), 7 if folder.name == "ns0" else 6)  # into the other namespace
    _, half, sidecars = survey(root)
    assert (half, sidecars) == (set(), 0)
    assert hashlib.sha256(nimbrel.retrieve(moved, retrieval_store=root,
                                           namespace=folder.name)).hexdigest() == moved
    assert (root / ".nimbrel.lock").read_bytes() == b""

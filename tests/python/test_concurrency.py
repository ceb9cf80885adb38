"""Concurrent use: Python threads calling compress, inspect, decode and retrieve give exactly the
results of one thread, and several processes sharing one store root under load lose nothing."""

import hashlib
import json
import multiprocessing
import pathlib
import random
import sys
import threading

import nimbrel
from conftest import compact, log_records, markers_in

THREADS = 8
THREAD_ROUNDS = 3
PROCESSES = 4
PAYLOADS_PER_PROCESS = 3
SHARED_PAYLOADS = 2  # compressed by every process, so the same entries are written concurrently


def records(seed, count=30, words=150):
    return log_records(seed, count, words)


def without_timings(value):
    """The report without its per-run timings, which differ between any two calls."""
    if isinstance(value, dict):
        return {k: without_timings(v) for k, v in value.items() if k != "elapsed_micros"}
    if isinstance(value, list):
        return [without_timings(v) for v in value]
    return value


def outcome(call):
    """What a call gave, in a form that compares by value: its bytes and report, or its error."""
    try:
        result = call()
    except nimbrel.NimbrelError as error:
        return ("error", type(error).__name__, str(error))
    if isinstance(result, bytes):
        return ("bytes", result)
    return ("result", result.payload, without_timings(result.report.raw))


# ---- Threads --------------------------------------------------------------------------------------

def thread_workload(store):
    """Calls of every public function over every output path, errors included."""
    rows = json.dumps({"rows": [{"id": i, "state": "open" if i % 3 else "closed",
                                 "title": f"issue {i}"} for i in range(60)]}, indent=2)
    chat = json.dumps({"model": "m", "messages": [
        {"role": "system", "content": "be brief"},
        {"role": "user", "content": "call me with Authorization: Bearer abc.def-123"}]}, indent=2)
    logs = "".join(f"12:00:{i % 60:02d} worker {i % 5} finished job {i * 7} in {i % 13} ms\n"
                   for i in range(200))
    pruned = json.dumps(records(7))
    pruning = nimbrel.PruningPolicy(keep_ratio=0.3, retrieval_store=store,
                                    retrieval_namespace="threads")

    compressed = {
        "rows": nimbrel.compress(rows, format="json"),
        "rows_toon": nimbrel.compress(rows, format="json", encoding="toon"),
        "logs": nimbrel.compress(logs, format="plain_text"),
        "pruned": nimbrel.compress(pruned, format="json", pruning=pruning),
    }
    markers = list(markers_in(json.loads(nimbrel.decode(compressed["pruned"].payload))))
    assert markers, "the workload must drop items to exercise retrieve"

    calls = [
        lambda: nimbrel.compress(rows, format="json"),
        lambda: nimbrel.compress(rows, format="json", preset="conservative", target_tokens=50),
        lambda: nimbrel.compress(rows, format="json", encoding="toon"),
        lambda: nimbrel.compress(chat, format="openai_json"),
        lambda: nimbrel.compress(logs, format="plain_text"),
        lambda: nimbrel.compress(logs, format="command_output", target_tokens=10),
        lambda: nimbrel.compress(pruned, format="json", pruning=pruning),
        lambda: nimbrel.compress(b'{"a": [1, 2', format="json"),
        lambda: nimbrel.inspect(rows, format="json"),
        lambda: nimbrel.inspect(pruned, format="json", pruning=pruning),
        lambda: nimbrel.decode(compressed["rows"].payload),
        lambda: nimbrel.decode(compressed["rows_toon"].payload, from_format="toon"),
        lambda: nimbrel.decode(compressed["logs"].payload, from_format="auto"),
        lambda: nimbrel.decode(compressed["pruned"].payload, from_format="json"),
        lambda: nimbrel.decode(b"42"),
        lambda: nimbrel.retrieve("0" * 64, retrieval_store=store),
    ]
    calls += [lambda m=m: nimbrel.retrieve(m, retrieval_store=store) for m in markers[:6]]
    return calls


def test_threads_give_the_results_of_one_thread(tmp_path):
    calls = thread_workload(tmp_path / "store")
    expected = [outcome(call) for call in calls]
    assert any(e[0] == "error" for e in expected) and any(e[0] == "bytes" for e in expected)

    mismatches = []
    start = threading.Barrier(THREADS)

    def worker(seed):
        order = list(range(len(calls))) * THREAD_ROUNDS
        random.Random(seed).shuffle(order)
        start.wait()
        for i in order:
            got = outcome(calls[i])
            if got != expected[i]:
                mismatches.append((seed, i, got[:2]))

    previous = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)  # switch threads as often as the interpreter allows
    try:
        threads = [threading.Thread(target=worker, args=(seed,)) for seed in range(THREADS)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    finally:
        sys.setswitchinterval(previous)
    assert mismatches == []


# ---- Processes sharing one store root -------------------------------------------------------------

def process_seeds(worker):
    own = [1000 + worker * PAYLOADS_PER_PROCESS + i for i in range(PAYLOADS_PER_PROCESS)]
    shared = [500 + i for i in range(SHARED_PAYLOADS)]
    return shared + own if worker % 2 else own + shared


def store_and_read_back(args):
    """One process under load: compress every payload into the shared root, and read each dropped
    item back at once, while the other processes write. Returns (seed, output) pairs and faults."""
    worker, root = args
    faults, outputs = [], []
    for seed in process_seeds(worker):
        pruning = nimbrel.PruningPolicy(keep_ratio=0.3, retrieval_store=root,
                                        retrieval_namespace=f"ns{seed % 3}")
        result = nimbrel.compress(json.dumps(records(seed)), format="json", pruning=pruning)
        outputs.append((seed, result.payload))
        for marker in markers_in(json.loads(nimbrel.decode(result.payload))):
            try:
                item = nimbrel.retrieve(marker, retrieval_store=root)
            except nimbrel.RetrievalError as error:
                faults.append(f"worker {worker} seed {seed}: {error}")
                continue
            if hashlib.sha256(item).hexdigest() != marker["$nb_ref"]["hash"]:
                faults.append(f"worker {worker} seed {seed}: wrong bytes for a marker")
    return outputs, faults


def entry_files(root):
    """Hash -> set of its entry file kinds, per namespace; and the hidden sidecars left behind."""
    entries, sidecars = {}, []
    for folder in pathlib.Path(root).iterdir():
        if not folder.is_dir():
            continue
        for f in folder.iterdir():
            if f.name.startswith("."):
                sidecars.append(f)
            elif f.name.endswith(".meta.json"):
                entries.setdefault((folder.name, f.name[:-10]), set()).add("meta")
            elif f.name.endswith(".bin"):
                entries.setdefault((folder.name, f.name[:-4]), set()).add("bin")
    return entries, sidecars


def test_processes_sharing_a_store_root_lose_nothing(tmp_path):
    root = str(tmp_path / "shared")
    context = multiprocessing.get_context("fork")
    with context.Pool(PROCESSES) as pool:
        results = pool.map(store_and_read_back, [(w, root) for w in range(PROCESSES)])

    faults = [f for _, fs in results for f in fs]
    assert faults == []

    # The same payload gives the same output in every process, and every dropped item of every
    # output is in the store, byte for byte one of the payload's records.
    by_seed = {}
    for outputs, _ in results:
        for seed, payload in outputs:
            by_seed.setdefault(seed, set()).add(payload)
    assert all(len(payloads) == 1 for payloads in by_seed.values())
    marker_count = 0
    for seed, (payload,) in by_seed.items():
        originals = {compact(item) for item in records(seed)["records"]}
        markers = list(markers_in(json.loads(nimbrel.decode(payload))))
        assert markers
        marker_count += len(markers)
        for marker in markers:
            assert nimbrel.retrieve(marker, retrieval_store=root) in originals

    # No half entry and no staging file survives: nothing was interrupted.
    entries, sidecars = entry_files(root)
    assert sidecars == []
    assert all(kinds == {"bin", "meta"} for kinds in entries.values())
    assert len(entries) >= marker_count
    print(f"\n{PROCESSES} processes, {len(by_seed)} payloads, {marker_count} markers, "
          f"{len(entries)} entries")

#!/usr/bin/env python3
"""Lossy compression of a ~5 MB array-heavy JSON document through the Python API.

Times four calls on the same document:

  lossless        compress without pruning (minify, field fold, value dictionary)
  inspect ratio   inspect with a keep ratio: one prune, dropped items kept in memory
  inspect target  inspect with the keep ratio and a target that the first prune meets: one prune
                  plus the twelve halvings of the keep-ratio search (13 prunes), in memory
  compress target the same as a compression: 13 prunes, then the dropped items and the raw
                  payload written to the filesystem store (two fsynced files per entry)

and prints, from each report, the json_prune row (tokens before and after), the budget record and
the pruning and retrieval records. The engine does not report how many prunes it made; it follows
from the budget record (the search runs only when the first prune meets the target). The two
inspections differ only by the twelve extra prunes, so their difference over twelve is the cost of
one prune with its serialisation and token count; compress minus inspect is the store's share.
That share is also given as the best of two runs of each call (the second compression into a fresh
store), which moves less with the machine's load.

    python3 bench/bench_lossy.py [--mb SIZE] [--store DIR]
"""

from __future__ import annotations

import argparse
import json
import os
import random
import shutil
import sys
import tempfile
import time
from pathlib import Path

import nimbrel

WORDS = ("upstream connection reset while reading response header from backend pool retry "
         "budget exhausted cache miss on shard replica lagging behind leader election timeout "
         "flushed queue drained worker pool scaled deployment rollout paused canary").split()


def sentence(rng: random.Random, n: int) -> str:
    return " ".join(f"{rng.choice(WORDS)}{rng.randrange(1000)}" if rng.random() < 0.3
                    else rng.choice(WORDS) for _ in range(n))


def document(size: int) -> bytes:
    """Three long arrays of records (requests, jobs, traces) with free text, failures and numeric
    outliers sprinkled in; items of roughly 1 to 3 KB, so the store writes a few thousand entries."""
    rng = random.Random(17)
    requests, jobs, traces = [], [], []
    total = 0
    while total < size:
        i = len(requests)
        request = {"ts": 1_700_000_000 + i, "route": f"/api/v2/orders/{rng.randrange(10**6)}",
                   "status_code": 503 if rng.random() < 0.01 else 200,
                   "latency_ms": 9_000 if rng.random() < 0.005 else rng.randrange(80, 140),
                   "message": sentence(rng, rng.randrange(150, 300))}
        job = {"job": f"export-{rng.randrange(500)}", "ok": rng.random() > 0.01,
               "duration_s": rng.randrange(20, 40), "retries": int(rng.random() < 0.02),
               "log": sentence(rng, rng.randrange(200, 400))}
        trace = {"span": f"{rng.getrandbits(64):016x}", "service": f"svc-{rng.randrange(30)}",
                 "spans": [{"op": rng.choice(WORDS), "ms": rng.randrange(1, 50)}
                           for _ in range(rng.randrange(20, 60))]}
        requests.append(request)
        jobs.append(job)
        traces.append(trace)
        total += sum(len(json.dumps(x)) for x in (request, job, trace))
    return json.dumps({"service": "checkout", "requests": requests, "jobs": jobs,
                       "traces": traces}).encode()


def run(label: str, call) -> tuple[nimbrel.CompressionResult, float]:
    start = time.perf_counter()
    result = call()
    took = time.perf_counter() - start
    raw = result.report.raw
    prune = next((t for t in raw["transforms"] if t["id"] == "json_prune"), None)
    line = f"{label:15s} {took:7.2f} s  tokens {raw['original_tokens']} -> {raw['compressed_tokens']}"
    if prune is not None:
        line += (f"  json_prune {prune['status']}"
                 f" ({prune['tokens_before']} -> {prune['tokens_after']})")
    budget = raw["budget"]
    if budget["target_tokens"] is not None:
        line += f"  budget {budget['status']} (target {budget['target_tokens']})"
    print(line, flush=True)
    pruning, retrieval = raw["pruning"], raw["retrieval"]
    if pruning is not None:
        print(f"{'':15s} pruned {pruning['pruned_items']} of {pruning['candidate_items']} items"
              + (f", {retrieval['marker_count']} entries stored "
                 f"({retrieval['persisted_original_bytes'] / 1e6:.1f} MB)" if retrieval else ""))
    return result, took


def one_by_one_per_item(entries: list[Path]) -> float:
    """Seconds per entry to write the given entries' data and sidecar files the way a store that
    flushes every file on its own does: each file staged, fsynced and renamed into place, one entry
    after the other. The reference for the batch store, measured on the same disk in the same run."""
    target = Path(tempfile.mkdtemp(prefix="nimbrel-bench-fsync-", dir=entries[0].parent.parent))
    try:
        files = [(p.name, p.read_bytes(), p.with_name(p.name[:-4] + ".meta.json").read_bytes())
                 for p in entries]
        start = time.perf_counter()
        for name, data, meta in files:
            for final, body in ((name, data), (name[:-4] + ".meta.json", meta)):
                staged = target / f".{final}.tmp"
                fd = os.open(staged, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666)
                try:
                    os.write(fd, body)
                    os.fsync(fd)
                finally:
                    os.close(fd)
                os.rename(staged, target / final)
        return (time.perf_counter() - start) / len(files)
    finally:
        shutil.rmtree(target, ignore_errors=True)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--mb", type=float, default=5.0, help="document size in MB (default 5)")
    parser.add_argument("--store", type=Path, help="retrieval store root (default: a temporary "
                                                   "directory, removed afterwards)")
    args = parser.parse_args()

    payload = document(int(args.mb * 1e6))
    mb = len(payload) / 1e6
    store = args.store or Path(tempfile.mkdtemp(prefix="nimbrel-bench-lossy-"))
    print(f"document: {mb:.1f} MB, store: {store}")
    try:
        keep = 0.05
        lossless, t_lossless = run("lossless", lambda: nimbrel.compress(payload, format="json"))
        policy = nimbrel.PruningPolicy(keep_ratio=keep, retrieval_store=store)
        once, t_once = run("inspect ratio",
                           lambda: nimbrel.inspect(payload, format="json", pruning=policy))

        # A target halfway between the first prune and the lossless output: the first prune meets
        # it, so the search runs its twelve halvings.
        first = once.report.compressed_tokens
        target = (first + lossless.report.compressed_tokens) // 2
        searched, t_searched = run("inspect target", lambda: nimbrel.inspect(
            payload, format="json", pruning=policy, target_tokens=target))
        _, t_stored = run("compress target", lambda: nimbrel.compress(
            payload, format="json", pruning=policy, target_tokens=target))

        met = searched.report.raw["budget"]["status"] == "met" and first <= target
        print()
        if met:
            per_prune = max(t_searched - t_once, 1e-6) / 12
            print(f"prunes per target call: 13 (1 + 12 halvings); one prune with its count: "
                  f"{per_prune * 1000:.0f} ms ({mb / per_prune:.1f} MB/s)")
        else:
            print("prunes per target call: 1 (the first prune missed the target)")
        store_share = max(t_stored - t_searched, 1e-6)
        print(f"store share of the compress call: {store_share:.2f} s "
              f"(compress target minus inspect target)")
        entries = sorted(store.rglob("*.bin"))
        reference = one_by_one_per_item(entries)
        print(f"store per entry: {store_share / len(entries) * 1000:.3f} ms; the same entries written "
              f"one by one with two fsyncs each: {reference * 1000:.3f} ms")
        # The subtraction above is of two calls of a few seconds each, and moves with the machine's
        # load: both calls twice more, alternating (each compression into a fresh store), and the
        # best of each.
        searched_runs, stored_runs = [t_searched], [t_stored]
        for _ in range(2):
            again = Path(tempfile.mkdtemp(prefix="nimbrel-bench-lossy-again-", dir=store.parent))
            try:
                fresh = nimbrel.PruningPolicy(keep_ratio=keep, retrieval_store=again)
                start = time.perf_counter()
                nimbrel.inspect(payload, format="json", pruning=policy, target_tokens=target)
                searched_runs.append(time.perf_counter() - start)
                start = time.perf_counter()
                nimbrel.compress(payload, format="json", pruning=fresh, target_tokens=target)
                stored_runs.append(time.perf_counter() - start)
            finally:
                shutil.rmtree(again, ignore_errors=True)
        per_item = max(min(stored_runs) - min(searched_runs), 1e-6) / len(entries)
        print(f"store per entry, best of three runs of each call: {per_item * 1000:.3f} ms "
              f"({reference / per_item:.1f}x the one-by-one writes)")
        # Headline row for bench/run_all.py: what | nimbrel | reference | ratio.
        print(f"summary: storing the dropped items of one pruning batch, {len(entries)} entries "
              f"(bench_lossy.py, best of three; reference: each entry's two files written and "
              f"fsynced one by one) | {per_item * 1000:.3f} ms per entry | "
              f"{reference * 1000:.3f} ms per entry | {reference / per_item:.1f}x faster")
        print(f"total: {t_lossless + t_once + sum(searched_runs) + sum(stored_runs):.1f} s")
    finally:
        if args.store is None:
            shutil.rmtree(store, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())

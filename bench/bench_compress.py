#!/usr/bin/env python3
"""`compress` of large JSON payloads against one tiktoken count of the same bytes, in the same run.

For each JSON payload of the shared corpus of 100 KB or more (../shared/corpus next to the
repository, or NIMBREL_CORPUS), it times `nimbrel.compress(payload, format="json",
preset="balanced")` (the whole call: redaction, every transform, every count and check, the result
objects) and `len(enc.encode(text, allowed_special="all"))` of PyPI tiktoken on the same bytes, and
prints the ratio of the two times. Times are the CPU time of the calling thread (both run on it):
on a shared machine whose cores are busy, wall time mostly measures the wait for a core. The two
sides alternate and each keeps its best time, so that both meet the same conditions and the
minimum, the stable figure, is compared. Without the corpus it prints that it skipped.

    python3 bench/bench_compress.py [--repeat N]   (default 9, or NIMBREL_BENCH_REPEATS)

A ratio below 1 means that compressing costs less than counting the payload once with tiktoken.
"""

from __future__ import annotations

import argparse
import os
import pathlib
import sys
import time

import nimbrel

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tools"))
from o200k_reference import tiktoken_o200k_base  # noqa: E402

# The shared corpus sits next to the repository (../shared/corpus); NIMBREL_CORPUS names another.
CORPUS = pathlib.Path(os.environ.get("NIMBREL_CORPUS", ROOT.parent / "shared" / "corpus"))
MIN_BYTES = 100_000
GOAL = 0.5  # compress at most half the time of one tiktoken count


def large_json_payloads() -> list[pathlib.Path]:
    """The corpus's JSON documents (not JSON lines) of MIN_BYTES or more, by name."""
    if not CORPUS.is_dir():
        return []
    return [p for p in sorted(CORPUS.glob("*.json"))
            if p.is_file() and p.name != "manifest.json" and p.stat().st_size >= MIN_BYTES]


def best_times(data: bytes, enc, repeats: int) -> tuple[float, float, int, int]:
    """Best compress time, best tiktoken time, nimbrel's original_tokens and tiktoken's count."""
    text = data.decode("utf-8", "replace")
    nimbrel.compress(data, format="json", preset="balanced")  # the tokenizer is built once per process
    ours = theirs = float("inf")
    tokens = reference = 0
    for _ in range(repeats):
        start = time.thread_time()
        result = nimbrel.compress(data, format="json", preset="balanced")
        ours = min(ours, time.thread_time() - start)
        start = time.thread_time()
        reference = len(enc.encode(text, allowed_special="all"))
        theirs = min(theirs, time.thread_time() - start)
        tokens = result.report.original_tokens
    return ours, theirs, tokens, reference


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--repeat", type=int, default=int(os.environ.get("NIMBREL_BENCH_REPEATS", "9")))
    args = parser.parse_args()

    payloads = large_json_payloads()
    if not payloads:
        print(f"compress of corpus JSON >= 100 KB: skipped ({CORPUS} is absent)")
        return 0
    enc = tiktoken_o200k_base()
    worst, worst_name, worst_times = 0.0, "", (0.0, 0.0)
    for path in payloads:
        data = path.read_bytes()
        ours, theirs, tokens, reference = best_times(data, enc, args.repeat)
        if tokens != reference:
            print(f"{path.name}: original_tokens {tokens} differs from tiktoken's {reference}")
            return 1
        ratio = ours / theirs
        if ratio > worst:
            worst, worst_name, worst_times = ratio, path.name, (ours, theirs)
        print(f"compress balanced json {path.name} ({len(data) / 1024:.0f} KB, best of {args.repeat}): "
              f"nimbrel {ours * 1000:.1f} ms, tiktoken count {theirs * 1000:.1f} ms (CPU), "
              f"ratio {ratio:.2f}x")
    print(f"compress of corpus JSON >= 100 KB: worst {worst:.2f}x the tiktoken count "
          f"(goal <= {GOAL}x)")
    # Headline row for the summary of bench/run_all.py: what | nimbrel | reference | ratio.
    print(f"summary: compress balanced json of corpus JSON >= 100 KB, worst payload ({worst_name}, "
          f"bench_compress.py) | {worst_times[0] * 1000:.1f} ms | tiktoken count {worst_times[1] * 1000:.1f} ms | "
          f"{worst:.2f}x (goal <= {GOAL}x)")
    return 0


if __name__ == "__main__":
    sys.exit(main())

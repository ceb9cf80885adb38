#!/usr/bin/env python3
"""`compress` of large JSON payloads against one tiktoken count of the same bytes, in the same run.

For each JSON payload of the shared corpus of 100 KB or more (../shared/corpus next to the
repository, or NIMBREL_CORPUS), it times `nimbrel.compress(payload, format="json",
preset="balanced")` (the whole call: redaction, every transform, every count and check, the result
objects) and `len(enc.encode(text, allowed_special="all"))` of PyPI tiktoken on the same bytes, and
prints the ratio of the two times. The two sides alternate and each keeps its best time: on a
shared, loaded machine the minimum is the stable figure, and alternating exposes both to the same
conditions. Without the corpus it prints that it skipped.

    python3 bench/bench_compress.py [--repeat N]   (default 9, or NIMBREL_BENCH_REPEATS)

A ratio below 1 means that compressing costs less than counting the payload once with tiktoken.
"""

from __future__ import annotations

import argparse
import os
import pathlib
import sys
import time

import tiktoken

import nimbrel

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tools"))
from o200k_reference import tiktoken_o200k_base  # noqa: E402

CORPUS = pathlib.Path(os.environ.get("NIMBREL_CORPUS", ROOT.parent / "shared" / "corpus"))
MIN_BYTES = 100_000
GOAL = 0.5  # compress at most half the time of one tiktoken count


def large_json_payloads() -> list[pathlib.Path]:
    """The corpus's JSON documents (not JSON lines) of MIN_BYTES or more, by name."""
    if not CORPUS.is_dir():
        return []
    return [p for p in sorted(CORPUS.glob("*.json"))
            if p.is_file() and p.name != "manifest.json" and p.stat().st_size >= MIN_BYTES]


def best_times(data: bytes, enc: tiktoken.Encoding, repeats: int) -> tuple[float, float, int, int]:
    """Best compress time, best tiktoken time, nimbrel's original_tokens and tiktoken's count."""
    text = data.decode("utf-8", "replace")
    nimbrel.compress(data, format="json", preset="balanced")  # the tokenizer is built once per process
    ours = theirs = float("inf")
    tokens = reference = 0
    for _ in range(repeats):
        start = time.perf_counter()
        result = nimbrel.compress(data, format="json", preset="balanced")
        ours = min(ours, time.perf_counter() - start)
        start = time.perf_counter()
        reference = len(enc.encode(text, allowed_special="all"))
        theirs = min(theirs, time.perf_counter() - start)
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
    worst = 0.0
    for path in payloads:
        data = path.read_bytes()
        ours, theirs, tokens, reference = best_times(data, enc, args.repeat)
        if tokens != reference:
            print(f"{path.name}: original_tokens {tokens} differs from tiktoken's {reference}")
            return 1
        ratio = ours / theirs
        worst = max(worst, ratio)
        print(f"compress balanced json {path.name} ({len(data) / 1024:.0f} KB, best of {args.repeat}): "
              f"nimbrel {ours * 1000:.1f} ms, tiktoken count {theirs * 1000:.1f} ms, "
              f"ratio {ratio:.2f}x")
    print(f"compress of corpus JSON >= 100 KB: worst {worst:.2f}x the tiktoken count "
          f"(goal <= {GOAL}x)")
    return 0


if __name__ == "__main__":
    sys.exit(main())

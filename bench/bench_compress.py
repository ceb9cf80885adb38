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

import tiktoken
import tiktoken.load

import nimbrel

ROOT = pathlib.Path(__file__).resolve().parents[1]
RANKS = ROOT / "data" / "o200k_base.tiktoken"
CORPUS = pathlib.Path(os.environ.get("NIMBREL_CORPUS", ROOT.parent / "shared" / "corpus"))
PATTERN = (
    r"[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+(?i:'s|'t|'re|'ve|'m|'ll|'d)?"
    r"|[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*(?i:'s|'t|'re|'ve|'m|'ll|'d)?"
    r"|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n/]*|\s*[\r\n]+|\s+(?!\S)|\s+"
)
SPECIAL = {"<|endoftext|>": 199999, "<|endofprompt|>": 200018}
MIN_BYTES = 100_000
GOAL = 0.5  # compress at most half the time of one tiktoken count


def build_tiktoken() -> tiktoken.Encoding:
    ranks = tiktoken.load.load_tiktoken_bpe(str(RANKS))
    return tiktoken.Encoding(name="o200k_base", pat_str=PATTERN, mergeable_ranks=ranks, special_tokens=SPECIAL)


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
    enc = build_tiktoken()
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
              f"nimbrel {ours * 1000:.1f} ms, tiktoken count {theirs * 1000:.1f} ms (CPU), "
              f"ratio {ratio:.2f}x")
    print(f"compress of corpus JSON >= 100 KB: worst {worst:.2f}x the tiktoken count "
          f"(goal <= {GOAL}x)")
    return 0


if __name__ == "__main__":
    sys.exit(main())

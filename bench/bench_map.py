#!/usr/bin/env python3
"""The token map (`nimbrel_map.token_map`) on payloads of about 10 MB: time, boxes, page size.

Payloads: the shared corpus' JSON documents as the records of one array (much of it repeated, so
the value dictionary takes most of it), generated records whose values rarely repeat (every member
of every record costs, the slowest case), and the corpus' logs repeated; the bundled examples
stand in for the corpus when it is absent. The reference in the same run is one `nimbrel.compress`
of the same payload, which the map calls once itself; what the map adds is the scan of the payload
and of the output, the walk onto the boxes and the token counts of the slices.

    python3 bench/bench_map.py [--corpus DIR] [--megabytes N]
"""

from __future__ import annotations

import argparse
import json
import os
import random
import time
from pathlib import Path

import nimbrel
import nimbrel_map

ROOT = Path(__file__).resolve().parent.parent
EXAMPLES = ROOT / "examples"
CORPUS = Path(os.environ.get("NIMBREL_CORPUS", ROOT.parent / "shared" / "corpus"))


def json_payload(corpus: Path, size: int) -> bytes:
    sources = sorted(corpus.glob("*.json")) if corpus.is_dir() else []
    sources = sources or [EXAMPLES / "api_issues_page.json"]
    documents = [json.loads(p.read_bytes()) for p in sources]
    records, total, i = [], 0, 0
    while total < size:
        record = {"id": i, "source": sources[i % len(sources)].name, "data": documents[i % len(documents)],
                  "seq": [i, i * 7 % 1000, f"run-{i}"]}
        text = json.dumps(record, indent=1)
        records.append(record)
        total += len(text) + 2
        i += 1
    return json.dumps({"records": records}, indent=1).encode()


WORDS = "alpha beta gamma delta epsilon zeta theta kappa lambda sigma omega".split()


def unique_records(size: int) -> bytes:
    """Records with few repeated values (nothing for the value dictionary): every member costs."""
    rng = random.Random(1)
    records, total, i = [], 0, 0
    while total < size:
        record = {"id": i, "level": rng.choice(["info", "warn", "error"]), "host": f"host-{rng.randrange(50)}",
                  "ms": round(rng.random() * 100, 3), "msg": " ".join(rng.choice(WORDS) for _ in range(rng.randrange(3, 12))),
                  "tags": [rng.choice(WORDS) for _ in range(3)],
                  "user": {"name": f"{rng.choice(WORDS)}{rng.randrange(999)}", "ok": rng.random() < 0.5}}
        records.append(record)
        total += len(json.dumps(record)) + 1
        i += 1
    return json.dumps({"records": records}).encode()


def text_payload(corpus: Path, size: int) -> bytes:
    sources = sorted(corpus.glob("*.log")) if corpus.is_dir() else []
    sources = sources or [EXAMPLES / "app.log"]
    text = b"".join(p.read_bytes() for p in sources)
    return (text * (size // len(text) + 1))[:size].rsplit(b"\n", 1)[0] + b"\n"


def measure(name: str, payload: bytes, fmt: str) -> None:
    start = time.perf_counter()
    report = nimbrel.compress(payload, format=fmt).report
    compress_time = time.perf_counter() - start
    start = time.perf_counter()
    page = nimbrel_map.token_map(payload, format=fmt)
    map_time = time.perf_counter() - start
    boxes = sum(1 for _ in page.root.walk())
    assert (page.root.before, page.root.after) == (report.original_tokens, report.compressed_tokens)
    print(f"{name}: {len(payload) / 1e6:.1f} MB, {report.original_tokens} -> {report.compressed_tokens} "
          f"tokens, {boxes} boxes, page {len(page) / 1e3:.0f} kB; map {map_time:.2f} s, "
          f"compress alone {compress_time:.2f} s")
    print(f"summary: map of {name} ({len(payload) / 1e6:.0f} MB) | {map_time:.2f} s | "
          f"compress {compress_time:.2f} s | {map_time / compress_time:.1f}x")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--corpus", type=Path, default=CORPUS)
    parser.add_argument("--megabytes", type=float, default=10.0)
    args = parser.parse_args()
    size = int(args.megabytes * 1e6)
    measure("JSON records", json_payload(args.corpus, size), "json")
    measure("unique JSON records", unique_records(size), "json")
    measure("log text", text_payload(args.corpus, size), "plain_text")


if __name__ == "__main__":
    main()

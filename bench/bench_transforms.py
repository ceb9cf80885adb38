#!/usr/bin/env python3
"""Throughput of the lossless transforms on ~10 MB inputs, and the value dictionary against its
literal form on a deep document.

Drives `tool_transforms_cli` (built with the C++ tests) in its timing mode, which reads the input
once and reports the best of N runs of one transform, so process start-up and I/O are not timed.
The literal dictionary serialises every subtree while counting and again while replacing, so its
cost grows with size times depth; the engine's version finds repeats bottom-up in one pass. Both
produce the same bytes, which this script checks.

Two shapes that once cost time quadratic in their width are timed at two sizes, where linear work
shows as a time ratio near the size ratio: unfolding a column frame whose column names repeat one
name (each cell looked its name up in the item built so far), and folding records whose keys come
in a different order in every item (each key looked up in the first item's keys).

The value dictionary on a document of many doubles is timed as the input doubles four times, in
seconds per MB: linear work keeps that figure flat, while a lookup that degrades with the number of
distinct values makes it double with every row (doubles like 0.5, 1.0, 1.5 differ only in their
high bits, and a table indexed by low bits once put them all in one run of slots).

    python3 bench/bench_transforms.py [--cli PATH] [--runs N] [--mb SIZE]
"""

from __future__ import annotations

import argparse
import json
import os
import random
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
MB = 1 << 20


def default_cli() -> Path:
    tools = Path(os.environ.get("NIMBREL_TOOLS_DIR", ROOT / "build" / "cpp" / "tests"))
    return tools / "tool_transforms_cli"


def records(size: int, rng: random.Random) -> list:
    out, total = [], 0
    tags = ["backend", "frontend", "infrastructure-and-platform", "documentation-needed"]
    while total < size:
        r = {"id": len(out), "user": f"user{rng.randrange(5000)}", "status": rng.choice(["open", "closed"]),
             "score": round(rng.random() * 100, 3), "labels": rng.sample(tags, 2),
             "assignee": {"login": f"dev{rng.randrange(40)}", "team": "platform-engineering-group"}}
        out.append(r)
        total += 170
    return out


def json_records(size: int) -> bytes:
    return json.dumps(records(size, random.Random(1)), indent=1).encode()


def schema_document(size: int) -> bytes:
    rng = random.Random(2)
    props, total = {}, 0
    while total < size:
        name = f"field_{len(props)}"
        props[name] = {"type": "string", "description": f"the {name} of the account",
                       "examples": [f"example-{rng.randrange(10**6)}" for _ in range(6)]}
        total += 200
    return json.dumps({"type": "object", "properties": props}).encode()


def deep_document(size: int, depth: int) -> bytes:
    # The records sit under `depth` levels of wrapping objects; every level is a subtree holding
    # the whole payload.
    doc: object = records(size, random.Random(3))
    for level in range(depth):
        doc = {"level": level, "meta": {"kind": "wrapper-level-description"}, "child": doc}
    return json.dumps(doc, separators=(",", ":")).encode()


def log_text(size: int) -> bytes:
    rng = random.Random(4)
    lines, total = [], 0
    while total < size:
        kind = rng.random()
        if kind < 0.5:
            line = (f"2024-06-01T12:{rng.randrange(60):02d}:{rng.randrange(60):02d}Z INFO GET /api/v1/items/"
                    f"{rng.randrange(10**6)} status={rng.choice([200, 404])} took={rng.randrange(900)}ms")
        elif kind < 0.8:
            line = f"worker-{rng.randrange(16)} heartbeat ok pid={rng.randrange(40000)} mem=0x{rng.randrange(1 << 32):x}"
        else:
            line = "WARN connection pool exhausted, retrying"
        for _ in range(rng.choice([1, 1, 1, 4])):
            lines.append(line)
            total += len(line) + 1
    return ("\n".join(lines) + "\n").encode()


def diff_text(size: int) -> bytes:
    rng = random.Random(5)
    parts, total = [], 0
    while total < size:
        f = f"src/module_{len(parts)}.py"
        hunk = [f"diff --git a/{f} b/{f}", "index 1234567..89abcde 100644", f"--- a/{f}", f"+++ b/{f}",
                "@@ -10,7 +10,7 @@ def handler(request):"]
        hunk += [f"     context line {i} = compute(value_{i})" for i in range(3)]
        hunk += [f"-    old = {rng.randrange(1000)}", f"+    new = {rng.randrange(1000)}"]
        hunk += [f"     trailing context {i}" for i in range(3)]
        text = "\n".join(hunk) + "\n"
        parts.append(text)
        total += len(text)
    return "".join(parts).encode()


def repeated_column_frame(columns: int) -> bytes:
    # One row over `columns` distinct names, then the first name once more.
    names = [f"c{i}" for i in range(columns)] + ["c0"]
    frame = {"__nb_cols__": names, "__nb_rows__": [list(range(len(names)))]}
    return json.dumps(frame, separators=(",", ":")).encode()


def shuffled_records(items: int, keys: int, shuffle: bool) -> bytes:
    rng = random.Random(6)
    names = [f"key_{k}" for k in range(keys)]
    out = []
    for i in range(items):
        order = names[:]
        if shuffle and i:
            rng.shuffle(order)
        out.append({k: i for k in order})
    return json.dumps(out, separators=(",", ":")).encode()


def many_doubles(count: int) -> bytes:
    return json.dumps([i * 0.5 for i in range(count)]).encode()


def float_records(count: int) -> bytes:
    return json.dumps([{"id": i, "value": i * 0.25 + 0.125} for i in range(count)]).encode()


def doubling_rows(label: str, cli: Path, command: str, make, first: int, runs: int) -> None:
    print(f"  {label}")
    for step in range(5):
        data = make(first << step)
        seconds, _ = run(cli, command, data, runs)
        print(f"    {first << step:>9} values {len(data) / MB:7.2f} MB {seconds:8.3f} s "
              f"{seconds / (len(data) / MB) * 1000:8.1f} ms/MB")


def growth_line(label: str, cli: Path, command: str, small: bytes, large: bytes, runs: int) -> None:
    t_small, _ = run(cli, command, small, runs)
    t_large, _ = run(cli, command, large, runs)
    print(f"  {label:<34}{len(small) / 1024:7.0f} KB {t_small:8.3f} s  {len(large) / 1024:7.0f} KB "
          f"{t_large:8.3f} s  time x{t_large / t_small:.1f} for size x{len(large) / len(small):.1f}")


def run(cli: Path, command: str, data: bytes, runs: int) -> tuple[float, int]:
    out = subprocess.run([str(cli), "--time", str(runs), command], input=data, capture_output=True, check=True)
    seconds, size = out.stdout.split()
    return float(seconds), int(size)


def output_of(cli: Path, command: str, data: bytes) -> bytes:
    return subprocess.run([str(cli), command], input=data, capture_output=True, check=True).stdout


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--cli", type=Path, default=default_cli())
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--mb", type=float, default=10.0)
    args = ap.parse_args()
    if not args.cli.exists():
        print(f"{args.cli} is missing: build the C++ tests first (make cpp)", file=sys.stderr)
        return 1
    size = int(args.mb * MB)
    cli = args.cli

    records_json = json_records(size)
    folded = output_of(cli, "fold_json", records_json)
    dicted = output_of(cli, "dict_json", records_json)
    logs = log_text(size)
    folded_log = output_of(cli, "fold_log", logs)
    diff = diff_text(size)
    cases = [
        ("fold_json", "records", records_json),
        ("unfold_json", "folded records", folded),
        ("dict_json", "records", records_json),
        ("undict_json", "dictionary frame", dicted),
        ("compact_schema", "schema with examples", schema_document(size)),
        ("fold_log", "access log", logs),
        ("unfold_log", "folded access log", folded_log),
        ("compact_logs", "access log", logs),
        ("compact_diff_keep", "unified diff", diff),
        ("compact_diff_drop", "unified diff", diff),
    ]
    print(f"{'transform':<20}{'input':<22}{'in MB':>8}{'out MB':>8}{'MB/s':>9}")
    for command, label, data in cases:
        seconds, out_size = run(cli, command, data, args.runs)
        print(f"{command:<20}{label:<22}{len(data) / MB:8.2f}{out_size / MB:8.2f}{len(data) / MB / seconds:9.1f}")

    depth = 100
    deep = deep_document(size, depth)
    fast, fast_size = run(cli, "dict_json", deep, args.runs)
    literal, literal_size = run(cli, "dict_json_literal", deep, 1)
    same = output_of(cli, "dict_json", deep) == output_of(cli, "dict_json_literal", deep)
    print(f"\nvalue dictionary on a {len(deep) / MB:.1f} MB document nested {depth} levels deep:")
    print(f"  bottom-up ids        {fast:8.3f} s  {len(deep) / MB / fast:8.1f} MB/s")
    print(f"  literal (per level)  {literal:8.3f} s  {len(deep) / MB / literal:8.1f} MB/s")
    print(f"  speed-up {literal / fast:.1f}x, identical output: {same and fast_size == literal_size}")

    print("\nlinear growth (time ratio near the size ratio):")
    growth_line("unfold_json, repeated column name", cli, "unfold_json", repeated_column_frame(50_000),
                repeated_column_frame(100_000), args.runs)
    growth_line("fold_json, keys in shuffled order", cli, "fold_json", shuffled_records(200, 500, True),
                shuffled_records(200, 1000, True), args.runs)
    growth_line("fold_json, keys in one order", cli, "fold_json", shuffled_records(200, 500, False),
                shuffled_records(200, 1000, False), args.runs)

    print("\nvalue dictionary as the input doubles (ms/MB flat when linear):")
    doubling_rows("[i * 0.5 for i in range(n)]", cli, "dict_json", many_doubles, 50_000, args.runs)
    doubling_rows("records with a float field", cli, "dict_json", float_records, 20_000, args.runs)
    return 0


if __name__ == "__main__":
    sys.exit(main())

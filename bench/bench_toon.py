"""TOON encode and decode of a ~10 MB document: nimbrel's TOON block against PyPI toon-format.

Both sides are timed in process without I/O: toon-format's dumps/loads on Python objects, and the
C++ encoder/decoder on parsed values through the `bench` mode of the `toon_cli` test tool. The
document mixes a large table (uniform records), list items with nested objects, and inline arrays.

A second line times the encoding of a table whose rows list their keys in a different order each,
at two widths: linear work shows as a time ratio near the size ratio (each key was once looked up
among the header's fields one by one).

Run: make bench (or python3 bench/bench_toon.py after make test-cpp). NIMBREL_TOON_CLI overrides the
tool's path.
"""

import json
import os
import pathlib
import random
import subprocess
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
TOOL = pathlib.Path(os.environ.get("NIMBREL_TOON_CLI", ROOT / "build" / "cpp" / "tests" / "tool_toon_cli"))


def make_document(target_bytes: int):
    rng = random.Random(9)
    rows, items = [], []
    size = 0
    while size < target_bytes:
        rows.append({
            "id": rng.randrange(10**9),
            "user": "user-%d" % rng.randrange(10**6),
            "score": round(rng.random() * 100, 3),
            "active": rng.random() < 0.5,
            "city": rng.choice(["Paris", "Lyon", "Kyoto", "São Paulo", "New York, NY"]),
        })
        items.append({
            "name": "item %d" % rng.randrange(10**6),
            "tags": [rng.choice(["alpha", "beta", "gamma", "délta", "日本"]) for _ in range(3)],
            "meta": {"created": "2024-01-%02d" % rng.randint(1, 28), "note": rng.choice(["ok", "a: b", ""])},
        })
        size += 210
    return {"rows": rows, "items": items, "total": len(rows)}


def shuffled_table(keys: int, rows: int = 200):
    rng = random.Random(10)
    names = ["field_%d" % k for k in range(keys)]
    table = []
    for i in range(rows):
        order = names[:]
        if i:
            rng.shuffle(order)
        table.append({k: i for k in order})
    return {"rows": table}


def cpp_bench(doc, rounds):
    done = subprocess.run([str(TOOL), "bench", str(rounds)], input=json.dumps(doc).encode(),
                          capture_output=True, check=True)
    return json.loads(done.stdout)


def best_of(rounds, fn):
    best = float("inf")
    result = None
    for _ in range(rounds):
        start = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - start)
    return best, result


def main() -> int:
    try:
        import toon_format
    except ImportError:
        print("toon-format is not installed", file=sys.stderr)
        return 1
    if not TOOL.exists():
        print(f"{TOOL} missing: run make test-cpp first", file=sys.stderr)
        return 1
    doc = make_document(10 * 1024 * 1024)
    text = json.dumps(doc, ensure_ascii=False)
    rounds = 3
    ref_encode, toon = best_of(rounds, lambda: toon_format.dumps(doc))
    ref_decode, _ = best_of(rounds, lambda: toon_format.loads(toon))
    done = subprocess.run([str(TOOL), "bench", str(rounds)], input=text.encode(),
                          capture_output=True, check=True)
    ours = json.loads(done.stdout)
    if ours["toon_bytes"] != len(toon.encode()):
        print("note: TOON texts differ in size "
              f"({ours['toon_bytes']} vs {len(toon.encode())} bytes)")
    mb = len(toon.encode()) / 1e6
    print(f"TOON document: {mb:.1f} MB of TOON from {len(text.encode()) / 1e6:.1f} MB of JSON")
    for what, ref, cpp in (("encode", ref_encode, ours["encode_s"]), ("decode", ref_decode, ours["decode_s"])):
        print(f"{what}: nimbrel {cpp * 1000:.1f} ms, toon-format {ref * 1000:.1f} ms, "
              f"ratio {ref / cpp:.1f}x faster")
    small, large = cpp_bench(shuffled_table(500), rounds), cpp_bench(shuffled_table(1000), rounds)
    print(f"table rows in shuffled key order: encode {small['encode_s'] * 1000:.1f} ms at 500 fields, "
          f"{large['encode_s'] * 1000:.1f} ms at 1000 fields "
          f"(time x{large['encode_s'] / small['encode_s']:.1f} for size x2.0)")
    return 0


if __name__ == "__main__":
    sys.exit(main())

"""Parse + compact write of a ~20 MB JSON document: nimbrel's JSON block against Python's json.

Run: make bench (or .venv/bin/python bench/bench_json.py after make test-cpp).
"""

import json
import pathlib
import random
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
TOOL = ROOT / "build" / "cpp" / "tests" / "tool_json_roundtrip"


def make_document(target_bytes: int) -> str:
    rng = random.Random(5)
    records = []
    size = 0
    while size < target_bytes:
        rec = {
            "id": rng.randrange(10**9),
            "name": "user-%d" % rng.randrange(10**6),
            "email": "someone%d@example.com" % rng.randrange(10**5),
            "score": rng.random() * 100,
            "active": rng.random() < 0.5,
            "tags": [rng.choice(["alpha", "beta", "gamma", "délta", "日本"]) for _ in range(3)],
            "address": {"city": rng.choice(["Paris", "Lyon", "Kyoto"]), "zip": "%05d" % rng.randrange(10**5)},
            "note": None,
        }
        records.append(rec)
        size += 230
    return json.dumps({"data": records, "total": len(records)}, indent=2, ensure_ascii=False)


def main() -> int:
    if not TOOL.exists():
        print(f"{TOOL} missing: run make test-cpp first", file=sys.stderr)
        return 1
    text = make_document(20 * 1024 * 1024)
    mb = len(text.encode()) / 1e6
    rounds = 3
    start = time.perf_counter()
    for _ in range(rounds):
        json.dumps(json.loads(text), separators=(",", ":"), ensure_ascii=False)
    python_s = (time.perf_counter() - start) / rounds
    with tempfile.NamedTemporaryFile(suffix=".json") as f:
        f.write(text.encode())
        f.flush()
        out = subprocess.run([TOOL, "--bench", f.name, str(rounds)], check=True, capture_output=True, text=True)
    ours_s = float(out.stdout.split()[0])
    print(f"json parse+compact write, {mb:.1f} MB: nimbrel {ours_s*1000:.0f} ms ({mb/ours_s:.0f} MB/s), "
          f"python json {python_s*1000:.0f} ms ({mb/python_s:.0f} MB/s), ratio {python_s/ours_s:.1f}x")
    return 0


if __name__ == "__main__":
    sys.exit(main())

"""Parse + compact write of a ~20 MB JSON document: nimbrel's JSON block against Python's json.

Run: make bench (or .venv/bin/python bench/bench_json.py after make test-cpp). NIMBREL_TOOLS_DIR
selects another build's tests/ directory; NIMBREL_BENCH_REPEATS sets how many alternating runs
each side gets (default 5).
"""

import json
import os
import pathlib
import random
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
# NIMBREL_TOOLS_DIR points at another build's tests/ directory (as for the pytest suite).
TOOLS_DIR = pathlib.Path(os.environ.get("NIMBREL_TOOLS_DIR", ROOT / "build" / "cpp" / "tests"))
TOOL = TOOLS_DIR / "tool_json_roundtrip"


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


def python_round(text: str) -> float:
    start = time.perf_counter()
    json.dumps(json.loads(text), separators=(",", ":"), ensure_ascii=False)
    return time.perf_counter() - start


def tool_round(path: str, rounds: int) -> float:
    out = subprocess.run([TOOL, "--bench", path, str(rounds)], check=True, capture_output=True, text=True)
    return float(out.stdout.split()[0])


def main() -> int:
    if not TOOL.exists():
        print(f"{TOOL} missing: run make test-cpp first", file=sys.stderr)
        return 1
    text = make_document(20 * 1024 * 1024)
    mb = len(text.encode()) / 1e6
    # The two sides alternate and each keeps its best time: on a shared, loaded machine the minimum
    # is the stable figure, and alternating exposes both to the same conditions.
    repeats = int(os.environ.get("NIMBREL_BENCH_REPEATS", "5"))
    python_s = ours_s = float("inf")
    with tempfile.NamedTemporaryFile(suffix=".json") as f:
        f.write(text.encode())
        f.flush()
        for _ in range(repeats):
            python_s = min(python_s, python_round(text))
            ours_s = min(ours_s, tool_round(f.name, 2))
    print(f"json parse+compact write, {mb:.1f} MB (best of {repeats}): nimbrel {ours_s*1000:.0f} ms "
          f"({mb/ours_s:.0f} MB/s), python json {python_s*1000:.0f} ms ({mb/python_s:.0f} MB/s), "
          f"ratio {python_s/ours_s:.1f}x")
    return 0


if __name__ == "__main__":
    sys.exit(main())

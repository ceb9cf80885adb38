"""nimbrel's JSON block and `decode` against Python's json, on a ~30 MB document (20 MB of records
pretty-printed), in one run:

- parse + compact write of the pretty-printed document: the C++ reader and writer (through the
  `tool_json_roundtrip` test tool) against json.loads + json.dumps;
- `nimbrel.decode` of the document's compact form, which holds no frames (the default "auto" and
  "json"), against json.loads + json.dumps of the same text.

Both sides alternate and each keeps its best time. On a shared, loaded machine the minimum is the
stable figure, and alternating exposes both sides to the same conditions; the CPU time of the
process is given next to the wall-clock time, since it is not stretched by waiting for a core.

Each side runs its rounds in one long-lived process: Python's in this one, the C++ side's in one
tool process that runs a round per request (`--serve`), so both reuse the heap earlier rounds grew,
as a program that parses documents again and again does. The C++ side is also timed in a fresh
process per repeat (best of its two rounds, `--bench`), where a round also pays for growing the
heap and faulting its pages in.

Run: make bench (or .venv/bin/python bench/bench_json.py after make test-cpp and make install).
NIMBREL_TOOLS_DIR selects another build's tests/ directory; NIMBREL_BENCH_REPEATS sets how many
alternating runs each side gets (default 5).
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


class Best:
    """The best wall-clock and CPU seconds seen."""

    def __init__(self) -> None:
        self.wall = self.cpu = float("inf")

    def add(self, wall: float, cpu: float) -> None:
        self.wall = min(self.wall, wall)
        self.cpu = min(self.cpu, cpu)


def timed(best: Best, fn) -> None:
    wall, cpu = time.perf_counter(), time.process_time()
    fn()
    best.add(time.perf_counter() - wall, time.process_time() - cpu)


def python_round(text: str) -> None:
    json.dumps(json.loads(text), separators=(",", ":"), ensure_ascii=False)


def fresh_process_rounds(best: Best, path: str, rounds: int) -> None:
    out = subprocess.run([TOOL, "--bench", path, str(rounds)], check=True, capture_output=True, text=True)
    wall, cpu, _ = out.stdout.split()
    best.add(float(wall), float(cpu))


class ToolProcess:
    """One tool process that runs a timed round per request and keeps its heap in between."""

    def __init__(self, path: str) -> None:
        self.proc = subprocess.Popen([TOOL, "--serve", path], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)

    def round(self, best: Best) -> None:
        self.proc.stdin.write("\n")
        self.proc.stdin.flush()
        wall, cpu, _ = self.proc.stdout.readline().split()
        best.add(float(wall), float(cpu))

    def close(self) -> None:
        self.proc.stdin.close()
        self.proc.wait()


def row(what: str, mb: float, runs: str, ours: Best, python: Best) -> None:
    print(f"{what}, {mb:.1f} MB ({runs}): nimbrel {ours.wall * 1000:.0f} ms "
          f"({mb / ours.wall:.0f} MB/s), python json {python.wall * 1000:.0f} ms, "
          f"ratio {python.wall / ours.wall:.1f}x; CPU time {ours.cpu * 1000:.0f} ms vs "
          f"{python.cpu * 1000:.0f} ms, ratio {python.cpu / ours.cpu:.1f}x")


def summary(what: str, ours: Best, python: Best) -> None:
    print(f"summary: {what} | {ours.wall * 1000:.0f} ms, CPU {ours.cpu * 1000:.0f} ms | "
          f"json.loads + json.dumps {python.wall * 1000:.0f} ms, CPU {python.cpu * 1000:.0f} ms | "
          f"{python.wall / ours.wall:.1f}x, CPU {python.cpu / ours.cpu:.1f}x")


def main() -> int:
    if not TOOL.exists():
        print(f"{TOOL} missing: run make test-cpp first", file=sys.stderr)
        return 1
    import nimbrel

    text = make_document(20 * 1024 * 1024)
    compact = json.dumps(json.loads(text), separators=(",", ":"), ensure_ascii=False)
    compact_bytes = compact.encode()
    if nimbrel.decode(compact_bytes, from_format="json") != compact_bytes:
        print("decode changed a document without frames", file=sys.stderr)
        return 1
    repeats = int(os.environ.get("NIMBREL_BENCH_REPEATS", "5"))
    python_pretty, ours_pretty, ours_fresh = Best(), Best(), Best()
    python_compact, ours_auto, ours_json = Best(), Best(), Best()
    with tempfile.NamedTemporaryFile(suffix=".json") as f:
        f.write(text.encode())
        f.flush()
        tool = ToolProcess(f.name)
        try:
            for _ in range(repeats):
                for _ in range(2):
                    timed(python_pretty, lambda: python_round(text))
                    tool.round(ours_pretty)
                fresh_process_rounds(ours_fresh, f.name, 2)
                timed(python_compact, lambda: python_round(compact))
                timed(ours_auto, lambda: nimbrel.decode(compact_bytes))
                timed(ours_json, lambda: nimbrel.decode(compact_bytes, from_format="json"))
        finally:
            tool.close()
    pretty_mb = len(text.encode()) / 1e6
    row("json parse+compact write", pretty_mb, f"best of {2 * repeats} runs per side", ours_pretty,
        python_pretty)
    row("  the same, nimbrel in a fresh process per repeat", pretty_mb,
        f"best of 2 rounds in each of {repeats} processes", ours_fresh, python_pretty)
    mb = len(compact_bytes) / 1e6
    runs = f"best of {repeats} runs per side"
    row("decode of compact json without frames", mb, runs, ours_auto, python_compact)
    row("  the same with from_format=\"json\"", mb, runs, ours_json, python_compact)
    # Headline rows for the summary of bench/run_all.py: what | nimbrel | reference | ratio.
    summary("JSON parse + compact write (bench_json.py)", ours_pretty, python_pretty)
    summary("JSON parse + compact write, nimbrel in a fresh process (bench_json.py)", ours_fresh,
            python_pretty)
    summary("decode of compact JSON without frames (bench_json.py)", ours_auto, python_compact)
    return 0


if __name__ == "__main__":
    sys.exit(main())

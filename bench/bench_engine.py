#!/usr/bin/env python3
"""nimbrel_engine on the shared corpus: tokens per file against the nimbrel module and the TOON
reference, exact round trips, speed against tiktoken, peak memory, and two threads against one.

For every file of the corpus manifest (../shared/corpus/manifest.json, or NIMBREL_CORPUS) it prints
the o200k_base tokens of:
  - the file itself;
  - `nimbrel.compress` with the declared format (preset balanced, JSON output);
  - `nimbrel_engine.compress` with the declared format ("declared") and with format "auto"
    ("auto"), both with encoding "auto" (JSON or TOON, whichever is smaller, for JSON documents);
  - for JSON documents, the TOON reference: PyPI toon-format's `dumps` of the parsed document.
It checks that `nimbrel_engine.decode` of each output gives back the file (as text byte for byte,
as JSON the same data in the same order), and prints totals for the whole corpus and for the logs
and command output (declared "plain_text" and "command_output").

Speed: for each file of 100 KB or more, the wall time of `nimbrel_engine.compress` (declared format)
against one tiktoken count of the same bytes, best of N alternating runs. Memory: the peak resident
set of one compress per file of 100 KB or more, and of one 20 MB log made of corpus logs, each in a
fresh process, as a multiple of the payload. Threads: the two largest logs or command outputs
compressed one after the other on one thread, then at once on two threads.

    python3 bench/bench_engine.py [--repeat N] [--no-memory]

The goals it reports against: whole corpus <= 700,000 tokens; logs and command output <= 580,000;
no file worse than the nimbrel module; no JSON file worse than the TOON reference; "auto" within 5%
of "declared"; compress at most one tiktoken count; peak memory at most 6x; two threads clearly
faster than twice one (ratio below 0.75).
"""

from __future__ import annotations

import argparse
import json
import os
import pathlib
import subprocess
import sys
import threading
import time

import nimbrel
import nimbrel_engine

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tools"))
from o200k_reference import tiktoken_o200k_base  # noqa: E402

CORPUS = pathlib.Path(os.environ.get("NIMBREL_CORPUS", ROOT.parent / "shared" / "corpus"))
LARGE = 100_000
GOALS = {"corpus": 700_000, "logs": 580_000, "auto": 1.05, "speed": 1.0, "memory": 6.0,
         "threads": 0.75}
TEXT_FORMATS = ("plain_text", "command_output")

# One compress of the payload first, so that the tokenizer's tables (paged in from the module file)
# and the allocator's arenas are in place; then the peak is reset and the second compress measured.
MEMORY_SCRIPT = r'''
import sys
import nimbrel_engine
path, fmt, times = sys.argv[1], sys.argv[2], int(sys.argv[3])
def status(key):
    with open("/proc/self/status") as f:
        return next(int(l.split()[1]) * 1024 for l in f if l.startswith(key + ":"))
data = open(path, "rb").read() * times
nimbrel_engine.compress(data, fmt)
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")  # resets the peak resident set to the current one
before = status("VmRSS")
out = nimbrel_engine.compress(data, fmt)
print((status("VmHWM") - before) / len(data))
'''


def count(text: bytes) -> int:
    return nimbrel_engine.count_tokens(text)


def toon_reference(data: bytes) -> int | None:
    try:
        import toon_format
    except ImportError:
        return None
    return count(toon_format.dumps(json.loads(data)).encode())


def redacted(data: bytes, fmt: str) -> bytes:
    """What decoding must give back: the payload after redaction, JSON as compact JSON (the nimbrel
    module's conservative preset only redacts and minifies; format "auto" only redacts text)."""
    if fmt in ("json", "openai_json", "anthropic_json"):
        return nimbrel.decode(nimbrel.compress(data, format=fmt, preset="conservative").payload,
                              from_format="json")
    return nimbrel.compress(data, format="auto").payload


def round_trips(data: bytes, output: bytes, fmt: str) -> bool:
    return nimbrel_engine.decode(output) == redacted(data, fmt)


def best_wall(call, repeats: int) -> float:
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        call()
        best = min(best, time.perf_counter() - start)
    return best


def token_table(entries) -> dict:
    rows, totals = [], {"raw": 0, "nimbrel": 0, "declared": 0, "auto": 0}
    logs = dict(totals)
    worse_than_module, worse_than_toon, broken = [], [], []
    print(f"{'file':38} {'format':15} {'raw':>9} {'nimbrel':>9} {'declared':>9} {'auto':>9} "
          f"{'toon ref':>9}  form (declared) / detected")
    for entry in entries:
        name, fmt = entry["file"], entry["format"]
        data = (CORPUS / name).read_bytes()
        module = nimbrel.compress(data, format=fmt).report.compressed_tokens
        declared = nimbrel_engine.compress(data, fmt)
        auto = nimbrel_engine.compress(data)
        toon = toon_reference(data) if fmt == "json" else None
        figures = {"raw": declared.report.original_tokens, "nimbrel": module,
                   "declared": declared.report.compressed_tokens,
                   "auto": auto.report.compressed_tokens}
        for key, value in figures.items():
            totals[key] += value
            if fmt in TEXT_FORMATS:
                logs[key] += value
        if figures["declared"] > module:
            worse_than_module.append(name)
        if toon is not None and figures["declared"] > toon:
            worse_than_toon.append(f"{name} ({figures['declared']} vs {toon})")
        if not round_trips(data, declared.payload, fmt) or not round_trips(data, auto.payload, fmt):
            broken.append(name)
        record = declared.report.raw["engine"]
        print(f"{name:38} {fmt:15} {figures['raw']:>9,} {module:>9,} {figures['declared']:>9,} "
              f"{figures['auto']:>9,} {toon if toon is not None else '':>9}  "
              f"{record['form']}/{record['encoding']} / {auto.report.raw['engine']['detected_format']}")
        rows.append((name, fmt, len(data)))
    for label, t in (("whole corpus", totals), ("logs + command output", logs)):
        print(f"{label:54} {t['raw']:>9,} {t['nimbrel']:>9,} {t['declared']:>9,} {t['auto']:>9,}")
    print()
    print(f"summary: corpus tokens, nimbrel_engine declared | {totals['declared']:,} | "
          f"goal {GOALS['corpus']:,} (nimbrel {totals['nimbrel']:,}) | "
          f"{totals['declared'] / GOALS['corpus']:.2f}x")
    print(f"summary: logs + command output tokens | {logs['declared']:,} | "
          f"goal {GOALS['logs']:,} (nimbrel {logs['nimbrel']:,}) | "
          f"{logs['declared'] / GOALS['logs']:.2f}x")
    print(f"summary: corpus tokens, format auto against declared | {totals['auto']:,} | "
          f"{totals['declared']:,} | {totals['auto'] / totals['declared']:.3f}x")
    print(f"files worse than the nimbrel module: {', '.join(worse_than_module) or 'none'}")
    print(f"JSON files worse than the TOON reference: {', '.join(worse_than_toon) or 'none'}")
    print(f"round trips through nimbrel_engine.decode: "
          f"{'all exact' if not broken else 'BROKEN: ' + ', '.join(broken)}")
    return {"rows": rows}


def speed(rows, repeats: int) -> None:
    enc = tiktoken_o200k_base()
    worst = 0.0
    print("\ncompress (declared format) against one tiktoken count, wall time, best of", repeats)
    for name, fmt, size in rows:
        if size < LARGE:
            continue
        data = (CORPUS / name).read_bytes()
        text = data.decode("utf-8", "replace")
        ours = theirs = float("inf")
        for _ in range(repeats):  # alternate, so both sides meet the same load
            ours = min(ours, best_wall(lambda: nimbrel_engine.compress(data, fmt), 1))
            theirs = min(theirs, best_wall(lambda: enc.encode(text, allowed_special="all"), 1))
        worst = max(worst, ours / theirs)
        print(f"  {name:38} {size / 1e6:6.2f} MB  compress {ours * 1e3:7.1f} ms  "
              f"tiktoken {theirs * 1e3:7.1f} ms  {ours / theirs:.2f}x")
    print(f"summary: nimbrel_engine.compress against one tiktoken count, worst corpus file | "
          f"{worst:.2f}x | goal {GOALS['speed']:.1f}x | {worst / GOALS['speed']:.2f}")


def memory(rows) -> None:
    cases = [(name, fmt, 1) for name, fmt, size in rows if size >= LARGE]
    logs = [r for r in rows if r[1] == "plain_text"]
    biggest = max(logs, key=lambda r: r[2]) if logs else None
    if biggest:
        cases.append((biggest[0], biggest[1], max(1, 20_000_000 // biggest[2])))
    worst = 0.0
    print("\npeak memory of one compress, fresh process, as a multiple of the payload")
    for name, fmt, times in cases:
        done = subprocess.run([sys.executable, "-c", MEMORY_SCRIPT, str(CORPUS / name), fmt,
                               str(times)], capture_output=True, text=True)
        if done.returncode != 0:
            print(f"  {name}: FAILED {done.stderr.strip()[-300:]}")
            continue
        multiple = float(done.stdout)
        worst = max(worst, multiple)
        size = (CORPUS / name).stat().st_size * times
        print(f"  {name:38} x{times:<3} {size / 1e6:6.2f} MB  {multiple:.2f}x")
    print(f"summary: nimbrel_engine.compress peak memory, worst case | {worst:.2f}x | "
          f"goal {GOALS['memory']:.0f}x | {worst / GOALS['memory']:.2f}")


def threads(rows, repeats: int) -> None:
    # The two largest logs or command outputs: payloads of similar cost, so that two threads
    # can finish in about half the time (a lopsided pair caps the figure well above 0.5x).
    texts = sorted((r for r in rows if r[1] in ("plain_text", "command_output")),
                   key=lambda r: r[2], reverse=True)
    if len(texts) < 2:
        return
    pair = texts[:2]
    payloads = [((CORPUS / name).read_bytes(), fmt) for name, fmt, _ in pair]

    def one_thread():
        for data, fmt in payloads:
            nimbrel_engine.compress(data, fmt)

    def two_threads():
        workers = [threading.Thread(target=nimbrel_engine.compress, args=p) for p in payloads]
        for w in workers:
            w.start()
        for w in workers:
            w.join()

    one = two = float("inf")
    for _ in range(repeats):
        one = min(one, best_wall(one_thread, 1))
        two = min(two, best_wall(two_threads, 1))
    print(f"\n{pair[0][0]} and {pair[1][0]}: one thread {one * 1e3:.1f} ms, "
          f"two threads {two * 1e3:.1f} ms")
    print(f"summary: two threads on different payloads against one thread doing both | "
          f"{two / one:.2f}x | goal below {GOALS['threads']:.2f}x | {two / one / GOALS['threads']:.2f}")


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=int(os.environ.get("NIMBREL_BENCH_REPEATS", 5)))
    parser.add_argument("--no-memory", action="store_true")
    args = parser.parse_args()
    manifest = CORPUS / "manifest.json"
    if not manifest.is_file():
        print(f"skipped: no corpus at {CORPUS}")
        return
    entries = json.loads(manifest.read_text())
    table = token_table(entries)
    speed(table["rows"], args.repeat)
    if not args.no_memory:
        memory(table["rows"])
    threads(table["rows"], args.repeat)


if __name__ == "__main__":
    main()

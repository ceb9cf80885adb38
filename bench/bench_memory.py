"""Peak memory of one compress call on a payload of hundreds of MB, as a multiple of the payload.

A JSON API dump (pretty-printed records: minify, field fold and value dictionary all apply) and a
log text (log field fold applies) are written to a temporary file; a fresh process per case reads
the file, compresses it once, and reports its peak resident set size. The multiple is
(peak RSS - RSS of the process before it read the payload) / payload size, so it counts the caller's
own copy of the payload and of the output as well as everything the engine holds. Goal: at most 6.

Run: .venv/bin/python bench/bench_memory.py [--size-mb 200] [--cases json,text,json_pruned]
"""

import argparse
import json
import os
import pathlib
import random
import resource
import subprocess
import sys
import tempfile
import time

GOAL = 6.0
WORDS = ("alpha beta gamma delta epsilon zeta theta kappa lambda sigma omega request served "
         "cache miss retry upstream timeout").split()


def rss_bytes() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def write_json(path: pathlib.Path, size: int) -> None:
    """Pretty-printed records, written in chunks so the generator itself stays small."""
    rng = random.Random(11)
    written, first = 0, True
    with open(path, "w") as f:
        f.write('{\n  "service": "api",\n  "records": [\n')
        while written < size:
            chunk = []
            for _ in range(2000):
                i = rng.randrange(10 ** 9)
                record = {
                    "id": i,
                    "level": rng.choice(["info"] * 8 + ["warn", "error"]),
                    "region": rng.choice(["eu-west-1", "us-east-1", "ap-south-1"]),
                    "user_agent": "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko)",
                    "latency_ms": round(rng.random() * 900, 3),
                    "message": " ".join(rng.choice(WORDS) for _ in range(rng.randrange(4, 16))),
                }
                text = json.dumps(record, indent=2).replace("\n", "\n    ")
                chunk.append(("    " if first else ",\n    ") + text)
                first = False
            data = "".join(chunk)
            f.write(data)
            written += len(data)
        f.write("\n  ]\n}\n")


def write_text(path: pathlib.Path, size: int) -> None:
    rng = random.Random(12)
    written = 0
    with open(path, "w") as f:
        while written < size:
            lines = [f"2024-06-11T12:{rng.randrange(60):02d}:{rng.randrange(60):02d} "
                     f"{rng.choice(['INFO', 'INFO', 'WARN'])} worker-{rng.randrange(32)} "
                     f"handled request {rng.randrange(10 ** 6)} in {rng.randrange(900)} ms "
                     f"({rng.choice(WORDS)})\n" for _ in range(5000)]
            data = "".join(lines)
            f.write(data)
            written += len(data)


CASES = {
    "json": ("json", write_json, False),
    "json_pruned": ("json", write_json, True),
    "text": ("plain_text", write_text, False),
}


def child(path: str, fmt: str, store: str | None) -> None:
    """Runs in a fresh process: read, compress once, print one JSON line of measurements."""
    import nimbrel

    nimbrel.inspect(b"{}", format="json")  # builds the tokenizer before the baseline
    before = rss_bytes()
    payload = pathlib.Path(path).read_bytes()
    kwargs = {}
    if store:
        kwargs["pruning"] = nimbrel.PruningPolicy(keep_ratio=0.5, retrieval_store=store)
    start = time.perf_counter()
    result = nimbrel.compress(payload, format=fmt, **kwargs)
    seconds = time.perf_counter() - start
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    print(json.dumps({"payload": len(payload), "output": len(result.payload), "seconds": seconds,
                      "before": before, "peak": peak,
                      "tokens": [result.report.original_tokens, result.report.compressed_tokens]}))


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size-mb", type=float, default=float(os.environ.get("NIMBREL_BENCH_MEMORY_MB", 200)))
    parser.add_argument("--cases", default="json,text")
    parser.add_argument("--child", nargs=3, metavar=("PATH", "FORMAT", "STORE"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        path, fmt, store = args.child
        child(path, fmt, store if store != "-" else None)
        return 0

    size = int(args.size_mb * 1024 * 1024)
    worst = 0.0
    print(f"{'case':<12} {'payload MB':>10} {'output MB':>9} {'seconds':>8} {'tokens in':>11} "
          f"{'tokens out':>11} {'peak MB':>8} {'multiple':>8}")
    with tempfile.TemporaryDirectory() as tmp:
        for name in args.cases.split(","):
            fmt, writer, pruned = CASES[name]
            path = pathlib.Path(tmp) / f"{writer.__name__}.payload"
            if not path.exists():
                writer(path, size)
            store = str(pathlib.Path(tmp) / "store") if pruned else "-"
            proc = subprocess.run([sys.executable, __file__, "--child", str(path), fmt, store],
                                  capture_output=True, text=True)
            if proc.returncode != 0:
                print(f"{name}: FAILED\n{proc.stderr[-2000:]}")
                return 1
            m = json.loads(proc.stdout)
            multiple = (m["peak"] - m["before"]) / m["payload"]
            worst = max(worst, multiple)
            mb = 1024 * 1024
            print(f"{name:<12} {m['payload'] / mb:>10.1f} {m['output'] / mb:>9.1f} {m['seconds']:>8.1f} "
                  f"{m['tokens'][0]:>11} {m['tokens'][1]:>11} {m['peak'] / mb:>8.0f} {multiple:>7.2f}x")
    print(f"worst peak RSS: {worst:.2f}x the payload (goal: at most {GOAL:.0f}x)")
    # Headline row for the summary of bench/run_all.py: what | nimbrel | reference | ratio.
    print(f"summary: peak memory of compress, {args.size_mb:.0f} MB payloads ({args.cases}) | "
          f"{worst:.2f}x the payload | goal {GOAL:.0f}x | {worst / GOAL:.2f} of the goal")
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Secret redaction throughput, and linear time on inputs built to defeat backtracking.

Drives the `tool_redact_cli` tool (built with the C++ tests) in its timing mode, which reports
the best of several runs in thread CPU time. For every input shape it prints the throughput of
`redact` on 10 MB, the time of `contains_secret` on 10 MB (it stops at the first match), and the
40 MB / 10 MB time ratio of `redact`. Linear time shows as the ratio of the baseline, a text
without a single trigger byte, printed first: 4 on an idle machine with large caches, more when
40 MB falls out of the last-level cache while 10 MB does not. A matcher that rescans runs the way
a backtracking engine does would take about 16 times the baseline's ratio, and in practice not
finish: the `regex` module took 0.14 s for 9 KB of "eyJ" repeated and 17 s for 90 KB. For the realistic shapes it
also times the `regex` module (the differential test's reference) on the 10 MB input.

    python3 bench/bench_redaction.py [--cli PATH] [--runs N]
"""

from __future__ import annotations

import argparse
import random
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
MB = 1 << 20


def repeat_to(unit: str, size: int) -> bytes:
    data = unit.encode()
    return (data * (size // len(data) + 1))[:size]


def realistic_log(size: int, with_secrets: bool) -> bytes:
    rng = random.Random(7)
    lines, total = [], 0
    while total < size:
        line = (
            f'{{"ts":"2024-06-0{rng.randrange(1, 9)}T12:{rng.randrange(60):02d}:00Z",'
            f'"level":"{rng.choice(["info", "warn", "error"])}","msg":"request served",'
            f'"path":"/api/v1/items/{rng.randrange(10**6)}","status":{rng.choice([200, 404, 500])},'
            f'"user_agent":"Mozilla/5.0 (X11; Linux x86_64)","bytes":{rng.randrange(10**5)}}}'
        )
        if with_secrets and rng.random() < 0.05:
            line += (' "auth":"Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2ln"'
                     ' "url":"https://u:p@h"')
        lines.append(line)
        total += len(line) + 1
    return ("\n".join(lines)).encode()[:size]


SHAPES = {
    # Baseline: every search runs through the whole text and finds nothing to check.
    "baseline (no triggers)": lambda n: repeat_to("xyz 0123,\n", n),
    # Adversarial: every start of a backtracking scan would run to the end of the input.
    "eyJ repeated": lambda n: repeat_to("eyJ", n),
    "eyJa.b near-miss": lambda n: repeat_to("eyJa.b ", n),
    "eyJ chained segments": lambda n: repeat_to("eyJa.", n),
    "Bearer + repeated": lambda n: repeat_to("Bearer ", n),
    "Bearer then spaces": lambda n: b"Bearer" + b" " * (n - 6),
    "bearer no space": lambda n: repeat_to("bearer", n),
    "sk- repeated": lambda n: repeat_to("sk-", n),
    "sk- 19 chars": lambda n: repeat_to("sk-abcdefghijklmnopqrs ", n),
    "AKIA repeated": lambda n: repeat_to("AKIA", n),
    "http:// repeated": lambda n: repeat_to("http://", n),
    "https://a: repeated": lambda n: repeat_to("https://a:", n),
    "long user, no @": lambda n: b"https://" + b"u" * (n // 2) + b":" + b"p" * (n // 2),
    # Floods of the bytes the searches jump to (the candidates are checked one by one).
    "'/' flood": lambda n: b"/" * n,
    "'b' flood": lambda n: b"b" * n,
    # Realistic payloads.
    "json log, no secrets": lambda n: realistic_log(n, False),
    "json log, 5% secrets": lambda n: realistic_log(n, True),
}

REALISTIC = {"json log, no secrets", "json log, 5% secrets"}


def find_cli(given: str | None) -> Path:
    if given:
        return Path(given)
    found = sorted(ROOT.glob("build/**/tool_redact_cli"), key=lambda p: p.stat().st_mtime)
    if not found:
        sys.exit("tool_redact_cli not found: build it (target tool_redact_cli) or pass --cli")
    return found[-1]


def time_cli(cli: Path, data: bytes, runs: int) -> tuple[int, float, float]:
    out = subprocess.run(
        [str(cli), "--time", str(runs)], input=data, capture_output=True, check=True
    ).stdout.split()
    return int(out[1]), float(out[2]), float(out[3])


def time_regex_reference(data: bytes) -> float:
    sys.path.insert(0, str(ROOT / "tests" / "python"))
    import regex  # noqa: F401  (the reference needs it)
    from test_redaction_reference import EXACT, reference

    t0 = time.perf_counter()
    reference(data, EXACT)
    return time.perf_counter() - t0


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cli")
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    cli = find_cli(args.cli)

    print(f"{'input':24} {'matches':>9} {'redact MB/s':>12} {'contains ms':>12} "
          f"{'40MB/10MB':>10} {'regex 10MB':>12}")
    for name, make in SHAPES.items():
        base, large = make(10 * MB), make(40 * MB)
        count, base_s, contains_s = time_cli(cli, base, args.runs)
        _, large_s, _ = time_cli(cli, large, args.runs)
        reference = f"{time_regex_reference(base) * 1000:10.1f}ms" if name in REALISTIC else ""
        print(f"{name:24} {count:9d} {10 / base_s:12.0f} {contains_s * 1000:12.3f} "
              f"{large_s / base_s:10.1f} {reference:>12}")


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""o200k_base token counting: nimbrel's counter against PyPI tiktoken, in the same run.

For each kind of text (prose, code, JSON, logs, CJK, mixed) it times `count_bytes` of the C++
tokenizer (through the `nimbrel_count --time` tool, which times inside the process) and
`len(enc.encode(text, allowed_special="all"))` of tiktoken, checks that both give the same count,
and prints the throughputs and their ratio. It also prints the time to build each tokenizer and
the resident memory each one adds, and the time to count 10 MB runs of one character (which must
grow linearly with the length).

    python3 bench/bench_tokenizer.py [--counter PATH] [--repeat N] [--cold-processes N]

The cold time is a count in a fresh process (empty piece cache, rank table not yet in the CPU
caches), the fastest over --cold-processes processes; the warm time is the fastest of --repeat
counts in one process.

The counter is tools/nimbrel_count.cpp as built by `make cpp` (build/cpp/tests/nimbrel_count).

Texts come from ../shared/corpus next to the repository (or NIMBREL_CORPUS) when it exists (real
JSON, logs, diffs) and are otherwise generated; prose is Python's own reference documentation
(pydoc_data), code is Python's standard library source, CJK text is generated from common
characters.
"""

from __future__ import annotations

import argparse
import inspect
import json
import os
import pathlib
import random
import subprocess
import sys
import time

import tiktoken

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tools"))
from o200k_reference import counter_path, tiktoken_o200k_base  # noqa: E402

# The shared corpus sits next to the repository (../shared/corpus); NIMBREL_CORPUS names another.
CORPUS = pathlib.Path(os.environ.get("NIMBREL_CORPUS", ROOT.parent / "shared" / "corpus"))
TARGET = 400_000  # bytes of text per kind


def find_counter() -> pathlib.Path:
    """The counter: NIMBREL_COUNT, else nimbrel_count in NIMBREL_TOOLS_DIR (default build/cpp/tests)."""
    path = counter_path()
    if not path.exists():
        sys.exit(f"{path} is missing: build the CMake target nimbrel_count (make cpp)")
    return path


# --------------------------------------------------------------------------------------------------
# Texts


def fill(parts: list[str], rng: random.Random) -> str:
    out, size = [], 0
    while size < TARGET:
        part = rng.choice(parts)
        out.append(part)
        size += len(part.encode())
    return "".join(out)


def prose() -> str:
    import pydoc_data.topics

    text = "\n\n".join(pydoc_data.topics.topics[k] for k in sorted(pydoc_data.topics.topics))
    return text.encode()[:TARGET].decode(errors="ignore")


def code() -> str:
    import argparse as a, collections as c, email.message as e, json.decoder as j, typing as t
    import dataclasses as d, pathlib as p, string as s, textwrap as w

    text = "".join(inspect.getsource(m) for m in (a, c, e, j, t, d, p, s, w))
    return text.encode()[:TARGET].decode(errors="ignore")


def corpus_files(suffixes: tuple[str, ...]) -> str | None:
    if not CORPUS.is_dir():
        return None
    files = sorted(f for f in CORPUS.iterdir() if f.suffix in suffixes and f.name != "manifest.json")
    text = "".join(f.read_text(errors="replace") for f in files)
    return text.encode()[:TARGET].decode(errors="ignore") if text else None


def json_text(rng: random.Random) -> str:
    found = corpus_files((".json",))
    if found:
        return found
    records = [
        {"id": i, "name": f"user{rng.randrange(10**6)}", "email": f"u{i}@example.com", "active": rng.random() < 0.5,
         "score": round(rng.random() * 100, 3), "tags": rng.sample(["red", "green", "blue", "alpha", "beta"], 2)}
        for i in range(3000)
    ]
    return json.dumps({"users": records}, indent=2)


def log_text(rng: random.Random) -> str:
    found = corpus_files((".log",))
    if found:
        return found
    levels = ["INFO", "WARN", "ERROR", "DEBUG"]
    lines = [
        f"2024-03-{rng.randint(1, 28):02d}T{rng.randint(0, 23):02d}:{rng.randint(0, 59):02d}:{rng.randint(0, 59):02d}Z "
        f"{rng.choice(levels)} [worker-{rng.randint(1, 16)}] request id={rng.getrandbits(64):016x} "
        f"path=/api/v1/items/{rng.randint(1, 99999)} status={rng.choice([200, 404, 500])} took={rng.random():.3f}s\n"
        for _ in range(4000)
    ]
    return "".join(lines)


CJK_CHARS = (
    "的一是不了人我在有他这中大来上国个到说们为子和你地出道也时年得就那要下以生会自着去之过家学对可她里后小么心多天而能好都然没日于起还发成事只作当想看文无开手十用主行方又如前所本见经头面公同三已老从动两长知民样现分将外但身些与高意进把法此实回二理美点月明其种声全工己话儿者向情部正名定女问力机给等几很业最间新什打便位因重被走电四第门相次东政海口使教西再平真听世气信北少关并内加化由却代军产入先山五太水万市眼体别处总才场师书比住员九笑性通目华报立马命张活难神数件安表原车白应路期叫死常提感金何更反合放做系计或司利受光王果亲界及今京务制解各任至清物台象记边共风战干接它许八特觉望直服毛林题建南度统色字请交爱让认算论百吃义科怎元社术结六功指思非流每青管夫连远资队跟带花快条院变联言权往展该领传近留红治决周保达办运武半候七必城父强步完革深区即求品士转量空甚众技轻程告江语英基派满式李息写呢识极令黄德收脸钱党倒未持取设始版双历越史商千片容研像找友孩站广改议形委早房音火际则首单据导影失拿网香似斯专石若兵弟谁校读志飞观争究包组造落视济喜离虽坏兴切存"
    "日本語のテキストをここに書きますひらがなカタカナ漢字東京大阪京都北海道新幹線会社学校先生電話番号住所"
)


def cjk_text(rng: random.Random) -> str:
    punct = ["，", "。", "、", "！", "？", "：", "「", "」", "\n"]
    out, size = [], 0
    while size < TARGET:
        sentence = "".join(rng.choice(CJK_CHARS) for _ in range(rng.randint(3, 30))) + rng.choice(punct)
        out.append(sentence)
        size += len(sentence.encode())
    return "".join(out)


def mixed(texts: dict[str, str], rng: random.Random) -> str:
    chunks = []
    for t in texts.values():
        b = t.encode()
        for _ in range(40):
            start = rng.randrange(len(b) - 2000)
            chunks.append(b[start:start + 2000].decode(errors="ignore"))
    rng.shuffle(chunks)
    return "".join(chunks).encode()[:TARGET].decode(errors="ignore")


def texts() -> dict[str, str]:
    rng = random.Random(1234)
    kinds = {
        "prose": prose(),
        "code": code(),
        "json": json_text(rng),
        "logs": log_text(rng),
        "cjk": cjk_text(rng),
    }
    kinds["mixed"] = mixed(kinds, rng)
    return kinds


# --------------------------------------------------------------------------------------------------
# Measurements


def run_counter(counter: pathlib.Path, data: bytes, repeat: int) -> dict:
    out = subprocess.run([str(counter), "--time", str(repeat)], input=data, capture_output=True, check=True)
    return json.loads(out.stdout)


def run_counter_cold(counter: pathlib.Path, data: bytes, repeat: int, processes: int) -> dict:
    """Like run_counter, but the first (cold) count is the fastest over `processes` fresh processes:
    one process's first count is a single short sample, easily stretched several times over by other
    work on the machine, while the fastest of a few shows the cost of the cold path itself."""
    result = run_counter(counter, data, repeat)
    for _ in range(processes - 1):
        result["first_s"] = min(result["first_s"], run_counter(counter, data, 1)["first_s"])
    return result


def time_tiktoken(enc: tiktoken.Encoding, text: str, repeat: int) -> tuple[int, float]:
    best = float("inf")
    n = 0
    for _ in range(repeat):
        t = time.perf_counter()
        n = len(enc.encode(text, allowed_special="all"))
        best = min(best, time.perf_counter() - t)
    return n, best


def tiktoken_build() -> tuple[float, float]:
    """Seconds to build tiktoken's encoding from the rank file, and the resident memory it adds
    (MiB), measured in a fresh interpreter."""
    code = (
        "import resource, time, sys\n"
        f"sys.path.insert(0, {str(pathlib.Path(__file__).parent)!r})\n"
        "import tiktoken, tiktoken.load, bench_tokenizer as b\n"
        "def rss():\n"
        "    return int(open('/proc/self/statm').read().split()[1]) * resource.getpagesize()\n"
        "r0 = rss(); t = time.perf_counter(); enc = b.tiktoken_o200k_base(); t = time.perf_counter() - t\n"
        "print(t, (rss() - r0) / 2**20)\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, check=True, text=True).stdout.split()
    return float(out[0]), float(out[1])


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--counter", type=pathlib.Path, default=None)
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--cold-processes", type=int, default=5,
                    help="fresh processes whose fastest first count is the cold time")
    args = ap.parse_args()
    counter = args.counter or find_counter()
    enc = tiktoken_o200k_base()

    print(f"counter: {counter}")
    print(f"{'kind':<7} {'bytes':>8} {'tokens':>8} {'tiktoken MB/s':>14} {'nimbrel MB/s':>13} "
          f"{'cold MB/s':>10} {'ratio':>6} {'cold ratio':>10}")
    total_bytes = total_tik = total_ours = total_cold = 0.0
    ratios = {}
    speeds = {}  # kind -> (nimbrel MB/s, tiktoken MB/s), warm
    peak_kib = 0
    for kind, text in texts().items():
        data = text.encode()
        ours = run_counter_cold(counter, data, args.repeat, max(1, args.cold_processes))
        n, tik = time_tiktoken(enc, text, args.repeat)
        if n != ours["count"]:
            sys.exit(f"count mismatch on {kind}: tiktoken {n}, nimbrel {ours['count']}")
        mb = len(data) / 1e6
        ratios[kind] = tik / ours["best_s"]
        speeds[kind] = (mb / ours["best_s"], mb / tik)
        print(f"{kind:<7} {len(data):>8} {n:>8} {mb / tik:>14.1f} {mb / ours['best_s']:>13.1f} "
              f"{mb / ours['first_s']:>10.1f} {ratios[kind]:>5.1f}x {tik / ours['first_s']:>9.1f}x")
        total_bytes += len(data)
        total_tik += tik
        total_ours += ours["best_s"]
        total_cold += ours["first_s"]
        peak_kib = max(peak_kib, ours["rss_peak_kib"])
    print(f"{'overall':<7} {int(total_bytes):>8} {'':>8} {total_bytes / 1e6 / total_tik:>14.1f} "
          f"{total_bytes / 1e6 / total_ours:>13.1f} {total_bytes / 1e6 / total_cold:>10.1f} "
          f"{total_tik / total_ours:>5.1f}x {total_tik / total_cold:>9.1f}x")
    slowest = min(ratios, key=ratios.get)
    print(f"slowest kind: {slowest} at {ratios[slowest]:.1f}x")
    # Headline rows for the summary of bench/run_all.py: what | nimbrel | reference | ratio.
    print(f"summary: o200k_base counting, six kinds, warm, one thread (bench_tokenizer.py) | "
          f"{total_bytes / 1e6 / total_ours:.1f} MB/s | tiktoken encode {total_bytes / 1e6 / total_tik:.1f} MB/s | "
          f"{total_tik / total_ours:.1f}x (slowest kind: {slowest} {ratios[slowest]:.1f}x)")
    for kind, label in (("cjk", "CJK"), ("mixed", "mixed-script")):
        if kind in speeds:
            print(f"summary: o200k_base counting, {label} | {speeds[kind][0]:.1f} MB/s | "
                  f"tiktoken encode {speeds[kind][1]:.1f} MB/s | {ratios[kind]:.1f}x")

    tik_build, tik_mem = tiktoken_build()
    ours = run_counter(counter, b"hello", 1)
    print(f"build: tiktoken {tik_build * 1e3:.1f} ms (+{tik_mem:.1f} MiB resident); "
          f"nimbrel {ours['build_s'] * 1e6:.1f} us (+{(ours['rss_built_kib'] - ours['rss_start_kib']) / 1024:.1f} MiB "
          f"resident after build)")
    print(f"nimbrel counter process peak resident memory over the kinds above: {peak_kib / 1024:.1f} MiB "
          f"(whole process, input text included)")

    print("pathological single pieces (time must grow linearly with the length):")
    rng = random.Random(9)
    word = bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(10_000_000))
    for name, make in (("letter", lambda n: b"a" * n), ("space", lambda n: b" " * n),
                       ("digit", lambda n: b"7" * n), ("random letters", lambda n: word[:n])):
        times = []
        for size in (1_000_000, 10_000_000):
            r = run_counter(counter, make(size), 1)
            times.append(r["first_s"])
        print(f"  {name:<14} 1 MB {times[0] * 1e3:8.1f} ms   10 MB {times[1] * 1e3:8.1f} ms   "
              f"({times[1] / 10 * 1e3:.2f} ms per MB)   peak {r['rss_peak_kib'] / 1024:.0f} MiB")


if __name__ == "__main__":
    main()

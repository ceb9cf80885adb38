#!/usr/bin/env python3
"""Tool results inside chat requests (`nimbrel_chat.compress_messages`): tokens and speed.

Prints, in o200k_base tokens of the tool-result texts, before and after compression:

  - the bundled chat examples (examples/chat_tool_results.*.json), with encoding "json" and "auto";
  - the chat requests of the shared corpus as they are (../shared/corpus/openai_*, anthropic_*);
  - one request per corpus payload (JSON documents, logs, command output, diffs), that payload
    being the tool result of a call; built in both shapes, which give the same figures;

and then the time of a first call on a long history (every corpus payload as one tool result
after the other) against a repeated call on the same history, whose results come from the
in-process table, for the request as Python data and as JSON bytes. The goal is a repeated call
at least 20 times faster than the first for the Python data an agent loop holds; a request given
as JSON text also pays Python's json reading and writing of the whole request on every call, which
is shown beside it. Without the corpus the history is built from the bundled examples.

    python3 bench/bench_chat.py [--corpus DIR] [--repeat N]
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import sys
import time
from pathlib import Path
from typing import Any, Callable

import nimbrel_chat

ROOT = Path(__file__).resolve().parent.parent
EXAMPLES = ROOT / "examples"
CORPUS = Path(os.environ.get("NIMBREL_CORPUS", ROOT.parent / "shared" / "corpus"))

CHAT_EXAMPLES = ["chat_tool_results.openai.json", "chat_tool_results.anthropic.json"]
# Payloads put into requests as tool results (the corpus' own chat requests are measured as they are).
PAYLOAD_SUFFIXES = (".json", ".log", ".txt", ".ndjson", ".diff")


def openai_request(texts: list[str]) -> dict[str, Any]:
    messages: list[dict[str, Any]] = [{"role": "system", "content": "You are a helpful agent."},
                                      {"role": "user", "content": "Look into it."}]
    for i, text in enumerate(texts):
        messages.append({"role": "assistant", "content": None, "tool_calls": [
            {"id": f"call_{i}", "type": "function", "function": {"name": "fetch", "arguments": "{}"}}]})
        messages.append({"role": "tool", "tool_call_id": f"call_{i}", "content": text})
    return {"model": "gpt-4o", "messages": messages}


def anthropic_request(texts: list[str]) -> dict[str, Any]:
    messages: list[dict[str, Any]] = [{"role": "user", "content": "Look into it."}]
    for i, text in enumerate(texts):
        messages.append({"role": "assistant", "content": [
            {"type": "tool_use", "id": f"toolu_{i}", "name": "fetch", "input": {}}]})
        messages.append({"role": "user", "content": [
            {"type": "tool_result", "tool_use_id": f"toolu_{i}", "content": text}]})
    return {"model": "claude", "max_tokens": 1024, "system": "You are a helpful agent.", "messages": messages}


def table(rows: list[tuple[str, ...]], header: tuple[str, ...]) -> None:
    rows = [header, *rows]
    widths = [max(len(r[i]) for r in rows) for i in range(len(header))]
    for n, r in enumerate(rows):
        print("  ".join(c.ljust(w) if i == 0 else c.rjust(w) for i, (c, w) in enumerate(zip(r, widths))))
        if n == 0:
            print("  ".join("-" * w for w in widths))


def saving(before: int, after: int) -> str:
    return f"{100.0 * (before - after) / before:.1f}%" if before else "-"


def how(rows: list[nimbrel_chat.ToolResultRow]) -> str:
    """e.g. "json:2 toon:1 kept:1"."""
    counts: dict[str, int] = {}
    for row in rows:
        key = row["encoding"] if row["replaced"] and row["encoding"] else "kept"
        counts[key] = counts.get(key, 0) + 1
    return " ".join(f"{k}:{v}" for k, v in sorted(counts.items()))


def measure(name: str, request: Any) -> list[tuple[str, ...]]:
    out = []
    for encoding in ("json", "auto"):
        r = nimbrel_chat.compress_messages(request, encoding=encoding)
        out.append((name, r.provider or "-", encoding, str(len(r.rows)), str(r.tokens_before),
                    str(r.tokens_after), saving(r.tokens_before, r.tokens_after), how(r.rows)))
    return out


def corpus_files(corpus: Path) -> tuple[list[Path], list[Path]]:
    if not corpus.is_dir():
        return [], []
    files = sorted(p for p in corpus.iterdir() if p.is_file() and p.name not in ("README.md", "manifest.json"))
    chats = [p for p in files if p.name.startswith(("openai_", "anthropic_"))]
    payloads = [p for p in files if p not in chats and p.suffix in PAYLOAD_SUFFIXES]
    return chats, payloads


def timed(call: Callable[[], Any]) -> float:
    start = time.perf_counter()
    call()
    return time.perf_counter() - start


def speed(label: str, request: Any, repeat: int) -> None:
    nimbrel_chat.cache_clear()
    first = timed(lambda: nimbrel_chat.compress_messages(request, encoding="auto"))
    again = statistics.median(timed(lambda: nimbrel_chat.compress_messages(request, encoding="auto"))
                              for _ in range(repeat))
    info = nimbrel_chat.cache_info()
    ratio = first / again if again else float("inf")
    line = (f"{label}: first {first * 1000:.1f} ms, repeated {again * 1000:.2f} ms (median of {repeat}), "
            f"{ratio:.0f}x faster; table {info['entries']} entries, {info['bytes'] / 1e6:.2f} MB")
    if isinstance(request, bytes):
        # A request given as JSON text is read and written whole by Python's json on every call;
        # that part no table can save.
        floor = statistics.median(timed(lambda: json.dumps(json.loads(request), ensure_ascii=False,
                                                           separators=(",", ":")).encode())
                                  for _ in range(repeat))
        line += f"; of which Python's json read + write of the request: {floor * 1000:.1f} ms"
    else:
        line += f" [goal >= 20x: {'met' if ratio >= 20 else 'MISSED'}]"
    print(line)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--corpus", type=Path, default=CORPUS)
    parser.add_argument("--repeat", type=int, default=7)
    args = parser.parse_args()

    header = ("request", "provider", "encoding", "results", "before", "after", "saving", "written as")
    print("== bundled chat examples (tool-result tokens)")
    rows: list[tuple[str, ...]] = []
    for name in CHAT_EXAMPLES:
        rows += measure(name, json.loads((EXAMPLES / name).read_bytes()))
    table(rows, header)

    chats, payloads = corpus_files(args.corpus)
    if not chats and not payloads:
        print(f"\n(corpus not found at {args.corpus}: corpus rows skipped)")
    if chats:
        print("\n== chat requests of the corpus, as they are")
        rows = []
        for path in chats:
            rows += measure(path.name, json.loads(path.read_bytes()))
        table(rows, header)

    texts: list[str] = []
    if payloads:
        print("\n== corpus payloads, each the tool result of one call (same figures in both shapes)")
        rows = []
        for path in payloads:
            text = path.read_bytes().decode("utf-8", "replace")
            texts.append(text)
            for encoding in ("json", "auto"):
                a = nimbrel_chat.compress_messages(openai_request([text]), encoding=encoding)
                b = nimbrel_chat.compress_messages(anthropic_request([text]), encoding=encoding)
                assert (a.tokens_before, a.tokens_after) == (b.tokens_before, b.tokens_after), path.name
                row = a.rows[0]
                rows.append((path.name, row["format"] or "-", encoding, "1", str(a.tokens_before),
                             str(a.tokens_after), saving(a.tokens_before, a.tokens_after), how(a.rows)))
        before = sum(int(r[4]) for r in rows if r[2] == "json")
        for encoding in ("json", "auto"):
            after = sum(int(r[5]) for r in rows if r[2] == encoding)
            rows.append(("all payloads", "", encoding, str(len(payloads)), str(before), str(after),
                         saving(before, after), ""))
        table(rows, ("payload", "read as", "encoding", "results", "before", "after", "saving", "written as"))

    if not texts:
        texts = [json.dumps(json.loads((EXAMPLES / "api_issues_page.json").read_bytes()), indent=2),
                 (EXAMPLES / "app.log").read_text(), (EXAMPLES / "pytest_run.txt").read_text()]
    print(f"\n== speed: a history of {len(texts)} tool results "
          f"({sum(len(t.encode()) for t in texts) / 1e6:.2f} MB), encoding auto")
    for build, shape in ((openai_request, "openai"), (anthropic_request, "anthropic")):
        request = build(texts)
        speed(f"{shape}, Python data", request, args.repeat)
        speed(f"{shape}, JSON bytes ", json.dumps(request).encode(), args.repeat)
    return 0


if __name__ == "__main__":
    sys.exit(main())

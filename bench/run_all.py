"""Runs every benchmark under bench/ and prints a summary.

Each bench_*.py script measures nimbrel against a reference in the same run (tiktoken, Python's
json, toon-format; bench_chat.py the tool results of chat requests before and after, and a first
call against a repeated one; bench_compress.py `compress` of the large corpus JSON payloads against
one tiktoken count of the same bytes) and prints its own lines; this runner collects them, prints
the headline rows side by side (lines of the form "summary: what | nimbrel | reference | ratio" in
a script's output), and ends with a savings table per example payload (and per corpus payload when
../shared/corpus, or the directory NIMBREL_CORPUS names, is present).
"""

import json
import os
import pathlib
import subprocess
import sys
import time

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent
CORPUS = pathlib.Path(os.environ.get("NIMBREL_CORPUS", ROOT.parent / "shared" / "corpus"))


BUILT = ROOT / "build" / "cpp" / "bench"


def run_scripts() -> list[tuple[str, str]]:
    results = []
    commands = [(s.name, [sys.executable, str(s)]) for s in sorted(HERE.glob("bench_*.py"))]
    commands += [(s.name, [str(BUILT / s.stem)]) for s in sorted(HERE.glob("bench_*.cpp"))]
    for name, command in commands:
        start = time.perf_counter()
        proc = subprocess.run(command, capture_output=True, text=True, cwd=ROOT)
        took = time.perf_counter() - start
        text = proc.stdout.strip() if proc.returncode == 0 else f"FAILED: {proc.stderr.strip()[-500:]}"
        print(f"== {name} ({took:.1f} s)\n{text}\n", flush=True)
        results.append((name, text))
    return results


def summary_table(results: list[tuple[str, str]]) -> None:
    """The "summary:" rows of every script's output as one table."""
    rows = [("what", "nimbrel", "reference", "ratio")]
    for _, text in results:
        for line in text.splitlines():
            if line.startswith("summary: "):
                cells = [c.strip() for c in line[len("summary: "):].split("|")]
                rows.append(tuple((cells + [""] * 4)[:4]))
    if len(rows) == 1:
        return
    print("== summary: nimbrel against its reference, measured side by side in this run")
    widths = [max(len(r[i]) for r in rows) for i in range(4)]
    for i, r in enumerate(rows):
        print("  ".join(c.ljust(w) for c, w in zip(r, widths)).rstrip())
        if i == 0:
            print("  ".join("-" * w for w in widths))
    print()


def savings_table(paths: list[tuple[pathlib.Path, str]]) -> None:
    import nimbrel

    try:
        import toon_format
    except ImportError:
        toon_format = None

    header = ("payload", "format", "tokens", "minified", "toon(orig)", "conservative", "balanced", "aggressive")
    rows = [header]
    for path, fmt in paths:
        data = path.read_bytes()
        base = nimbrel.inspect(data).report.original_tokens
        minified = toon = "-"
        if fmt in ("json", "openai_json", "anthropic_json"):
            try:
                doc = json.loads(data)
                mini = json.dumps(doc, separators=(",", ":"), ensure_ascii=False).encode()
                minified = str(nimbrel.inspect(mini).report.original_tokens)
                if toon_format is not None and fmt == "json":
                    toon = str(nimbrel.inspect(toon_format.encode(doc).encode()).report.original_tokens)
            except Exception:
                pass
        cells = [path.name, fmt, str(base), minified, toon]
        for preset in ("conservative", "balanced", "aggressive"):
            try:
                r = nimbrel.compress(data, format=fmt, preset=preset).report
                cells.append(f"{r.compressed_tokens} ({r.savings_pct:.0f}%)")
            except Exception as e:  # a payload the format refuses
                cells.append(type(e).__name__)
        rows.append(tuple(cells))
    widths = [max(len(r[i]) for r in rows) for i in range(len(header))]
    for i, r in enumerate(rows):
        print("  ".join(c.ljust(w) for c, w in zip(r, widths)))
        if i == 0:
            print("  ".join("-" * w for w in widths))


def corpus_payloads() -> list[tuple[pathlib.Path, str]]:
    if not CORPUS.is_dir():
        return []
    out = []
    for p in sorted(CORPUS.iterdir()):
        if p.name in ("README.md", "manifest.json") or not p.is_file():
            continue
        if p.name.startswith("openai_"):
            fmt = "openai_json"
        elif p.name.startswith("anthropic_"):
            fmt = "anthropic_json"
        elif p.suffix == ".json":
            fmt = "json"
        elif p.suffix == ".diff":
            fmt = "git_diff"
        elif p.suffix == ".log":
            fmt = "plain_text"
        else:
            fmt = "command_output"
        out.append((p, fmt))
    return out


def main() -> int:
    summary_table(run_scripts())
    examples = [(ROOT / "examples" / n, f) for n, f in [
        ("api_issues_page.json", "json"), ("chat_tool_results.openai.json", "openai_json"),
        ("chat_tool_results.anthropic.json", "anthropic_json"),
        ("account.schema.json", "json"), ("app.log", "plain_text"), ("pytest_run.txt", "command_output"),
        ("change.diff", "git_diff")]]
    print("== savings on the bundled examples (o200k_base tokens)")
    savings_table(examples)
    corpus = corpus_payloads()
    if corpus:
        print("\n== savings on the shared corpus")
        savings_table(corpus)
    return 0


if __name__ == "__main__":
    sys.exit(main())

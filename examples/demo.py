"""Runs the `nimbrel` command on the bundled example payloads and prints what each preset saves."""

import json
import os
import pathlib
import subprocess
import sys
import tempfile

HERE = pathlib.Path(__file__).resolve().parent
NIMBREL = [sys.executable, "-m", "nimbrel_cli"]

EXAMPLES = [
    ("api_issues_page.json", "json"),
    ("chat_tool_results.openai.json", "openai_json"),
    ("account.schema.json", "json"),
    ("app.log", "plain_text"),
    ("pytest_run.txt", "command_output"),
    ("change.diff", "git_diff"),
]
PRESETS = ["conservative", "balanced", "aggressive"]


def run(path: pathlib.Path, fmt: str, *extra: str) -> dict:
    proc = subprocess.run([*NIMBREL, "compress", str(path), "--format", fmt, "--report", "json", "-o", os.devnull, *extra],
                          capture_output=True, text=True)
    report = json.loads(proc.stderr)  # the report, or {"error": {...}} when the call failed
    if "error" in report:
        # Shown in the table: e.g. TOON refuses documents whose floats it cannot write back exactly.
        return {"error": report["error"]["message"]}
    return report


def main() -> int:
    rows = []
    with tempfile.TemporaryDirectory() as store:
        for name, fmt in EXAMPLES:
            path = HERE / name
            for preset in PRESETS:
                rows.append((name, fmt, preset, run(path, fmt, "--preset", preset)))
            if fmt == "json":
                rows.append((name, fmt, "balanced+toon", run(path, fmt, "--encoding", "toon")))
                rows.append((name, fmt, "balanced+prune 0.3",
                             run(path, fmt, "--keep-ratio", "0.3", "--store", store)))
    header = ("payload", "format", "preset", "tokens before", "after", "saving")
    table = [header]
    for n, f, p, r in rows:
        if "error" in r:
            table.append((n, f, p, "-", "-", r["error"]))
        else:
            table.append((n, f, p, str(r["original_tokens"]), str(r["compressed_tokens"]), f"{r['savings_pct']:.1f}%"))
    widths = [max(len(row[i]) for row in table) for i in range(len(header))]
    for i, row in enumerate(table):
        print("  ".join(cell.ljust(w) if k < 3 else cell.rjust(w) for k, (cell, w) in enumerate(zip(row, widths))))
        if i == 0:
            print("  ".join("-" * w for w in widths))
    return 0


if __name__ == "__main__":
    sys.exit(main())

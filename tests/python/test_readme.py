"""The README's code runs as written, and so does the code of the pages under docs/.

Every ```python and ```sh block of README.md (and of each docs/*.md page, on its own) runs, in the
order of the file, as a reader would run
them from the repository root: the Python blocks one after another in one interpreter (a later block
sees the names an earlier one defined), the shell blocks with bash (`set -euo pipefail`), each shell
block in the state the earlier blocks left. They run in a scratch directory that mirrors the
repository root through symbolic links (so files the snippets write do not land in the working
tree) and with XDG_DATA_HOME in a temporary directory (so the retrieval store is a fresh one). In the
shell blocks `nimbrel`, `python` and `python3` run this interpreter, hence the package under test.

A block that cannot run is preceded by an HTML comment "<!-- readme-test: skip (the reason) -->" on
the last non-blank line before its opening fence; use it sparingly. Every other fenced block must be a runnable language
(python, sh) or a display one (text, json, toon, diff), so a misspelt language cannot hide a
snippet from this test.
"""

import json
import os
import pathlib
import re
import subprocess
import sys
from dataclasses import dataclass

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
README = ROOT / "README.md"
# The README and the pages it links to, each run on its own.
PAGES = [README, *sorted((ROOT / "docs").glob("*.md"))]

RUNNABLE = {"python": "python", "py": "python", "sh": "sh", "bash": "sh", "shell": "sh"}
DISPLAY = {"text", "json", "toon", "diff"}
FENCE = re.compile(r"^(\s*)```\s*([\w+-]*)\s*$")
SKIP = re.compile(r"^\s*<!--\s*readme-test:\s*skip\b(.*)-->\s*$")


@dataclass
class Block:
    language: str  # the fence's language tag, as written
    line: int  # line number of the first line of code (1-based)
    code: str
    skipped: bool


def code_blocks(text):
    """The fenced code blocks of a Markdown text, in order."""
    lines = text.splitlines()
    i = 0
    while i < len(lines):
        opening = FENCE.match(lines[i])
        if not opening:
            i += 1
            continue
        indent, language = opening.groups()
        start = i  # index of the opening fence
        before = next((line for line in reversed(lines[:i]) if line.strip()), "")
        marker = SKIP.match(before)
        if marker and not marker.group(1).strip().startswith("("):
            raise ValueError(f"README.md:{start + 1}: a skip marker needs a reason in parentheses")
        body = []
        i += 1
        while i < len(lines) and not re.match(rf"^{indent}```\s*$", lines[i]):
            body.append(lines[i][len(indent):] if lines[i].startswith(indent) else lines[i])
            i += 1
        if i == len(lines):
            raise ValueError(f"README.md:{start + 1}: this code block is not closed")
        yield Block(language, start + 2, "\n".join(body) + "\n", bool(marker))
        i += 1


DRIVER = r'''
import json, subprocess, sys, traceback

blocks = json.load(open(sys.argv[1]))
namespace = {"__name__": "__main__"}
for block in blocks:
    where = f"{block['file']}:{block['line']}"
    print(f"--- {where} ({block['language']})", flush=True)
    if block["language"] == "python":
        # Padding keeps the README's line numbers in tracebacks.
        source = "\n" * (block["line"] - 1) + block["code"]
        try:
            exec(compile(source, block["file"], "exec"), namespace)
        except BaseException:
            traceback.print_exc()
            print(f"{where}: this python block failed", flush=True)
            sys.exit(1)
    else:
        done = subprocess.run(["bash", "-euo", "pipefail", "-c", block["code"]])
        if done.returncode != 0:
            print(f"{where}: this sh block failed with exit status {done.returncode}", flush=True)
            sys.exit(1)
    sys.stdout.flush()
'''


def mirror_of_root(where: pathlib.Path) -> pathlib.Path:
    """A directory whose entries are links to the repository root's entries."""
    where.mkdir()
    for entry in ROOT.iterdir():
        if entry.name != ".git":
            (where / entry.name).symlink_to(entry)
    return where


def commands_dir(where: pathlib.Path) -> pathlib.Path:
    """`nimbrel`, `python` and `python3` for the shell blocks, all running this interpreter."""
    where.mkdir()
    for name, args in (("nimbrel", "-m nimbrel_cli "), ("python", ""), ("python3", "")):
        script = where / name
        script.write_text(f'#!/bin/sh\nexec "{sys.executable}" {args}"$@"\n')
        script.chmod(0o755)
    return where


@pytest.mark.parametrize("page", PAGES, ids=lambda p: p.name)
def test_every_code_block_is_run_or_displayed(page):
    blocks = list(code_blocks(page.read_text()))
    for block in blocks:
        assert block.language in RUNNABLE or block.language in DISPLAY, (
            f"{page.name}:{block.line}: a ```{block.language} block is neither run nor a display "
            f"block; use python or sh to run it, text to show output")
    if page == README:
        languages = {RUNNABLE[b.language] for b in blocks if b.language in RUNNABLE and not b.skipped}
        assert languages == {"python", "sh"}


def test_code_blocks_are_found_with_their_lines(tmp_path):
    text = ("intro\n```python\nx = 1\n```\n\n<!-- readme-test: skip (needs a network) -->\n"
            "```sh\ncurl example.com\n```\n- item\n\n  ```sh\n  echo indented\n  ```\n")
    found = [(b.language, b.line, b.code, b.skipped) for b in code_blocks(text)]
    assert found == [("python", 3, "x = 1\n", False), ("sh", 8, "curl example.com\n", True),
                     ("sh", 13, "echo indented\n", False)]
    with pytest.raises(ValueError, match="needs a reason"):
        list(code_blocks("<!-- readme-test: skip -->\n```sh\ntrue\n```\n"))


def runnable(page):
    name = page.relative_to(ROOT).as_posix()
    return [{"language": RUNNABLE[b.language], "line": b.line, "code": b.code, "file": name}
            for b in code_blocks(page.read_text()) if b.language in RUNNABLE and not b.skipped]


@pytest.mark.parametrize("page", [page for page in PAGES if runnable(page)], ids=lambda p: p.name)
def test_readme_snippets_run_in_order(tmp_path, page):
    blocks = runnable(page)
    spec = tmp_path / "blocks.json"
    spec.write_text(json.dumps(blocks))
    driver = tmp_path / "driver.py"
    driver.write_text(DRIVER)
    env = dict(os.environ)  # XDG_DATA_HOME is the test's own (conftest.py)
    env["PATH"] = f"{commands_dir(tmp_path / 'bin')}{os.pathsep}{env.get('PATH', '')}"
    done = subprocess.run([sys.executable, str(driver), str(spec)], cwd=mirror_of_root(tmp_path / "root"),
                          env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stdout[-6000:] + done.stderr[-6000:]

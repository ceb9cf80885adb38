"""The two o200k_base counters that the token counting tests and benchmarks compare.

One is nimbrel's own, the `nimbrel_count` driver (tools/nimbrel_count.cpp) that the C++ tree builds
into <build>/tests. The other is PyPI tiktoken, built offline from the repository's rank file
data/o200k_base.tiktoken with the o200k_base pre-tokenizer pattern and special tokens, so both sides
count with the same vocabulary and a difference is always a fault of one counter.

Importing this module does not import tiktoken; `tiktoken_o200k_base` does, so a caller can decide
what a missing tiktoken means (a skipped test, a failed benchmark).
"""

from __future__ import annotations

import os
import pathlib

ROOT = pathlib.Path(__file__).resolve().parents[1]
RANKS = ROOT / "data" / "o200k_base.tiktoken"
PATTERN = (
    r"[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+(?i:'s|'t|'re|'ve|'m|'ll|'d)?"
    r"|[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*(?i:'s|'t|'re|'ve|'m|'ll|'d)?"
    r"|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n/]*|\s*[\r\n]+|\s+(?!\S)|\s+"
)
SPECIAL_TOKENS = {"<|endoftext|>": 199999, "<|endofprompt|>": 200018}


def tiktoken_o200k_base():
    """A new tiktoken Encoding for o200k_base, read from the repository's rank file (each call builds
    one; callers that count often keep it)."""
    import tiktoken
    import tiktoken.load

    ranks = tiktoken.load.load_tiktoken_bpe(str(RANKS))
    return tiktoken.Encoding(name="o200k_base", pat_str=PATTERN, mergeable_ranks=ranks,
                             special_tokens=SPECIAL_TOKENS)


def counter_path() -> pathlib.Path:
    """Where nimbrel's counter is: NIMBREL_COUNT, else nimbrel_count in NIMBREL_TOOLS_DIR (default
    build/cpp/tests, where `make cpp` builds it). The file may not exist yet."""
    env = os.environ.get("NIMBREL_COUNT")
    tools = pathlib.Path(os.environ.get("NIMBREL_TOOLS_DIR", ROOT / "build" / "cpp" / "tests"))
    return pathlib.Path(env) if env else tools / "nimbrel_count"

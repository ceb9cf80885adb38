"""Value checks for command-line options.

Each converter is an argparse `type=`: it returns the normalised value or raises
`argparse.ArgumentTypeError`, so a bad value is a command-line error (exit status 2) reported on
one line that names the valid values and, when one is close, suggests it. The checks mirror what
the module would refuse later with a traceback-free but less helpful error.
"""

from __future__ import annotations

import argparse
import difflib
import math
from typing import Callable, Sequence

# One list of format names for every subcommand: what compress takes as the input's format, and
# what decode takes as the format of the output to read (each name reads what compress made of it).
FORMATS = ("auto", "json", "openai_json", "anthropic_json", "json_lines", "log", "plain_text", "text",
           "command_output", "git_diff", "toon")
PRESETS = ("conservative", "balanced", "aggressive")
ENCODINGS = ("json", "toon", "auto")
REPORTS = ("summary", "json")
# Which module does the work: the companion engine with every readable form (the default), or the
# nimbrel module's own forms.
ENGINES = ("nimbrel_engine", "nimbrel")

# The formats the nimbrel module declares; the other names compress as one of them.
MODULE_FORMATS = {"json_lines": "plain_text", "log": "plain_text", "text": "plain_text"}
# What each name decodes as.
DECODE_AS = {"json": "json", "openai_json": "json", "anthropic_json": "json", "toon": "toon", "auto": "auto"}

# Largest token target the module accepts (an unsigned 64-bit count).
MAX_TOKENS = 2**64 - 1


def closest(value: str, names: Sequence[str]) -> str | None:
    """The valid name closest to a mistyped one, if any is close enough to be a likely typo."""
    key = value.lower().replace("-", "_")
    matches = difflib.get_close_matches(key, list(names), n=1, cutoff=0.6)
    return matches[0] if matches else None


def invalid_choice(what: str, value: str, names: Sequence[str]) -> str:
    """One line: the bad value, every valid value, and the closest one as a suggestion."""
    message = f"invalid {what} {value!r} (choose from {', '.join(names)})"
    suggestion = closest(value, names)
    if suggestion is not None:
        message += f"; did you mean {suggestion!r}?"
    return message


def choice(what: str, names: Sequence[str]) -> Callable[[str], str]:
    """A converter accepting `names` in any letter case, returned in lower case."""

    def convert(text: str) -> str:
        if text.lower() in names:
            return text.lower()
        raise argparse.ArgumentTypeError(invalid_choice(what, text, names))

    convert.__name__ = what
    return convert


def token_count(text: str) -> int:
    """A token target: a whole number from 0 to 2**64 - 1."""
    try:
        value = int(text, 10)
    except ValueError:
        value = -1
    if not 0 <= value <= MAX_TOKENS:
        raise argparse.ArgumentTypeError(
            f"invalid token target {text!r}: expected a whole number of tokens, 0 or more")
    return value


def keep_ratio(text: str) -> float:
    """A pruning keep ratio: a number greater than 0 and at most 1."""
    try:
        value = float(text)
    except ValueError:
        value = math.nan
    if not 0.0 < value <= 1.0:  # also false for NaN
        raise argparse.ArgumentTypeError(
            f"invalid keep ratio {text!r}: expected a number greater than 0 and at most 1 (e.g. 0.3)")
    return value


def module_format(name: str) -> str:
    """The nimbrel module's format for a format name (a detected kind compresses as its format)."""
    return MODULE_FORMATS.get(name, name)


def engine_format(name: str) -> str:
    """The companion engine's format for a format name ("text" is its plain_text)."""
    return "plain_text" if name == "text" else name


def decode_format(name: str) -> str:
    """What decode's from_format is for a format name: JSON formats read as json, toon as toon, the
    text formats as text."""
    return DECODE_AS.get(name, "text")


def compress_format_name(text: str) -> str:
    name = format_name(text)
    if name == "toon":
        raise argparse.ArgumentTypeError("invalid format 'toon' for compress: TOON is an output encoding "
                                         "(--encoding toon); the input's format is json")
    return name


format_name = choice("format", FORMATS)
preset_name = choice("preset", PRESETS)
encoding_name = choice("encoding", ENCODINGS)
decode_format_name = choice("format", FORMATS)
report_kind = choice("report", REPORTS)
engine_name = choice("engine", ENGINES)

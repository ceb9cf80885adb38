"""Compressing one tool-result text, and remembering what came of it.

With the companion engine (the default) a text is compressed as the kind `nimbrel_engine.
detect_format` names (JSON, JSON lines, a log, command output, a diff, plain text), into the
cheapest of every readable form. With the `nimbrel` module's own forms, a text that parses as JSON
is compressed as a JSON document and any other text as command output. With `encoding="auto"` a
JSON document may also come out as TOON where that has fewer tokens. The compressed form replaces
the text only when it has fewer tokens than the text itself.

Re-sending a conversation re-sends every earlier tool result, so outcomes are remembered by the
SHA-256 of the text and the settings of the call, in a bounded least-recently-used table.
"""

from __future__ import annotations

import hashlib
import re
import threading
from collections import OrderedDict
from dataclasses import dataclass
from typing import Any, Hashable, NamedTuple, cast

import nimbrel
import nimbrel_engine

# Which module compresses: the companion engine with every readable form, or the nimbrel module's
# own forms.
ENGINES = ("nimbrel_engine", "nimbrel")

PRESET_NAMES = ("CONSERVATIVE", "BALANCED", "AGGRESSIVE")
# The members by name: settings hold the name (members are not hashable), calls pass the member.
PRESETS: dict[str, nimbrel.Preset] = {name: getattr(nimbrel.Preset, name) for name in PRESET_NAMES}


@dataclass(frozen=True)
class Settings:
    """What a compression of one text depends on besides the text."""

    preset: str                              # upper-case preset name
    encoding: str                            # "json" or "auto"
    pruning: nimbrel.PruningPolicy | None    # held by identity: its store and namespace are not readable
    engine: str = "nimbrel_engine"           # one of ENGINES

    def key(self) -> Hashable:
        return (self.preset, self.encoding, self.pruning, self.engine)


@dataclass(frozen=True)
class Outcome:
    """What became of one text."""

    text: str | None          # the compressed form when it replaces the text, else None
    format: str | None        # the kind it was read as (see ResultFormat); None when not compressed
    encoding: str | None      # "json", "toon" or "text" when replaced, else None
    tokens_before: int
    tokens_after: int
    note: str | None          # why the text stays as it was, or why it was replaced though not smaller
    redacted: bool = False    # whether a credential was found (and replaced) in the text
    warnings: tuple[str, ...] = ()  # the module's cautions about the text, "code: message"
    markers: int = 0          # list items left out by pruning, each now a marker, in the new text


def preset_name(preset: nimbrel.Preset | str | None) -> str:
    """The preset's upper-case name, resolved as the module resolves it; an unknown name raises
    the module's own ConfigError."""
    if preset is None:
        return "BALANCED"
    if isinstance(preset, str):
        name = preset.translate(_UPPER)
        if name in PRESET_NAMES:
            return name
    elif isinstance(preset, nimbrel.Preset):
        return PRESET_NAMES[int(preset)]
    # An unknown name (which the type of `preset` in the stubs rules out): the module raises
    # ConfigError (or TypeError) with its own message.
    nimbrel.inspect(b"", preset=cast(Any, preset))
    raise AssertionError("unreachable: the module accepted a preset this package does not know")


# The module upper-cases ASCII letters only.
_UPPER = str.maketrans("abcdefghijklmnopqrstuvwxyz", "ABCDEFGHIJKLMNOPQRSTUVWXYZ")


class _Candidate(NamedTuple):
    tokens: int
    payload: bytes
    encoding: str
    markers: int = 0
    rival: bool = False       # written beside the result (TOON of the document), not the result itself


# A UTF-16 surrogate code point on its own: a str may hold one (from a "\ud800" escape in JSON), but
# it has no UTF-8 form, so the module cannot read a text that holds one.
_LONE_SURROGATE = re.compile("[\ud800-\udfff]")

REDACTED_NOT_SMALLER = "not smaller, but replaced: credentials were redacted"


def compress_text(text: str, settings: Settings) -> Outcome:
    """Compresses one text (uncached)."""
    if not text:
        return Outcome(None, None, None, 0, 0, "empty")
    try:
        data = text.encode("utf-8")
    except UnicodeEncodeError:
        return _redacted_only(text, None, "holds a lone surrogate, which has no UTF-8 form")
    fmt = "json"
    try:
        if settings.engine == "nimbrel":
            fmt, result, best = _with_module(data, settings)
        else:
            fmt, result, best = _with_engine(data, settings)
    except (nimbrel.ConfigError, nimbrel.EstimatorError):
        raise  # mistakes of the call, the same for every text (OSError passes through as well)
    except nimbrel.NimbrelError as e:
        # Never fail a whole request for one text the module refuses: it stays as it was, except
        # for the credentials in it.
        return _redacted_only(text, fmt, f"{type(e).__name__}: {e}")
    raw = result.report.raw
    warnings = _warnings(raw)
    before = result.report.original_tokens
    redacted = _redaction_applied(raw)
    if best.tokens < before:
        return Outcome(best.payload.decode("utf-8"), fmt, best.encoding, before, best.tokens, None,
                       redacted, warnings, best.markers)
    if redacted:
        # A credential never goes out as it came in, even when hiding it costs tokens.
        own = _own(result, "json") if best.rival else best
        return Outcome(own.payload.decode("utf-8"), fmt, own.encoding, before, own.tokens, REDACTED_NOT_SMALLER,
                       True, warnings, own.markers)
    return Outcome(None, fmt, None, before, before, "not smaller", False, warnings)


def _markers(raw: dict[str, Any]) -> int:
    """How many list items pruning left out of the output (each one a marker in it)."""
    pruning = raw.get("pruning")
    return int(pruning["pruned_items"]) if pruning and pruning.get("applied") else 0


def _with_module(data: bytes, settings: Settings) -> tuple[str, Any, _Candidate]:
    """The nimbrel module's own forms: JSON as a JSON document, anything else as command output;
    with encoding "auto", TOON of the document itself beside it."""
    preset = PRESETS[settings.preset]
    try:
        result = nimbrel.compress(data, format="json", preset=preset, pruning=settings.pruning)
    except nimbrel.InvalidInputError:
        # Not a JSON document (the module's reader is the judge): compress it as command output.
        # Pruning applies to JSON arrays only, so it is not asked for here.
        result = nimbrel.compress(data, format="command_output", preset=preset)
        return "command_output", result, _own(result, "text")
    best = _own(result, "json")
    if settings.encoding == "auto":
        toon = _toon(data)
        if toon is not None and toon.tokens < best.tokens:
            best = toon
    return "json", result, best


# The kinds of text the engine names; a tool result that is itself a chat request is a JSON document.
_AS_JSON = ("json", "openai_json", "anthropic_json")


def _with_engine(data: bytes, settings: Settings) -> tuple[str, Any, _Candidate]:
    """The companion engine: the kind it detects, compressed into its cheapest readable form."""
    kind = nimbrel_engine.detect_format(data)
    preset = PRESETS[settings.preset]
    if kind in _AS_JSON:
        result = nimbrel_engine.compress(data, "json", preset=preset, encoding=settings.encoding,
                                         pruning=settings.pruning)
        best = _own(result, "toon" if result.report.raw["engine"]["encoding"] == "toon" else "json")
        if settings.encoding == "auto":
            # TOON of the document as it stands, which the module's forms would try too: the engine
            # is never worse than them.
            toon = _toon(data)
            if toon is not None and toon.tokens < best.tokens:
                best = toon
        return "json", result, best
    # Pruning applies to JSON arrays only, so it is not asked for here.
    result = nimbrel_engine.compress(data, kind, preset=preset)
    return kind, result, _own(result, "text")


def _own(result: Any, encoding: str) -> _Candidate:
    """A compression result's own output as a candidate."""
    return _Candidate(result.report.compressed_tokens, result.payload, encoding, _markers(result.report.raw))


def _redaction_applied(raw: dict[str, Any]) -> bool:
    return any(row.get("id") == "secret_redaction" and row.get("status") == "applied"
               for row in raw.get("transforms", ()))


def _warnings(raw: dict[str, Any]) -> tuple[str, ...]:
    """The report's warnings worth passing on, as "code: message"."""
    return tuple(f"{w['code']}: {w['message']}" for w in raw.get("warnings", ())
                 if w.get("severity") != "info" or w.get("code") == "frame_keys_present")


def _redact(data: bytes) -> tuple[bytes, bool]:
    """`data` with its credentials replaced (the module's redaction alone), and whether any was."""
    result = nimbrel.compress(data, format="auto", preset="conservative")
    return result.payload, _redaction_applied(result.report.raw)


def _redacted_only(text: str, fmt: str | None, why: str) -> Outcome:
    """The outcome of a text that is not compressed: kept as it is, or replaced by its redacted
    form when it holds a credential. `text` may hold lone surrogates: the parts between them are
    redacted on their own, and the text is counted with U+FFFD for each (what a JSON reader that
    receives the escaped surrogate commonly makes of it)."""
    parts = _LONE_SURROGATE.split(text)
    cuts = _LONE_SURROGATE.findall(text)
    redacted = False
    out: list[str] = []
    try:
        for k, part in enumerate(parts):
            if part:
                payload, found = _redact(part.encode("utf-8"))
                redacted = redacted or found
                part = payload.decode("utf-8") if found else part
            out.append(part)
            if k < len(cuts):
                out.append(cuts[k])
    except (nimbrel.ConfigError, nimbrel.EstimatorError):
        raise
    except nimbrel.NimbrelError as e:
        # Redaction alone refused the text: nothing can be said of its credentials, so say so.
        return Outcome(None, fmt, None, _count_text(text), _count_text(text),
                       f"{why}; redaction failed too ({type(e).__name__}: {e})")
    before = _count_text(text)
    if not redacted:
        return Outcome(None, fmt, None, before, before, why)
    new = "".join(out)
    return Outcome(new, fmt, "json" if fmt == "json" else "text", before, _count_text(new),
                   f"{why}; replaced: credentials were redacted", True)


def _count_text(text: str) -> int:
    return _count(_LONE_SURROGATE.sub("\ufffd", text).encode("utf-8"))


def _toon(data: bytes) -> _Candidate | None:
    """TOON of the document itself (conservative: minified, not folded into frames), or None when
    the module cannot write this document as TOON."""
    try:
        result = nimbrel.compress(data, format="json", preset="conservative", encoding="toon")
    except (nimbrel.ConfigError, nimbrel.EstimatorError):
        raise
    except nimbrel.NimbrelError:
        return None
    return _Candidate(result.report.compressed_tokens, result.payload, "toon", rival=True)


def _count(data: bytes) -> int:
    return nimbrel.inspect(data).report.original_tokens


class OutcomeCache:
    """A bounded least-recently-used table of outcomes, keyed by the text's SHA-256 and the settings.

    Bounded both in entries and in the bytes of the compressed texts it holds; safe to share
    between threads (a lock guards the table, never a compression).
    """

    def __init__(self, max_entries: int = 4096, max_bytes: int = 64 << 20) -> None:
        self.max_entries = max_entries
        self.max_bytes = max_bytes
        self._table: OrderedDict[Hashable, Outcome] = OrderedDict()
        self._bytes = 0
        self._hits = 0
        self._misses = 0
        self._lock = threading.Lock()

    @staticmethod
    def _size(outcome: Outcome) -> int:
        # The stored text dominates; a fixed share covers the key and the record.
        return 128 + (len(outcome.text) if outcome.text is not None else 0)

    def outcome(self, text: str, settings: Settings) -> Outcome:
        key = (hashlib.sha256(text.encode("utf-8", "surrogatepass")).digest(), settings.key())
        with self._lock:
            found = self._table.get(key)
            if found is not None:
                self._table.move_to_end(key)
                self._hits += 1
                return found
            self._misses += 1
        outcome = compress_text(text, settings)
        size = self._size(outcome)
        with self._lock:
            if size <= self.max_bytes and key not in self._table:
                self._table[key] = outcome
                self._bytes += size
                while len(self._table) > self.max_entries or self._bytes > self.max_bytes:
                    _, dropped = self._table.popitem(last=False)
                    self._bytes -= self._size(dropped)
        return outcome

    def info(self) -> dict[str, int]:
        with self._lock:
            return {"hits": self._hits, "misses": self._misses, "entries": len(self._table),
                    "bytes": self._bytes, "max_entries": self.max_entries, "max_bytes": self.max_bytes}

    def clear(self) -> None:
        with self._lock:
            self._table.clear()
            self._bytes = 0
            self._hits = 0
            self._misses = 0


CACHE = OutcomeCache()

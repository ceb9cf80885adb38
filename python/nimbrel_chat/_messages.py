"""`compress_messages`: compress the tool results inside a chat request."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any, Generic, TypedDict, TypeVar

import nimbrel

from ._request import Site, detect_provider, dump, find_sites, load, rebuild
from ._results import CACHE, Settings, preset_name

# The request comes back in the form it was given in.
RequestT = TypeVar("RequestT", dict[str, Any], list[Any], bytes, str)

ENCODINGS = ("json", "auto")


class ToolResultRow(TypedDict):
    """What became of one tool-result text."""

    message: int               # index of the message in the message list
    pointer: str               # JSON Pointer of the text in the request, e.g. "/messages/3/content"
    tool_call_id: str | None   # the call the result answers ("tool_call_id" / "tool_use_id")
    format: str | None         # how the text was read: "json" or "command_output"
    encoding: str | None       # the form put in its place: "json", "toon" or "text"; None when kept
    tokens_before: int         # o200k_base tokens of the text as it was
    tokens_after: int          # ... and as it is now (equal when it was kept)
    replaced: bool
    note: str | None           # why it was kept: "not smaller", "empty", or the module's refusal;
                               # or why it was replaced though not smaller (credentials redacted)
    redacted: bool             # whether credentials were found in it and replaced: a text that holds
                               # one is always replaced, even when that costs tokens
    warnings: list[str]        # the module's cautions about it, "code: message" (e.g. frame_keys_present:
                               # the result already holds frame keys that decode would expand)


@dataclass(frozen=True, repr=False)
class CompressedMessages(Generic[RequestT]):
    """The result of `compress_messages`."""

    messages: RequestT          # the new request, in the form and type it was given in
    tokens_before: int          # o200k_base tokens of all tool-result texts before ...
    tokens_after: int           # ... and after
    rows: list[ToolResultRow]   # one row per tool-result text, in request order
    provider: str | None        # "openai" or "anthropic"; None when the request holds no tool result

    @property
    def saved_tokens(self) -> int:
        return self.tokens_before - self.tokens_after

    def __repr__(self) -> str:
        replaced = sum(row["replaced"] for row in self.rows)
        return (f"CompressedMessages(provider={self.provider!r}, tool_results={len(self.rows)}, "
                f"replaced={replaced}, tokens_before={self.tokens_before}, tokens_after={self.tokens_after})")


def compress_messages(
    request: RequestT,
    *,
    provider: str | None = None,
    preset: nimbrel.Preset | str | None = None,
    pruning: nimbrel.PruningPolicy | None = None,
    encoding: str = "json",
) -> CompressedMessages[RequestT]:
    """Compresses the tool results of a chat request and leaves everything else as it was.

    `request` is an OpenAI Chat Completions request (a dict with "messages"), a message list alone,
    or an Anthropic Messages request (a dict with "messages" and optionally "system"), as Python
    data or as its JSON text (bytes or str). `provider` is "openai" or "anthropic"; None tells it
    from the request: a message with role "tool" is OpenAI's shape, a "tool_result" content block
    Anthropic's. A request with both raises `RequestError`; one with neither has nothing to
    compress and comes back as it was, with `provider` None.

    Tool results are the OpenAI "tool" messages and the Anthropic "tool_result" blocks, whose
    content is a string or a list of text parts, each text compressed on its own: a text that
    parses as JSON as a "json" document, any other text as "command_output", with `preset`
    (default "balanced") and, for JSON, the lossy `pruning` policy (it needs a keep_ratio; pass the
    same PruningPolicy object on every call, since results are remembered per policy object).
    With `encoding="auto"` a JSON text is also tried as TOON of the document itself, and the form
    with fewer tokens is kept. A text is replaced only when its compressed form has fewer
    o200k_base tokens; otherwise it stays byte for byte as it was, unless it holds a credential:
    redaction is always on, so a text in which one is found is replaced by its redacted form even
    when that is not smaller (its row says `redacted`). System prompts, user and assistant turns,
    tool call arguments, ids and any unknown keys are never touched.

    The result's `messages` is a new request of the type given: a new dict or list whose unchanged
    members are the input's own objects, or compact JSON text as bytes or str. The same request
    gives the same result every time. Outcomes are remembered in-process by the SHA-256 of each
    text and the settings (bounded; see `cache_info`), so re-sending a long history is cheap.
    A lone surrogate (from a "\\ud800" escape) in the request stays escaped in JSON text output.

    Raises TypeError for a request of another type, RequestError (a ValueError) for a request
    that is not a chat request, ValueError for an unknown provider or encoding, and the module's
    ConfigError for an unknown preset or a pruning policy without keep_ratio. A text the module
    refuses to compress is kept and its row says why.
    """
    wanted = encoding.lower() if isinstance(encoding, str) else encoding
    if wanted not in ENCODINGS:
        raise ValueError(f"encoding must be \"json\" or \"auto\", not {encoding!r}")
    if pruning is not None:
        if not isinstance(pruning, nimbrel.PruningPolicy):
            raise TypeError(f"pruning must be a nimbrel.PruningPolicy or None, not {type(pruning).__name__}")
        if pruning.keep_ratio is None:
            raise nimbrel.ConfigError("pruning of tool results requires keep_ratio")
    if isinstance(provider, str):
        provider = provider.lower()
    settings = Settings(preset_name(preset), wanted, pruning)

    parsed = load(request)
    used = detect_provider(parsed.messages, provider)
    rows: list[ToolResultRow] = []
    replacements: list[tuple[Site, str]] = []
    for site in find_sites(parsed, used):
        outcome = CACHE.outcome(site.text, settings)
        if outcome.text is not None:
            replacements.append((site, outcome.text))
        rows.append(ToolResultRow(
            message=site.message, pointer=site.pointer, tool_call_id=site.tool_call_id,
            format=outcome.format, encoding=outcome.encoding, tokens_before=outcome.tokens_before,
            tokens_after=outcome.tokens_after, replaced=outcome.text is not None, note=outcome.note,
            redacted=outcome.redacted, warnings=list(outcome.warnings)))

    root = rebuild(parsed, replacements)
    messages: Any = dump(root, parsed.form) if parsed.form in ("bytes", "str") else root
    return CompressedMessages(
        messages=messages, tokens_before=sum(r["tokens_before"] for r in rows),
        tokens_after=sum(r["tokens_after"] for r in rows), rows=rows, provider=used)


def cache_info() -> dict[str, int]:
    """Hits, misses, entries and bytes of the in-process table of compressed tool results, and its
    bounds (max_entries, max_bytes)."""
    return CACHE.info()


def cache_clear() -> None:
    """Forgets every remembered tool result (the next call compresses afresh)."""
    CACHE.clear()

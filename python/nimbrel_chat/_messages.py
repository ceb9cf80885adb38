"""`compress_messages`: compress the tool results inside a chat request."""

from __future__ import annotations

import json
from dataclasses import dataclass, field
from typing import Any, Generic, Literal, Optional, TypedDict, TypeVar, cast

import nimbrel

from ._extras import with_guide, with_tool
from ._guide import GUIDE
from ._request import Site, detect_provider, dump, find_sites, load, rebuild
from ._results import CACHE, ENGINES, Settings, preset_name
from ._retrieval import retrieval_tool
from ._tokens import count_tokens
from ._types import Provider, ResultEncoding, ResultFormat

# The request comes back in the form it was given in.
RequestT = TypeVar("RequestT", dict[str, Any], list[Any], bytes, str)

ENCODINGS = ("json", "auto")


class ToolResultRow(TypedDict):
    """What became of one tool-result text."""

    message: int               # index of the message (or Responses input item) in its list
    pointer: str               # JSON Pointer of the text in the request, e.g. "/messages/3/content"
    tool_call_id: str | None   # the call the result answers ("tool_call_id" / "call_id" / "tool_use_id")
    format: ResultFormat | None  # the kind the text was read as: "json", "log", "command_output", ...
    encoding: ResultEncoding | None  # the form put in its place, the `from_format` that decodes it:
                               # "json", "toon" or "text"; None when kept
    engine: Literal["nimbrel_engine", "nimbrel"]  # the module whose `decode` reads it back
    tokens_before: int         # o200k_base tokens of the text as it was
    tokens_after: int          # ... and as it is now (equal when it was kept)
    replaced: bool
    note: str | None           # why it was kept: "not smaller", "empty", or the module's refusal;
                               # or why it was replaced though not smaller (credentials redacted)
    redacted: bool             # whether credentials were found in it and replaced: a text that holds
                               # one is always replaced, even when that costs tokens
    warnings: list[str]        # the module's cautions about it, "code: message" (e.g. frame_keys_present:
                               # the result already holds frame keys that decode would expand)
    pruned: bool               # whether pruning left list items out of it (lossy; see `markers`)
    markers: int               # how many: each left-out item is a marker the retrieval tool answers


@dataclass(frozen=True, repr=False)
class CompressedMessages(Generic[RequestT]):
    """The result of `compress_messages`."""

    messages: RequestT          # the new request, in the form and type it was given in
    tokens_before: int          # o200k_base tokens of all tool-result texts before ...
    tokens_after: int           # ... and after
    rows: list[ToolResultRow]   # one row per tool-result text, in request order
    provider: Provider | None   # "openai", "openai_responses" or "anthropic"; None when the request
                                # holds no tool result
    guide_tokens: int = field(default=0)  # what GUIDE costs in the system prompt (tokens of "\n\n" + GUIDE)
    tool_tokens: int = field(default=0)   # what the retrieval tool costs in "tools" (tokens of its compact
                                          # JSON in the provider's shape; 0 without a provider)

    @property
    def saved_tokens(self) -> int:
        """Tokens saved on the tool results alone."""
        return self.tokens_before - self.tokens_after

    @property
    def net_saved_tokens(self) -> int:
        """Tokens saved once GUIDE and the retrieval tool are added to the request: what the request
        as a whole gets smaller by (negative when they cost more than the saving)."""
        return self.saved_tokens - self.guide_tokens - self.tool_tokens

    def __repr__(self) -> str:
        replaced = sum(row["replaced"] for row in self.rows)
        return (f"CompressedMessages(provider={self.provider!r}, tool_results={len(self.rows)}, "
                f"replaced={replaced}, tokens_before={self.tokens_before}, tokens_after={self.tokens_after}, "
                f"net_saved_tokens={self.net_saved_tokens})")


def compress_messages(
    request: RequestT,
    *,
    provider: Provider | None = None,
    preset: nimbrel.Preset | str | None = None,
    pruning: nimbrel.PruningPolicy | None = None,
    encoding: Literal["json", "auto"] = "json",
    engine: Literal["nimbrel_engine", "nimbrel"] = "nimbrel_engine",
    add_guide: bool = False,
) -> CompressedMessages[RequestT]:
    """Compresses the tool results of a chat request and leaves everything else as it was.

    `request` is an OpenAI Chat Completions request (a dict with "messages"), an OpenAI Responses
    request (a dict with "input"), an Anthropic Messages request (a dict with "messages" and
    optionally "system"), or the message or input list alone, as Python data or as its JSON text
    (bytes or str). Messages and content parts may be the SDKs' own pydantic objects (such as
    `response.choices[0].message`): they are read through `model_dump(mode="json",
    exclude_none=True)` and come back as plain data. A request of any other shape raises
    `RequestError` naming the shapes understood.

    Tool results are the OpenAI messages with role "tool" (or the older "function"), the Responses
    API "function_call_output" items (a string, or a list of "input_text" parts), and the Anthropic
    "tool_result" and "mcp_tool_result" blocks (a string, or a list of text blocks); every text is
    compressed on its own. `provider` is "openai", "openai_responses" or "anthropic"; None tells
    it from the request. A request with both OpenAI and Anthropic tool results raises
    `RequestError`; one with none has nothing to compress and comes back as it was, with `provider`
    None.

    `engine="nimbrel_engine"` (the default) compresses each text as the kind
    `nimbrel_engine.detect_format` names (JSON, JSON lines, a log, command output, a diff, plain
    text) into the cheapest of every readable form; `engine="nimbrel"` uses the nimbrel module's
    own forms only (JSON as "json", any other text as "command_output"). Each row names its engine,
    whose `decode` reads the text back with `from_format=row["encoding"]`. `preset` defaults to
    "balanced"; `pruning` is the lossy policy for JSON texts (it needs a keep_ratio; pass the same
    PruningPolicy object on every call, since results are remembered per policy object). With
    `encoding="auto"` a JSON text may also come out as TOON, where that has fewer tokens. A text is
    replaced only when its compressed form has fewer o200k_base tokens; otherwise it stays byte for
    byte as it was, unless it holds a credential: redaction is always on, so a text in which one is
    found is replaced by its redacted form even when that is not smaller (its row says `redacted`).
    System prompts, user and assistant turns, tool call arguments, ids and any unknown keys are
    never touched.

    The result's `messages` is a new request of the type given: a new dict or list whose unchanged
    members are the input's own objects, or compact JSON text as bytes or str. Its
    `net_saved_tokens` is the saving once GUIDE (`guide_tokens`) and the retrieval tool
    (`tool_tokens`) are added to the request. The same request gives the same result every time.
    Outcomes are remembered in-process by the SHA-256 of each text and the settings (bounded; see
    `cache_info`), so re-sending a long history is cheap.

    With `add_guide=True` the result also carries what a model needs to read it, once at least one
    text was replaced: GUIDE after the system prompt (the first "system" or "developer" message, or
    a new system message first; Anthropic's "system"; the Responses "instructions"), and, when
    `pruning` is given, the retrieval tool in "tools". `guide_tokens` and `tool_tokens` then count
    what was added (0 for what was not, or what the request already held). The request must be
    the whole request (a dict, or its JSON text), not the message list alone. A lone surrogate (from a "\\ud800"
    escape) in the request stays escaped in JSON text output.

    Raises TypeError for a request of another type, RequestError (a ValueError) for a request
    that is not a chat request, ValueError for an unknown provider, encoding or engine, and the
    module's ConfigError for an unknown preset or a pruning policy without keep_ratio. A text the
    module refuses to compress is kept and its row says why.
    """
    wanted = encoding.lower() if isinstance(encoding, str) else encoding
    if wanted not in ENCODINGS:
        raise ValueError(f"encoding must be \"json\" or \"auto\", not {encoding!r}")
    if engine not in ENGINES:
        raise ValueError(f"engine must be \"nimbrel_engine\" or \"nimbrel\", not {engine!r}")
    if pruning is not None:
        if not isinstance(pruning, nimbrel.PruningPolicy):
            raise TypeError(f"pruning must be a nimbrel.PruningPolicy or None, not {type(pruning).__name__}")
        if pruning.keep_ratio is None:
            raise nimbrel.ConfigError("pruning of tool results requires keep_ratio")
    named = provider.lower() if isinstance(provider, str) else provider
    settings = Settings(preset_name(preset), wanted, pruning, engine)

    parsed = load(request)
    used = detect_provider(parsed, named)
    rows: list[ToolResultRow] = []
    replacements: list[tuple[Site, str]] = []
    for site in find_sites(parsed, used):
        outcome = CACHE.outcome(site.text, settings)
        if outcome.text is not None:
            replacements.append((site, outcome.text))
        rows.append(ToolResultRow(
            message=site.message, pointer=site.pointer, tool_call_id=site.tool_call_id,
            format=cast(Optional[ResultFormat], outcome.format),
            encoding=cast(Optional[ResultEncoding], outcome.encoding),
            engine=engine, tokens_before=outcome.tokens_before, tokens_after=outcome.tokens_after,
            replaced=outcome.text is not None, note=outcome.note, redacted=outcome.redacted,
            warnings=list(outcome.warnings), pruned=outcome.markers > 0, markers=outcome.markers))

    root = rebuild(parsed, replacements)
    costs = guide_tokens(), tool_tokens(used)
    if add_guide:
        if not isinstance(root, dict):
            raise ValueError("add_guide needs the whole request (with its system prompt and tools), "
                             "not the message list alone")
        guided = tooled = False
        if used is not None and replacements:
            root, guided = with_guide(root, used)
            if pruning is not None:
                root, tooled = with_tool(root, used)
        costs = costs[0] if guided else 0, costs[1] if tooled else 0
    messages: Any = dump(root, parsed.form) if parsed.form in ("bytes", "str") else root
    return CompressedMessages(
        messages=messages, tokens_before=sum(r["tokens_before"] for r in rows),
        tokens_after=sum(r["tokens_after"] for r in rows), rows=rows, provider=cast(Optional[Provider], used),
        guide_tokens=costs[0], tool_tokens=costs[1])


def guide_tokens() -> int:
    """What GUIDE adds to a system prompt it is appended to, after a blank line."""
    return _counted("guide", "\n\n" + GUIDE)


def tool_tokens(provider: str | None) -> int:
    """The tokens of the retrieval tool's definition (compact JSON) in the provider's shape."""
    if provider is None:
        return 0
    text = json.dumps(retrieval_tool(provider), ensure_ascii=False, separators=(",", ":"))
    return _counted(provider, text)


_COUNTED: dict[str, int] = {}


def _counted(key: str, text: str) -> int:
    # The guide and the tools are constants: each is counted once per process.
    if key not in _COUNTED:
        _COUNTED[key] = count_tokens(text)
    return _COUNTED[key]


def cache_info() -> dict[str, int]:
    """Hits, misses, entries and bytes of the in-process table of compressed tool results, and its
    bounds (max_entries, max_bytes)."""
    return CACHE.info()


def cache_clear() -> None:
    """Forgets every remembered tool result (the next call compresses afresh)."""
    CACHE.clear()

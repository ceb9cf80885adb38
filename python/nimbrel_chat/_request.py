"""Finding the tool results inside a chat request and putting new texts back.

A request is walked once to list its tool-result texts ("sites"); everything else is never looked
at. Rebuilding copies only the containers on the way from the request root to a replaced text, so
the parts that stay the same are the very objects of the input.
"""

from __future__ import annotations

import json
import math
import re
from dataclasses import dataclass
from typing import Any, Union

# A step from a container to one of its members: a dict key or a list index.
Step = Union[str, int]

PROVIDERS = ("openai", "anthropic")


class RequestError(ValueError):
    """The request is not a chat request this package can read (not JSON, no message list, a
    message that is not an object, a provider that does not fit its tool results)."""


@dataclass(frozen=True)
class Site:
    """One tool-result text: where it is and what it says."""

    message: int                  # index of its message in the message list
    path: tuple[Step, ...]        # steps from the message to the text
    pointer: str                  # JSON Pointer of the text within the whole request
    tool_call_id: str | None      # "tool_call_id" (OpenAI) or "tool_use_id" (Anthropic)
    text: str


@dataclass(frozen=True)
class Request:
    """A request read into Python data, with how it came in so it can go out the same way."""

    root: dict[str, Any] | list[Any]
    messages: list[Any]
    form: str                     # "dict", "list", "bytes" or "str"


def _finite_float(text: str) -> float:
    value = float(text)
    if not math.isfinite(value):
        raise ValueError(f"number out of range: {text}")
    return value


def _refuse_constant(name: str) -> Any:
    raise ValueError(f"{name} is not JSON")


def load(request: object) -> Request:
    """Reads a request given as Python data or as JSON text (bytes or str)."""
    form: str
    root: object
    if isinstance(request, (bytes, bytearray, str)):
        form = "str" if isinstance(request, str) else "bytes"
        try:
            # Strict JSON: NaN, Infinity and numbers beyond a double are refused, so that writing
            # the request back gives valid JSON with the same values.
            root = json.loads(request, parse_float=_finite_float, parse_constant=_refuse_constant)
        except (ValueError, RecursionError) as e:
            raise RequestError(f"request is not valid JSON: {e}") from None
    elif isinstance(request, (dict, list)):
        form = "dict" if isinstance(request, dict) else "list"
        root = request
    else:
        raise TypeError("request must be a dict with \"messages\", a list of messages, or their JSON "
                        f"text as bytes or str, not {type(request).__name__}")
    if isinstance(root, dict):
        messages = root.get("messages")
        if not isinstance(messages, list):
            raise RequestError("request has no \"messages\" list")
    elif isinstance(root, list):
        messages = root
    else:
        raise RequestError(f"request JSON is a {type(root).__name__}, not an object with \"messages\" "
                           "or a list of messages")
    for i, message in enumerate(messages):
        if not isinstance(message, dict):
            raise RequestError(f"message {i} is not an object but a {type(message).__name__}")
    return Request(root=root, messages=messages, form=form)


def _id(value: object) -> str | None:
    return value if isinstance(value, str) else None


def _text_parts(content: list[Any]) -> list[tuple[int, str]]:
    """The text parts of a content list: {"type": "text", "text": "..."}."""
    return [(k, part["text"]) for k, part in enumerate(content)
            if isinstance(part, dict) and part.get("type") == "text" and isinstance(part.get("text"), str)]


def openai_sites(messages: list[Any], prefix: str) -> list[Site]:
    """Messages with role "tool": a string content, or a list of text parts."""
    sites = []
    for i, message in enumerate(messages):
        if message.get("role") != "tool":
            continue
        call_id = _id(message.get("tool_call_id"))
        content = message.get("content")
        if isinstance(content, str):
            sites.append(Site(i, ("content",), f"{prefix}/{i}/content", call_id, content))
        elif isinstance(content, list):
            for k, text in _text_parts(content):
                sites.append(Site(i, ("content", k, "text"), f"{prefix}/{i}/content/{k}/text", call_id, text))
    return sites


def anthropic_sites(messages: list[Any], prefix: str) -> list[Site]:
    """Content blocks of type "tool_result": a string content, or a list of text blocks."""
    sites = []
    for i, message in enumerate(messages):
        blocks = message.get("content")
        if not isinstance(blocks, list):
            continue
        for j, block in enumerate(blocks):
            if not isinstance(block, dict) or block.get("type") != "tool_result":
                continue
            call_id = _id(block.get("tool_use_id"))
            content = block.get("content")
            at = f"{prefix}/{i}/content/{j}/content"
            if isinstance(content, str):
                sites.append(Site(i, ("content", j, "content"), at, call_id, content))
            elif isinstance(content, list):
                for k, text in _text_parts(content):
                    sites.append(Site(i, ("content", j, "content", k, "text"), f"{at}/{k}/text", call_id, text))
    return sites


def _has_tool_role(messages: list[Any]) -> bool:
    return any(m.get("role") == "tool" for m in messages)


def _has_tool_result_block(messages: list[Any]) -> bool:
    return any(isinstance(m.get("content"), list)
               and any(isinstance(b, dict) and b.get("type") == "tool_result" for b in m["content"])
               for m in messages)


def detect_provider(messages: list[Any], provider: str | None) -> str | None:
    """The provider whose tool results the request holds; None when it holds none of either kind.

    A "tool" role is OpenAI's shape, a "tool_result" content block Anthropic's. A named provider
    is checked against the request so that a wrong name does not silently skip every result.
    """
    if provider is not None and provider not in PROVIDERS:
        raise ValueError(f"provider must be \"openai\", \"anthropic\" or None, not {provider!r}")
    openai, anthropic = _has_tool_role(messages), _has_tool_result_block(messages)
    if provider is None:
        if openai and anthropic:
            raise RequestError("cannot tell the provider: the request has both OpenAI \"tool\" messages and "
                               "Anthropic \"tool_result\" blocks; pass provider=\"openai\" or \"anthropic\"")
        return "openai" if openai else "anthropic" if anthropic else None
    if provider == "openai" and anthropic and not openai:
        raise RequestError("provider \"openai\" was given, but the request holds Anthropic \"tool_result\" "
                           "blocks and no \"tool\" messages")
    if provider == "anthropic" and openai and not anthropic:
        raise RequestError("provider \"anthropic\" was given, but the request holds OpenAI \"tool\" messages "
                           "and no \"tool_result\" blocks")
    return provider


def find_sites(request: Request, provider: str | None) -> list[Site]:
    prefix = "/messages" if isinstance(request.root, dict) else ""
    if provider == "openai":
        return openai_sites(request.messages, prefix)
    if provider == "anthropic":
        return anthropic_sites(request.messages, prefix)
    return []


def _replaced(container: Any, path: tuple[Step, ...], value: str) -> Any:
    """A copy of `container` with the member at `path` set to `value`; only the containers on the
    path are copied."""
    step, rest = path[0], path[1:]
    copy: Any = dict(container) if isinstance(container, dict) else list(container)
    copy[step] = value if not rest else _replaced(container[step], rest, value)
    return copy


def rebuild(request: Request, replacements: list[tuple[Site, str]]) -> dict[str, Any] | list[Any]:
    """A new request (a new root and message list) with the given texts in place."""
    messages = list(request.messages)
    for site, text in replacements:
        messages[site.message] = _replaced(messages[site.message], site.path, text)
    if isinstance(request.root, dict):
        root = dict(request.root)
        root["messages"] = messages
        return root
    return messages


# A surrogate code point on its own (a str holds one after reading a "\ud800" escape).
_LONE_SURROGATE = re.compile("[\ud800-\udfff]")


def _escape_surrogate(match: re.Match[str]) -> str:
    return f"\\u{ord(match.group()):04x}"


def dump(value: dict[str, Any] | list[Any], form: str) -> bytes | str:
    """Compact JSON text of a request, as str or as UTF-8 bytes.

    A lone surrogate has no UTF-8 form, so it is written as its JSON escape, as it most likely came
    in: the text can always be encoded and sent, and reads back to the same value. Such a code point
    can only stand inside a JSON string here, where the escape means the same.
    """
    text = json.dumps(value, ensure_ascii=False, separators=(",", ":"), allow_nan=False)
    text = _LONE_SURROGATE.sub(_escape_surrogate, text)
    return text if form == "str" else text.encode("utf-8")

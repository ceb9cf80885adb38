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

PROVIDERS = ("openai", "openai_responses", "anthropic")


class RequestError(ValueError):
    """The request is not a chat request this package can read (not JSON, neither "messages" nor
    "input", a message that is not an object, a provider that does not fit its tool results)."""


# What a request may be, for error messages.
SHAPES = ("an OpenAI Chat Completions or Anthropic Messages request (an object with a \"messages\" list), "
          "an OpenAI Responses request (an object with \"input\"), or the message or input list alone")


@dataclass(frozen=True)
class Site:
    """One tool-result text: where it is and what it says."""

    message: int                  # index of its message (or Responses input item) in the list
    path: tuple[Step, ...]        # steps from the message to the text
    pointer: str                  # JSON Pointer of the text within the whole request
    tool_call_id: str | None      # "tool_call_id" (OpenAI), "call_id" (Responses), "tool_use_id" (Anthropic)
    text: str


@dataclass(frozen=True)
class Request:
    """A request read into plain Python data, with how it came in so it can go out the same way."""

    root: dict[str, Any] | list[Any]
    messages: list[Any]           # the messages, or the Responses input items, as plain data
    key: str | None               # the root's member holding them ("messages" or "input"); None for a list
    responses: bool               # whether the list holds Responses API input items
    form: str                     # "dict", "list", "bytes" or "str"


def _finite_float(text: str) -> float:
    value = float(text)
    if not math.isfinite(value):
        raise ValueError(f"number out of range: {text}")
    return value


def _refuse_constant(name: str) -> Any:
    raise ValueError(f"{name} is not JSON")


def _is_model(value: object) -> bool:
    """Whether `value` is a pydantic model (such as the SDKs' message and content objects), told by
    its methods so that no SDK or pydantic is imported here."""
    return (not isinstance(value, (dict, list, str, bytes, bytearray))
            and callable(getattr(type(value), "model_dump", None)))


def plain(value: Any) -> Any:
    """`value` with every pydantic model in it replaced by its JSON data (fields that are None left
    out, as the API omits them); the very same object when it holds none."""
    if _is_model(value):
        return value.model_dump(mode="json", exclude_none=True)
    if isinstance(value, dict):
        changed: dict[Any, Any] | None = None
        for key, member in value.items():
            new = plain(member)
            if new is not member:
                changed = dict(value) if changed is None else changed
                changed[key] = new
        return value if changed is None else changed
    if isinstance(value, list):
        items: list[Any] | None = None
        for k, member in enumerate(value):
            new = plain(member)
            if new is not member:
                items = list(value) if items is None else items
                items[k] = new
        return value if items is None else items
    return value


def _looks_like_responses(items: list[Any]) -> bool:
    # Chat Completions and Anthropic messages have a "role" and no "type"; every Responses item
    # that is not a plain message has a "type".
    return any(isinstance(item, dict) and "type" in item for item in items)


def _check_items(items: list[Any], responses: bool) -> None:
    what = "input item" if responses else "message"
    for i, item in enumerate(items):
        if not isinstance(item, dict):
            raise RequestError(f"{what} {i} is not an object but a {type(item).__name__} (messages are dicts "
                               "or the SDKs' pydantic objects)")
        if responses:
            if not isinstance(item.get("type"), str) and not isinstance(item.get("role"), str):
                raise RequestError(f"input item {i} has neither \"type\" nor \"role\"; expected {SHAPES}")
        elif not isinstance(item.get("role"), str):
            raise RequestError(f"message {i} has no \"role\"; expected {SHAPES}")


def load(request: object) -> Request:
    """Reads a request given as Python data (pydantic models anywhere in it become plain data) or as
    JSON text (bytes or str)."""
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
        raise TypeError(f"request must be {SHAPES}, as Python data or JSON text (bytes or str), "
                        f"not {type(request).__name__}")
    key: str | None
    if isinstance(root, dict):
        if "messages" in root:
            key, responses = "messages", False
        elif "input" in root:
            key, responses = "input", True
        else:
            raise RequestError(f"request has neither \"messages\" nor \"input\"; expected {SHAPES}")
        listed = root[key]
        if responses and isinstance(listed, str):
            listed = []  # a Responses request whose input is one text holds no tool result
        if not isinstance(listed, list):
            raise RequestError(f"request's \"{key}\" is a {type(listed).__name__}, not a list; expected {SHAPES}")
    elif isinstance(root, list):
        key, listed = None, root
        responses = _looks_like_responses(root)
    else:
        raise RequestError(f"request JSON is a {type(root).__name__}; expected {SHAPES}")
    try:
        messages = plain(listed)
    except RecursionError:
        raise RequestError("request is nested too deeply") from None
    if isinstance(root, list):
        root = messages
    _check_items(messages, responses)
    assert isinstance(root, (dict, list))
    return Request(root=root, messages=messages, key=key, responses=responses, form=form)


def _id(value: object) -> str | None:
    return value if isinstance(value, str) else None


def _text_parts(content: list[Any], kind: str = "text") -> list[tuple[int, str]]:
    """The text parts of a content list: {"type": "text", "text": "..."} (or another `kind`)."""
    return [(k, part["text"]) for k, part in enumerate(content)
            if isinstance(part, dict) and part.get("type") == kind and isinstance(part.get("text"), str)]


# OpenAI Chat Completions roles whose content is a tool's result: "tool", and the older "function".
OPENAI_RESULT_ROLES = ("tool", "function")
# Anthropic content blocks that hold a tool's result: client tools' and MCP servers' results.
ANTHROPIC_RESULT_BLOCKS = ("tool_result", "mcp_tool_result")


def openai_sites(messages: list[Any], prefix: str) -> list[Site]:
    """Messages with role "tool" or "function": a string content, or a list of text parts (content
    of any other type is not a text and stays as it is)."""
    sites = []
    for i, message in enumerate(messages):
        role = message.get("role")
        if role not in OPENAI_RESULT_ROLES:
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
    """Content blocks of type "tool_result" or "mcp_tool_result": a string content, or a list of
    text blocks."""
    sites = []
    for i, message in enumerate(messages):
        blocks = message.get("content")
        if not isinstance(blocks, list):
            continue
        for j, block in enumerate(blocks):
            if not isinstance(block, dict) or block.get("type") not in ANTHROPIC_RESULT_BLOCKS:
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


def responses_sites(items: list[Any], prefix: str) -> list[Site]:
    """Responses API "function_call_output" items: a string output, or a list of "input_text" parts.
    Every other item stays as it is."""
    sites = []
    for i, item in enumerate(items):
        if item.get("type") != "function_call_output":
            continue
        call_id = _id(item.get("call_id"))
        output = item.get("output")
        if isinstance(output, str):
            sites.append(Site(i, ("output",), f"{prefix}/{i}/output", call_id, output))
        elif isinstance(output, list):
            for k, text in _text_parts(output, "input_text"):
                sites.append(Site(i, ("output", k, "text"), f"{prefix}/{i}/output/{k}/text", call_id, text))
    return sites


def _has_tool_role(messages: list[Any]) -> bool:
    return any(m.get("role") in OPENAI_RESULT_ROLES for m in messages)


def _has_tool_result_block(messages: list[Any]) -> bool:
    return any(isinstance(m.get("content"), list)
               and any(isinstance(b, dict) and b.get("type") in ANTHROPIC_RESULT_BLOCKS for b in m["content"])
               for m in messages)


def detect_provider(request: Request, provider: str | None) -> str | None:
    """The provider whose tool results the request holds; None when it holds none.

    A Responses request is "openai_responses" ("openai" names it too). Otherwise a "tool" (or
    "function") role is OpenAI's shape, a "tool_result" (or "mcp_tool_result") content block
    Anthropic's. A named provider is checked against the request so that a wrong name does not
    silently skip every result.
    """
    if provider is not None and provider not in PROVIDERS:
        raise ValueError(f"provider must be \"openai\", \"openai_responses\", \"anthropic\" or None, "
                         f"not {provider!r}")
    messages = request.messages
    if request.responses:
        if provider == "anthropic":
            raise RequestError("provider \"anthropic\" was given, but the request is an OpenAI Responses request")
        found = any(item.get("type") == "function_call_output" for item in messages)
        return "openai_responses" if found or provider is not None else None
    if provider == "openai_responses":
        raise RequestError("provider \"openai_responses\" was given, but the request has \"messages\", "
                           "not Responses API \"input\"")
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
    prefix = f"/{request.key}" if request.key is not None else ""
    if provider == "openai_responses":
        return responses_sites(request.messages, prefix)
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
        if request.key is not None and isinstance(root[request.key], list):  # not a Responses "input" text
            root[request.key] = messages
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

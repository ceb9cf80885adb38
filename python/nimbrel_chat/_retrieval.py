"""A tool through which a model fetches list items that pruning left out, and its answer."""

from __future__ import annotations

import json
import os
from typing import Any, Literal, overload

import nimbrel

from ._types import AnthropicTool, OpenAIResponsesTool, OpenAITool, RetrievalTool

RETRIEVAL_TOOL_NAME = "nimbrel_retrieve"

_DESCRIPTION = (
    "Fetch a list item that was left out of a compressed tool result to save space. Such an item "
    "appears as {\"$nb_ref\":{\"hash\":...,\"alg\":\"sha256\",\"namespace\":...}}; pass its hash and "
    "namespace to get the item back as JSON.")

_PARAMETERS: dict[str, Any] = {
    "type": "object",
    "properties": {
        "hash": {"type": "string",
                 "description": "the 64-digit hexadecimal \"hash\" of the $nb_ref marker"},
        "namespace": {"type": "string",
                      "description": "the \"namespace\" of the $nb_ref marker"},
    },
    "required": ["hash"],
}


@overload
def retrieval_tool(provider: Literal["openai"]) -> OpenAITool: ...
@overload
def retrieval_tool(provider: Literal["openai_responses"]) -> OpenAIResponsesTool: ...
@overload
def retrieval_tool(provider: Literal["anthropic"]) -> AnthropicTool: ...
@overload
def retrieval_tool(provider: str) -> RetrievalTool: ...


def retrieval_tool(provider: str) -> RetrievalTool:
    """A tool definition for the request's "tools" list, in the provider's shape: an OpenAI Chat
    Completions function tool for "openai", a Responses API function tool for "openai_responses",
    an Anthropic tool (with "input_schema") for "anthropic". Each is typed as the SDK's own
    parameter type expects it (`ChatCompletionToolParam`, `FunctionToolParam`, `ToolParam`)."""
    schema: dict[str, object] = json.loads(json.dumps(_PARAMETERS))  # a fresh copy the caller may change
    name = provider.lower() if isinstance(provider, str) else provider
    if name == "openai":
        return OpenAITool(type="function", function={
            "name": RETRIEVAL_TOOL_NAME, "description": _DESCRIPTION, "parameters": schema})
    if name == "openai_responses":
        # Not strict: a strict schema must list every property as required, and "namespace" is not.
        return OpenAIResponsesTool(type="function", name=RETRIEVAL_TOOL_NAME, description=_DESCRIPTION,
                                   parameters=schema, strict=False)
    if name == "anthropic":
        return AnthropicTool(name=RETRIEVAL_TOOL_NAME, description=_DESCRIPTION, input_schema=schema)
    raise ValueError(f"provider must be \"openai\", \"openai_responses\" or \"anthropic\", not {provider!r}")


# The longest part of an error text taken from what the model sent: a bogus argument of megabytes
# must not come back to the model in full.
_MAX_ECHO = 200


def _clip(text: str) -> str:
    if len(text) <= _MAX_ECHO:
        return text
    return f"{text[:_MAX_ECHO]}... ({len(text) - _MAX_ECHO} more characters)"


def _arguments(arguments: object) -> dict[str, Any] | str:
    """The call's arguments as a dict, or the error text to answer with."""
    if isinstance(arguments, (bytes, bytearray, str)):
        try:
            arguments = json.loads(arguments)
        except (ValueError, RecursionError) as e:
            return f"error: the arguments are not JSON ({_clip(str(e))}); pass {{\"hash\": \"<64 hex digits>\"}}"
    if not isinstance(arguments, dict):
        return "error: the arguments must be a JSON object such as {\"hash\": \"<64 hex digits>\"}"
    return arguments


def answer_retrieval(
    arguments: object,
    *,
    retrieval_store: str | os.PathLike[str] | None = None,
    namespace: str | None = None,
) -> str:
    """The answer to a call of the retrieval tool: the left-out item as JSON text, or a text that
    starts with "error: " and says what went wrong. It never raises (except on interrupts), so it
    can go straight back to the model as the tool result.

    `arguments` is what the model sent: the OpenAI "arguments" JSON text, or the Anthropic "input"
    dict. `retrieval_store` is the store the pruning policy wrote to (None: the default store).
    `namespace`, when given, is where to look whatever the model names; otherwise the model's
    namespace is used, and "default" without one.
    """
    try:
        args = _arguments(arguments)
        if isinstance(args, str):
            return args
        reference = args.get("hash")
        if reference is None and "$nb_ref" in args:
            reference = args  # the whole marker was passed
        if not isinstance(reference, (str, dict)) or reference == "":
            return "error: the arguments have no \"hash\": pass the 64-digit hash of a $nb_ref marker"
        asked = args.get("namespace")
        where = namespace if namespace is not None else asked if isinstance(asked, str) and asked else None
        item = nimbrel.retrieve(reference, retrieval_store=retrieval_store, namespace=where)
    except nimbrel.RetrievalError as e:
        return (f"error: {_clip(str(e))}; the item is not available (unknown hash, or expired), so work with "
                "the items that were kept or call the original tool again")
    except nimbrel.InvalidInputError as e:
        return f"error: {_clip(str(e))}; copy the hash exactly from a $nb_ref marker"
    except Exception as e:  # noqa: BLE001 - whatever happens must reach the model as text
        return f"error: retrieval failed: {type(e).__name__}: {_clip(str(e))}"
    return item.decode("utf-8", "replace")

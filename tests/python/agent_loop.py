"""One turn of an agent loop per API, as a user writes it with the official SDKs and their types.

`mypy --strict` checks this file against the installed `openai` and `anthropic` packages, and
test_chat_sdks.py runs it against a local server that records what arrives.
"""

from __future__ import annotations

from typing import Any

import anthropic
import openai
from anthropic.types import ContentBlock, MessageParam, ToolParam
from openai.types.chat import ChatCompletionMessage, ChatCompletionMessageParam, ChatCompletionToolParam
from openai.types.responses import FunctionToolParam, ResponseInputItemParam, ResponseOutputItem

import nimbrel
import nimbrel_chat
import nimbrel_engine
from nimbrel_chat import CompressedMessages, ToolResultRow


def openai_chat(client: openai.OpenAI, tool_output: str) -> CompressedMessages[dict[str, Any]]:
    """Chat Completions: the SDK's own reply goes back into the history."""
    tools: list[ChatCompletionToolParam] = [nimbrel_chat.retrieval_tool("openai")]
    opening: list[ChatCompletionMessageParam] = [
        {"role": "system", "content": "You triage issues.\n\n" + nimbrel_chat.GUIDE},
        {"role": "user", "content": "Which issues are open?"},
    ]
    first = client.chat.completions.create(model="gpt-4o", messages=opening, tools=tools)
    history: list[ChatCompletionMessageParam | ChatCompletionMessage] = [*opening]
    reply = first.choices[0].message
    history.append(reply)
    for call in reply.tool_calls or []:
        history.append({"role": "tool", "tool_call_id": call.id, "content": tool_output})
    small = nimbrel_chat.compress_messages({"model": "gpt-4o", "messages": history, "tools": tools})
    client.chat.completions.create(**small.messages)
    return small


def openai_responses(client: openai.OpenAI, tool_output: str) -> CompressedMessages[dict[str, Any]]:
    """The Responses API: the response's output items go back into the input."""
    tools: list[FunctionToolParam] = [nimbrel_chat.retrieval_tool("openai_responses")]
    items: list[ResponseInputItemParam | ResponseOutputItem] = [
        {"role": "user", "content": "Which issues are open?"}]
    first = client.responses.create(model="gpt-4o", input=[{"role": "user", "content": "Which issues are open?"}],
                                    instructions=nimbrel_chat.GUIDE, tools=tools)
    items += first.output
    for item in first.output:
        if item.type == "function_call":
            items.append({"type": "function_call_output", "call_id": item.call_id,
                          "output": [{"type": "input_text", "text": tool_output}]})
    small = nimbrel_chat.compress_messages(
        {"model": "gpt-4o", "instructions": nimbrel_chat.GUIDE, "input": items, "tools": tools})
    client.responses.create(**small.messages)
    return small


def anthropic_messages(client: anthropic.Anthropic, tool_output: str,
                       mcp_output: str) -> CompressedMessages[dict[str, Any]]:
    """Anthropic Messages: the reply's content blocks go back as the assistant turn; a client tool
    result and an MCP server's result come back in the user turn."""
    tools: list[ToolParam] = [nimbrel_chat.retrieval_tool("anthropic")]
    question: MessageParam = {"role": "user", "content": "Which issues are open?"}
    first = client.messages.create(model="claude-sonnet-4-5", max_tokens=1024, system=nimbrel_chat.GUIDE,
                                   messages=[question], tools=tools)
    blocks: list[ContentBlock] = list(first.content)
    history: list[dict[str, Any]] = [dict(question), {"role": "assistant", "content": blocks}]
    results: list[dict[str, Any]] = []
    for block in first.content:
        if block.type == "tool_use":
            results.append({"type": "tool_result", "tool_use_id": block.id, "content": tool_output})
    results.append({"type": "mcp_tool_result", "tool_use_id": "mcptoolu_1", "is_error": False,
                    "content": [{"type": "text", "text": mcp_output}]})
    history.append({"role": "user", "content": results})
    small = nimbrel_chat.compress_messages({"model": "claude-sonnet-4-5", "max_tokens": 1024,
                                            "system": nimbrel_chat.GUIDE, "messages": history, "tools": tools})
    client.messages.create(**small.messages)
    return small


def read_back(text: str, row: ToolResultRow) -> bytes:
    """A tool-result text as it was before compression, read by its row's encoding."""
    if row["encoding"] is None:
        return text.encode()
    if row["engine"] == "nimbrel":
        return nimbrel.decode(text, from_format=row["encoding"])
    return nimbrel_engine.decode(text, from_format=row["encoding"])

"""Putting GUIDE into a request's system prompt and the retrieval tool into its tools.

Only the containers on the way to what changes are copied; the rest stays the request's own.
"""

from __future__ import annotations

from typing import Any

from ._guide import GUIDE
from ._retrieval import RETRIEVAL_TOOL_NAME, retrieval_tool


def _after(text: str) -> str:
    return f"{text}\n\n{GUIDE}" if text else GUIDE


def _guided_content(content: Any) -> Any:
    """A system text (a string or a list of text parts) with GUIDE after it; None when it is
    neither."""
    if isinstance(content, str):
        return _after(content)
    if isinstance(content, list):
        return [*content, {"type": "text", "text": GUIDE}]
    return None


def _holds_guide(content: Any) -> bool:
    if isinstance(content, str):
        return GUIDE in content
    return isinstance(content, list) and any(isinstance(p, dict) and p.get("text") == GUIDE for p in content)


def with_guide(root: dict[str, Any], provider: str) -> tuple[dict[str, Any], bool]:
    """The request with GUIDE in its system prompt, and whether it was added (False when the
    prompt already holds it)."""
    out = dict(root)
    if provider == "anthropic":
        if _holds_guide(root.get("system")):
            return root, False
        out["system"] = _guided_content(root.get("system")) or GUIDE
        return out, True
    if provider == "openai_responses":
        if _holds_guide(root.get("instructions")):
            return root, False
        instructions = root.get("instructions")
        out["instructions"] = _after(instructions) if isinstance(instructions, str) else GUIDE
        return out, True
    messages = list(root["messages"])
    for i, message in enumerate(messages):
        if isinstance(message, dict) and message.get("role") in ("system", "developer"):
            if _holds_guide(message.get("content")):
                return root, False
            content = _guided_content(message.get("content"))
            if content is not None:
                messages[i] = {**message, "content": content}
                out["messages"] = messages
                return out, True
            break
    out["messages"] = [{"role": "system", "content": GUIDE}, *messages]
    return out, True


def with_tool(root: dict[str, Any], provider: str) -> tuple[dict[str, Any], bool]:
    """The request with the retrieval tool in its "tools", and whether it was added (False when a
    tool of that name is there already)."""
    tools = root.get("tools")
    tools = tools if isinstance(tools, list) else []
    for tool in tools:
        if isinstance(tool, dict) and RETRIEVAL_TOOL_NAME in (tool.get("name"), (tool.get("function") or {}).get("name")):
            return root, False
    return {**root, "tools": [*tools, retrieval_tool(provider)]}, True

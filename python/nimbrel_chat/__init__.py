"""Compressing the tool results of chat requests inside agent loops, with the `nimbrel` module.

    from nimbrel_chat import compress_messages, GUIDE, retrieval_tool, answer_retrieval

    small = compress_messages(request)       # OpenAI (Chat Completions, Responses) or Anthropic
    send(small.messages)                      # same shape, tool results compressed
    print(small.tokens_before, "->", small.tokens_after, "net", small.net_saved_tokens)

Everything here is built on the public functions of the nimbrel and nimbrel_engine modules
(compress, inspect, decode, retrieve, detect_format); the choice of what to call is this package's
only logic.
"""

from ._guide import GUIDE
from ._messages import CompressedMessages, ToolResultRow, cache_clear, cache_info, compress_messages
from ._request import RequestError
from ._retrieval import RETRIEVAL_TOOL_NAME, answer_retrieval, retrieval_tool
from ._tokens import count_tokens
from ._types import AnthropicTool, OpenAIResponsesTool, OpenAITool, Provider, ResultEncoding, ResultFormat

__all__ = [
    "GUIDE",
    "AnthropicTool",
    "OpenAIResponsesTool",
    "OpenAITool",
    "Provider",
    "ResultEncoding",
    "ResultFormat",
    "RETRIEVAL_TOOL_NAME",
    "CompressedMessages",
    "RequestError",
    "ToolResultRow",
    "answer_retrieval",
    "cache_clear",
    "cache_info",
    "compress_messages",
    "count_tokens",
    "retrieval_tool",
]

"""The names and shapes this package's results take, for type checkers.

The tool definitions are TypedDicts written to match, key for key, the parameter types of the
official SDKs (`openai.types.chat.ChatCompletionToolParam`, `openai.types.responses.
FunctionToolParam`, `anthropic.types.ToolParam`): a type checker accepts a TypedDict where another
is expected only when it declares every key of the other with the same type, optional keys
included. No SDK is imported, at run time or by the checker.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Dict, Iterable, Iterator, List, Literal, Optional, Protocol, Sequence
from typing import SupportsIndex, TypedDict, TypeVar, Union, overload

if TYPE_CHECKING:
    # Only the checker reads `Required` (annotations are not evaluated at run time); typing has it
    # from Python 3.11 on, the checker's own typing_extensions always.
    from typing_extensions import Required

# "openai": Chat Completions; "openai_responses": the Responses API; "anthropic": Messages.
Provider = Literal["openai", "openai_responses", "anthropic"]
# How a tool-result text was read (the kinds `nimbrel_engine.detect_format` names that a tool result
# can be; the `nimbrel` module's forms read "json" and "command_output" only).
ResultFormat = Literal["json", "json_lines", "git_diff", "log", "command_output", "plain_text"]
# The form put in a text's place: what `nimbrel.decode` and `nimbrel_engine.decode` take as
# `from_format` to read it back.
ResultEncoding = Literal["json", "toon", "text"]

_T_co = TypeVar("_T_co", covariant=True)


class SequenceNotStr(Protocol[_T_co]):
    """A sequence that is not a str (the SDKs' own protocol, spelled the same)."""

    @overload
    def __getitem__(self, index: SupportsIndex, /) -> _T_co: ...
    @overload
    def __getitem__(self, index: slice, /) -> Sequence[_T_co]: ...
    def __contains__(self, value: object, /) -> bool: ...
    def __len__(self) -> int: ...
    def __iter__(self) -> Iterator[_T_co]: ...
    def __reversed__(self) -> Iterator[_T_co]: ...


class FunctionDefinition(TypedDict, total=False):
    """The "function" member of an OpenAI Chat Completions tool."""

    name: Required[str]
    description: str
    parameters: Dict[str, object]
    strict: Optional[bool]


class OpenAITool(TypedDict, total=False):
    """An OpenAI Chat Completions tool (`ChatCompletionToolParam`)."""

    function: Required[FunctionDefinition]
    type: Required[Literal["function"]]


# "async" is a keyword, so that key is declared in the functional form.
_ResponsesToolAsync = TypedDict("_ResponsesToolAsync", {"async": bool}, total=False)


class OpenAIResponsesTool(_ResponsesToolAsync, total=False):
    """An OpenAI Responses API function tool (`FunctionToolParam`)."""

    name: Required[str]
    parameters: Required[Optional[Dict[str, object]]]
    strict: Required[Optional[bool]]
    type: Required[Literal["function"]]
    allowed_callers: Optional[List[Literal["direct", "programmatic"]]]
    defer_loading: bool
    description: Optional[str]
    output_schema: Optional[Dict[str, object]]


class CacheControlEphemeral(TypedDict, total=False):
    type: Required[Literal["ephemeral"]]
    ttl: Literal["5m", "1h"]


class InputSchemaTyped(TypedDict, total=False):
    type: Required[Literal["object"]]
    properties: Optional[Dict[str, object]]
    required: Optional[SequenceNotStr[str]]


class AnthropicTool(TypedDict, total=False):
    """An Anthropic Messages tool (`ToolParam`)."""

    input_schema: Required[Union[InputSchemaTyped, Dict[str, object]]]
    name: Required[str]
    allowed_callers: List[
        Literal["direct", "code_execution_20250825", "code_execution_20260120", "code_execution_20260521"]
    ]
    cache_control: Optional[CacheControlEphemeral]
    defer_loading: bool
    description: str
    eager_input_streaming: Optional[bool]
    input_examples: Iterable[Dict[str, object]]
    strict: bool
    type: Optional[Literal["custom"]]


RetrievalTool = Union[OpenAITool, OpenAIResponsesTool, AnthropicTool]

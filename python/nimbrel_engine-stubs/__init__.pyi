# Type information for the nimbrel_engine extension module: the nimbrel engine with the readable
# forms on. Its results, argument classes and exceptions are the nimbrel module's.
from typing import Literal, Sequence, SupportsIndex, TypeAlias, overload

import nimbrel

_Payload: TypeAlias = bytes | bytearray | Sequence[int] | str
_Text: TypeAlias = str | bytes | bytearray
# The kinds detect_format reports; compress accepts each of them, and every InputFormat name, as
# its format (in any letter case).
_DetectedName: TypeAlias = Literal[
    "json", "openai_json", "anthropic_json", "json_lines", "git_diff", "log", "command_output",
    "plain_text"
]
_FormatName: TypeAlias = _DetectedName | Literal["auto"]
_PresetName: TypeAlias = Literal["conservative", "balanced", "aggressive"]
_EncodingName: TypeAlias = Literal["json", "toon", "auto"]
_DecodeFormatName: TypeAlias = Literal["auto", "json", "toon", "text"]
_TaskScopeName: TypeAlias = Literal[
    "all", "general", "code_review", "change_summary", "debugging", "generation", "api_overview",
    "retrieval_qa", "agent_history"
]

def compress(
    payload: _Payload,
    format: nimbrel.InputFormat | _FormatName | str = "auto",
    *,
    preset: nimbrel.Preset | _PresetName | str | None = None,
    encoding: nimbrel.Encoding | _EncodingName | str | None = "auto",
    pruning: nimbrel.PruningPolicy | None = None,
    target_tokens: SupportsIndex | None = None,
    require_target: bool = False,
    enable: Sequence[str] | None = None,
    disable: Sequence[str] | None = (),
    task_scope: _TaskScopeName | str | None = "all",
    experimental: bool = False,
) -> nimbrel.CompressionResult: ...
def decode(payload: _Payload, from_format: _DecodeFormatName | str = "auto") -> bytes: ...
def detect_format(payload: _Payload) -> _DetectedName: ...
@overload
def count_tokens(texts: _Text) -> int: ...
@overload
def count_tokens(texts: list[_Text] | tuple[_Text, ...]) -> list[int]: ...

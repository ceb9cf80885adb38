# Type information for the nimbrel extension module.
import os
from typing import Any, ClassVar, Sequence, SupportsFloat, SupportsIndex, TypeAlias, final


_Payload: TypeAlias = bytes | bytearray | Sequence[int] | str
# What `retrieve` accepts besides a str: plain data such as the marker dict found in the output.
_JsonData: TypeAlias = None | bool | int | float | str | list[Any] | dict[str, Any]
_StrPath: TypeAlias = str | os.PathLike[str]

@final
class Preset:
    CONSERVATIVE: ClassVar[Preset]
    BALANCED: ClassVar[Preset]
    AGGRESSIVE: ClassVar[Preset]
    def __int__(self) -> int: ...
    def __eq__(self, other: object, /) -> bool: ...
    def __ne__(self, other: object, /) -> bool: ...
    __hash__: ClassVar[None]  # type: ignore[assignment]

@final
class InputFormat:
    AUTO: ClassVar[InputFormat]
    OPENAI_JSON: ClassVar[InputFormat]
    ANTHROPIC_JSON: ClassVar[InputFormat]
    JSON: ClassVar[InputFormat]
    PLAIN_TEXT: ClassVar[InputFormat]
    COMMAND_OUTPUT: ClassVar[InputFormat]
    GIT_DIFF: ClassVar[InputFormat]
    def __int__(self) -> int: ...
    def __eq__(self, other: object, /) -> bool: ...
    def __ne__(self, other: object, /) -> bool: ...
    __hash__: ClassVar[None]  # type: ignore[assignment]

@final
class Encoding:
    JSON: ClassVar[Encoding]
    TOON: ClassVar[Encoding]
    def __int__(self) -> int: ...
    def __eq__(self, other: object, /) -> bool: ...
    def __ne__(self, other: object, /) -> bool: ...
    __hash__: ClassVar[None]  # type: ignore[assignment]

@final
class Status:
    COMPRESSED: ClassVar[Status]
    PASSTHROUGH: ClassVar[Status]
    def __int__(self) -> int: ...
    def __eq__(self, other: object, /) -> bool: ...
    def __ne__(self, other: object, /) -> bool: ...
    __hash__: ClassVar[None]  # type: ignore[assignment]

@final
class PruningPolicy:
    def __new__(
        cls,
        keep_ratio: SupportsFloat | SupportsIndex | None = None,
        preserve_paths: Sequence[str] | None = None,
        retrieval_store: _StrPath | None = None,
        retrieval_namespace: str | None = None,
    ) -> PruningPolicy: ...
    @property
    def keep_ratio(self) -> float | None: ...
    @property
    def preserve_paths(self) -> list[str]: ...

@final
class EstimatorInfo:
    @property
    def backend(self) -> str: ...
    @property
    def model(self) -> str | None: ...
    @property
    def is_exact(self) -> bool: ...

@final
class CompressionReport:
    @property
    def schema_version(self) -> str: ...
    @property
    def original_tokens(self) -> int: ...
    @property
    def compressed_tokens(self) -> int: ...
    @property
    def saved_tokens(self) -> int: ...
    @property
    def savings_ratio(self) -> float: ...
    @property
    def savings_pct(self) -> float: ...
    @property
    def estimator(self) -> EstimatorInfo: ...
    @property
    def status(self) -> Status: ...
    @property
    def preset(self) -> str: ...
    @property
    def format(self) -> str: ...
    @property
    def task_scope(self) -> str: ...
    @property
    def warnings(self) -> list[str]: ...
    @property
    def raw(self) -> dict[str, Any]:
        """Full report, structurally converted to a plain Python dict. The fields above are
        the subset promoted to first-class attributes;
        everything else -- `quality`, `budget`, `cache`, `retrieval`, `transforms`, etc. --
        is available here rather than modeled as another dozen pyclasses."""

@final
class CompressionResult:
    @property
    def payload(self) -> bytes: ...
    @property
    def report(self) -> CompressionReport: ...
    @property
    def text(self) -> str: ...
    def saved_pct(self) -> float: ...

# A broken internal invariant of the module (a dict that changes while `retrieve` converts it, for
# one) raises `nimbrel.InternalFault`, a RuntimeError subclass that is not in the module namespace.
class NimbrelError(Exception): ...
class InvalidInputError(NimbrelError): ...
class SafetyError(NimbrelError): ...
class EstimatorError(NimbrelError): ...
class ConfigError(NimbrelError): ...
class InternalError(NimbrelError): ...
class RetrievalError(NimbrelError): ...

class BudgetUnmetError(NimbrelError):
    receipt: CompressionReport

def compress(
    payload: _Payload,
    *,
    format: InputFormat | str | None = None,
    preset: Preset | str | None = None,
    target_tokens: SupportsIndex | None = None,
    require_target: bool = False,
    encoding: Encoding | str | None = None,
    pruning: PruningPolicy | None = None,
) -> CompressionResult:
    """Compress a payload (bytes or str) declared as `format` and return a CompressionResult
    with the compressed bytes and the report of what was done."""

def inspect(
    payload: _Payload,
    *,
    format: InputFormat | str | None = None,
    preset: Preset | str | None = None,
    target_tokens: SupportsIndex | None = None,
    require_target: bool = False,
    encoding: Encoding | str | None = None,
    pruning: PruningPolicy | None = None,
) -> CompressionResult:
    """Preview a compression: the same report as compress, the payload returned unchanged,
    nothing written to a persistent retrieval store."""

def decode(payload: _Payload, *, from_format: str = "auto") -> bytes:
    """Turn any output of compress back into plain JSON bytes (or text for log output)."""

def retrieve(
    reference: str | _JsonData,
    *,
    retrieval_store: _StrPath | None = None,
    namespace: str | None = None,
) -> bytes:
    """Restore bytes by raw SHA-256 hash, legacy text marker, or serialized JSON `$nb_ref` marker.
    An explicit `namespace` overrides a namespace embedded in a marker."""

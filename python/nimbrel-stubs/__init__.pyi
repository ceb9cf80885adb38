# Type information for the nimbrel extension module.
import os
from typing import Any, ClassVar, Literal, Sequence, SupportsFloat, SupportsIndex, TypeAlias, final


_Payload: TypeAlias = bytes | bytearray | Sequence[int] | str
# What `retrieve` accepts besides a str: plain data such as the marker dict found in the output.
_JsonData: TypeAlias = None | bool | int | float | str | list[Any] | dict[str, Any]
_StrPath: TypeAlias = str | os.PathLike[str]
# The names the functions accept for formats, presets and encodings. The module also accepts them in
# any letter case; the stubs list the lower-case spelling the report uses.
_FormatName: TypeAlias = Literal[
    "auto", "openai_json", "anthropic_json", "json", "plain_text", "command_output", "git_diff"
]
_PresetName: TypeAlias = Literal["conservative", "balanced", "aggressive"]
_EncodingName: TypeAlias = Literal["json", "toon"]
_DecodeFormatName: TypeAlias = Literal["auto", "json", "toon", "text"]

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
    """Allows lossy pruning of JSON arrays in compress and inspect.

    keep_ratio: the fraction of the items of each prunable array to keep, greater than 0 and
      at most 1 (with target_tokens and no keep_ratio, the ratio is searched for).
    preserve_paths: arrays never to prune, named by their object keys joined with dots, array
      levels left out: "items" for {"items": [...]}, "data.rows" for {"data": {"rows": [...]}}.
      A path also protects the arrays that contain what it names. JSON Pointer ("/items") and
      JSONPath ("$.items") are not this syntax: they match no array.
    retrieval_store: root directory of the store for dropped items (default: the user's data
      directory).
    retrieval_namespace: namespace of the stored items (default "default").
    """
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
    format: InputFormat | _FormatName | None = None,
    preset: Preset | _PresetName | None = None,
    target_tokens: SupportsIndex | None = None,
    require_target: bool = False,
    encoding: Encoding | _EncodingName | None = None,
    pruning: PruningPolicy | None = None,
) -> CompressionResult:
    """Compress a payload for an LLM prompt and report the saving in o200k_base tokens.

    Credentials of five shapes are always replaced by placeholders; then the lossless
    transforms of the declared format run, each kept only when it saves tokens.

    Parameters:
      payload: bytes, bytearray, a sequence of ints 0-255, or str (its UTF-8 bytes).
      format: an InputFormat member or its name in any letter case: "auto" (default;
        secret redaction only), "json", "openai_json", "anthropic_json", "plain_text",
        "command_output" or "git_diff". Nothing is detected from the content.
      preset: a Preset member or "conservative", "balanced" (default) or "aggressive".
      target_tokens: token budget for the output, an int from 0 to 2**64-1. With pruning,
        the largest keep ratio that meets it is searched for.
      require_target: raise BudgetUnmetError when the target is missed (needs
        target_tokens).
      encoding: an Encoding member or "json" (default) or "toon" (format "json" only).
      pruning: a PruningPolicy allowing lossy pruning of JSON arrays; dropped items are
        written to the retrieval store, and with format "json" the whole payload too.

    Returns a CompressionResult: payload (the output bytes), text, report.

    Raises:
      TypeError, OverflowError: an argument of the wrong type or out of range.
      ConfigError: an unknown format, preset or encoding name, inconsistent arguments
        (require_target without target_tokens, pruning without keep_ratio or target).
      InvalidInputError: a JSON-family payload that does not parse; TOON requested for
        a format other than "json".
      SafetyError: the call was refused for safety.
      EstimatorError: target_tokens given while the exact tokenizer is unavailable.
      BudgetUnmetError: require_target and the target was missed; its receipt
        attribute holds the report.
      InternalError: an internal fault.

    Example:
      >>> result = nimbrel.compress(b'{"a": [1, 2]}', format="json")
      >>> result.payload, result.report.saved_tokens
      (b'{"a":[1,2]}', 2)
    """

def inspect(
    payload: _Payload,
    *,
    format: InputFormat | _FormatName | None = None,
    preset: Preset | _PresetName | None = None,
    target_tokens: SupportsIndex | None = None,
    require_target: bool = False,
    encoding: Encoding | _EncodingName | None = None,
    pruning: PruningPolicy | None = None,
) -> CompressionResult:
    """Preview a compression: the same report as compress, the payload returned unchanged.

    Nothing is written to the retrieval store (pruning uses a store in memory), and a
    token target is accepted even without the exact tokenizer.

    Parameters: as for compress.
      payload: bytes, bytearray, a sequence of ints 0-255, or str (its UTF-8 bytes).
      format, preset, encoding: names or enumeration members, as for compress.
      target_tokens, require_target: the token budget and whether missing it raises.
      pruning: a PruningPolicy; the report shows what pruning would drop.

    Returns a CompressionResult whose payload is the input bytes and whose report
    describes what compress would do.

    Raises: as compress, except EstimatorError.
      TypeError, OverflowError, ConfigError, InvalidInputError, SafetyError,
      BudgetUnmetError, InternalError.

    Example:
      >>> preview = nimbrel.inspect(b'{"a": [1, 2]}', format="json")
      >>> preview.payload, preview.report.compressed_tokens
      (b'{"a": [1, 2]}', 7)
    """

def decode(payload: _Payload, *, from_format: _DecodeFormatName = "auto") -> bytes:
    """Turn an output of compress back into plain data.

    JSON and TOON outputs become compact JSON with every column and dictionary frame
    expanded; folded log text becomes the original text. Items dropped by pruning stay
    markers (see retrieve).

    Parameters:
      payload: bytes, bytearray, a sequence of ints 0-255, or str (its UTF-8 bytes).
      from_format: "auto" (default), "json", "toon" or "text", in any letter case.
        "auto" takes folded log text by its header line, else JSON or TOON, whichever
        parses. Pass "text" for the outputs of plain_text, command_output, git_diff
        and auto: text that is not JSON could otherwise be read as TOON.

    Returns bytes.

    Raises:
      TypeError: a payload or from_format of the wrong type.
      ConfigError: an unknown from_format name.
      InvalidInputError: input that is not valid in that format (JSON, TOON, UTF-8), or
        that "auto" finds ambiguous or cannot detect.
      InternalError: an internal fault.

    Example:
      >>> nimbrel.decode(b'{"__nb_cols__":["id"],"__nb_rows__":[[1],[2]]}')
      b'[{"id":1},{"id":2}]'
    """

def retrieve(
    reference: str | _JsonData,
    *,
    retrieval_store: _StrPath | None = None,
    namespace: str | None = None,
) -> bytes:
    """Restore bytes by raw SHA-256 hash, legacy text marker, or serialized JSON `$nb_ref` marker.
    An explicit `namespace` overrides a namespace embedded in a marker.

    Parameters:
      reference: the 64-digit SHA-256 hash (any letter case), a text marker, the marker
        {"$nb_ref": {...}} found in an output (as a dict or its JSON text), or its inner
        object.
      retrieval_store: root directory of the store (str or os.PathLike); None for the
        default, $XDG_DATA_HOME/nimbrel/retrieve or ~/.local/share/nimbrel/retrieve.
      namespace: the namespace to look in; None for the marker's, else "default".

    Returns the stored bytes: a dropped item's compact JSON, or a whole stored payload.

    Raises:
      TypeError: an argument of the wrong type.
      InvalidInputError: a malformed reference or hash, a marker whose namespace is
        not a plain directory name, or a value that is not plain JSON data (e.g. bytes).
      RetrievalError: nothing is stored under that hash and namespace, or it expired;
        a namespace that is not a plain directory name holds nothing.
      OSError: the store could not be read.

    Example:
      >>> doc = {"items": [{"id": i, "log": f"step {i} done; " * 30} for i in range(40)]}
      >>> out = nimbrel.compress(json.dumps(doc), format="json",
      ...                        pruning=nimbrel.PruningPolicy(keep_ratio=0.2))
      >>> marker = next(i for i in json.loads(out.payload)["items"] if "$nb_ref" in i)
      >>> json.loads(nimbrel.retrieve(marker)) in doc["items"]
      True
    """

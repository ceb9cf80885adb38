"""The `nimbrel` command: compress, inspect, decode, retrieve and count from the shell.

Payload bytes go in from a file or standard input and come out on standard output (or -o FILE)
exactly as the module returns them; the human summary and reports go to standard error.

Adding a subcommand: write a function `register(commands)` that calls `add_command(commands, ...)`
for its parser, sets `run=` (a function `(nimbrel, args) -> exit status`) with `set_defaults`, and
append it to `REGISTRARS`. Set `isolated=True` for commands that make one long module call, so
that Ctrl-C stops them at once (see `run_isolated`).
"""

from __future__ import annotations

import argparse
import difflib
import json
import os
import signal
import sys
import threading
from dataclasses import dataclass
from typing import Any, Callable, NoReturn, Sequence

from . import options, output, paths
from .summary import summary_line

EXIT_CODES = {
    "InvalidInputError": 3,
    "ConfigError": 4,
    "SafetyError": 5,
    "EstimatorError": 6,
    "RetrievalError": 7,
    "BudgetUnmetError": 8,
    "InternalError": 9,
    "OSError": 10,
}

ERROR_LABELS = {
    "InvalidInputError": "invalid input",
    "ConfigError": "invalid configuration",
    "SafetyError": "refused for safety",
    "EstimatorError": "estimator unavailable",
    "RetrievalError": "not retrievable",
    "InternalError": "internal error",
    "OSError": "file-system error",
}

EXIT_MEANINGS = {
    0: "success",
    1: "unexpected failure (a bug: please report it)",
    2: "bad command line (unknown option, invalid option value)",
    3: "invalid input (e.g. JSON that does not parse, a malformed reference)",
    4: "invalid configuration",
    5: "refused for safety",
    6: "exact token estimator unavailable",
    7: "nothing stored for that reference, or it expired",
    8: "token target not met with --require-target (the summary shows what was achieved)",
    9: "internal error",
    10: "file-system error (cannot read or write a file)",
    130: "interrupted (Ctrl-C); no partial output file is left",
}

INTERRUPTED = 130


def exit_help(*codes: int) -> str:
    return "exit status:\n" + "".join(f"  {code:<3} {EXIT_MEANINGS[code]}\n" for code in codes)


def version_text() -> str:
    """The installed distribution's version, from its package metadata."""
    from importlib.metadata import PackageNotFoundError, version

    try:
        return f"nimbrel {version('nimbrel')}"
    except PackageNotFoundError:
        return "nimbrel (version unknown: not installed as a package)"


class VersionAction(argparse.Action):
    """--version, reading the package metadata only when asked."""

    def __init__(self, option_strings: Sequence[str], dest: str, **kwargs: Any) -> None:
        super().__init__(option_strings, dest, nargs=0, default=argparse.SUPPRESS, **kwargs)

    def __call__(self, parser: argparse.ArgumentParser, namespace: argparse.Namespace,
                 values: Any, option_string: str | None = None) -> None:
        sys.stdout.write(version_text() + "\n")
        parser.exit(0)


class CliError(Exception):
    """A user-facing failure with its exit status."""

    def __init__(self, message: str, status: int) -> None:
        super().__init__(message)
        self.status = status


@dataclass
class Failure:
    """A failed command as it is reported: on one line, or inside a JSON report."""

    kind: str
    message: str
    status: int
    receipt: Any = None  # the CompressionReport of a missed token target
    labelled: bool = True  # whether the line names the kind before the message

    def line(self) -> str:
        label = ERROR_LABELS.get(self.kind) if self.labelled else None
        return f"nimbrel: {label}: {self.message}" if label else f"nimbrel: {self.message}"

    def as_json(self) -> dict[str, Any]:
        return {"type": self.kind, "message": self.message, "exit_status": self.status}


class Parser(argparse.ArgumentParser):
    """argparse with one-line errors that suggest the closest valid value."""

    def error(self, message: str) -> NoReturn:
        if message.startswith(("the following arguments are required", "unrecognized")):
            message += f" (see '{self.prog} --help')"
        self.exit(2, f"{self.prog}: error: {message}\n")

    def unrecognized(self, extra: Sequence[str]) -> NoReturn:
        """The error for arguments no option took: the first unknown option and the closest known
        one, or the stray arguments."""
        for arg in extra:
            if arg.startswith("-") and arg != "-":
                name = arg.split("=", 1)[0]
                known = [o for action in self._actions for o in action.option_strings
                         if o.startswith("--") == name.startswith("--")]
                guess = difflib.get_close_matches(name, known, n=1, cutoff=0.6)
                hint = f"; did you mean {guess[0]!r}?" if guess else ""
                self.error(f"unrecognized option {name!r}{hint}")
        self.error(f"unrecognized arguments: {' '.join(extra)}")

    def _check_value(self, action: argparse.Action, value: Any) -> None:
        choices = action.choices
        if choices is not None and value not in choices:
            names = [str(c) for c in choices]
            what = "command" if isinstance(action, argparse._SubParsersAction) else "choice"
            raise argparse.ArgumentError(action, options.invalid_choice(what, str(value), names))


def add_command(commands: Any, name: str, *, summary: str, description: str,
                exit_codes: Sequence[int]) -> Parser:
    """Add a subcommand with its help text and the exit statuses it can end with."""
    parser: Parser = commands.add_parser(
        name, help=summary, description=description, epilog=exit_help(*exit_codes),
        formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.set_defaults(command_parser=parser)
    return parser


def add_quiet(parser: argparse.ArgumentParser, what: str = "print nothing on standard error but errors") -> None:
    parser.add_argument("-q", "--quiet", action="store_true", help=what)


def add_engine(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--engine", type=options.engine_name, default="nimbrel_engine", metavar="ENGINE",
                        help="nimbrel_engine (default: every readable form, format detection) or nimbrel "
                             "(the nimbrel module's own forms only)")


def add_io(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("input", nargs="?", metavar="FILE", help="input file (default: standard input)")
    parser.add_argument("-o", "--output", metavar="FILE", help="output file (default: standard output)")


# ---- Input ---------------------------------------------------------------------------------------

def read_input(path: str | None) -> bytes:
    try:
        if output.is_stdout(path):
            if sys.stdin is None:
                raise output.closed_stream_error()
            return sys.stdin.buffer.read()
        assert path is not None
        with open(path, "rb") as f:
            return f.read()
    except OSError as e:
        raise CliError(f"cannot read {output.stream_name(path, 'input')}: {e.strerror}",
                       EXIT_CODES["OSError"]) from None


def write_result(data: bytes, path: str | None) -> None:
    try:
        output.write_output(data, path)
    except OSError as e:
        if isinstance(e, BrokenPipeError):
            raise
        if output.is_stdout(path):
            output.silence_stdout()
        raise CliError(f"cannot write {output.stream_name(path, 'output')}: {e.strerror}",
                       EXIT_CODES["OSError"]) from None


# ---- compress and inspect ------------------------------------------------------------------------

def pruning_policy(nimbrel: Any, args: argparse.Namespace) -> Any:
    if not (args.prune or args.keep_ratio is not None or args.preserve_path):
        return None
    return nimbrel.PruningPolicy(keep_ratio=args.keep_ratio, preserve_paths=args.preserve_path or None,
                                 retrieval_store=args.store, retrieval_namespace=args.namespace)


def command_notes(payload: bytes, args: argparse.Namespace, fmt: str) -> list[str]:
    """The command's own cautions about its options, reported with the summary."""
    if not args.preserve_path or fmt != "json":
        return []
    try:
        document = json.loads(payload)
    except (ValueError, RecursionError):
        return []  # the module reports the invalid JSON
    return paths.unmatched_notes(document, args.preserve_path)


def report_json(raw: dict[str, Any] | None, notes: list[str], failure: Failure | None) -> str:
    """The JSON report: the module's report, with the command's notes and its error, if any."""
    document: dict[str, Any] = dict(raw) if raw is not None else {}
    if notes:
        document["cli_notes"] = notes
    if failure is not None:
        document["error"] = failure.as_json()
    return json.dumps(document, indent=2, ensure_ascii=False) + "\n"


def report_on_stdout(args: argparse.Namespace) -> bool:
    """`inspect` prints its report as its output, unless asked for the payload."""
    return args.command == "inspect" and not args.payload


def emit_report(args: argparse.Namespace, raw: dict[str, Any] | None, payload: bytes,
                notes: list[str], failure: Failure | None = None) -> None:
    """Write the report (or the failure) where the options send it."""
    if args.report_file:
        write_result(report_json(raw, notes, failure).encode(), args.report_file)
    if args.quiet:
        return
    line = ""
    if raw is not None and args.report != "json":
        line = summary_line(raw, payload, args.command, notes, detected=getattr(args, "detected", None),
                            output=getattr(args, "output_bytes", None)) + "\n"
    if report_on_stdout(args):
        if args.report == "json":
            write_result(report_json(raw, notes, failure).encode(), args.output)
        elif raw is not None:
            write_result(line.encode(), args.output)
        return
    if args.report == "json":
        sys.stderr.write(report_json(raw, notes, failure))
    elif raw is not None:
        sys.stderr.write(line)


def compress_failed(args: argparse.Namespace, failure: Failure) -> None:
    raw = failure.receipt.raw if failure.receipt is not None else None
    payload = getattr(args, "payload_bytes", b"")
    notes = getattr(args, "notes", [])
    json_mode = args.report == "json" and not args.quiet
    emit_report(args, raw, payload, notes, failure if json_mode or args.report_file else None)
    if not json_mode:
        sys.stderr.write(failure.line() + "\n")


def cmd_compress(nimbrel: Any, args: argparse.Namespace) -> int:
    payload = read_input(args.input)
    args.payload_bytes = payload
    fmt = args.format
    if fmt in (None, "auto"):
        import nimbrel_engine

        fmt = args.detected = nimbrel_engine.detect_format(payload)
    args.notes = command_notes(payload, args, fmt)
    pruning = pruning_policy(nimbrel, args)
    settings = dict(preset=args.preset, target_tokens=args.target_tokens, require_target=args.require_target,
                    pruning=pruning)
    inspecting = args.command == "inspect"
    if args.engine == "nimbrel" or (inspecting and pruning is not None):
        # A preview with pruning stores nothing only through the module's inspect; the engine runs
        # the module's transforms alone when pruning, so the report is the same.
        if args.encoding == "auto":
            raise CliError("--encoding auto lets the engine choose; with --engine nimbrel pass json or toon", 2)
        run = nimbrel.inspect if inspecting else nimbrel.compress
        result = run(payload, format=options.module_format(fmt), encoding=args.encoding, **settings)
    else:
        import nimbrel_engine

        result = nimbrel_engine.compress(payload, options.engine_format(fmt), encoding=args.encoding or "json",
                                         **settings)
    args.output_bytes = result.payload
    if not report_on_stdout(args):
        write_result(payload if inspecting else result.payload, args.output)
    emit_report(args, result.report.raw, payload, args.notes)
    return 0


def add_compress_options(parser: argparse.ArgumentParser) -> None:
    add_io(parser)
    parser.add_argument("-f", "--format", type=options.compress_format_name, metavar="FORMAT",
                        help="the input's format: auto (default: detected, and the summary says what "
                             "was detected), json, openai_json, anthropic_json, json_lines, log, "
                             "plain_text (or text), command_output, git_diff")
    parser.add_argument("-p", "--preset", type=options.preset_name, metavar="PRESET",
                        help="conservative, balanced (default) or aggressive")
    parser.add_argument("-t", "--target-tokens", type=options.token_count, metavar="N",
                        help="token budget for the output (a whole number, 0 or more)")
    parser.add_argument("--require-target", action="store_true",
                        help="fail (exit 8) when the target is not met")
    parser.add_argument("-e", "--encoding", type=options.encoding_name, metavar="ENCODING",
                        help="json (default), toon (generic JSON only) or auto (the engine keeps the "
                             "smaller of the two)")
    parser.add_argument("--prune", action="store_true",
                        help="allow lossy pruning of JSON arrays (steered by --target-tokens)")
    parser.add_argument("-k", "--keep-ratio", type=options.keep_ratio, metavar="RATIO",
                        help="lossy pruning: fraction of array items to keep, greater than 0 and at most 1")
    parser.add_argument("--preserve-path", action="append", metavar="PATH",
                        help="lossy pruning: dotted key path of an array never to prune, such as items "
                             "or data.rows (repeatable)")
    parser.add_argument("--store", metavar="DIR", help="retrieval store root for dropped items")
    parser.add_argument("--namespace", help="retrieval store namespace (default: default)")
    parser.add_argument("--report", type=options.report_kind, default="summary", metavar="KIND",
                        help="summary (default: one line) or json (the full report, valid JSON on its "
                             "own; a failure is reported inside it as \"error\")")
    parser.add_argument("--report-file", metavar="FILE", help="also write the JSON report to FILE")
    add_engine(parser)
    add_quiet(parser, "print no report (inspect: print nothing); errors are still reported")


def register_compress(commands: Any) -> None:
    parser = add_command(
        commands, "compress", summary="compress a payload",
        description="Compress a payload: the output goes to standard output (or -o FILE) byte for "
                    "byte, a one-line summary of what was saved and why to standard error.",
        exit_codes=(0, 1, 2, 3, 4, 5, 6, 8, 9, 10, 130))
    add_compress_options(parser)
    parser.set_defaults(run=cmd_compress, on_failure=compress_failed, isolated=True)


def register_inspect(commands: Any) -> None:
    parser = add_command(
        commands, "inspect", summary="preview a compression: print its report, write nothing",
        description="Preview a compression: print the report of what compress would do (the summary "
                    "line, or --report json) on standard output. Nothing is written to the "
                    "retrieval store. With --payload the input is written out unchanged instead and "
                    "the report goes to standard error, as for compress.",
        exit_codes=(0, 1, 2, 3, 4, 9, 10, 130))
    add_compress_options(parser)
    parser.add_argument("--payload", action="store_true",
                        help="write the (unchanged) input to the output and the report to standard error")
    parser.set_defaults(run=cmd_compress, on_failure=compress_failed, isolated=True)


# ---- decode, retrieve, count ---------------------------------------------------------------------

def cmd_decode(nimbrel: Any, args: argparse.Namespace) -> int:
    data = read_input(args.input)
    mode = options.decode_format(args.from_format)
    if args.engine == "nimbrel":
        write_result(nimbrel.decode(data, from_format=mode), args.output)
    else:
        import nimbrel_engine

        write_result(nimbrel_engine.decode(data, from_format=mode), args.output)
    return 0


def register_decode(commands: Any) -> None:
    parser = add_command(
        commands, "decode", summary="turn any output back into plain JSON or text",
        description="Turn an output of compress back into plain data: compact JSON with every "
                    "column and dictionary frame expanded, or the original text of a readable form or "
                    "folded log output. --from text is needed for the outputs of plain_text, "
                    "command_output, git_diff and the other text formats (text that is not JSON could "
                    "otherwise be read as TOON); --from toon for TOON output. --from takes the format "
                    "names compress takes: each reads what compress made of that format.",
        exit_codes=(0, 1, 2, 3, 9, 10, 130))
    add_io(parser)
    parser.add_argument("--from", dest="from_format", type=options.decode_format_name, default="auto",
                        metavar="FORMAT", help="auto (default), json, toon, text, or any format name "
                                               "of compress (plain_text, log, ... read as text)")
    add_engine(parser)
    add_quiet(parser)
    parser.set_defaults(run=cmd_decode, isolated=True)


def cmd_retrieve(nimbrel: Any, args: argparse.Namespace) -> int:
    reference = args.reference
    if reference == "-":
        reference = sys.stdin.read()
    data = nimbrel.retrieve(reference.strip(), retrieval_store=args.store, namespace=args.namespace)
    write_result(data, args.output)
    return 0


def register_retrieve(commands: Any) -> None:
    parser = add_command(
        commands, "retrieve", summary="fetch a dropped item by hash, text reference or marker JSON",
        description="Fetch an item that pruning dropped from the retrieval store and write its bytes "
                    "(compact JSON) to standard output or -o FILE. The reference is the 64-digit "
                    "SHA-256, a marker object as found in the output "
                    "({\"$nb_ref\":{\"hash\":...}}), or its inner object.",
        exit_codes=(0, 1, 2, 3, 7, 10, 130))
    parser.add_argument("reference",
                        help="64-digit hash, reference text or marker JSON ('-' reads standard input)")
    parser.add_argument("-o", "--output", metavar="FILE", help="output file (default: standard output)")
    parser.add_argument("--store", metavar="DIR", help="retrieval store root (default: the user's data directory)")
    parser.add_argument("--namespace", help="namespace to look in (default: the marker's, else default)")
    add_quiet(parser)
    parser.set_defaults(run=cmd_retrieve, isolated=True)


def count_tokens(nimbrel: Any, data: bytes) -> int:
    # An inspection of an undeclared payload counts its raw tokens and changes nothing.
    report = nimbrel.inspect(data).report
    if not report.estimator.is_exact:
        raise CliError("exact token estimator unavailable", EXIT_CODES["EstimatorError"])
    return int(report.original_tokens)


def cmd_count(nimbrel: Any, args: argparse.Namespace) -> int:
    names = args.inputs or ["-"]
    counted: list[tuple[int, str]] = []
    status = 0
    for name in names:
        try:
            counted.append((count_tokens(nimbrel, read_input(name)), name))
        except CliError as e:
            if e.status != EXIT_CODES["OSError"]:
                raise
            sys.stderr.write(f"nimbrel: {e}\n")
            status = e.status
    if len(names) > 1:
        counted.append((sum(n for n, _ in counted), "total"))
    width = max((len(str(n)) for n, _ in counted), default=1)
    lines = []
    for n, name in counted:
        lines.append(f"{n}\n" if names == ["-"] else f"{n:>{width}} {name}\n")
    write_result("".join(lines).encode(), args.output)
    return status


def register_count(commands: Any) -> None:
    parser = add_command(
        commands, "count", summary="print the exact o200k_base token count of files",
        description="Print the exact o200k_base token count of each input, like wc: one line per "
                    "file (count, then name) and a total line when there are several; a lone "
                    "count for standard input. Special-token text such as <|endoftext|> counts as "
                    "one token; bytes that are not UTF-8 count as U+FFFD. A file that cannot be "
                    "read is reported and the others are still counted.",
        exit_codes=(0, 1, 2, 6, 10, 130))
    parser.add_argument("inputs", nargs="*", metavar="FILE",
                        help="files to count ('-' or none: standard input)")
    parser.add_argument("-o", "--output", metavar="FILE", help="output file (default: standard output)")
    add_quiet(parser)
    parser.set_defaults(run=cmd_count, isolated=True)


def register_chat(commands: Any) -> None:
    from nimbrel_cli import chat

    parser = add_command(commands, "chat", summary=chat.SUMMARY, description=chat.DESCRIPTION,
                         exit_codes=(0, 1, 2, 3, 4, 10, 130))
    chat.add_options(parser)
    add_engine(parser)
    add_quiet(parser, "print no summary or report; errors are still reported")


def register_map(commands: Any) -> None:
    from nimbrel_cli import map as token_map
    token_map.add_parser(commands, add_command, (0, 1, 2, 3, 4, 5, 6, 9, 10, 130))


# Every subcommand, in the order `nimbrel --help` lists them.
REGISTRARS: list[Callable[[Any], None]] = [
    register_compress, register_inspect, register_decode, register_retrieve, register_count,
    register_chat, register_map,
]


def build_parser() -> Parser:
    parser = Parser(
        prog="nimbrel", formatter_class=argparse.RawDescriptionHelpFormatter,
        description="Make LLM prompt payloads smaller without losing information; count tokens in "
                    "o200k_base.",
        epilog=exit_help(*EXIT_MEANINGS))
    parser.add_argument("-V", "--version", action=VersionAction, help="print the version and exit")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    for register in REGISTRARS:
        register(commands)
    return parser


# ---- Running a command ---------------------------------------------------------------------------

def failure_of(exc: BaseException, nimbrel: Any) -> Failure | None:
    """The reported form of an exception the command can end with; None for a bug."""
    if isinstance(exc, CliError):
        kind = next((k for k, v in EXIT_CODES.items() if v == exc.status), "CliError")
        return Failure(kind, str(exc), exc.status, labelled=False)
    if nimbrel is not None and isinstance(exc, nimbrel.NimbrelError):
        kind = type(exc).__name__
        receipt = getattr(exc, "receipt", None)
        return Failure(kind, str(exc), EXIT_CODES.get(kind, 1), receipt)
    if isinstance(exc, RuntimeError) and type(exc).__name__ == "InternalFault":
        # The module's own internal faults (not exported by name): report them as internal errors.
        return Failure("InternalError", str(exc), EXIT_CODES["InternalError"])
    if isinstance(exc, MemoryError):
        return Failure("MemoryError", "out of memory: the payload needs more memory than this process may use", 1)
    if isinstance(exc, OSError):
        text = exc.strerror or str(exc)
        where = f"{exc.filename}: " if exc.filename else ""
        return Failure("OSError", f"{where}{text}", EXIT_CODES["OSError"])
    return None


def run_command(args: argparse.Namespace) -> int:
    """Run the parsed command in this process and return its exit status."""
    try:
        import nimbrel
    except ImportError as e:
        sys.stderr.write(f"nimbrel: cannot load the extension module: {e}\n")
        return 1
    try:
        return int(args.run(nimbrel, args))
    except BrokenPipeError:
        # The reader went away (`nimbrel ... | head`): stop quietly, as other tools do.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return 0
    except KeyboardInterrupt:
        output.remove_staging(output_paths(args))
        sys.stderr.write("nimbrel: interrupted\n")
        return INTERRUPTED
    except Exception as e:
        failure = failure_of(e, nimbrel)
        if failure is None:
            raise
        on_failure = getattr(args, "on_failure", None)
        if on_failure is not None:
            try:
                on_failure(args, failure)
            except (CliError, OSError) as inner:
                sys.stderr.write(f"nimbrel: {inner}\n")
        else:
            sys.stderr.write(failure.line() + "\n")
        return failure.status


def output_paths(args: argparse.Namespace) -> list[str]:
    """The files a command may be writing, whose staging files an interrupt must remove."""
    names = [getattr(args, "output", None), getattr(args, "report_file", None)]
    return [n for n in names if n is not None and not output.is_stdout(n)]


def flush_streams() -> None:
    for stream in (sys.stdout, sys.stderr):
        if stream is None:
            continue
        try:
            stream.flush()
        except (OSError, ValueError):
            pass


# prctl(2): the signal a process gets when its parent ends.
PR_SET_PDEATHSIG = 1


def die_with_parent(parent: int) -> None:
    """In the worker: end when the command's process ends, however it ends.

    On Linux the kernel sends SIGKILL to the worker when its parent dies, even by SIGKILL; and
    wherever that is not available, the worker checks its parent before it publishes output, so
    nothing is written after the command has ended.
    """
    output.serve_parent(parent)
    if sys.platform.startswith("linux"):
        try:
            import ctypes

            libc = ctypes.CDLL(None, use_errno=True)
            libc.prctl(PR_SET_PDEATHSIG, int(signal.SIGKILL), 0, 0, 0)
        except (OSError, AttributeError):
            pass
    if output.orphaned():  # the parent ended before the request above took effect
        os._exit(1)


class Terminated(BaseException):
    """The command's process was asked to stop (SIGTERM, SIGHUP) while its worker ran."""

    def __init__(self, signum: int) -> None:
        super().__init__(signum)
        self.signum = signum


def raise_terminated(signum: int, frame: Any) -> None:
    raise Terminated(signum)


# Signals that stop the command: the parent passes them on to its worker by stopping it.
STOP_SIGNALS = (signal.SIGTERM, signal.SIGHUP)


def run_isolated(args: argparse.Namespace) -> int:
    """Run the command in a child process so that Ctrl-C stops it at once.

    The module holds the interpreter lock for the whole of a call, so a KeyboardInterrupt raised
    in the calling process waits until a call of many seconds returns. The child does the work; the
    parent only waits, takes the interrupt, stops the child and removes its staging files (files
    are written through a staging file and a rename, so none is left half written).
    """
    output.claim_staging()
    flush_streams()
    # Ctrl-C and the stop signals are held back from fork until the parent waits inside the `try`
    # below: a signal in between would end the parent and leave the child running on its own.
    held = {signal.SIGINT, *STOP_SIGNALS}
    signal.pthread_sigmask(signal.SIG_BLOCK, held)
    previous = {signum: signal.signal(signum, raise_terminated) for signum in STOP_SIGNALS}
    parent = os.getpid()
    try:
        pid = os.fork()
    except BaseException:
        restore_signals(previous)
        signal.pthread_sigmask(signal.SIG_UNBLOCK, held)
        raise
    if pid == 0:  # the child: ignore Ctrl-C (the parent decides), run, and never return
        status = 1
        try:
            signal.signal(signal.SIGINT, signal.SIG_IGN)
            for signum in STOP_SIGNALS:
                signal.signal(signum, signal.SIG_DFL)
            die_with_parent(parent)
            signal.pthread_sigmask(signal.SIG_UNBLOCK, held)
            status = run_command(args)
        except BaseException:
            import traceback

            traceback.print_exc()
        finally:
            flush_streams()
            os._exit(status)
    try:
        signal.pthread_sigmask(signal.SIG_UNBLOCK, held)
        _, wait_status = os.waitpid(pid, 0)
    except KeyboardInterrupt:
        stop_worker(pid, args)
        sys.stderr.write("nimbrel: interrupted\n")
        return INTERRUPTED
    except Terminated as stop:
        # Stopped from outside (a supervisor, a closed terminal): the work stops with the command,
        # which then ends by the same signal, as if it had not caught it.
        stop_worker(pid, args)
        restore_signals(previous)
        flush_streams()
        signal.signal(stop.signum, signal.SIG_DFL)
        os.kill(os.getpid(), stop.signum)
        return 128 + stop.signum  # not reached
    finally:
        restore_signals(previous)
    status = os.waitstatus_to_exitcode(wait_status)
    if status < 0:
        output.remove_staging(output_paths(args))
        name = signal.Signals(-status).name
        sys.stderr.write(f"nimbrel: the worker process was stopped by {name}\n")
        return INTERRUPTED if -status == signal.SIGINT else 1
    return status


def stop_worker(pid: int, args: argparse.Namespace) -> None:
    """Kill the worker, wait for it, and remove the staging files it may have left."""
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    output.remove_staging(output_paths(args))


def restore_signals(previous: dict[signal.Signals, Any]) -> None:
    for signum, handler in previous.items():
        signal.signal(signum, handler)


def main(argv: Sequence[str] | None = None) -> int:
    output.guard_standard_streams()
    parser = build_parser()
    args, extra = parser.parse_known_args(argv)
    if extra:
        getattr(args, "command_parser", parser).unrecognized(extra)
    if getattr(args, "isolated", False) and hasattr(os, "fork") and threading.active_count() == 1:
        return run_isolated(args)
    try:
        return run_command(args)
    except KeyboardInterrupt:
        sys.stderr.write("nimbrel: interrupted\n")
        return INTERRUPTED


if __name__ == "__main__":
    sys.exit(main())

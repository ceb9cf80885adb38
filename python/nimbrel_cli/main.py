"""The `nimbrel` command: compress, inspect, decode, retrieve and count from the shell.

Payload bytes go in from a file or standard input and come out on standard output (or -o FILE)
exactly as the module returns them; the human summary and reports go to standard error.
"""

from __future__ import annotations

import argparse
import json
import os
import sys
from typing import BinaryIO, NoReturn, Sequence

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
}

EXIT_HELP = """exit status:
  0   success
  1   unexpected failure (a bug: please report it)
  2   bad command line
  3   invalid input (e.g. JSON that does not parse, a malformed reference)
  4   invalid configuration (unknown format/preset/encoding, bad keep ratio)
  5   refused for safety (data that looks secret would be stored)
  6   exact token estimator unavailable
  7   nothing stored for that reference, or it expired
  8   token target not met with --require-target (the summary shows what was achieved)
  9   internal error
  10  file-system error
"""


class CliError(Exception):
    """A user-facing failure with its exit status."""

    def __init__(self, message: str, status: int) -> None:
        super().__init__(message)
        self.status = status


def read_input(path: str | None) -> bytes:
    if path is None or path == "-":
        return sys.stdin.buffer.read()
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError as e:
        raise CliError(f"cannot read {path}: {e.strerror}", EXIT_CODES["OSError"]) from None


def write_output(data: bytes, path: str | None) -> None:
    if path is None or path == "-":
        out: BinaryIO = sys.stdout.buffer
        out.write(data)
        out.flush()
        return
    try:
        with open(path, "wb") as f:
            f.write(data)
    except OSError as e:
        raise CliError(f"cannot write {path}: {e.strerror}", EXIT_CODES["OSError"]) from None


def summary_line(report) -> str:
    applied = [t["id"] for t in report.raw["transforms"] if t["status"] == "applied"]
    estimator = "" if report.estimator.is_exact else " (heuristic count)"
    return (f"{report.original_tokens} -> {report.compressed_tokens} tokens{estimator}, "
            f"saved {report.saved_tokens} ({report.savings_pct:.1f}%), "
            f"{report.format}/{report.preset}, applied: {', '.join(applied) or 'none'}")


def emit_report(report, args: argparse.Namespace) -> None:
    if args.quiet:
        return
    if args.report == "json":
        sys.stderr.write(json.dumps(report.raw, indent=2, ensure_ascii=False) + "\n")
    else:
        sys.stderr.write(summary_line(report) + "\n")


def pruning_policy(nimbrel, args: argparse.Namespace):
    if not (args.prune or args.keep_ratio is not None or args.preserve_path):
        return None
    return nimbrel.PruningPolicy(keep_ratio=args.keep_ratio, preserve_paths=args.preserve_path or None,
                                 retrieval_store=args.store, retrieval_namespace=args.namespace)


def cmd_compress(nimbrel, args: argparse.Namespace) -> int:
    payload = read_input(args.input)
    run = nimbrel.inspect if args.command == "inspect" else nimbrel.compress
    try:
        result = run(payload, format=args.format, preset=args.preset, target_tokens=args.target_tokens,
                     require_target=args.require_target, encoding=args.encoding,
                     pruning=pruning_policy(nimbrel, args))
    except nimbrel.BudgetUnmetError as e:
        emit_report(e.receipt, args)
        raise
    write_output(result.payload, args.output)
    emit_report(result.report, args)
    return 0


def cmd_decode(nimbrel, args: argparse.Namespace) -> int:
    write_output(nimbrel.decode(read_input(args.input), from_format=args.from_format), args.output)
    return 0


def cmd_retrieve(nimbrel, args: argparse.Namespace) -> int:
    reference = args.reference
    if reference == "-":
        reference = sys.stdin.read()
    write_output(nimbrel.retrieve(reference.strip(), retrieval_store=args.store, namespace=args.namespace),
                 args.output)
    return 0


def cmd_count(nimbrel, args: argparse.Namespace) -> int:
    payload = read_input(args.input)
    # An inspection of an undeclared payload counts its raw tokens and changes nothing.
    report = nimbrel.inspect(payload).report
    if not report.estimator.is_exact:
        raise CliError("exact token estimator unavailable", EXIT_CODES["EstimatorError"])
    write_output(f"{report.original_tokens}\n".encode(), args.output)
    return 0


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="nimbrel", formatter_class=argparse.RawDescriptionHelpFormatter,
        description="Make LLM prompt payloads smaller without losing information; count tokens in o200k_base.",
        epilog=EXIT_HELP)
    sub = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    def add_io(p: argparse.ArgumentParser) -> None:
        p.add_argument("input", nargs="?", help="input file (default: standard input)")
        p.add_argument("-o", "--output", help="output file (default: standard output)")

    for name, text in (("compress", "compress a payload"),
                       ("inspect", "preview a compression: reports, writes nothing, outputs the input unchanged")):
        p = sub.add_parser(name, help=text, description=text, epilog=EXIT_HELP,
                           formatter_class=argparse.RawDescriptionHelpFormatter)
        add_io(p)
        p.add_argument("-f", "--format", help="auto, json, openai_json, anthropic_json, plain_text, command_output, git_diff")
        p.add_argument("-p", "--preset", help="conservative, balanced (default) or aggressive")
        p.add_argument("-t", "--target-tokens", type=int, help="token budget for the output")
        p.add_argument("--require-target", action="store_true", help="fail (exit 8) when the target is not met")
        p.add_argument("-e", "--encoding", help="json (default) or toon (generic JSON only)")
        p.add_argument("--prune", action="store_true", help="allow lossy pruning of JSON arrays (steered by --target-tokens)")
        p.add_argument("-k", "--keep-ratio", type=float, help="lossy pruning: fraction of array items to keep")
        p.add_argument("--preserve-path", action="append", help="lossy pruning: array path never to prune (repeatable)")
        p.add_argument("--store", help="retrieval store root for dropped items")
        p.add_argument("--namespace", help="retrieval store namespace (default: default)")
        p.add_argument("--report", choices=["summary", "json"], default="summary",
                       help="what to print on standard error (default: a one-line summary)")
        p.add_argument("-q", "--quiet", action="store_true", help="print nothing on standard error")
        p.set_defaults(run=cmd_compress)

    p = sub.add_parser("decode", help="turn any output back into plain JSON or text")
    add_io(p)
    p.add_argument("--from", dest="from_format", default="auto", help="auto (default), json, toon or text")
    p.set_defaults(run=cmd_decode)

    p = sub.add_parser("retrieve", help="fetch a dropped item by hash, text reference or marker JSON")
    p.add_argument("reference", help="64-digit hash, reference text or marker JSON ('-' reads standard input)")
    p.add_argument("-o", "--output", help="output file (default: standard output)")
    p.add_argument("--store", help="retrieval store root (default: the user's data directory)")
    p.add_argument("--namespace", help="namespace to look in")
    p.set_defaults(run=cmd_retrieve)

    p = sub.add_parser("count", help="print the exact o200k_base token count of the input")
    add_io(p)
    p.set_defaults(run=cmd_count)
    return parser


def fail(message: str, status: int) -> NoReturn:
    sys.stderr.write(f"nimbrel: {message}\n")
    raise SystemExit(status)


def main(argv: Sequence[str] | None = None) -> int:
    args = build_parser().parse_args(argv)
    try:
        import nimbrel
    except ImportError as e:
        fail(f"cannot load the extension module: {e}", 1)
    try:
        return args.run(nimbrel, args)
    except CliError as e:
        fail(str(e), e.status)
    except nimbrel.NimbrelError as e:
        kind = type(e).__name__
        label = ERROR_LABELS.get(kind)
        fail(f"{label}: {e}" if label else str(e), EXIT_CODES.get(kind, 1))
    except MemoryError:
        fail("out of memory: the payload needs more memory than this process may use", 1)
    except BrokenPipeError:
        return 0
    except OSError as e:
        fail(f"file-system error: {e}", EXIT_CODES["OSError"])
    except KeyboardInterrupt:
        fail("interrupted", 130)


if __name__ == "__main__":
    sys.exit(main())

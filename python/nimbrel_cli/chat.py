"""`nimbrel chat`: compress the tool results of a chat request (OpenAI or Anthropic shape).

The compressed request goes to standard output (or -o FILE) as compact JSON; one summary line per
tool result and a total go to standard error. Errors of the module itself (an unknown preset, a
store that cannot be written) are left to the main command's handler.
"""

from __future__ import annotations

import argparse
import sys
from typing import Any

from . import options, output

# Exit statuses shared with the other subcommands.
INVALID_INPUT = 3
FILE_SYSTEM = 10

HELP = "compress the tool results inside a chat request (OpenAI or Anthropic JSON)"


def add_parser(sub: Any) -> None:
    """Registers `chat` on the main command's subparsers."""
    p = sub.add_parser("chat", help=HELP, description=HELP)
    p.add_argument("input", nargs="?", metavar="REQUEST.json",
                   help="the request as JSON (default: standard input)")
    p.add_argument("-o", "--output", help="output file (default: standard output)")
    p.add_argument("--provider", choices=["openai", "openai_responses", "anthropic"],
                   help="request shape (default: told from its tool results)")
    p.add_argument("-p", "--preset", type=options.preset_name, metavar="PRESET",
                   help="conservative, balanced (default) or aggressive")
    p.add_argument("-e", "--encoding", choices=["json", "auto"], default="json",
                   help="auto also tries TOON for JSON tool results and keeps the smaller form")
    p.add_argument("-k", "--keep-ratio", type=options.keep_ratio, metavar="RATIO",
                   help="lossy pruning of JSON tool results: fraction of array items to keep, "
                        "greater than 0 and at most 1")
    p.add_argument("--store", help="retrieval store root for dropped items")
    p.add_argument("--namespace", help="retrieval store namespace (default: default)")
    p.add_argument("-q", "--quiet", action="store_true", help="print nothing on standard error")
    # isolated: Ctrl-C stops the module's calls at once (see main.run_isolated)
    p.set_defaults(run=run, isolated=True)


def _fail(message: str, status: int) -> int:
    sys.stderr.write(f"nimbrel: {message}\n")
    return status


def _summary(result: Any) -> str:
    lines = []
    for row in result.rows:
        call = f" ({row['tool_call_id']})" if row["tool_call_id"] else ""
        if row["replaced"]:
            what = f"{row['format'] or 'text'} written as {row['encoding']}, replaced"
            what += f" ({row['note']})" if row["note"] else ""
        else:
            what = f"{row['format'] or 'text'}, kept: {row['note']}"
        lines.append(f"{row['pointer']}{call}: {row['tokens_before']} -> {row['tokens_after']} tokens, {what}")
    before, after = result.tokens_before, result.tokens_after
    share = 100.0 * (before - after) / before if before else 0.0
    lines.append(f"tool results: {len(result.rows)} ({result.provider or 'none found'}), "
                 f"{before} -> {after} tokens, saved {before - after} ({share:.1f}%)")
    return "\n".join(lines) + "\n"


def run(nimbrel: Any, args: argparse.Namespace) -> int:
    import nimbrel_chat

    try:
        if output.is_stdout(args.input):
            if sys.stdin is None:
                raise output.closed_stream_error()
            data = sys.stdin.buffer.read()
        else:
            with open(args.input, "rb") as f:
                data = f.read()
    except OSError as e:
        return _fail(f"cannot read {output.stream_name(args.input, 'input')}: {e.strerror}", FILE_SYSTEM)
    pruning = None
    if args.keep_ratio is not None:
        pruning = nimbrel.PruningPolicy(keep_ratio=args.keep_ratio, retrieval_store=args.store,
                                        retrieval_namespace=args.namespace)
    try:
        result = nimbrel_chat.compress_messages(data, provider=args.provider, preset=args.preset,
                                                pruning=pruning, encoding=args.encoding)
    except nimbrel_chat.RequestError as e:
        return _fail(f"invalid input: {e}", INVALID_INPUT)
    try:
        output.write_output(result.messages, args.output)  # a file is replaced whole, never half written
    except BrokenPipeError:
        raise  # the main command's handler stops quietly
    except OSError as e:
        if output.is_stdout(args.output):
            output.silence_stdout()
        return _fail(f"cannot write {output.stream_name(args.output, 'output')}: {e.strerror}", FILE_SYSTEM)
    if not args.quiet:
        sys.stderr.write(_summary(result))
    return 0

"""`nimbrel chat`: compress the tool results of a chat request (OpenAI or Anthropic shape).

The compressed request goes to standard output (or -o FILE) as compact JSON; one summary line per
tool result and a total go to standard error. Errors of the module itself (an unknown preset, a
store that cannot be written) are left to the main command's handler.
"""

from __future__ import annotations

import argparse
import json
import sys
from typing import Any

from . import options, output

# Exit statuses shared with the other subcommands.
INVALID_INPUT = 3
FILE_SYSTEM = 10

SUMMARY = "compress the tool results inside a chat request (OpenAI or Anthropic JSON)"
DESCRIPTION = (
    "Compress the tool results inside a chat request: an OpenAI Chat Completions or Responses "
    "request, or an Anthropic Messages request, as JSON. The request goes to standard output (or "
    "-o FILE) as compact JSON with every tool result in its cheapest form and everything else as "
    "it was; one summary line per tool result and a total (with the net saving once the reading "
    "guide and the retrieval tool are added) go to standard error, or --report json.")


def add_options(p: argparse.ArgumentParser) -> None:
    """The options of `chat` (the main command adds --engine and --quiet)."""
    p.add_argument("input", nargs="?", metavar="FILE", help="the request as JSON (default: standard input)")
    p.add_argument("-o", "--output", metavar="FILE", help="output file (default: standard output)")
    p.add_argument("--provider", type=options.choice("provider", ("openai", "openai_responses", "anthropic")),
                   metavar="PROVIDER", help="openai, openai_responses or anthropic (default: told from the "
                                            "request)")
    p.add_argument("-p", "--preset", type=options.preset_name, metavar="PRESET",
                   help="conservative, balanced (default) or aggressive")
    p.add_argument("-e", "--encoding", type=options.choice("encoding", ("json", "auto")), default="json",
                   metavar="ENCODING", help="json (default) or auto (JSON tool results may come out as TOON "
                                            "where that is smaller)")
    p.add_argument("-k", "--keep-ratio", type=options.keep_ratio, metavar="RATIO",
                   help="lossy pruning of JSON tool results: fraction of array items to keep, "
                        "greater than 0 and at most 1")
    p.add_argument("--store", metavar="DIR", help="retrieval store root for dropped items")
    p.add_argument("--namespace", help="retrieval store namespace (default: default)")
    p.add_argument("--report", type=options.report_kind, default="summary", metavar="KIND",
                   help="summary (default: a line per tool result and a total) or json (one JSON "
                        "document: the rows, the totals and the net figures)")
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
                 f"{before} -> {after} tokens, saved {before - after} ({share:.1f}%); net "
                 f"{result.net_saved_tokens} once the guide ({result.guide_tokens}) and the retrieval "
                 f"tool ({result.tool_tokens}) are added")
    return "\n".join(lines) + "\n"


def _report(result: Any) -> str:
    document = {"provider": result.provider, "tokens_before": result.tokens_before,
                "tokens_after": result.tokens_after, "saved_tokens": result.saved_tokens,
                "guide_tokens": result.guide_tokens, "tool_tokens": result.tool_tokens,
                "net_saved_tokens": result.net_saved_tokens, "rows": result.rows}
    return json.dumps(document, indent=2, ensure_ascii=False) + "\n"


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
                                                pruning=pruning, encoding=args.encoding, engine=args.engine)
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
        sys.stderr.write(_report(result) if args.report == "json" else _summary(result))
    return 0

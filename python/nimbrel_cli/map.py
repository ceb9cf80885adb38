"""`nimbrel map`: one self-contained HTML page showing where a payload's tokens go.

The page (built by nimbrel_map.token_map) goes to -o FILE or standard output; a one-line total
goes to standard error. The payload is compressed as `nimbrel compress` would; with pruning, the
dropped items go to a temporary retrieval store unless --store names one.
"""

from __future__ import annotations

import argparse
import sys
from typing import Any

from . import options

HELP = "write an HTML map of where a payload's tokens go"
DESCRIPTION = (
    "Write one self-contained HTML page (nothing loaded from the network) that shows where the "
    "payload's o200k_base tokens go: a treemap of its members, arrays and record columns (JSON), "
    "or of its line templates, a diff's files and hunks or a table's columns (text), each box "
    "sized by its tokens after compression and coloured by the share compression saved on it, "
    "with the totals and transforms of the module's report (nimbrel.compress) in the header.")


def add_parser(commands: Any, add_command: Any, exit_codes: tuple[int, ...]) -> None:
    """Registers `map` on the main command's subparsers (through main.add_command)."""
    p = add_command(commands, "map", summary=HELP, description=DESCRIPTION, exit_codes=exit_codes)
    p.add_argument("input", nargs="?", metavar="FILE", help="the payload (default: standard input)")
    p.add_argument("-o", "--output", metavar="OUT.html",
                   help="where to write the page (default: standard output)")
    p.add_argument("-f", "--format", type=options.compress_format_name, metavar="FORMAT",
                   help="the input's format, as for compress (default: auto, detected)")
    p.add_argument("-p", "--preset", type=options.preset_name, metavar="PRESET",
                   help="conservative, balanced (default) or aggressive")
    p.add_argument("-k", "--keep-ratio", type=options.keep_ratio, metavar="RATIO",
                   help="lossy pruning: fraction of array items to keep; dropped items are shown "
                        "as such")
    p.add_argument("--preserve-path", action="append", metavar="PATH",
                   help="lossy pruning: dotted key path of an array never to prune (repeatable)")
    p.add_argument("--store", metavar="DIR",
                   help="retrieval store for dropped items (default: a temporary one, removed)")
    p.add_argument("--title", help="the page's title (default: the file name)")
    p.add_argument("-q", "--quiet", action="store_true", help="print nothing on standard error")
    p.set_defaults(run=run, isolated=True)


def run(nimbrel: Any, args: argparse.Namespace) -> int:
    import nimbrel_map

    from .main import read_input, write_result

    payload = read_input(args.input)
    title = args.title or (f"token map of {args.input}" if args.input and args.input != "-"
                           else "token map")
    fmt = args.format
    if fmt in (None, "auto"):
        import nimbrel_engine

        fmt = nimbrel_engine.detect_format(payload)
    page = nimbrel_map.token_map(payload, format=options.module_format(fmt), preset=args.preset,
                                 keep_ratio=args.keep_ratio, preserve_paths=args.preserve_path,
                                 retrieval_store=args.store, title=title)
    write_result(str(page).encode(), args.output)
    if not args.quiet:
        report = page.report
        sys.stderr.write(f"map: {report.original_tokens} -> {report.compressed_tokens} tokens "
                         f"({report.format}, {report.preset}), "
                         f"{sum(1 for _ in page.root.walk())} boxes\n")
    return 0

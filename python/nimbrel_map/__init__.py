"""Where a payload's tokens go: a self-contained HTML map of its o200k_base tokens.

    from nimbrel_map import token_map

    page = token_map(open("response.json", "rb").read(), format="json")
    page                                   # in Jupyter: shown inline
    open("map.html", "w").write(page)      # a str: one HTML page, nothing loaded from the network

The payload is compressed once with the `nimbrel` module (as `nimbrel compress` would, into a
temporary retrieval store when pruning); the page shows the report's totals and transforms, and a
treemap of the payload in which each box is sized by its tokens after compression and coloured by
the share compression saved on it.
"""

from __future__ import annotations

import html
import json
import os
import tempfile
from typing import Any, Sequence

import nimbrel

from ._html import render
from ._model import Box, json_boxes, text_boxes

__all__ = ["TokenMap", "token_map"]

JSON_FORMATS = ("json", "openai_json", "anthropic_json")


class TokenMap(str):
    """The HTML page (a str), with the report it shows and its boxes; displayed inline by Jupyter."""

    report: Any
    root: Box

    def _repr_html_(self) -> str:
        # An iframe keeps the page's styles and script apart from the notebook's.
        return (f'<iframe srcdoc="{html.escape(str(self), quote=True)}" '
                'style="width:100%;height:960px;border:0"></iframe>')


def count_pieces(pieces: list[Any]) -> list[int]:
    import nimbrel_engine

    counts = nimbrel_engine.count_tokens(pieces)
    return list(counts)


def format_name(value: Any) -> str:
    return "auto" if value is None else str(value).lower()


def token_map(payload: bytes | str, *, format: Any = None, preset: Any = None,
              keep_ratio: float | None = None, preserve_paths: Sequence[str] | None = None,
              retrieval_store: str | os.PathLike[str] | None = None,
              retrieval_namespace: str | None = None, title: str | None = None) -> TokenMap:
    """The map of `payload` as an HTML page.

    format, preset: as for nimbrel.compress (names or members; default "auto" and "balanced").
    keep_ratio, preserve_paths: lossy pruning of JSON arrays, as nimbrel.PruningPolicy; dropped
      items are shown as such. Without retrieval_store the dropped items go to a temporary store
      that is removed afterwards.
    title: the page's title (default: "token map").

    A JSON document (formats json, openai_json, anthropic_json, or any payload that parses as JSON)
    is drawn by members, arrays and record columns; other text by line templates. Raises what
    nimbrel.compress raises, and EstimatorError when the exact tokenizer is unavailable.
    """
    data = payload.encode() if isinstance(payload, str) else bytes(payload)
    with tempfile.TemporaryDirectory(prefix="nimbrel-map-") as scratch:
        pruning = None
        if keep_ratio is not None or preserve_paths:
            pruning = nimbrel.PruningPolicy(
                keep_ratio=keep_ratio, preserve_paths=list(preserve_paths or []) or None,
                retrieval_store=retrieval_store if retrieval_store is not None else scratch,
                retrieval_namespace=retrieval_namespace)
        result = nimbrel.compress(data, format=format, preset=preset, pruning=pruning)
    report = result.report
    if not report.estimator.is_exact:
        raise nimbrel.EstimatorError("exact token estimator unavailable")
    text = data.decode("utf-8", errors="replace")
    output = result.payload.decode("utf-8", errors="replace")
    fmt = report.format
    as_json = fmt in JSON_FORMATS or (fmt == "auto" and parses_as_json(data))
    if as_json:
        root = json_boxes(text, output, count_pieces, chat=fmt in ("openai_json", "anthropic_json"))
    else:
        root = text_boxes(text, output, count_pieces)
    page = TokenMap(render(root, report.raw, title or "token map", "json" if as_json else "text",
                           keep_ratio))
    page.report = report
    page.root = root
    return page


def parses_as_json(data: bytes) -> bool:
    try:
        json.loads(data)
    except (ValueError, RecursionError):
        return False
    return True

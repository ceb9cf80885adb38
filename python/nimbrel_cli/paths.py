"""Which arrays a `--preserve-path` protects, to warn about paths that protect nothing.

The module matches preserve paths silently: a path in another syntax (a JSON Pointer such as
"/items" or a JSONPath such as "$.items") simply protects no array. The command checks each path
against the arrays of the document and names the ones that match nothing.

Paths are the dotted key names of arrays, array levels left out: in {"data": {"rows": [...]}}
the array is "data.rows". A path protects the array it names and every array that contains what
it names ("data.rows.id" protects "data.rows" too).
"""

from __future__ import annotations

from typing import Any, Iterator


def array_paths(value: Any, path: str = "") -> Iterator[str]:
    """The dotted paths of the arrays that pruning may shorten (two or more items)."""
    if isinstance(value, dict):
        for key, child in value.items():
            yield from array_paths(child, f"{path}.{key}" if path else key)
    elif isinstance(value, list):
        if len(value) >= 2:
            yield path
        elif len(value) == 1:
            yield from array_paths(value[0], path)


def protects(entry: str, path: str) -> bool:
    prefix = f"{path}." if path else ""
    return entry == path or (len(entry) > len(prefix) and entry.startswith(prefix))


def dotted_form(entry: str) -> str:
    """A JSON Pointer or JSONPath written as a dotted path ("/a/0/b" and "$.a[0].b" give "a.b")."""
    text = entry.removeprefix("$").lstrip("./")
    parts = text.replace("[", ".").replace("]", "").replace("/", ".").split(".")
    return ".".join(p for p in parts if p and not p.isdigit() and p != "*")


def unmatched_notes(document: Any, entries: list[str]) -> list[str]:
    """One note per entry that protects no array of `document`."""
    try:
        paths = list(array_paths(document))
    except RecursionError:
        return []
    notes = []
    for entry in entries:
        if any(protects(entry, path) for path in paths):
            continue
        note = f"preserve path {entry!r} matches no array of this document"
        if entry.startswith(("/", "$")):
            note += " (paths are dotted key names such as 'items' or 'data.rows', not JSON Pointer or JSONPath"
            suggestion = dotted_form(entry)
            if suggestion and any(protects(suggestion, path) for path in paths):
                note += f"; did you mean {suggestion!r}?)"
            else:
                note += ")"
        notes.append(note)
    return notes

"""Where the values of a JSON text are: one regular-expression pass that records spans.

The text is known to be valid JSON (the module parsed it first), so the scan only has to find where
each container starts and ends and where each of its members or items lies; it never checks the
grammar. Scalars get no object of their own: a container lists its children as tuples.
"""

from __future__ import annotations

import json
import re
from typing import Any, Union

# A string, a bracket, or a number, true, false or null, each with the separators after it
# (commas, colons, white space); separators alone only at the start. The pieces cover the whole text,
# so their positions are the running sum of their lengths (findall builds no match objects).
_PIECE = re.compile(r'(?:"[^"\\]*(?:\\.[^"\\]*)*"|[{}\[\]]|[^"{}\[\]\s,:]+)[\s,:]*|[\s,:]+')
_SEPARATORS = " \t\n\r,:"


Key = Union[str, int]


class Node:
    """A container: `is_object`, its span [start, end) and its children.

    Each child is (key, start, end, node): the member name (object) or index (array); the span of
    the member from its name to the end of its value, or of the item; the child's Node, or None for
    a scalar.
    """

    __slots__ = ("is_object", "start", "end", "children")

    def __init__(self, is_object: bool, start: int) -> None:
        self.is_object = is_object
        self.start = start
        self.end = start
        self.children: list[tuple[Key, int, int, Node | None]] = []


def scan(text: str) -> Node | None:
    """The root container of `text`, or None when the document is a lone scalar."""
    names: dict[str, str] = {}  # a name's JSON spelling -> its text; records repeat their names
    stack: list[Node] = []
    key: Any = None  # the pending member name of the innermost object
    key_start = 0
    root: Node | None = None
    parent: Node | None = None
    separators = _SEPARATORS
    position = 0
    for piece in _PIECE.findall(text):
        start = position
        position += len(piece)
        first = piece[0]
        if first == "{" or first == "[":
            node = Node(first == "{", start)
            if parent is not None:
                if parent.is_object:
                    parent.children.append((key, key_start, 0, node))
                    key = None
                else:
                    parent.children.append((len(parent.children), start, 0, node))
            stack.append(node)
            parent = node
        elif first == "}" or first == "]":
            node = stack.pop()
            node.end = start + 1
            if stack:
                parent = stack[-1]
                children = parent.children
                name, begin, _, _ = children[-1]
                children[-1] = (name, begin, node.end, node)
            else:
                root = node
                parent = None
        elif first in separators:
            continue  # white space before the document
        elif parent is None:
            return None  # a lone scalar
        elif parent.is_object:
            if key is None and first == '"':
                spelled = piece.rstrip(separators)
                key = names.get(spelled)
                if key is None:
                    key = names[spelled] = json.loads(spelled)
                key_start = start
            else:
                parent.children.append((key, key_start, start + len(piece.rstrip(separators)), None))
                key = None
        else:
            parent.children.append((len(parent.children), start,
                                    start + len(piece.rstrip(separators)), None))
    return root

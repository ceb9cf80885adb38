"""Where the values of a JSON text are: one regular-expression pass that records spans.

The text is known to be valid JSON (the module parsed it first), so the scan only has to find where
each container starts and ends and where each of its members or items lies; it never checks the
grammar. Scalars get no object of their own: a container lists its children as tuples.
"""

from __future__ import annotations

import json
import re
from typing import Union

# A string (quotes included), one structural character, or a run of anything else outside strings
# (a number, true, false, null). White space between tokens is skipped by the search.
_TOKEN = re.compile(r'"(?:[^"\\]|\\.)*"|[{}\[\],:]|[^\s{}\[\],:"]+', re.S)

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
    key: str | None = None  # the pending member name of the innermost object
    key_start = 0
    root: Node | None = None
    for m in _TOKEN.finditer(text):
        token = m.group()
        first = token[0]
        if first == "{" or first == "[":
            node = Node(first == "{", m.start())
            if stack:
                parent = stack[-1]
                if parent.is_object:
                    parent.children.append((key, key_start, 0, node))  # type: ignore[arg-type]
                    key = None
                else:
                    parent.children.append((len(parent.children), node.start, 0, node))
            stack.append(node)
        elif first == "}" or first == "]":
            node = stack.pop()
            node.end = m.end()
            if stack:
                children = stack[-1].children
                name, start, _, _ = children[-1]
                children[-1] = (name, start, node.end, node)
            else:
                root = node
        elif first == "," or first == ":":
            continue
        elif not stack:
            return None  # a lone scalar
        else:
            parent = stack[-1]
            if parent.is_object:
                if key is None and first == '"':
                    key = names.get(token)
                    if key is None:
                        key = names[token] = json.loads(token)
                    key_start = m.start()
                    continue
                parent.children.append((key, key_start, m.end(), None))  # type: ignore[arg-type]
                key = None
            else:
                parent.children.append((len(parent.children), m.start(), m.end(), None))
    return root


def string_value(text: str, start: int, end: int) -> str | None:
    """The text of the JSON string at [start, end), or None when it is no string."""
    if text[start] != '"':
        return None
    return json.loads(text[start:end])

"""The boxes of a map and how the tokens of a payload and of its output are shared among them.

A box is a part of the payload: an object member, an array, the column of an array of records
(every record's value under one name), a run of small items, or a line template of a text. Boxes
below a size threshold are not drawn one by one: the small members of an object, the small columns
of a record array and runs of small array items are grouped, so a map holds about a thousand
boxes whatever the payload's size.

Every character of the payload and of the output belongs to exactly one box (its "own" share); a
box's figures are its own share plus its children's. The tokens are counted with the exact
tokenizer over slices cut where counts add up (see _count), so the boxes' figures add up to the
totals of the report.
"""

from __future__ import annotations

import bisect
import json
import re
from typing import Any, Callable, Iterable

from ._count import attribute
from ._scan import Key, Node, scan

# Roughly how many boxes a map may draw.
MAX_BOXES = 1200
MARKER_KEY = "$nb_ref"
FOLD_COLS, FOLD_ROWS = "__nb_cols__", "__nb_rows__"
DICT_ENTRIES, DICT_DATA, DICT_REF = "__nb_dict__", "__nb_data__", "__nb_ref__"
LOG_FOLD_HEADER = "__nb_logfold1__\n"
# The variables log folding lifts out of a line; the rest of the line is its template.
LOG_VARIABLE = re.compile(r"0x[0-9a-fA-F]+|[0-9]+")


def pointer_token(key: Key) -> str:
    return str(key).replace("~", "~0").replace("/", "~1")


class Box:
    """One part of the payload. `owner` is the box that is drawn for it: itself, except for the
    hidden box that stands for any one record of a record array (its owner is the array's box)."""

    __slots__ = ("label", "pointer", "kind", "parent", "owner", "children", "keys", "group", "row",
                 "items", "range_starts", "range_boxes", "dropped_box", "count", "size",
                 "own_before", "own_after", "before", "after", "note")

    def __init__(self, label: str, pointer: str, kind: str, parent: Box | None,
                 owner: Box | None = None) -> None:
        self.label = label
        self.pointer = pointer
        self.kind = kind
        self.parent = parent
        self.owner: Box = owner if owner is not None else self
        self.children: list[Box] = []
        self.keys: dict[str, Box] = {}
        self.group: Box | None = None
        self.row: Box | None = None
        self.items: dict[int, Box] = {}
        self.range_starts: list[int] = []
        self.range_boxes: list[Box] = []
        self.dropped_box: Box | None = None
        self.count = 0  # members, items, records or lines it holds
        self.size = 0  # characters in the payload, which decides what is drawn
        self.own_before = self.own_after = 0
        self.before = self.after = 0
        self.note = ""
        if parent is not None and owner is None:
            parent.children.append(self)

    def by_index(self, index: int) -> Box:
        box = self.items.get(index)
        if box is not None:
            return box
        if self.range_starts:
            at = bisect.bisect_right(self.range_starts, index) - 1
            if at >= 0:
                return self.range_boxes[at]
        return self.row if self.row is not None else self.owner

    def dropped(self) -> Box:
        owner = self.owner
        if owner.dropped_box is None:
            owner.dropped_box = Box("dropped items", owner.pointer, "dropped", owner)
            owner.dropped_box.note = "replaced by retrieval markers"
        return owner.dropped_box

    def has_parts(self) -> bool:
        """Whether parts of this box's value belong to other boxes."""
        return bool(self.keys or self.group is not None or self.row is not None or self.items
                    or self.range_starts)

    def walk(self) -> Iterable[Box]:
        yield self
        for child in self.children:
            yield from child.walk()


def child_pointer(parent: str, key: Key) -> str:
    return f"{parent}/{pointer_token(key)}"


# ---- Boxes of a JSON document ----------------------------------------------------------------------

class JsonBoxes:
    """Builds the boxes of a parsed document (its scan) and walks texts onto them."""

    def __init__(self, text: str, root: Node | None, dropped: set[tuple[Key, ...]],
                 itemised: tuple[tuple[Key, ...], ...] = ()) -> None:
        size = len(text)
        self.text = text
        self.threshold = max(size // MAX_BOXES, 1)
        self.dropped = dropped
        # Where arrays of objects are drawn item by item rather than by column (at and under these).
        self.itemised = itemised
        self.root = Box("document", "", "document", None)
        self.root.size = size
        if root is not None:
            self.root.count = len(root.children)
            self.build(self.root, [root], [()], concrete=True)

    # -- building

    def build(self, box: Box, nodes: list[Node], paths: list[tuple[Key, ...]], concrete: bool) -> None:
        objects = [(n, p) for n, p in zip(nodes, paths) if n.is_object]
        arrays = [(n, p) for n, p in zip(nodes, paths) if not n.is_object]
        if objects:
            self.members(box, objects, concrete)
        if arrays:
            if concrete and len(arrays) == 1:
                self.array(box, arrays[0][0], arrays[0][1])
            else:
                self.records(box, arrays, count_dropped=True)

    def members(self, box: Box, objects: list[tuple[Node, tuple[Key, ...]]], concrete: bool) -> None:
        """Object members by name, summed over the objects (one object, or every record)."""
        stats: dict[str, list[Any]] = {}
        for node, path in objects:
            for key, start, end, child in node.children:
                entry = stats.get(key)  # type: ignore[arg-type]
                if entry is None:
                    entry = stats[key] = [0, 0, [], []]  # type: ignore[index]
                entry[0] += end - start
                entry[1] += 1
                if child is not None:
                    entry[2].append(child)
                    entry[3].append(path + (key,))
        owner = box.owner
        for key, (size, count, kids, kid_paths) in stats.items():
            if size >= self.threshold:
                member = Box(key, child_pointer(box.pointer, key), "member" if concrete else "column",
                             owner)
                member.size = size
                member.count = len(kids[0].children) if concrete and kids else count
                box.keys[key] = member
                if kids:
                    self.build(member, kids, kid_paths, concrete)
            else:
                if box.group is None:
                    box.group = Box("small members" if concrete else "small fields", box.pointer,
                                    "group", owner)
                box.group.size += size
                box.group.count += 1

    def array(self, box: Box, node: Node, path: tuple[Key, ...]) -> None:
        """A concrete array: its records by column, or its large items one by one and the small
        ones in runs."""
        items = node.children
        box.kind = "array"
        box.count = len(items)
        kept = [c for c in items if not self.is_dropped(path, c[0])]
        for _ in range(len(items) - len(kept)):
            box.dropped().count += 1
        objects = sum(1 for c in kept if c[3] is not None and c[3].is_object)
        itemised = any(path[:len(p)] == p for p in self.itemised)
        if len(kept) >= 2 and objects * 5 >= len(kept) * 4 and not itemised:
            box.kind = "records"
            self.records(box, [(node, path)], count_dropped=False)
            return
        run: Box | None = None
        for index, start, end, child in kept:
            size = end - start
            if size >= self.threshold:
                run = None
                item = Box(f"[{index}]{self.item_name(child)}", child_pointer(box.pointer, index),
                           "item", box)
                item.size = size
                item.count = len(child.children) if child is not None else 1
                box.items[index] = item  # type: ignore[index]
                if child is not None:
                    self.build(item, [child], [path + (index,)], concrete=True)
                continue
            if run is None or run.size >= self.threshold:
                run = Box("", "", "run", box)
                box.range_starts.append(index)  # type: ignore[arg-type]
                box.range_boxes.append(run)
            first = box.range_starts[-1]
            run.size += size
            run.count += 1
            run.label = f"[{first}]" if index == first else f"[{first}–{index}]"
            run.pointer = child_pointer(box.pointer, first)
            if index != first:
                run.pointer += f" … {child_pointer(box.pointer, index)}"

    def item_name(self, node: Node | None) -> str:
        """What an object item says it is (a chat message's role, a block's type, a name or id),
        for its label: " tool", " text"; empty when it says nothing short."""
        if node is None or not node.is_object:
            return ""
        for key, start, end, child in node.children:
            if key in ITEM_NAMES and child is None:
                value = NAME_VALUE.search(self.text, start, end)
                if value is not None and end - value.start() <= 40:
                    return f" {value.group(1)}"
        return ""

    def records(self, box: Box, arrays: list[tuple[Node, tuple[Key, ...]]],
                count_dropped: bool) -> None:
        """Items of one or more arrays seen as records: their objects' members by name (through a
        hidden box standing for any one record), everything else owned by the box."""
        row = Box("record", f"{box.pointer}/*", "row", box, owner=box.owner)
        box.row = row
        objects: list[tuple[Node, tuple[Key, ...]]] = []
        for node, path in arrays:
            for index, _, _, child in node.children:
                if self.is_dropped(path, index):
                    if count_dropped:
                        box.dropped().count += 1
                    continue
                if child is not None:
                    objects.append((child, path + (index,)))
        if count_dropped:
            box.note = box.note or "the items of its arrays taken together"
        self.build(row, [n for n, _ in objects], [p for _, p in objects], concrete=False)

    def is_dropped(self, path: tuple[Key, ...], index: Key) -> bool:
        return bool(self.dropped) and path + (index,) in self.dropped

    # -- walking a text onto the boxes

    def walk_payload(self, text: str, node: Node | None) -> tuple[list[tuple[int, Box]], Box]:
        events: list[tuple[int, Box]] = []
        if node is not None:
            self.walk_node(node, self.root, () if self.dropped else None, events, frames=False)
        return events, self.root

    def walk_output(self, text: str, node: Node | None) -> tuple[list[tuple[int, Box]], Box]:
        events: list[tuple[int, Box]] = []
        if node is None:
            return events, self.root
        frame = dict_frame(node)
        if frame is not None:
            entries, data = frame
            shared = self.shared_values_box()
            events.append((entries[1], shared))
            events.append((entries[2], self.root))
            if data[3] is not None:
                self.walk_node(data[3], self.root, () if self.dropped else None, events, frames=True)
            return events, self.root
        self.walk_node(node, self.root, () if self.dropped else None, events, frames=True)
        return events, self.root

    def shared_values_box(self) -> Box:
        box = next((b for b in self.root.children if b.kind == "shared"), None)
        if box is None:
            box = Box("shared values", f"/{DICT_ENTRIES}", "shared", self.root)
            box.note = "values repeated in the document, written once in a dictionary"
        return box

    def walk_node(self, node: Node, box: Box, path: tuple[Key, ...] | None,
                  events: list[tuple[int, Box]], frames: bool) -> None:
        """Owner changes for the children of `node`, whose box is `box`. `path` is the node's place
        in the payload, kept only when pruning dropped items (None otherwise).

        Between two children there are only separators, which belong to the next child once the
        boundaries are moved back to cut points (see _count), so an owner change is recorded where
        a child starts and, after the last child, where the container's closing bracket starts.
        A child whose box has no parts of its own is not entered: all of it is that box's.
        """
        owner = current = box.owner
        add = events.append
        end = 0
        if node.is_object:
            if frames:
                fold = fold_frame(node)
                if fold is not None:
                    self.walk_fold(fold, box, path, events)
                    return
                if len(node.children) == 1 and node.children[0][0] == DICT_REF:
                    return
            keys, fallback = box.keys, (box.group if box.group is not None else owner)
            for key, start, end, child in node.children:
                target = keys.get(key, fallback)  # type: ignore[arg-type]
                inner = target.owner
                if inner is not current:
                    add((start, inner))
                    current = inner
                if child is not None and (path is not None or target.has_parts()):
                    self.walk_node(child, target, None if path is None else path + (key,), events,
                                   frames)
        else:
            for index, start, end, child in node.children:
                item_path = None if path is None else path + (index,)
                if item_path is not None and item_path in self.dropped:
                    target = box.dropped()
                    if target is not current:
                        add((start, target))
                        current = target
                    continue
                target = box.by_index(index)  # type: ignore[arg-type]
                inner = target.owner
                if inner is not current:
                    add((start, inner))
                    current = inner
                if child is not None and (path is not None or target.has_parts()):
                    self.walk_node(child, target, item_path, events, frames)
        if current is not owner:
            add((end, owner))

    def walk_fold(self, fold: tuple[list[str], Node], box: Box, path: tuple[Key, ...] | None,
                  events: list[tuple[int, Box]]) -> None:
        """Rows of a column/row frame stand for the array's items, their values for the members."""
        names, rows = fold
        owner = current = box.owner
        add = events.append
        end = 0
        for index, start, end, row in rows.children:
            item = box.by_index(index)  # type: ignore[arg-type]
            inner = item.owner
            if inner is not current:
                add((start, inner))
                current = inner
            if row is None:
                continue
            keys, fallback = item.keys, (item.group if item.group is not None else inner)
            value_end = 0
            for column, (_, vstart, value_end, value) in zip(names, row.children):
                target = keys.get(column, fallback)
                t_owner = target.owner
                if t_owner is not current:
                    add((vstart, t_owner))
                    current = t_owner
                if value is not None and (path is not None or target.has_parts()):
                    self.walk_node(value, target, None if path is None else path + (index, column),
                                   events, frames=True)
            if current is not inner:
                add((value_end, inner))
                current = inner
        if current is not owner:
            add((end, owner))


def fold_frame(node: Node) -> tuple[list[str], Node] | None:
    """The column names and the rows of a column/row frame, or None."""
    if len(node.children) != 2:
        return None
    (k1, _, _, cols), (k2, _, _, rows) = node.children
    if k1 != FOLD_COLS or k2 != FOLD_ROWS or cols is None or rows is None:
        return None
    if cols.is_object or rows.is_object:
        return None
    return [c[0] for c in cols.children], rows  # type: ignore[misc]


def dict_frame(node: Node) -> tuple[tuple[Key, int, int, Node | None], tuple[Key, int, int, Node | None]] | None:
    if not node.is_object or len(node.children) != 2:
        return None
    entries, data = node.children
    if entries[0] != DICT_ENTRIES or data[0] != DICT_DATA:
        return None
    return entries, data


def markers(text: str, node: Node | None) -> set[tuple[Key, ...]]:
    """Where the output holds retrieval markers, as paths of the payload (through column/row
    frames and the dictionary frame)."""
    found: set[tuple[Key, ...]] = set()
    if node is None or MARKER_KEY not in text:
        return found
    frame = dict_frame(node)
    if frame is not None and frame[1][3] is not None:
        node = frame[1][3]

    def visit(n: Node, path: tuple[Key, ...]) -> None:
        if n.is_object:
            fold = fold_frame(n)
            if fold is not None:
                names, rows = fold
                for index, _, _, row in rows.children:
                    if row is not None:
                        for column, (_, _, _, value) in zip(names, row.children):
                            if value is not None:
                                visit(value, path + (index, column))
                return
            for key, _, _, child in n.children:
                if child is not None:
                    visit(child, path + (key,))
            return
        for index, _, _, child in n.children:
            if child is None:
                continue
            if child.is_object and len(child.children) == 1 and child.children[0][0] == MARKER_KEY:
                found.add(path + (index,))
            else:
                visit(child, path + (index,))

    visit(node, ())
    return found


# Members whose short string value names an item: a chat message's role, a content block's type.
ITEM_NAMES = ("role", "type", "name", "id")
NAME_VALUE = re.compile(r'"((?:[^"\\]|\\.)*)"$')

# In a chat request each message, and each block of a message's content, is drawn as a box of its
# own (text, tool calls, tool results), not their members by name.
CHAT_ARRAYS = (("messages",), ("input",))


def json_boxes(payload: str, output: str, count: Callable[[list[str]], list[int]],
               chat: bool = False) -> Box:
    before_root = scan(payload)
    after_root = scan(output)
    if after_root is not None:
        name_folds(output, after_root)
    dropped = markers(output, after_root)
    boxes = JsonBoxes(payload, before_root, dropped, CHAT_ARRAYS if chat else ())
    events, first = boxes.walk_payload(payload, before_root)
    for box, n in attribute(payload, events, first, count).items():
        box.own_before += n
    events, first = boxes.walk_output(output, after_root)
    for box, n in attribute(output, events, first, count).items():
        box.own_after += n
    return finish(boxes.root)


def name_folds(text: str, node: Node) -> None:
    """Column arrays of column/row frames hold strings; give their children their text as keys, so
    that `fold_frame` can hand out the names."""
    stack = [node]
    while stack:
        n = stack.pop()
        if n.is_object and len(n.children) == 2 and n.children[0][0] == FOLD_COLS:
            cols = n.children[0][3]
            if cols is not None and not cols.is_object:
                named = []
                for index, start, end, child in cols.children:
                    name = json.loads(text[start:end]) if child is None and text[start] == '"' else index
                    named.append((name, start, end, child))
                cols.children = named
        for _, _, _, kid in n.children:
            if kid is not None:
                stack.append(kid)


# ---- Boxes of a text ---------------------------------------------------------------------------------

def line_spans(text: str) -> list[tuple[int, int]]:
    spans = []
    start = 0
    n = len(text)
    while start < n:
        end = text.find("\n", start)
        end = n if end < 0 else end + 1
        spans.append((start, end))
        start = end
    return spans


def template_of(line: str) -> str:
    return LOG_VARIABLE.sub("\0", line)


def text_boxes(payload: str, output: str, count: Callable[[list[str]], list[int]]) -> Box:
    """The boxes of a text: the files and hunks of a diff, else lines by template (a line with its
    numbers taken out), as for logs and command output."""
    root = Box("text", "", "document", None)
    lines = line_spans(payload)
    root.size, root.count = len(payload), len(lines)
    threshold = max(len(payload) // MAX_BOXES, 1)
    by_template: dict[str, Box] = {}
    header = table_header(payload, lines)
    if header is not None:
        columns = column_boxes(payload, lines, root, header)
        before = cell_events(payload, lines, columns, root, header[0])
        after = folded_cell_events(payload, output, lines, columns, root, header[0])
    else:
        if is_diff(payload, lines):
            owners = diff_blocks(payload, lines, root, threshold)
        else:
            owners = template_boxes(payload, lines, root, threshold, by_template)
        before = [(start, owner) for (start, _), owner in zip(lines, owners)]
        after = output_line_events(output, root, lines, owners, by_template)
    for box, n in attribute(payload, before, root, count).items():
        box.own_before += n
    for box, n in attribute(output, after, root, count).items():
        box.own_after += n
    return finish(root)


# A table's header: names in capitals, such as ps, top, docker or kubectl print.
HEADER_NAME = re.compile(r"[A-Z%#][A-Z0-9%#_./()+-]*")
CELL = re.compile(r"\S+")


def table_header(payload: str, lines: list[tuple[int, int]]) -> tuple[int, list[str]] | None:
    """The header line's index and column names when the text is a table: a first non-empty line
    of three or more capitalised names, and most later lines with at least as many cells."""
    first = next((i for i, (s, e) in enumerate(lines) if payload[s:e].strip()), None)
    if first is None:
        return None
    names = payload[lines[first][0]:lines[first][1]].split()
    if not 3 <= len(names) <= 40 or not all(HEADER_NAME.fullmatch(n) for n in names):
        return None
    rows = [payload[s:e] for s, e in lines[first + 1:] if payload[s:e].strip()]
    full = sum(1 for r in rows if len(r.split(None, len(names) - 1)) == len(names))
    if len(rows) < 3 or full * 5 < len(rows) * 4:
        return None
    return first, names


def column_boxes(payload: str, lines: list[tuple[int, int]], root: Box,
                 header: tuple[int, list[str]]) -> list[Box]:
    first, names = header
    columns = []
    for i, name in enumerate(names):
        box = Box(name, f"column {i + 1}", "column", root)
        box.note = "a column of the table: its cell in every row" + (
            " (and the rest of the line)" if i == len(names) - 1 else "")
        box.count = len(lines) - first - 1
        columns.append(box)
    return columns


def cells(line: str, n: int) -> list[int]:
    """Where the cells of a table row start: the first n - 1 words, then the rest of the line."""
    starts = []
    for m in CELL.finditer(line):
        starts.append(m.start())
        if len(starts) == n:
            break
    return starts


def cell_events(text: str, lines: list[tuple[int, int]], columns: list[Box], root: Box,
                first: int) -> list[tuple[int, Box]]:
    """Each cell with its column; the lines up to the header (and the header) with the whole."""
    events: list[tuple[int, Box]] = []
    for i, (start, end) in enumerate(lines):
        if i <= first:
            continue
        for column, offset in zip(columns, cells(text[start:end], len(columns))):
            events.append((start + offset, column))
    return events


def folded_cell_events(payload: str, output: str, lines: list[tuple[int, int]], columns: list[Box],
                       root: Box, first: int) -> list[tuple[int, Box]]:
    """The output's cells by column: line for line when the output has the payload's lines; in
    folded text each record's values go to the columns they came from (the template list and the
    template numbers stay with the whole)."""
    if not output.startswith(LOG_FOLD_HEADER):
        out_lines = line_spans(output)
        if len(out_lines) != len(lines):
            return []
        return cell_events(output, out_lines, columns, root, first)
    events: list[tuple[int, Box]] = []
    position = output.find("\n", len(LOG_FOLD_HEADER))
    for i, (start, end) in enumerate(lines):
        if position < 0 or position >= len(output):
            break
        next_line = output.find("\n", position + 1)
        next_line = len(output) if next_line < 0 else next_line
        if i > first:
            line = payload[start:end]
            starts = cells(line, len(columns))
            record = output[position + 1:next_line].split(" ")
            variables = [m.start() for m in LOG_VARIABLE.finditer(line)]
            if len(record) == len(variables) + 1:
                events.append((position, root))
                at = position + 1 + len(record[0])
                for offset, text in zip(variables, record[1:]):
                    column = columns[max(bisect.bisect_right(starts, offset) - 1, 0)]
                    events.append((at, column))
                    at += 1 + len(text)
        position = next_line
    events.append((len(output), root))
    return events


def template_boxes(payload: str, lines: list[tuple[int, int]], root: Box, threshold: int,
                   by_template: dict[str, Box]) -> list[Box]:
    """A box per line template (the small ones together); the box of each line."""
    templates: dict[str, list[int]] = {}
    line_templates: list[str] = []
    for start, end in lines:
        t = template_of(payload[start:end])
        line_templates.append(t)
        entry = templates.get(t)
        if entry is None:
            templates[t] = [end - start, 1]
        else:
            entry[0] += end - start
            entry[1] += 1
    other: Box | None = None
    for t, (size, n) in sorted(templates.items(), key=lambda kv: -kv[1][0]):
        if size >= threshold and len(by_template) < MAX_BOXES:
            label = t.rstrip("\n").replace("\0", "#") or "(empty line)"
            box = Box(label, f"template {len(by_template) + 1}", "template", root)
            box.note = "a line template: the line with its numbers taken out (#)"
            box.size, box.count = size, n
            by_template[t] = box
        else:
            if other is None:
                other = Box("other lines", "", "group", root)
                other.note = "lines whose templates are too small to draw one by one"
            other.size += size
            other.count += n
            by_template[t] = other
    return [by_template[t] for t in line_templates]


DIFF_FILE = re.compile(r"diff --git a/(.*) b/(.*)")


def is_diff(payload: str, lines: list[tuple[int, int]]) -> bool:
    return any(payload.startswith("diff --git ", start) for start, _ in lines[:50])


def diff_blocks(payload: str, lines: list[tuple[int, int]], root: Box, threshold: int) -> list[Box]:
    """A box per file of a diff and, inside it, per hunk (small ones together); the box of each
    line. A file's header lines are the file's own; lines before the first file are the whole's."""
    files: list[tuple[str, list[tuple[str, list[int]]]]] = []  # file, its hunks with their lines
    header: list[int] = []  # lines before the first file
    for i, (start, end) in enumerate(lines):
        line = payload[start:end]
        if line.startswith("diff --git "):
            m = DIFF_FILE.match(line.rstrip("\r\n"))
            files.append((m.group(2) if m else line.rstrip()[11:], [("", [i])]))
        elif not files:
            header.append(i)
        elif line.startswith("@@"):
            files[-1][1].append((line.rstrip("\r\n"), [i]))
        else:
            files[-1][1][-1][1].append(i)
    owners: list[Box] = [root] * len(lines)
    other_files: Box | None = None
    for name, hunks in files:
        size = sum(lines[i][1] - lines[i][0] for _, members in hunks for i in members)
        count = sum(len(members) for _, members in hunks)
        if size < threshold:
            if other_files is None:
                other_files = Box("small files", "", "group", root)
            other_files.size += size
            other_files.count += 1
            for _, members in hunks:
                for i in members:
                    owners[i] = other_files
            continue
        box = Box(name, name, "file", root)
        box.size, box.count = size, count
        small: Box | None = None
        for title, members in hunks:
            if not title:  # the file's header lines
                for i in members:
                    owners[i] = box
                continue
            hunk_size = sum(lines[i][1] - lines[i][0] for i in members)
            if hunk_size >= threshold:
                hunk = Box(title, f"{name} {title.split('@@')[1].strip()}", "hunk", box)
                hunk.size, hunk.count = hunk_size, len(members)
            else:
                if small is None:
                    small = Box("small hunks", name, "group", box)
                small.size += hunk_size
                small.count += 1
                hunk = small
            for i in members:
                owners[i] = hunk
    return owners


def output_line_events(output: str, root: Box, lines: list[tuple[int, int]], owners: list[Box],
                       by_template: dict[str, Box]) -> list[tuple[int, Box]]:
    """Which box each part of the output belongs to: the folded text's templates and records, or
    the output's lines one for one with the payload's; anything else stays with the whole."""
    if output.startswith(LOG_FOLD_HEADER):
        second = output.find("\n", len(LOG_FOLD_HEADER))
        second = len(output) if second < 0 else second
        events: list[tuple[int, Box]] = []
        table = scan(output[len(LOG_FOLD_HEADER):second])
        if table is None or table.is_object:
            return []
        base = len(LOG_FOLD_HEADER)
        for _, start, end, _ in table.children:
            box = by_template.get(json.loads(output[base + start:base + end]))
            if box is not None:
                events.append((base + start, box))
                events.append((base + end, root))
        position = second
        for owner in owners:
            if position >= len(output):
                break
            end = output.find("\n", position + 1)
            end = len(output) if end < 0 else end
            events.append((position, owner))
            position = end
        events.append((len(output), root))
        return events
    out_lines = line_spans(output)
    if len(out_lines) != len(lines):
        return []
    return [(start, owner) for (start, _), owner in zip(out_lines, owners)]


# ---- Totals ------------------------------------------------------------------------------------------

def finish(root: Box) -> Box:
    """Subtree totals from the own shares; children largest first."""
    def total(box: Box) -> None:
        box.before, box.after = box.own_before, box.own_after
        for child in box.children:
            total(child)
            box.before += child.before
            box.after += child.after
        box.children.sort(key=lambda b: (-b.after, -b.before))
    total(root)
    return root

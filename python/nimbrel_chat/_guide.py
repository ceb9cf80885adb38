"""The text that tells a model how to read compressed tool results."""

from __future__ import annotations

from ._retrieval import RETRIEVAL_TOOL_NAME

GUIDE = f"""\
Some tool results in this conversation are compressed. They hold the same data as the original, \
written more compactly; read them like this:
- {{"__nb_cols__":[c1,c2,...],"__nb_rows__":[[v1,v2,...],...]}} is a list of objects written as a \
table: each row is one object whose values belong to the columns in order.
- {{"__nb_dict__":[e0,e1,...],"__nb_data__":D}} is the document D, in which every {{"__nb_ref__":N}} \
stands for entry N of "__nb_dict__" (counting from 0).
- Text whose first line is __nb_logfold1__ is a folded log: its second line is a JSON list of line \
templates, and every further line is one original line, written as a template number followed by \
the values, separated by spaces, that fill the template's \\u0000 placeholders in order.
- Text starting "#jsonl-table: " is JSON lines as a table: the header names the columns (a.b nested, \
[i] array item), each line is one record's values in that order (empty: key absent); \
name="pre…suf" means the cell is the middle of that string; "> " lines are kept as they were. \
"#jsonl-columns" writes one line per column instead: name: one value per record, or name = value of all.
- TOON text (key: value lines; name[N]{{f1,f2}}: followed by N rows of comma-separated values) is \
JSON written as indented lines.
- {{"$nb_ref":{{"hash":H,"alg":"sha256","namespace":NS}}}} stands for a list item left out to save \
space; the items kept are the most telling ones (failures and outliers first). If you need a \
left-out item, call the tool {RETRIEVAL_TOOL_NAME} with its hash H and namespace NS.
- [REDACTED:...] marks a credential removed on purpose; it cannot be fetched back.
These forms nest: a table's values or a dictionary entry can be tables themselves.
"""

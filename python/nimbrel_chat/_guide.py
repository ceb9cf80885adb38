"""The text that tells a model how to read compressed tool results.

One line per form a model may meet, each as short as it can be while it still says how to read
the form without a decoder: the whole guide goes into every request's system prompt, and a test
holds it to 600 o200k_base tokens with every form in it.
"""

from __future__ import annotations

from ._retrieval import RETRIEVAL_TOOL_NAME

GUIDE = f"""\
Some tool results here are compressed: the same data, written compactly. To read them:
- {{"__nb_cols__":[c1,...],"__nb_rows__":[[v1,...],...]}}: a list of objects as a table; each row \
holds one object's values in column order.
- {{"__nb_dict__":[e0,e1,...],"__nb_data__":D}}: the document D, where each {{"__nb_ref__":N}} \
stands for entry N of "__nb_dict__" (from 0).
- Text whose first line is __nb_logfold1__: a folded log. Line 2 is a JSON list of line templates; \
each further line is a template number, then the space-separated values that fill its \\u0000 \
placeholders in order.
- Text starting "#jsonl-table: " is JSON lines as a table: the header names the columns (a.b nested, \
[i] array item), then one record per line (empty cell: key absent; name="pre…suf": the cell is the \
middle); "> " lines are verbatim. "#jsonl-columns": a line per column, name: a value per record.
- First line #log_templates: a log. #T<n> lines are templates ({{}} is a field), #@<n> lines \
repeated values. A line "T<n> f1 f2 ..." is template n with its fields filled in order (split by \
single spaces, or tabs); @<n> is value n. Other lines are original lines (minus a leading \\).
- First line #aligned_columns: command output without column padding: after "#columns N rows:", \
N rows of cells split by single spaces (the last cell is the rest of the line); a "p" column holds \
file modes in octal (d755 is drwxr-xr-x).
- TOON (key: value lines; name[N]{{f1,f2}}: then N rows of comma-separated values): JSON as \
indented lines.
- In TOON, a table whose first column is "@key" is an object: each row is the member named by that \
cell ("@key=id": also its id field); a.b columns are nested fields; "x:float" columns hold decimals.
- {{"$nb_ref":{{"hash":H,"alg":"sha256","namespace":NS}}}}: a list item left out to save space (the \
most telling items are kept: failures and outliers first). To see it, call the tool \
{RETRIEVAL_TOOL_NAME} with hash H and namespace NS.
- [REDACTED:...]: a credential removed on purpose; it cannot be fetched.
Forms nest: a table cell or a dictionary entry may itself be a table.
"""

"""nimbrel_map and `nimbrel map`: the boxes' figures add up to the report's, the page loads nothing
from outside, small boxes are grouped, pruned items and the output's frames land in the right
boxes, and slices are cut only where token counts add up."""

import json
import pathlib
import random
import re
import subprocess
import sys

import nimbrel
import nimbrel_engine
import pytest

import nimbrel_map
from nimbrel_map import _count, _model
from conftest import log_records, tiktoken_o200k_base

ROOT = pathlib.Path(__file__).resolve().parents[2]
EXAMPLES = ROOT / "examples"
NIMBREL = [sys.executable, "-m", "nimbrel_cli"]

CASES = [
    ("api_issues_page.json", "json", None),
    ("api_issues_page.json", "json", 0.3),
    ("api_issues_page.json", "auto", None),
    ("account.schema.json", "json", None),
    ("chat_tool_results.openai.json", "openai_json", None),
    ("chat_tool_results.anthropic.json", "anthropic_json", None),
    ("app.log", "plain_text", None),
    ("pytest_run.txt", "command_output", None),
    ("change.diff", "git_diff", None),
]

# Anything a page could load from elsewhere.
EXTERNAL = re.compile(r"""(?:src|href)\s*=\s*["']?\s*(?:https?:)?//|@import|url\(\s*["']?\s*(?:https?:)?//""",
                      re.I)


def header_figure(page, name):
    return int(re.search(rf'id="{name}">(-?\d+)<', page).group(1))


def check_sums(box):
    """Every box's figures are its own share plus its children's."""
    assert box.before == box.own_before + sum(c.before for c in box.children), box.pointer
    assert box.after == box.own_after + sum(c.after for c in box.children), box.pointer
    assert box.own_before >= 0 and box.own_after >= 0
    for child in box.children:
        check_sums(child)


@pytest.mark.parametrize("name, fmt, keep_ratio", CASES)
def test_boxes_add_up_to_the_report(name, fmt, keep_ratio):
    payload = (EXAMPLES / name).read_bytes()
    page = nimbrel_map.token_map(payload, format=fmt, keep_ratio=keep_ratio)
    report = nimbrel.compress(payload, format=fmt, pruning=nimbrel.PruningPolicy(keep_ratio=keep_ratio)
                              if keep_ratio else None).report
    assert (page.root.before, page.root.after) == (report.original_tokens, report.compressed_tokens)
    check_sums(page.root)
    assert header_figure(page, "total-before") == report.original_tokens
    assert header_figure(page, "total-after") == report.compressed_tokens
    assert header_figure(page, "total-saved") == report.saved_tokens
    for t in report.raw["transforms"]:
        assert f"<td>{t['id']}</td>" in page
    assert not EXTERNAL.findall(page)
    assert page.count("<script") == 2  # the figures (JSON) and the small script, both inline


TRICKY = [
    "it's fine, isn't it? we'll see 'quoted' words",
    "<|endoftext|>abc<|endofprompt|>x|y a|b",
    "1234567,89 0x1f2e 3.14159e-10 -42",
    "naïve café's Ünïcödé, ÀÉÎ; ǅungla ʰmodifier",
    "日本語のテキスト、中文，한국어 text mixed 123",
    "line one\r\n\r\n   indented\ttab\n\n\nend  \n",
    "snake_case__name CamelCaseName ALLCAPS x__y",
    "emoji 👍🏽 text😀, a\u0301 combining",
    "a//b /path/to/file.txt:12:3 ../x?q=1&r=2#f",
    "{\"k\":\"v\",\"n\":[1,2,{\"m\":null}],\"t\":true}",
]


def random_json(rng):
    words = ["alpha", "it's", "Ünï", "日本", "x_y", "<|endoftext|>", "12ab", "a b", "", "\n", "O'Neil"]

    def value(depth):
        kind = rng.randrange(6 if depth < 4 else 3)
        if kind == 0:
            return rng.choice(words) + rng.choice(words)
        if kind == 1:
            return rng.choice([0, 7, -3, 123456789, 2.5, 1e-7, True, False, None])
        if kind == 2:
            return rng.choice(words)
        if kind == 3:
            return [value(depth + 1) for _ in range(rng.randrange(4))]
        return {rng.choice(words): value(depth + 1) for _ in range(rng.randrange(4))}

    doc = value(0)
    return json.dumps(doc, ensure_ascii=False, indent=rng.choice([None, 1, 2]))


def cut_points(text):
    return sorted(set(_count.snap(text, text[::-1], list(range(len(text) + 1)))))


@pytest.mark.parametrize("text", TRICKY + [random_json(random.Random(seed)) for seed in range(30)])
def test_slices_between_cut_points_add_up(text):
    """The cut rule against tiktoken (and nimbrel's own counter): counting the slices between
    consecutive cut points gives the count of the whole text."""
    encoding = tiktoken_o200k_base()
    cuts = cut_points(text)
    slices = [text[a:b] for a, b in zip(cuts, cuts[1:])]
    whole = len(encoding.encode(text, allowed_special="all"))
    assert sum(len(encoding.encode(s, allowed_special="all")) for s in slices) == whole
    assert sum(nimbrel_engine.count_tokens(slices)) == nimbrel_engine.count_tokens(text) == whole


def test_tiny_boxes_are_grouped():
    documents = [
        json.dumps({"values": list(range(40000))}),
        json.dumps({f"key{i}": i for i in range(8000)}),
        json.dumps([{f"field{j}": j + k for j in range(3000)} for k in range(3)]),
    ]
    for doc in documents:
        page = nimbrel_map.token_map(doc, format="json")
        boxes = list(page.root.walk())
        assert len(boxes) <= 2 * _model.MAX_BOXES
        assert any(b.kind in ("run", "group") for b in boxes)
        assert (page.root.before, page.root.after) == (page.report.original_tokens,
                                                       page.report.compressed_tokens)
    lines = "".join(f"event {i} {'abcdefghij'[i % 10] * (i % 7 + 1)}{'xyz'[i % 3]}\n" for i in range(20000))
    page = nimbrel_map.token_map(lines, format="plain_text")
    assert len(list(page.root.walk())) <= 2 * _model.MAX_BOXES
    assert page.root.before == page.report.original_tokens


def test_pruned_items_are_shown_dropped_with_their_markers(tmp_path):
    doc = json.dumps(log_records(3, 40), indent=2)
    page = nimbrel_map.token_map(doc, format="json", keep_ratio=0.25)
    pruning = page.report.raw["pruning"]
    assert pruning["applied"] and pruning["pruned_items"] > 0
    dropped = [b for b in page.root.walk() if b.kind == "dropped"]
    assert len(dropped) == 1 and dropped[0].count == pruning["pruned_items"]
    output = nimbrel.compress(doc, format="json", pruning=nimbrel.PruningPolicy(
        keep_ratio=0.25, retrieval_store=tmp_path)).text
    markers = re.findall(r'\{"\$nb_ref":\{[^}]*\}\}', output)
    assert len(markers) == pruning["pruned_items"]
    # The markers count in the dropped box (give or take the separators at their edges).
    assert abs(dropped[0].after - sum(nimbrel_engine.count_tokens(markers))) <= len(markers)
    assert dropped[0].before > dropped[0].after
    assert 'id="pruning"' in page and "dropped" in page


def test_frames_of_the_output_count_with_the_columns_they_hold():
    records = [{"id": i, "status": ["open", "closed"][i % 2], "owner": f"user{i % 5}"} for i in range(60)]
    long_value = "a description long enough to be put into the dictionary " * 2
    doc = {"rows": records, "notes": [{"text": long_value}, {"text": long_value}, {"text": long_value}]}
    page = nimbrel_map.token_map(json.dumps(doc, indent=2), format="json")
    output = nimbrel.compress(json.dumps(doc, indent=2), format="json").payload
    assert b"__nb_cols__" in output and b"__nb_dict__" in output
    rows = next(b for b in page.root.children if b.label == "rows")
    columns = {c.label: c for c in rows.children}
    assert set(columns) == {"id", "status", "owner"}
    # A row value is a few tokens; the column holds sixty of them.
    assert all(c.after >= 60 for c in columns.values())
    shared = [b for b in page.root.children if b.kind == "shared"]
    assert len(shared) == 1 and shared[0].before == 0 and shared[0].after > 0
    check_sums(page.root)


def test_folded_log_lines_count_with_their_templates():
    payload = (EXAMPLES / "app.log").read_bytes()
    page = nimbrel_map.token_map(payload, format="plain_text")
    assert nimbrel.compress(payload, format="plain_text").payload.startswith(b"__nb_logfold1__\n")
    templates = [b for b in page.root.children if b.kind == "template"]
    assert templates and all(b.after > 0 for b in templates)
    assert page.root.own_after < page.root.after // 10  # the header and little else


def test_jupyter_shows_the_page_in_a_frame():
    page = nimbrel_map.token_map(b'{"a": [1, 2, 3]}', format="json")
    shown = page._repr_html_()
    assert shown.startswith("<iframe srcdoc=\"") and "&lt;!DOCTYPE html&gt;" in shown
    assert isinstance(page, str) and page.startswith("<!DOCTYPE html>")


def test_cli_writes_the_page(tmp_path):
    out = tmp_path / "map.html"
    r = subprocess.run([*NIMBREL, "map", EXAMPLES / "api_issues_page.json", "-f", "json", "-o", out],
                       capture_output=True)
    assert r.returncode == 0, r.stderr
    report = nimbrel.compress((EXAMPLES / "api_issues_page.json").read_bytes(), format="json").report
    page = out.read_text()
    assert header_figure(page, "total-before") == report.original_tokens
    assert f"{report.original_tokens} -> {report.compressed_tokens} tokens" in r.stderr.decode()
    r = subprocess.run([*NIMBREL, "map", "-f", "json", "-q"], input=b'{"a": 1}', capture_output=True)
    assert r.returncode == 0 and r.stdout.startswith(b"<!DOCTYPE html>") and not r.stderr
    r = subprocess.run([*NIMBREL, "map", "-f", "json"], input=b'{"a": ', capture_output=True)
    assert r.returncode == 3 and b"invalid input" in r.stderr


def test_diff_is_drawn_by_file_and_hunk():
    payload = (EXAMPLES / "change.diff").read_text()
    page = nimbrel_map.token_map(payload, format="git_diff")
    files = {b.label: b for b in page.root.children if b.kind == "file"}
    assert sorted(files) == sorted(re.findall(r"^diff --git a/\S+ b/(\S+)$", payload, re.M))
    hunks = [c for f in files.values() for c in f.children]
    assert len(hunks) == len(re.findall(r"^@@", payload, re.M))
    assert all(h.label.startswith("@@") and h.after > 0 for h in hunks)
    check_sums(page.root)


def test_a_table_is_drawn_by_column_even_when_folded():
    rows = ["NAME            READY   STATUS    RESTARTS   AGE"]
    rows += [f"web-{i * 7919 % 100000:05d}-x{i}   1/1     {['Running', 'Pending'][i % 2]}   {i % 9}"
             f"          {i % 60}d" for i in range(300)]
    payload = "\n".join(rows) + "\n"
    assert nimbrel.compress(payload, format="command_output").payload.startswith(b"__nb_logfold1__")
    page = nimbrel_map.token_map(payload, format="command_output")
    columns = {b.label: b for b in page.root.children}
    assert list(columns) == sorted(columns, key=lambda n: -columns[n].after) and set(columns) == {
        "NAME", "READY", "STATUS", "RESTARTS", "AGE"}
    # The numbers of a row stay in its folded record, in their columns; the words go to templates.
    assert columns["AGE"].after > 0 and columns["STATUS"].after == 0
    assert all(c.count == 300 and c.before > 0 for c in columns.values())
    check_sums(page.root)


def test_a_chat_request_is_drawn_by_message():
    payload = (EXAMPLES / "chat_tool_results.openai.json").read_bytes()
    page = nimbrel_map.token_map(payload, format="openai_json")
    messages = next(b for b in page.root.children if b.label == "messages")
    assert messages.kind == "array"
    roles = [m["role"] for m in json.loads(payload)["messages"]]
    items = sorted((b for b in messages.children if b.kind == "item"), key=lambda b: b.pointer)
    assert [(b.pointer, b.label) for b in items] == [
        (f"/messages/{i}", f"[{i}] {role}") for i, role in enumerate(roles)]

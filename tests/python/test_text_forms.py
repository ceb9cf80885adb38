"""The readable text forms through nimbrel_engine: log_templates and aligned_columns round-trip byte
for byte on generated logs and tables and on text built to confuse them (lines that look like
their headers, rows and escapes, CR LF, tabs, empty lines, no final line feed), and they are kept
where they save."""

import json
import random

import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

import nimbrel_engine

SETTINGS = settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.too_slow])
FORMS = ("log_templates", "aligned_columns")


def round_trip(payload: bytes, fmt: str, form: str):
    result = nimbrel_engine.compress(payload, fmt, enable=(form,))
    if result.report.raw["engine"]["format"] == "json":
        # "auto" took the text for one JSON document (such as `200\n`): its data comes back.
        assert json.loads(nimbrel_engine.decode(result.payload)) == json.loads(payload)
        return result
    assert nimbrel_engine.decode(result.payload, "text") == payload
    if result.report.raw["engine"]["form"] == form:
        # "auto" knows the form by its first line. (Other outputs may be plain text that "auto"
        # reads as TOON or JSON, such as a lone word.)
        assert nimbrel_engine.decode(result.payload) == payload
    return result


# ---- Generated text -------------------------------------------------------------------------------

# Short pieces only, so that nothing looks like a credential to redaction.
words = st.sampled_from(["GET", "POST", "root", "www-data", "sshd[42]:", "ok", "-", "é", "a b",
                         "10.0.0.1", "200", "404", "12:00:01", "Firefox/120.0", ""])
tricky = st.sampled_from(["#log_templates: 1 templates, 0 values, fields split by spaces",
                          "#aligned_columns: x", "#columns 2 rows: <0 <4", "#T1 {}", "#@1 v",
                          "T1", "T1 x", "T12\tx", "\\", "\\T1", "@", "@1", "@@", "{}", "{{", "}",
                          "\"", "\"a b", "[", "[x y]", "]", "\t", "\r", "  ", "-rwxr-xr-x"])
pieces = words | tricky
separators = st.sampled_from([" ", " ", "  ", "\t", "    "])


@st.composite
def log_lines(draw):
    """Lines of a few shapes with varying fields, some lines odd, any line end."""
    shapes = draw(st.lists(st.lists(pieces, min_size=1, max_size=6), min_size=1, max_size=4))
    lines = []
    for _ in range(draw(st.integers(1, 30))):
        if draw(st.integers(0, 7)) == 0:
            line = draw(st.lists(pieces, max_size=4).map("".join))
        else:
            shape = draw(st.sampled_from(shapes))
            cells = [draw(words) if draw(st.booleans()) else p for p in shape]
            line = draw(separators).join(cells)
        lines.append(line)
    end = draw(st.sampled_from(["\n", "\r\n"]))
    text = end.join(lines) + draw(st.sampled_from(["", end]))
    return text.encode()


@st.composite
def aligned_tables(draw):
    """Blocks of columns padded to a width, left or right aligned, with misfits and free lines."""
    ncols = draw(st.integers(2, 5))
    widths = [draw(st.integers(1, 12)) for _ in range(ncols)]
    right = [draw(st.booleans()) for _ in range(ncols)]
    lines = []
    for _ in range(draw(st.integers(1, 30))):
        if draw(st.integers(0, 9)) == 0:
            lines.append(draw(pieces))
            continue
        cells = []
        for c in range(ncols):
            cell = draw(st.sampled_from(["root", "1", "4096", "-rw-r--r--", "drwxrwsrwt", "Feb",
                                         "06:04", "\\x", "#columns", "a\tb", "é", "12345678901234"]))
            cells.append(cell.rjust(widths[c]) if right[c] else cell.ljust(widths[c]))
        lines.append(" ".join(cells).rstrip() if draw(st.booleans()) else " ".join(cells))
    return ("\n".join(lines) + draw(st.sampled_from(["", "\n"]))).encode()


@SETTINGS
@given(log_lines(), st.sampled_from(["plain_text", "command_output", "auto"]))
def test_log_templates_round_trip(payload, fmt):
    round_trip(payload, fmt, "log_templates")


@SETTINGS
@given(aligned_tables(), st.sampled_from(["command_output", "plain_text", "auto"]))
def test_aligned_columns_round_trip(payload, fmt):
    round_trip(payload, fmt, "aligned_columns")


@SETTINGS
@given(st.binary(max_size=300), st.sampled_from(FORMS))
def test_any_bytes_round_trip(payload, form):
    # Invalid UTF-8 is left to the preset's rows, which decode it as the nimbrel module does.
    result = nimbrel_engine.compress(payload, "plain_text", enable=(form,))
    if result.report.raw["engine"]["form"] == form:
        assert nimbrel_engine.decode(result.payload) == payload
        assert nimbrel_engine.decode(result.payload, "text") == payload


# ---- Kept where they save -------------------------------------------------------------------------

def access_log(lines=200, seed=7):
    rng = random.Random(seed)
    agents = ['"Mozilla/5.0 (X11; Linux x86_64; rv:120.0) Gecko/20100101 Firefox/120.0"',
              '"Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15"']
    return "".join(
        f"10.0.{rng.randrange(4)}.{rng.randrange(255)} - - [17/May/2015:10:{i % 60:02d}:03 +0000] "
        f"\"GET /static/{rng.choice(['app.js', 'site.css', 'logo.png'])} HTTP/1.1\" 200 "
        f"{rng.randrange(99999)} \"https://example.org/\" {rng.choice(agents)}\n"
        for i in range(lines)).encode()


def docker_ps(rows=40, seed=8):
    rng = random.Random(seed)
    lines = [f"{'CONTAINER ID':<15}{'IMAGE':<24}{'STATUS':<18}NAMES"]
    for i in range(rows):
        lines.append(f"{rng.randrange(16**12):012x}   {rng.choice(['nginx:1.25', 'postgres:16']):<24}"
                     f"{'Up ' + str(rng.randrange(1, 59)) + ' minutes':<18}svc_{i}")
    return ("\n".join(lines) + "\n").encode()


@pytest.mark.parametrize("payload,fmt,form", [
    (access_log(), "plain_text", "log_templates"),
    (docker_ps(), "command_output", "aligned_columns"),
])
def test_the_form_is_kept_where_it_saves(payload, fmt, form):
    result = round_trip(payload, fmt, form)
    record = result.report.raw["engine"]
    assert record["form"] == form
    tokens = {a["form"]: a["tokens"] for a in record["alternatives"]}
    assert tokens[form] < tokens["nimbrel"]
    first_line = result.payload.split(b"\n", 1)[0]
    assert first_line.startswith(b"#" + form.encode())


def test_text_that_starts_like_a_form_comes_back():
    # The forms decline such text; "auto" returns what does not decode as a form unchanged.
    for payload in (b"#log_templates: 1 templates, 0 values, fields split by spaces\nno template\n",
                    b"#aligned_columns: <N starts at column N, >N ends at column N, cells split "
                    b"by single spaces\n#columns 1 rows: <0 <4\n"):
        for form in FORMS:
            for fmt in ("plain_text", "command_output"):
                result = nimbrel_engine.compress(payload * 3, fmt, enable=(form,))
                assert nimbrel_engine.decode(result.payload) == payload * 3

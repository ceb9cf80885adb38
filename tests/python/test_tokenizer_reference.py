"""Differential tests of the o200k_base token counter against PyPI tiktoken.

The counter under test is the `nimbrel_count` tool (tools/nimbrel_count.cpp), built with the C++
tree into <build>/tests; the test finds it through the NIMBREL_COUNT environment variable, else in
NIMBREL_TOOLS_DIR (default build/cpp/tests, where `make test-cpp` builds it).
tiktoken is built offline from the repository's own rank file, so both sides count with the same
vocabulary. Every text is compared as bytes: tiktoken sees them decoded with errors="replace"
(one U+FFFD per maximal ill-formed subpart), the counter sees the raw bytes.
"""

from __future__ import annotations

import base64
import json
import pathlib
import random
import subprocess
import sys

import pytest

import o200k_reference
from conftest import tiktoken_o200k_base


# --------------------------------------------------------------------------------------------------
# The two counters


def find_counter() -> pathlib.Path:
    path = o200k_reference.counter_path()
    if not path.exists():
        pytest.fail(f"{path} is missing: run `make test-cpp` first (or set NIMBREL_COUNT)")
    return path


@pytest.fixture(scope="module")
def reference():
    return tiktoken_o200k_base()


@pytest.fixture(scope="module")
def counter():
    path = find_counter()

    def count_all(texts: list[bytes]) -> list[int]:
        stdin = b"".join(b"%d\n%s" % (len(t), t) for t in texts)
        out = subprocess.run([str(path), "--records"], input=stdin, capture_output=True, check=True).stdout
        counts = [int(x) for x in out.split()]
        assert len(counts) == len(texts)
        return counts

    return count_all


def reference_counts(enc, texts: list[bytes]) -> list[int]:
    # A plain loop: encode_batch costs far more per text than it saves on short texts.
    strs = [t.decode("utf-8", errors="replace") for t in texts]
    return [len(enc.encode(s, allowed_special="all")) for s in strs]


def assert_same_counts(enc, counter, texts: list[bytes], what: str) -> None:
    ours = counter(texts)
    theirs = reference_counts(enc, texts)
    bad = [(t, o, r) for t, o, r in zip(texts, ours, theirs) if o != r]
    if bad:
        lines = [f"{len(bad)} of {len(texts)} {what} texts differ; first ones (text, ours, tiktoken):"]
        lines += [f"  {t[:120]!r} {o} {r}" for t, o, r in bad[:15]]
        pytest.fail("\n".join(lines))


# --------------------------------------------------------------------------------------------------
# The seeded corpus

PROSE = (
    "The quick brown fox jumps over the lazy dog. It's a well-known pangram, isn't it? "
    "They'll say we've done what we'd planned; I'm sure you're right.\n\n"
    "In 1969, Apollo 11 landed on the Moon: 384,400 km away (about 238,855 mi).\n"
)
CODE = '''def fib(n: int) -> int:
    """Return the n-th Fibonacci number."""
    if n < 2:
        return n
    return fib(n - 1) + fib(n - 2)

class HTTPServer_v2(BaseServer):  # TODO: getUserName(), parseJSONResponse
    def __init__(self, host="127.0.0.1", port=8080):
        self.routes = {"/api/v1/users": self.users, "/": self.index}
\t\treturn x->y && a[i] != b[j] || !flag;  /* C-style */ // done
const fn = async (req, res) => { await res.json({ ok: true }); };
#include <stdio.h>\r\nint main(void) { printf("%d\\n", 42); }\r\n'''
JSON_DOC = json.dumps(
    {
        "users": [
            {"id": i, "name": f"User{i}", "email": f"user{i}@example.com", "active": i % 2 == 0,
             "score": i * 3.25, "tags": ["a", "b"], "nested": {"k": None}}
            for i in range(12)
        ],
        "meta": {"total": 12, "next": "/api/users?page=2&size=12", "unicode": "caf\u00e9 \u65e5\u672c"},
    },
    indent=2,
    ensure_ascii=False,
)
LOGS = (
    "2024-03-15T10:23:45.123Z INFO  [main] Server started on port 8080 (pid=4312)\n"
    "2024-03-15T10:23:46.001Z WARN  [pool-3-thread-7] Retrying request id=9f8e7d6c attempt=2/5\n"
    "2024-03-15 10:23:47,555 ERROR com.example.Service - NullPointerException at Foo.java:42\n"
    '127.0.0.1 - - [15/Mar/2024:10:23:48 +0000] "GET /index.html HTTP/1.1" 200 5123 "-" "curl/8.4.0"\n'
    "Mar 15 10:23:49 host sshd[1234]: Accepted publickey for root from 10.0.0.5 port 52144 ssh2\r\n"
)
DIFF = """diff --git a/src/app.py b/src/app.py
index 3b18e51..a9c4f2d 100644
--- a/src/app.py
+++ b/src/app.py
@@ -10,7 +10,8 @@ def main():
-    print("hello")
+    print("hello, world")
+    return 0
 \tunchanged line
\\ No newline at end of file
"""
SCRIPTS = [
    "日本語のテキストと漢字、ひらがな、カタカナ。東京は日本の首都です。",
    "中文文本：我们今天去北京天安门广场，天气很好！",
    "한국어 텍스트입니다. 서울은 대한민국의 수도입니다.",
    "Русский текст: Привет, мир! Это ПРОВЕРКА токенизатора.",
    "Ελληνικά: Γειά σου Κόσμε! ΑΘΗΝΑ",
    "العربية: مرحبا بالعالم! هذا نص تجريبي.",
    "עברית: שלום עולם!",
    "हिन्दी: नमस्ते दुनिया! यह एक परीक्षण है।",
    "ไทย: สวัสดีชาวโลก",
    "Tiếng Việt: Xin chào thế giới! Đây là bài kiểm tra.",
    "Türkçe: İstanbul, ŞEHİR, ığdır; Deutsch: Straße, GRÜSSE, ẞ",
    "ქართული ენა; Հայերեն; አማርኛ; ᏣᎳᎩ; ᓀᐦᐃᔭᐍᐏᐣ",
    "𝔘𝔫𝔦𝔠𝔬𝔡𝔢 𝕞𝕒𝕥𝕙 𝐁𝐨𝐥𝐝 ℌ𝔢𝔩𝔩𝔬; ǅemal ǈudevit ǋarko (titlecase)",
    "ʰʲʷ ˈfoʊnətɪk ᵃᵇᶜ; Ⅻ ⅷ ² ½ ① ٣٤٥ ۱۲۳ ߁߂",
    "Old scripts: 𐌰𐌱𐌲 𓀀𓀁 𒀀𒀁 Garay 𐵐𐵑𐵒 Tulu 𑎀𑎁𑎂 Kawi 𑼄𑼅 Sidetic 𐥀𐥁",
]
EMOJI = [
    "👨‍👩‍👧‍👦 family, 🏳️‍🌈 flag, 👍🏽 thumbs, ❤️ heart, 🇫🇷🇩🇪 flags, 1️⃣ keycap",
    "😀😃😄😁😆😅😂🤣🥲☺️😊😇🙂🙃😉😌😍🥰😘",
    "🧑🏿‍💻 at work ✈️→🗽; ©️®️™️ ⚠️",
]
COMBINING = [
    "e\u0301 a\u0300 o\u0302\u0303 Z\u0351\u0352\u0353a\u0354l\u0355g\u0356o\u0357",
    "\u0301\u0302 start with marks, A\u0301B\u0302C, \u0915\u094d\u0937 \u0928\u093f",
    "x\u20dd \u20e3 1\u20e3 \u0651\u064e",
]
SPACES = [
    "a\u00a0b\u2003c\u3000d\u2009e\u202ff\u205fg\u1680h\u2028i\u2029j\u0085k",
    "tab\tand\x0bvt\x0cff\rcr\r\ncrlf\n\n\nlf   \t  \n  x",
    "  leading and trailing   ",
    "\u200b\ufeff\u200d zero width \u001c\u001d\u001e\u001f separators",
    " \n \r\n\t\n  \u00a0\n x\n",
]
DIGITS = ["1", "12", "123", "1234", "12345678901234567890", "3.14159 2,718 1_000_000 0x1F 1e-9",
          "٣٤٥٦٧ ١٢٣ ۱۲۳۴ १२३४५ １２３４", "Ⅻⅻ½¾²³"]
CONTRACTIONS = [
    " ".join(w + c for w in ("it", "IT", "Don", "WE", "they", "x", "é", "日本", "1", "'", "")
             for c in ("'s", "'S", "'t", "'T", "'re", "'RE", "'Re", "'rE", "'ve", "'VE", "'m", "'M",
                       "'ll", "'LL", "'Ll", "'lL", "'d", "'D", "'\u017f", "'\u212a", "'x", "'", "''s")),
    "I'm you're we've they'll she'd he's it't",
    "’s curly ‘quote’ don’t",
]
SPECIALS = [
    "<|endoftext|>",
    "<|endofprompt|>",
    "a<|endoftext|>b",
    "Hello<|endoftext|><|endofprompt|>world   <|endoftext|>  ",
    "<|endoftext|", "<|endoftext|>>", "<<|endoftext|>", "<|endofprompt>", "< |endoftext|>",
    "text   <|endoftext|>\n\n<|endofprompt|>\n",
]
INVALID = [
    b"abc\xffdef",
    b"\xff",
    b"\x80\x80\x80",
    b"caf\xc3",
    b"\xc3\x28",
    b"\xe2\x82",
    b"\xe2\x82\x28",
    b"\xf0\x9f\x98",
    b"\xf0\x9f\x98 smile",
    b"\xed\xa0\x80 surrogate",
    b"\xf4\x90\x80\x80 too big",
    b"\xc0\xaf overlong",
    b"\xe0\x80\xaf overlong3",
    b"\xf8\x88\x80\x80\x80 five",
    b"hello \xfe\xfe world \xc3\xa9\xff",
    b"<|endoftext\xff|> <|endoftext|>\xff",
]
LONG_RUNS = [c * n for c in ("a", "A", " ", "\n", "1", ".", "日", "é", "\u0301", "🙂", "ab", " a", "\t ")
             for n in (100, 1001, 4096)]


def corpus() -> list[bytes]:
    texts: list[str | bytes] = ["", PROSE, CODE, JSON_DOC, LOGS, DIFF]
    texts += SCRIPTS + EMOJI + COMBINING + SPACES + DIGITS + CONTRACTIONS + SPECIALS + INVALID
    texts += LONG_RUNS
    texts.append(json.dumps(json.loads(JSON_DOC), separators=(",", ":"), ensure_ascii=False))
    texts.append(json.dumps(json.loads(JSON_DOC)))  # \u escapes
    texts.append(PROSE.upper())
    texts.append(" ".join(SCRIPTS + EMOJI + COMBINING))
    out = [t if isinstance(t, bytes) else t.encode() for t in texts]
    # Every line of the multi-line samples on its own, too: different ends of input.
    for t in (PROSE, CODE, LOGS, DIFF):
        out += [line.encode() for line in t.splitlines(keepends=True)]
    return out


# Characters chosen to hit every class and every rule boundary of the pre-tokenizer.
POOL = (
    list("abcxyzABCXYZsStTmMdDrReEvVlL") + list("0123456789") + list(" \t\n\r\x0b\x0c")
    + list("'\"!?.,;:-_/\\()[]{}<>|@#$%^&*+=~`")
    + ["\u00a0", "\u0085", "\u2028", "\u3000", "\u2003", "\u200b", "\ufeff", "\u001f", "\u180e"]
    + ["\u0301", "\u0308", "\u093f", "\u20dd", "\u0903"]          # Mn, Mn, Mc, Me, Mc
    + ["\u02b0", "\u3005", "\uff70"]                                # Lm
    + ["\u65e5", "\u672c", "\u05d0", "\u0627", "\u0e01", "\u00aa"]  # Lo
    + ["\u01c5", "\u1f88"]                                          # Lt
    + ["\u00e9", "\u00c9", "\u00df", "\u1e9e", "\u03a3", "\u03c3", "\u0130", "\u0131", "\u017f", "\u212a"]
    + ["\u00b2", "\u00bd", "\u2167", "\u0663", "\u0967", "\uff11"]  # No, No, Nl, Nd, Nd, Nd
    + ["\U0001f642", "\u200d", "\ufe0f", "\U0001f3fd", "\u2764", "\ufffd", "\u00a9", "\u2014", "\u2019"]
    + ["\U00010d50", "\U00011380", "\U00010940", "\U0001e6c0", "\U000e0001", "\U0010fffd", "\u0378"]
    + ["<|endoftext|>", "<|endofprompt|>", "<|", "|>"]
)


def random_texts(seed: int, count: int, max_len: int) -> list[bytes]:
    rng = random.Random(seed)
    out = []
    for _ in range(count):
        n = rng.randint(0, max_len)
        # A few characters dominate each text, so runs form the way they do in real text.
        local = rng.sample(POOL, rng.randint(2, 8))
        out.append("".join(rng.choice(local) for _ in range(n)).encode())
    return out


def random_bytes(seed: int, count: int, max_len: int) -> list[bytes]:
    rng = random.Random(seed)
    alphabet = b"ab \n'1.\x80\xbf\xc3\xa9\xe2\x82\xac\xf0\x9f\x99\x82\xed\xa0\xff\xc0"
    return [bytes(rng.choice(alphabet) for _ in range(rng.randint(0, max_len))) for _ in range(count)]


# --------------------------------------------------------------------------------------------------
# Tests


def test_corpus(reference, counter):
    assert_same_counts(reference, counter, corpus(), "corpus")


def test_random_mixtures(reference, counter):
    assert_same_counts(reference, counter, random_texts(seed=20240315, count=30000, max_len=48), "random")


def test_random_long_mixtures(reference, counter):
    # Long enough to take the heap merge for the long pieces.
    assert_same_counts(reference, counter, random_texts(seed=7, count=400, max_len=3000), "random long")


def test_very_long_pieces(reference, counter):
    # Pieces longer than the tokenizer's merge window: runs, and long non-repeating words.
    rng = random.Random(5)
    texts = [c * 20000 for c in ("a", " ", "ab", "\u65e5", "-")]
    texts.append("".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(30000)))
    texts.append("".join(rng.choice("aeiou") for _ in range(30000)))
    texts.append("".join(rng.choice("\u65e5\u672c\u8a9e\u306e\u30c6\u30ad\u30b9\u30c8") for _ in range(10000)))
    texts.append(" " + "".join(rng.choice("=-_*#") for _ in range(30000)))
    assert_same_counts(reference, counter, [t.encode() for t in texts], "long piece")


def multibyte_runs(enc, seed: int, count: int) -> list[bytes]:
    """Runs of multi-byte characters built from the vocabulary: whole multi-character tokens (words
    that cross character boundaries), slices of them, their characters, and characters whose last
    bytes begin one of the tokens that start inside a character. The counter cuts such runs between
    characters wherever no token can cross; these texts put tokens across as many of those places as
    possible."""
    words, chars, fragments = [], set(), set()
    for token in enc.token_byte_values():
        if len(token) >= 2 and 0x80 <= token[0] < 0xC0:
            fragments.update((token[:1], token[:2]))
        try:
            text = token.decode()
        except UnicodeDecodeError:
            continue
        if len(text) >= 2 and all(ord(c) >= 0x80 for c in text):
            words.append(text)
            chars.update(text)
    inside = [chr(c) for c in range(0x800, 0x10000, 3) if not 0xD800 <= c < 0xE000
              and any(chr(c).encode().endswith(f) for f in fragments)]
    chars = sorted(chars)
    rng = random.Random(seed)
    out = []
    for _ in range(count):
        parts = []
        for _ in range(rng.randint(1, 12)):
            r = rng.random()
            if r < 0.3:
                parts.append(rng.choice(words))
            elif r < 0.5:
                w = rng.choice(words)
                a = rng.randrange(len(w))
                parts.append(w[a:rng.randint(a + 1, len(w))])
            elif r < 0.75:
                parts.append(rng.choice(chars))
            elif r < 0.95:
                parts.append(rng.choice(inside))
            else:
                parts.append(rng.choice([" ", "，", "a", "'s", "\n", "1"]))
        out.append("".join(parts).encode())
    return out


def test_multibyte_runs(reference, counter):
    assert_same_counts(reference, counter, multibyte_runs(reference, seed=16, count=20000), "multi-byte run")


def test_random_invalid_utf8(reference, counter):
    assert_same_counts(reference, counter, random_bytes(seed=99, count=5000, max_len=24), "random bytes")


def test_every_scalar_value_in_context(reference, counter):
    # Each code point alone, after a letter, after a space, before a space, before a contraction and
    # after a digit: together these tell every class of the pre-tokenizer apart.
    contexts = ("{}", "a{}", " {}", "{} ", "{}'s", "1{}")
    cps = [cp for cp in range(0x110000) if not 0xD800 <= cp <= 0xDFFF]
    for ctx in contexts:
        texts = [ctx.format(chr(cp)).encode() for cp in cps]
        assert_same_counts(reference, counter, texts, f"sweep {ctx!r}")


def test_tokens_match_reference(reference):
    # The token ids themselves, not only their number, for a sample of the corpus.
    path = find_counter()
    for text in corpus()[:40]:
        out = subprocess.run([str(path), "--tokens"], input=text, capture_output=True, check=True).stdout
        ours = [int(x) for x in out.split()]
        assert ours == reference.encode(text.decode("utf-8", errors="replace"), allowed_special="all"), text


# The places where the engine cuts a text to count it chunk by chunk (ChunkedCount in
# core/src/token_estimator.h): an ASCII letter after a double quote after a space or an ASCII
# punctuation character other than '>' and '/'. The count of a text must be the sum of the counts
# of its two sides at every such place; checked here against tiktoken itself.
CUT_PARTS = ['"', '"', "'", "'s", " ", "  ", "\t", "\n", "\r\n", "\x0b", ",", ":", "{", "}", "[", "]",
             "\\", "/", "\n/", "_", "-", "?", "a", "s", "t", "ll", "D", "Ab", "key", "x9", "1", "1234",
             "\u00e9", "\u0301", "\u65e5", "\u00a0", "\u3000", "\u0085", "\u2028", "\u200b", "\u01c5",
             "\ufffd", "<|endoftext|>", "<|endofprompt|>", "<|", "|>", ',"a', ':"V', ' "k', '>"d', '/"e']


def cut_places(text: str) -> list[int]:
    def mark(c: str) -> bool:
        return " " <= c <= "~" and c not in ">/" and not c.isalnum()
    return [i for i in range(2, len(text))
            if text[i].isascii() and text[i].isalpha() and text[i - 1] == '"' and mark(text[i - 2])]


def test_counts_split_at_cut_places(reference):
    rng = random.Random(41)
    count = lambda s: len(reference.encode(s, allowed_special="all"))  # noqa: E731
    places = 0
    for _ in range(6000):
        text = "".join(rng.choice(CUT_PARTS) for _ in range(rng.randrange(1, 40)))
        whole = count(text)
        for i in cut_places(text):
            places += 1
            assert count(text[:i]) + count(text[i:]) == whole, (text, i)
    assert places > 5000


if __name__ == "__main__":
    sys.exit(pytest.main([__file__, "-v"]))

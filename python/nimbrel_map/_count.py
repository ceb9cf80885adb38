"""Counting the tokens of a text piece by piece so that the pieces add up to the whole.

BPE counts do not add up over arbitrary slices: `},{"` is one token in `[{"a":1},{"a":2}]`, but
cutting the text between the two items splits it in two. The text is therefore cut only where
o200k_base's pre-tokenizer always ends a piece whatever follows: after an ASCII letter or digit
and before ASCII punctuation or white space other than the apostrophe (which can open a
contraction such as 's) and the bar (which lies inside the special tokens <|endoftext|> and
<|endofprompt|>). A word or number piece cannot reach past such a point and the next piece starts
there in the whole text as in the slice, so the count of the whole is the sum of the counts of the
slices between such points.

Each box's boundaries are moved back to the nearest such point at or before them. In effect a
token belongs to the box that holds its last character: the separator and the opening quote
before a member count with that member, the closing bracket of a container with the container.
"""

from __future__ import annotations

import re
from typing import Any, Callable, Sequence

# A cut point i, looked for in the reversed text: reversed[m] is text[i] (punctuation or space)
# and reversed[m + 1] is text[i - 1] (an ASCII letter or digit), with m = len(text) - 1 - i.
_CUT_REVERSED = re.compile(r"[\x00-\x26\x28-\x2f\x3a-\x40\x5b-\x60\x7b\x7d-\x7f](?=[0-9A-Za-z])")


def snap(text: str, reversed_text: str, positions: Sequence[int]) -> list[int]:
    """The nearest cut point at or before each position; positions must not decrease.

    Each search stops at the previous position (if no cut lies between the two, both snap to the
    same point), so the whole is one pass over the text.
    """
    n = len(text)
    out: list[int] = []
    previous = 0
    snapped = 0
    for p in positions:
        if p >= n:
            out.append(n)
            previous = snapped = n
            continue
        if p > previous:
            # Cut points i with previous < i <= p, the largest first: m from n-1-p upwards.
            m = _CUT_REVERSED.search(reversed_text, n - 1 - p, n - previous)
            if m is not None:
                snapped = n - 1 - m.start()
            previous = p
        out.append(snapped)
    return out


def attribute(text: str, events: Sequence[tuple[int, Any]], first_owner: Any,
              count: Callable[[list[str]], list[int]]) -> dict[Any, int]:
    """Tokens per owner: `events` are (position, owner) changes in increasing position, the text
    before the first one belongs to `first_owner`. The counts add up to the count of `text`."""
    reversed_text = text[::-1]
    cuts = snap(text, reversed_text, [p for p, _ in events])
    pieces: list[str] = []
    owners: list[Any] = []
    run_start = 0  # the text from run_start to start belongs to run_owner
    start = 0
    owner = run_owner = first_owner
    for cut, (_, next_owner) in zip(cuts, events):
        if cut > start:
            if owner is not run_owner:
                if start > run_start:
                    pieces.append(text[run_start:start])
                    owners.append(run_owner)
                run_start, run_owner = start, owner
            start = cut
        owner = next_owner
    if owner is not run_owner and len(text) > start:
        if start > run_start:
            pieces.append(text[run_start:start])
            owners.append(run_owner)
        run_start, run_owner = start, owner
    pieces.append(text[run_start:])
    owners.append(run_owner)
    totals: dict[Any, int] = {}
    for o, n in zip(owners, count(pieces)):
        totals[o] = totals.get(o, 0) + n
    return totals

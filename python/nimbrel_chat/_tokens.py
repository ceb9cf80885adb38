"""Counting tokens as the module's reports count them."""

from __future__ import annotations

import nimbrel


def count_tokens(text: str | bytes) -> int:
    """The exact o200k_base token count of a str or bytes: the count a report gives as
    `original_tokens` for the same payload.

    A str is counted as its UTF-8 text. Bytes that are not valid UTF-8 are counted as the text in
    which each ill-formed sequence is one U+FFFD. Special-token text is counted with every special
    token of o200k_base allowed: "<|endoftext|>" and "<|endofprompt|>" count as one token each
    (tiktoken's `encode(text, allowed_special="all")`), never as the ordinary text they spell and
    never as an error. Raises TypeError for other types (and for a str holding a lone surrogate),
    and the module's EstimatorError in the unlikely case that the exact tokenizer is unavailable.
    """
    if not isinstance(text, (str, bytes, bytearray)):
        raise TypeError(f"count_tokens takes str or bytes, not {type(text).__name__}")
    # An inspection of an undeclared payload counts it and changes nothing.
    report = nimbrel.inspect(text).report
    if not report.estimator.is_exact:
        raise nimbrel.EstimatorError("exact token estimator unavailable")
    return report.original_tokens

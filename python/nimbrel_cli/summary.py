"""The one-line summary of a compression report, saying what was saved and why not more.

The report (`CompressionReport.raw`) records every transform with its outcome; this turns the
outcomes that explain a small or zero saving into words: transforms rolled back and why, skipped
ones with their reason, TOON output that grew, a token target that was not met, what was stored in
the retrieval store, and the report's own cautions.
"""

from __future__ import annotations

import json
from typing import Any

SKIP_REASONS = {
    "target_already_met": "target already met",
    "not_applicable_to_format": "not applicable to this input",
    "not_enabled_in_mode": "would save more than the preset allows (try --preset aggressive)",
    "incompatible_with_lossy": "pruning took its place",
    "would_increase_tokens": "would add tokens",
    "disabled_by_user": "disabled",
    "experimental_flag_required": "experimental",
}

# Warnings that a clause of the summary already explains (a "safety_downgrade" only where its
# transform's rollback clause stands).
EXPLAINED_WARNINGS = {"safety_downgrade", "output_encoding_increased", "unreachable_target"}


def explained(warning: dict[str, Any], rows: list[dict[str, Any]]) -> bool:
    if warning["code"] == "safety_downgrade":
        return any(row["id"] == warning["transform"] and row["status"] == "rolled_back" for row in rows)
    return warning["code"] in EXPLAINED_WARNINGS

CHAT_FORMATS = ("openai_json", "anthropic_json")


def needs_json_escape(text: str) -> bool:
    """Whether JSON text must write `text` with an escape (quote, backslash, control character)."""
    return any(c in '"\\' or ord(c) < 0x20 for c in text)


def protected_texts(document: Any, fmt: str) -> list[str]:
    """The string contents of a chat request that must stay verbatim: the system instructions and
    the latest user message."""
    if not isinstance(document, dict):
        return []
    texts: list[Any] = []
    messages = document.get("messages")
    messages = messages if isinstance(messages, list) else []
    if fmt == "openai_json":
        texts += [m.get("content") for m in messages if isinstance(m, dict) and m.get("role") == "system"]
    elif fmt == "anthropic_json":
        texts.append(document.get("system"))
    users = [m for m in messages if isinstance(m, dict) and m.get("role") == "user"]
    if users:
        texts.append(users[-1].get("content"))
    return [t for t in texts if isinstance(t, str)]


def rollback_reason(row: dict[str, Any], fmt: str, payload: bytes) -> str:
    if row["id"] == "json_prune":
        if row["warnings"]:
            return "it would have dropped a protected part"
        return "the pruned output was not smaller than the lossless one"
    if fmt in CHAT_FORMATS:
        try:
            document = json.loads(payload)
        except ValueError:
            document = None
        if any(needs_json_escape(t) for t in protected_texts(document, fmt)):
            return ("a protected message (system prompt or last user turn) holds a line break, tab, "
                    "quote or backslash, which JSON writes escaped, so it cannot stay verbatim")
    return "a safety check failed (valid JSON, key order, round trip or protected text)"


def grouped(rows: list[dict[str, Any]], label: str) -> list[str]:
    """Clauses like 'skipped (would add tokens): a, b', one per distinct reason."""
    by_reason: dict[str, list[str]] = {}
    for row in rows:
        reason = SKIP_REASONS.get(row["skipped_reason"], str(row["skipped_reason"]).replace("_", " "))
        by_reason.setdefault(reason, []).append(row["id"])
    return [f"{label} ({reason}): {', '.join(ids)}" for reason, ids in by_reason.items()]


def prune_counts(output: bytes | None) -> list[tuple[str, int, int]]:
    """(array, markers, items) for every array of the output that holds markers: the array named as
    a preserve path names it ("" for a document that is itself an array)."""
    if not output:
        return []
    try:
        import nimbrel_engine

        document = json.loads(nimbrel_engine.decode(output, from_format="auto"))
    except (ValueError, RecursionError, ImportError):
        return []
    except Exception:  # noqa: BLE001 - the module's own errors: the summary says less, nothing fails
        return []
    found: list[tuple[str, int, int]] = []

    def walk(value: Any, path: str) -> None:
        if isinstance(value, dict):
            for key, member in value.items():
                walk(member, f"{path}.{key}" if path else str(key))
        elif isinstance(value, list):
            markers = sum(1 for item in value if isinstance(item, dict) and list(item) == ["$nb_ref"])
            if markers:
                found.append((path, markers, len(value)))
            for item in value:
                walk(item, path)

    walk(document, "")
    return found


def prune_clause(pruning: dict[str, Any], output: bytes | None) -> str:
    counts = prune_counts(output)
    if not counts:
        return f"json_prune ({pruning['pruned_items']} array items dropped)"
    parts = [f"{path or 'the document'}: {markers} of {items} items dropped" for path, markers, items in counts]
    return f"json_prune ({', '.join(parts)})"


def storage_clauses(raw: dict[str, Any], command: str) -> list[str]:
    retrieval = raw.get("retrieval")
    pruning = raw.get("pruning")
    if not retrieval or not pruning:
        return []
    dropped = pruning["pruned_items"] if pruning["applied"] else 0
    namespace = json.dumps(retrieval["store_namespace"], ensure_ascii=False)
    clauses = []
    # Pruning a generic JSON document (not in a preview) also stores the whole input.
    raw_capture = command == "compress" and raw["format"] == "json" and not pruning["preview"]
    raw_stored = raw_capture and retrieval["marker_count"] > dropped
    stored = (["whole input"] if raw_stored else []) + ([f"{dropped} dropped items"] if dropped else [])
    if stored and retrieval["marker_count"]:
        clauses.append(f"{' and '.join(stored)} stored for retrieval (namespace {namespace})")
    if raw_capture and not raw_stored:
        clauses.append(f"whole input not stored ({not_stored_reason(raw)})")
    if retrieval["skipped_original_bytes"]:
        clauses.append(f"{retrieval['skipped_original_bytes']} bytes could not be stored")
    return clauses


def not_stored_reason(raw: dict[str, Any]) -> str:
    """Why pruning did not store the whole input: the store refuses what looks like a credential,
    and the redaction row says whether the input held one."""
    if any(row["id"] == "secret_redaction" and row["status"] == "applied" for row in raw["transforms"]):
        return "the input holds what looks like a credential, which the store refuses"
    return "the store could not be written"


def summary_line(raw: dict[str, Any], payload: bytes, command: str = "compress",
                 notes: list[str] | None = None, detected: str | None = None,
                 output: bytes | None = None) -> str:
    """The summary of one report. `payload` is the input (used to explain rollbacks); `notes` are
    the command's own cautions, appended as clauses; `detected` the format found when none was
    declared; `output` the compressed payload (to count what pruning left out of each array)."""
    heuristic = "" if raw["estimator"]["is_exact"] else " (heuristic count)"
    head = (f"{raw['original_tokens']} -> {raw['compressed_tokens']} tokens{heuristic}, "
            f"saved {raw['saved_tokens']} ({raw['savings_pct']:.1f}%), {raw['format']}/{raw['preset']}")
    if command == "inspect":
        head = "preview: " + head
    if detected is not None:
        head += f" (detected {detected}; declare another with --format)"
    rows = raw["transforms"]
    pruning = raw.get("pruning")
    applied = []
    for row in rows:
        if row["status"] != "applied":
            continue
        if row["id"] == "json_prune" and pruning:
            applied.append(prune_clause(pruning, output))
        else:
            applied.append(row["id"])
    clauses = [head, f"applied: {', '.join(applied) or 'none'}"]
    engine = raw.get("engine")
    if engine and engine.get("form") not in (None, "nimbrel") and not any(
            row["id"] == engine["form"] and row["status"] == "applied" for row in rows):
        clauses.append(f"written as {engine['form']}")
    for row in rows:
        if row["status"] == "rolled_back":
            clauses.append(f"{row['id']} rolled back: {rollback_reason(row, raw['format'], payload)}")
    pruned = bool(pruning and pruning["applied"])
    skipped = [row for row in rows if row["status"] == "skipped"
               and not (pruned and row["skipped_reason"] == "incompatible_with_lossy")]
    clauses += grouped(skipped, "skipped")
    no_gain = [row["id"] for row in rows if row["status"] == "no_op" and row["id"] != "secret_redaction"]
    if no_gain:
        clauses.append(f"no token gain: {', '.join(no_gain)}")
    if raw["format"] == "auto":
        clauses.append("format auto runs secret redaction only; declare the format with --format")
    encoding = raw.get("encoding")
    if encoding and encoding["token_delta"] > 0:
        clauses.append(f"TOON output is {encoding['token_delta']} tokens larger than the JSON")
    budget = raw.get("budget")
    if budget and budget["target_tokens"] is not None:
        target = budget["target_tokens"]
        if budget["status"] == "met":
            clauses.append(f"target {target} met")
        elif budget["status"] == "unreachable":
            clauses.append(f"target {target} unreachable: below the protected floor of "
                           f"{budget['protected_floor']} tokens")
        else:
            clauses.append(f"target {target} not met (best effort)")
    clauses += storage_clauses(raw, command)
    for warning in raw["warnings"]:
        if warning["severity"] != "info" and not explained(warning, rows):
            clauses.append(f"warning: {warning['message']}")
    clauses += notes or []
    return "; ".join(clauses)

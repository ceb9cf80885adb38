"""The page: header with the report's figures, a squarified treemap in inline SVG, a details panel.

Everything is inline (styles, drawing, the small script that fills the details panel), so the page
opens offline. Boxes are laid out here, not in the browser: the script only reads the figures.
"""

from __future__ import annotations

import html
import json
from typing import Any

from ._model import Box

WIDTH, HEIGHT = 1200, 640
LABEL_HEIGHT = 16  # the strip at the top of a box with children, holding its name
MIN_SIDE = 3  # boxes smaller than this are not drawn; their parent's colour shows through

SEPARATOR_NOTE = (
    "Each token is counted once, in the box that holds its last character: the comma and the "
    "opening quote before a member count with that member, the brackets and braces of a container "
    "(and, in an array of records, each record's braces) with the container. A column of an array "
    "of records adds up every record's value under that name. The boxes' figures add up to the "
    "totals.")
TEXT_NOTE = (
    "Each line is counted in the box of its template (the line with its numbers taken out, shown "
    "as #); a token that spans a line break counts with the line that holds its last character. "
    "The boxes' figures add up to the totals.")


def squarify(values: list[float], x: float, y: float, w: float, h: float) -> list[tuple[float, float, float, float]]:
    """Rectangles for `values` (largest first, all positive) filling (x, y, w, h), as square as
    the squarified treemap algorithm makes them."""
    rects: list[tuple[float, float, float, float]] = []
    total = sum(values)
    if total <= 0 or w <= 0 or h <= 0:
        return [(x, y, 0.0, 0.0) for _ in values]
    scale = w * h / total
    areas = [v * scale for v in values]
    i = 0
    while i < len(areas):
        side = min(w, h)
        row = [areas[i]]
        i += 1
        while i < len(areas) and worst(row + [areas[i]], side) <= worst(row, side):
            row.append(areas[i])
            i += 1
        length = sum(row) / side if side > 0 else 0.0
        offset = 0.0
        for a in row:
            extent = a / length if length > 0 else 0.0
            if w >= h:  # a column on the left
                rects.append((x, y + offset, length, extent))
            else:  # a row at the top
                rects.append((x + offset, y, extent, length))
            offset += extent
        if w >= h:
            x, w = x + length, w - length
        else:
            y, h = y + length, h - length
    return rects


def worst(row: list[float], side: float) -> float:
    s = sum(row)
    if s <= 0 or side <= 0:
        return float("inf")
    return max(max(side * side * r / (s * s), (s * s) / (side * side * r)) for r in row if r > 0)


def colour(box: Box) -> str:
    if box.kind == "dropped":
        return "url(#dropped)"
    if box.before <= 0:
        return "hsl(210,15%,86%)"
    share = (box.before - box.after) / box.before
    if share < 0:
        return "hsl(8,75%,78%)"
    share = min(share, 1.0)
    return f"hsl({50 + 90 * share:.0f},{55 + 10 * share:.0f}%,{86 - 40 * share:.0f}%)"


def where(box: Box) -> str:
    """Where a box is, as shown: its JSON Pointer (with * for every record), or for a group of
    small parts and for dropped items the pointer of what holds them and what they are."""
    if box.kind == "document":
        return "(whole payload)"
    if box.kind in ("group", "dropped"):
        return f"{box.pointer or '(top level)'} · {box.label}"
    return box.pointer or box.label


class Drawing:
    def __init__(self) -> None:
        self.parts: list[str] = []
        self.boxes: list[dict[str, Any]] = []

    def box_data(self, box: Box) -> int:
        self.boxes.append({
            "label": box.label, "pointer": where(box), "kind": box.kind, "note": box.note,
            "before": box.before, "after": box.after, "own_before": box.own_before,
            "own_after": box.own_after, "count": box.count})
        return len(self.boxes) - 1

    def draw(self, box: Box, x: float, y: float, w: float, h: float, depth: int) -> None:
        index = self.box_data(box)
        label = html.escape(box.label if len(box.label) <= 80 else box.label[:79] + "…")
        self.parts.append(
            f'<svg x="{x:.1f}" y="{y:.1f}" width="{w:.1f}" height="{h:.1f}">'
            f'<rect class="box" data-i="{index}" width="100%" height="100%" fill="{colour(box)}">'
            f'<title>{label}: {box.after} tokens ({box.before} before)</title></rect>')
        drawn = [c for c in box.children if c.after > 0]
        inner = w > 24 and h > LABEL_HEIGHT + 12 and drawn
        if w > 36 and h > 13:
            self.parts.append(f'<text x="3" y="12" class="{"head" if inner else "leaf"}">{label}</text>')
        if inner:
            values = [float(c.after) for c in drawn]
            if box.own_after > 0:
                values.append(float(box.own_after))
            rects = squarify(values, 2, LABEL_HEIGHT, w - 4, h - LABEL_HEIGHT - 2)
            for child, (cx, cy, cw, ch) in zip(drawn, rects):
                if cw >= MIN_SIDE and ch >= MIN_SIDE:
                    self.draw(child, cx, cy, cw, ch, depth + 1)
        self.parts.append("</svg>")


def transform_rows(raw: dict[str, Any]) -> str:
    rows = []
    for t in raw.get("transforms", []):
        saved = t.get("saved_tokens") or 0
        status = t.get("status", "")
        reason = t.get("skipped_reason")
        what = f"{status} ({str(reason).replace('_', ' ')})" if reason else status
        rows.append(f'<tr><td>{html.escape(str(t.get("id")))}</td><td>{html.escape(what)}</td>'
                    f'<td class="n">{t.get("tokens_before", "")}</td>'
                    f'<td class="n">{t.get("tokens_after", "")}</td>'
                    f'<td class="n saved">{saved}</td></tr>')
    return "".join(rows)


def largest(root: Box, limit: int = 15) -> str:
    leaves = [b for b in root.walk() if not b.children and b is not root]
    leaves.sort(key=lambda b: -b.after)
    rows = []
    for b in leaves[:limit]:
        saved = b.before - b.after
        rows.append(f'<tr><td>{html.escape(where(b))}</td><td>{html.escape(b.kind)}</td>'
                    f'<td class="n">{b.count}</td><td class="n">{b.before}</td>'
                    f'<td class="n">{b.after}</td><td class="n">{saved}</td></tr>')
    return "".join(rows)


def pruning_line(raw: dict[str, Any], keep_ratio: float | None) -> str:
    pruning = raw.get("pruning") or {}
    if not pruning.get("requested"):
        return ""
    retrieval = raw.get("retrieval") or {}
    applied = "applied" if pruning.get("applied") else "not applied (the lossless form was smaller)"
    ratio = f", keep ratio {keep_ratio:g}" if keep_ratio is not None else ""
    return (f'<p id="pruning">Pruning {applied}{ratio}: {pruning.get("pruned_items", 0)} of '
            f'{pruning.get("candidate_items", 0)} items dropped, '
            f'{retrieval.get("marker_count", 0)} retrieval markers in their place '
            f'(hatched boxes).</p>')


SCRIPT = """
(function () {
  var boxes = JSON.parse(document.getElementById('map-data').textContent);
  var panel = document.getElementById('details');
  var pinned = null;
  function pct(b) { return b.before ? ((b.before - b.after) * 100 / b.before).toFixed(1) + '%' : '-'; }
  function show(i) {
    var b = boxes[i];
    var rows = [['path', b.pointer], ['kind', b.kind], ['items', b.count],
                ['tokens before', b.before], ['tokens after', b.after], ['saved', (b.before - b.after) + ' (' + pct(b) + ')'],
                ['own share before / after', b.own_before + ' / ' + b.own_after]];
    if (b.note) rows.push(['note', b.note]);
    panel.textContent = '';
    var title = document.createElement('h2'); title.textContent = b.label; panel.appendChild(title);
    var table = document.createElement('table');
    rows.forEach(function (r) {
      var tr = document.createElement('tr');
      var th = document.createElement('th'); th.textContent = r[0];
      var td = document.createElement('td'); td.textContent = String(r[1]);
      tr.appendChild(th); tr.appendChild(td); table.appendChild(tr);
    });
    panel.appendChild(table);
  }
  var map = document.getElementById('map');
  map.addEventListener('mouseover', function (e) {
    var i = e.target.getAttribute && e.target.getAttribute('data-i');
    if (i !== null && pinned === null) show(+i);
  });
  map.addEventListener('click', function (e) {
    var i = e.target.getAttribute && e.target.getAttribute('data-i');
    if (i === null) return;
    pinned = pinned === +i ? null : +i;
    show(+i);
  });
  show(0);
})();
"""

STYLE = """
body { font: 13px/1.4 system-ui, sans-serif; margin: 16px; color: #1d2430; background: #fff; }
h1 { font-size: 18px; margin: 0 0 6px; }
h2 { font-size: 14px; margin: 0 0 6px; word-break: break-all; }
.totals { display: flex; gap: 24px; margin: 6px 0 10px; }
.totals div { background: #f3f5f8; border-radius: 6px; padding: 6px 12px; }
.totals b { display: block; font-size: 20px; }
table { border-collapse: collapse; }
td, th { padding: 2px 8px; text-align: left; vertical-align: top; }
td.n { text-align: right; font-variant-numeric: tabular-nums; }
thead th { border-bottom: 1px solid #ccd; }
.row { display: flex; gap: 16px; align-items: flex-start; }
#map { border: 1px solid #ccd; flex: none; }
#map rect.box { stroke: #fff; stroke-width: 1; cursor: pointer; }
#map rect.box:hover { stroke: #1d2430; stroke-width: 2; }
#map text { font-size: 11px; pointer-events: none; fill: #1d2430; }
#map text.head { font-weight: 600; }
#details { min-width: 280px; max-width: 360px; }
#details th { color: #556; font-weight: normal; }
.legend { display: flex; align-items: center; gap: 6px; margin: 6px 0; }
.legend span.bar { width: 160px; height: 12px;
  background: linear-gradient(90deg, hsl(50,55%,86%), hsl(95,60%,66%), hsl(140,65%,46%)); }
.note { color: #556; max-width: 1200px; }
"""


def render(root: Box, raw: dict[str, Any], title: str, view: str, keep_ratio: float | None) -> str:
    drawing = Drawing()
    drawing.draw(root, 0, 0, WIDTH, HEIGHT, 0)
    before, after = raw["original_tokens"], raw["compressed_tokens"]
    saved = raw["saved_tokens"]
    share = 100.0 * saved / before if before else 0.0
    data = json.dumps(drawing.boxes, ensure_ascii=True).replace("</", "<\\/")
    note = SEPARATOR_NOTE if view == "json" else TEXT_NOTE
    return f"""<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>{html.escape(title)}</title>
<style>{STYLE}</style></head>
<body>
<h1>{html.escape(title)}</h1>
<div>format <b id="format">{html.escape(str(raw.get("format")))}</b>,
preset <b id="preset">{html.escape(str(raw.get("preset")))}</b>,
output {html.escape(str(raw.get("output_encoding", "json")))}, tokens counted with
{html.escape(str((raw.get("estimator") or {}).get("model") or "o200k_base"))}</div>
<div class="totals">
<div>before<b id="total-before">{before}</b></div>
<div>after<b id="total-after">{after}</b></div>
<div>saved<b id="total-saved">{saved}</b><span id="total-share">{share:.1f}%</span></div>
<div>boxes add up to<b id="boxes-sum">{root.before} → {root.after}</b></div>
</div>
{pruning_line(raw, keep_ratio)}
<div class="legend">box size: tokens after compression; colour: share saved
<span>0%</span><span class="bar"></span><span>100%</span>
<svg width="14" height="14"><rect width="14" height="14" fill="hsl(8,75%,78%)"/></svg> grew
<svg width="14" height="14"><defs><pattern id="legend-dropped" width="6" height="6" patternUnits="userSpaceOnUse" patternTransform="rotate(45)"><rect width="6" height="6" fill="#d9d9de"/><line x1="0" y1="0" x2="0" y2="6" stroke="#8a8f99" stroke-width="3"/></pattern></defs><rect width="14" height="14" fill="url(#legend-dropped)"/></svg> dropped by pruning</div>
<div class="row">
<svg id="map" width="{WIDTH}" height="{HEIGHT}" viewBox="0 0 {WIDTH} {HEIGHT}" role="img" aria-label="treemap of the payload's tokens">
<defs><pattern id="dropped" width="6" height="6" patternUnits="userSpaceOnUse" patternTransform="rotate(45)"><rect width="6" height="6" fill="#d9d9de"/><line x1="0" y1="0" x2="0" y2="6" stroke="#8a8f99" stroke-width="3"/></pattern></defs>
{"".join(drawing.parts)}
</svg>
<div id="details"></div>
</div>
<p class="note">{note} Hover over a box to see its figures; click to keep them.</p>
<div class="row">
<div><h2>Transforms</h2>
<table id="transforms"><thead><tr><th>transform</th><th>outcome</th><th>before</th><th>after</th><th>saved</th></tr></thead>
<tbody>{transform_rows(raw)}</tbody></table></div>
<div><h2>Largest boxes</h2>
<table id="largest"><thead><tr><th>path</th><th>kind</th><th>items</th><th>before</th><th>after</th><th>saved</th></tr></thead>
<tbody>{largest(root)}</tbody></table></div>
</div>
<script type="application/json" id="map-data">{data}</script>
<script>{SCRIPT}</script>
</body></html>
"""

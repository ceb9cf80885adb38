"""The map as a person sees it: `nimbrel map` on an example, rendered by headless Chromium (Debian's
`chromium`, which `make test` installs as root). The page must raise no console error, request
nothing but itself, show the report's figures, answer a hover, and draw a picture that is not
blank. The screenshot is kept in build/test-artifacts/map.png."""

import pathlib
import struct
import subprocess
import sys
import zlib

import nimbrel
import pytest

import headless_chromium

ROOT = pathlib.Path(__file__).resolve().parents[2]
EXAMPLE = ROOT / "examples" / "api_issues_page.json"
ARTIFACTS = ROOT / "build" / "test-artifacts"

READ_PAGE = """(() => {
  const text = id => document.getElementById(id).textContent.trim();
  const column = document.querySelector('rect.box[data-i="2"]');
  column.dispatchEvent(new MouseEvent('mouseover', {bubbles: true}));
  const boxes = [...document.querySelectorAll('#map rect.box')];
  const drawn = boxes.filter(r => { const b = r.getBoundingClientRect(); return b.width > 0 && b.height > 0; });
  return {before: text('total-before'), after: text('total-after'), saved: text('total-saved'),
          details: text('details'), boxes: boxes.length, drawn: drawn.length,
          fills: new Set(drawn.map(r => getComputedStyle(r).fill)).size};
})()"""


def png_pixels(png: bytes) -> tuple[int, int, bytes]:
    """Width, height and the (filtered) pixel rows of a PNG, with the standard library only."""
    assert png[:8] == b"\x89PNG\r\n\x1a\n"
    at, data, width, height = 8, b"", 0, 0
    while at < len(png):
        length, kind = struct.unpack(">I4s", png[at:at + 8])
        body = png[at + 8:at + 8 + length]
        if kind == b"IHDR":
            width, height = struct.unpack(">II", body[:8])
        elif kind == b"IDAT":
            data += body
        at += 12 + length
    return width, height, zlib.decompress(data)


@pytest.fixture(scope="module")
def browser():
    path = headless_chromium.find_browser()
    if path is None:
        pytest.skip("chromium is not installed: the map's browser test needs Debian's chromium "
                    "package (`make test` installs it when run as root: apt-get install chromium)")
    return path


def test_map_renders_in_headless_chromium(browser, tmp_path):
    page = tmp_path / "map.html"
    r = subprocess.run([sys.executable, "-m", "nimbrel_cli", "map", EXAMPLE, "-f", "json", "-o", page],
                       capture_output=True)
    assert r.returncode == 0, r.stderr
    report = nimbrel.compress(EXAMPLE.read_bytes(), format="json").report

    rendering = headless_chromium.render(page, READ_PAGE, browser=browser)
    ARTIFACTS.mkdir(parents=True, exist_ok=True)
    (ARTIFACTS / "map.png").write_bytes(rendering.screenshot)

    assert rendering.errors == []
    assert rendering.requests == []
    seen = rendering.values
    assert (int(seen["before"]), int(seen["after"]), int(seen["saved"])) == (
        report.original_tokens, report.compressed_tokens, report.saved_tokens)
    assert "tokens before" in seen["details"] and "/items/*/" in seen["details"]
    assert seen["drawn"] >= 10 and seen["fills"] >= 3
    width, height, pixels = png_pixels(rendering.screenshot)
    assert width >= 1200 and height >= 700
    # A blank page filters to rows of zeros; a drawn map does not.
    assert len(set(pixels)) > 64

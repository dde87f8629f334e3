#!/bin/bash
# Reading DroidSansFallbackFull: our sfnt reader (fonts_bench) beside fontTools reading the
# same tables (head, maxp, hhea, hmtx, the chosen cmap, post) in one run.
# Usage: bench/fonts_vs_fonttools.sh BUILD_DIR
set -euo pipefail
build=${1:-build}
font=/usr/share/fonts/truetype/droid/DroidSansFallbackFull.ttf
[ -f "$font" ] || { echo "fonts-droid-fallback not installed" >&2; exit 1; }
"$build/bench/fonts_bench" --benchmark_filter='BM_LoadSfntDroidFallback|BM_ParseCmap16MiB|BM_SetFont100k'
/usr/bin/python3 - "$font" <<'PY'
import sys, time
from fontTools.ttLib import TTFont
path = sys.argv[1]
runs, best = 5, float("inf")
for _ in range(runs):
    t = time.perf_counter()
    f = TTFont(path, lazy=False)
    f["head"].unitsPerEm; f["maxp"].numGlyphs; f["hhea"].numberOfHMetrics
    f["hmtx"].metrics; f.getBestCmap(); f["post"].formatType; f.getGlyphOrder()
    best = min(best, time.perf_counter() - t)
print("fontTools DroidSansFallbackFull (head maxp hhea hmtx cmap post): %.1f ms (best of %d)" % (best * 1000, runs))
PY

#!/bin/bash
# Subsetting DroidSansFallbackFull to the same 200 glyphs (those of U+4E00 onwards), glyph ids
# kept: our subsetter (fonts_bench) beside fontTools' subsetter, in process and as the
# pyftsubset command. Usage: bench/subset_vs_pyftsubset.sh BUILD_DIR
set -euo pipefail
build=${1:-build}
font=/usr/share/fonts/truetype/droid/DroidSansFallbackFull.ttf
[ -f "$font" ] || { echo "fonts-droid-fallback not installed" >&2; exit 1; }
"$build/bench/fonts_bench" --benchmark_filter=BM_SubsetDroidFallback200
gids=$(/usr/bin/python3 - "$font" <<'PY'
import sys
from fontTools.ttLib import TTFont
f = TTFont(sys.argv[1])
cmap, ids = f.getBestCmap(), []
for c in range(0x4E00, 0xA000):
    if c in cmap:
        g = f.getGlyphID(cmap[c])
        if g and g not in ids:
            ids.append(g)
    if len(ids) == 200:
        break
print(",".join(map(str, sorted(ids))))
PY
)
/usr/bin/python3 - "$font" "$gids" <<'PY'
import sys, time
from fontTools import subset
from fontTools.ttLib import TTFont
path, gids = sys.argv[1], [int(g) for g in sys.argv[2].split(",")]
best = float("inf")
for _ in range(3):
    t = time.perf_counter()
    font = TTFont(path)
    options = subset.Options(retain_gids=True, notdef_outline=True)
    s = subset.Subsetter(options)
    s.populate(gids=gids)
    s.subset(font)
    font.save("/dev/null")
    best = min(best, time.perf_counter() - t)
print("fontTools Subsetter in process (load, subset, save): %.1f ms (best of 3)" % (best * 1000))
PY
out=$(mktemp --suffix=.ttf)
start=$(date +%s%N)
pyftsubset "$font" --gids="$gids" --retain-gids --notdef-outline --output-file="$out"
echo "pyftsubset whole process: $(( ($(date +%s%N) - start) / 1000000 )) ms"
rm -f "$out"

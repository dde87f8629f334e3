#!/usr/bin/env bash
# organisePages, whole process: reverse, odd pages and rotate on one large file, and a merge
# of three files, beside `qpdf --empty --pages` and `mutool merge` in one run. Median wall
# time and the peak resident memory of that run, with the ratios ours / peer.
#
# Usage: bench/organise_vs_peers.sh [BUILD_DIR] [RUNS] [FILE.pdf] [MERGE1 MERGE2 MERGE3]
#   BUILD_DIR  the build tree holding tools/teskpdf (default: build)
#   RUNS       timed runs per command; the median is reported (default: 5)
#   FILE.pdf   default: texlive's lwarp.pdf (1,370 pages, 8,972 links)
#   MERGE*     default: three texlive manuals (memoir, beamer, listings)
# mutool merge cannot rotate: the rotate row times it copying the same pages unrotated.
set -euo pipefail

BUILD=${1:-build}
RUNS=${2:-5}
TEX=${TESK_TEXLIVE_DIR:-/tmp/texlive/x}/usr/share/doc/texlive-doc
FILE=${3:-$TEX/latex/lwarp/lwarp.pdf}
M1=${4:-$TEX/latex/memoir/memman.pdf}
M2=${5:-$TEX/latex/beamer/beameruserguide.pdf}
M3=${6:-$TEX/latex/listings/listings-devel.pdf}
TESKPDF=$BUILD/tools/teskpdf
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
[ -x "$TESKPDF" ] || { echo "no $TESKPDF: build first" >&2; exit 2; }
for f in "$FILE" "$M1" "$M2" "$M3"; do [ -f "$f" ] || { echo "no $f" >&2; exit 2; }; done
command -v qpdf >/dev/null || { echo "qpdf not installed" >&2; exit 2; }
command -v mutool >/dev/null || { echo "mutool not installed" >&2; exit 2; }

. "$(dirname "$0")/timing.sh"

# "median_ms peak_kb" of RUNS runs of a command; the peak is that of the median run.
measure() {
  local rows=()
  for _ in $(seq "$RUNS"); do
    local start end
    start=$(date +%s%N)
    /usr/bin/time -f '%M' -o "$WORK/peak" "$@" >/dev/null 2>&1 || true
    end=$(date +%s%N)
    rows+=("$(( (end - start) / 1000000 )) $(cat "$WORK/peak")")
  done
  printf '%s\n' "${rows[@]}" | sort -n | sed -n "$(( (RUNS + 1) / 2 ))p"
}

pages=$(qpdf --show-npages "$FILE")
odd=$(seq -s, 1 2 "$pages")
row() {
  local name=$1; shift
  local ours qpdf_r mutool_r
  ours=$(measure "${OURS[@]}")
  qpdf_r=$(measure "${QPDF[@]}")
  mutool_r=$(measure "${MUTOOL[@]}")
  awk -v n="$name" -v o="$ours" -v q="$qpdf_r" -v m="$mutool_r" 'BEGIN {
    split(o, a, " "); split(q, b, " "); split(m, c, " ");
    printf "%-22s ours %6d ms %7d KB | qpdf %6d ms %7d KB | mutool %6d ms %7d KB | time ours/qpdf %.2f ours/mutool %.2f | memory ours/qpdf %.2f\n",
      n, a[1], a[2], b[1], b[2], c[1], c[2], a[1] / b[1], a[1] / c[1], a[2] / b[2] }'
  # The medians above come from blocks of runs; taken in turn, each pair meets the same load.
  local pair
  pair=$(paired "${OURS[@]}" -- "${MUTOOL[@]}")
  awk -v n="$name" -v p="$pair" 'BEGIN { split(p, r, " ");
    printf "%-22s in turn with mutool: ours/mutool %.2f wall, %.2f CPU (medians of the pairs)\n", n, r[3], r[4] }'
}

echo "$(basename "$FILE"): $pages pages; $RUNS runs each"
OURS=("$TESKPDF" run organisePages "$FILE" --options '{"action":"reverse"}' --out "$WORK/ours.pdf")
QPDF=(qpdf --empty --pages "$FILE" z-1 -- "$WORK/qpdf.pdf")
MUTOOL=(mutool merge -o "$WORK/mutool.pdf" "$FILE" N-1)
row reverse
OURS=("$TESKPDF" run organisePages "$FILE" --options '{"action":"extract","pageNumbers":['"$odd"']}' --out "$WORK/ours.pdf")
QPDF=(qpdf --empty --pages "$FILE" 1-z:odd -- "$WORK/qpdf.pdf")
MUTOOL=(mutool merge -o "$WORK/mutool.pdf" "$FILE" "$odd")
row "odd pages"
OURS=("$TESKPDF" run organisePages "$FILE" --options '{"action":"rotate"}' --out "$WORK/ours.pdf")
QPDF=(qpdf --empty --pages "$FILE" 1-z -- --rotate=+90:1-z "$WORK/qpdf.pdf")
MUTOOL=(mutool merge -o "$WORK/mutool.pdf" "$FILE")
row "rotate 90"
echo "merge: $(basename "$M1") + $(basename "$M2") + $(basename "$M3")"
OURS=("$TESKPDF" run organisePages "$M1" --source b="$M2" --source c="$M3" --options '{"action":"merge"}' --out "$WORK/ours.pdf")
QPDF=(qpdf --empty --pages "$M1" "$M2" "$M3" -- "$WORK/qpdf.pdf")
MUTOOL=(mutool merge -o "$WORK/mutool.pdf" "$M1" "$M2" "$M3")
row "merge of three"

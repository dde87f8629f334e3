#!/usr/bin/env bash
# organisePages reverse of a tagged file, whole process, beside `qpdf --empty --pages FILE z-1`
# in one run: median wall time of RUNS runs and the ratio ours / qpdf.
#
# Usage: bench/organise_tags_vs_qpdf.sh [BUILD_DIR] [RUNS] [FILE.pdf]
#   FILE.pdf  default: the largest file of the shared qpdf corpus with a StructTreeRoot
set -euo pipefail

BUILD=${1:-build}
RUNS=${2:-21}
CORPUS=${TESK_CORPUS_DIR:-/work/shared/corpus}/qpdf
FILE=${3:-$(for f in "$CORPUS"/*.pdf; do if grep -aq StructTreeRoot "$f"; then echo "$(stat -c %s "$f") $f"; fi; done | sort -n | tail -1 | cut -d' ' -f2-)}
TESKPDF=$BUILD/tools/teskpdf
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
[ -x "$TESKPDF" ] || { echo "no $TESKPDF: build first" >&2; exit 2; }
[ -n "$FILE" ] || { echo "no tagged file in $CORPUS: give FILE.pdf" >&2; exit 2; }
[ -f "$FILE" ] || { echo "no $FILE" >&2; exit 2; }
command -v qpdf >/dev/null || { echo "qpdf not installed" >&2; exit 2; }

. "$(dirname "$0")/timing.sh"

"$TESKPDF" run organisePages "$FILE" --options '{"action":"reverse"}' --out "$WORK/ours.pdf" | head -c 300; echo
ours=$(median_us "$TESKPDF" run organisePages "$FILE" --options '{"action":"reverse"}' --out "$WORK/ours.pdf")
peer=$(median_us qpdf --empty --pages "$FILE" z-1 -- "$WORK/qpdf.pdf")
echo "file: $FILE ($(stat -c %s "$FILE") bytes)"
echo "reverse  ours ${ours} us  qpdf ${peer} us  ratio $(awk -v a="$ours" -v b="$peer" 'BEGIN{printf "%.2f", a/b}')"

#!/usr/bin/env bash
# extractImages writing its images as files (teskpdf --dir: every file atomic, the job
# durable once) beside `mutool extract` (which writes its files without syncing), whole
# process, each into a fresh folder, taking turns in one run; median wall time, and the ratio.
#
# Usage: bench/extract_images_dir_vs_mutool.sh [BUILD_DIR] [FILE.pdf] [RUNS]
#   FILE.pdf  default: texlive's xcolor2.pdf (1,228 images written)
set -euo pipefail
BUILD=${1:-build}
FILE=${2:-${TESK_TEXLIVE_DIR:-/tmp/texlive/x}/usr/share/doc/texlive-doc/latex/xcolor/xcolor2.pdf}
RUNS=${3:-9}
TESKPDF=$(cd "$BUILD/tools" && pwd)/teskpdf
FILE=$(cd "$(dirname "$FILE")" && pwd)/$(basename "$FILE")
[ -x "$TESKPDF" ] || { echo "no $TESKPDF: build first" >&2; exit 2; }
[ -f "$FILE" ] || { echo "no $FILE" >&2; exit 2; }
command -v mutool >/dev/null || { echo "mutool not installed" >&2; exit 2; }
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
OPTIONS='{"maxImages":100000,"maxOccurrences":1000000}'

ours=() theirs=()
for i in $(seq "$RUNS"); do
  mkdir "$WORK/ours$i" "$WORK/mutool$i"
  start=$(date +%s%N)
  "$TESKPDF" run extractImages "$FILE" --dir "$WORK/ours$i" --options "$OPTIONS" > /dev/null
  end=$(date +%s%N)
  ours+=($(( (end - start) / 1000 )))
  start=$(date +%s%N)
  (cd "$WORK/mutool$i" && mutool extract "$FILE" > /dev/null 2>&1)
  end=$(date +%s%N)
  theirs+=($(( (end - start) / 1000 )))
done
median() { printf '%s\n' "$@" | sort -n | sed -n "$(( ($# + 1) / 2 ))p"; }
o=$(median "${ours[@]}")
t=$(median "${theirs[@]}")
echo "$(basename "$FILE"): ours $(ls "$WORK/ours1" | wc -l) files, mutool $(ls "$WORK/mutool1" | wc -l) files; $RUNS runs each"
awk -v o="$o" -v t="$t" 'BEGIN { printf "extractImages --dir %.1f ms, mutool extract %.1f ms, ratio ours/mutool %.2f (target at most 1.30)\n", o / 1000, t / 1000, o / t }'

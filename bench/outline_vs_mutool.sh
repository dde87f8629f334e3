#!/usr/bin/env bash
# Bookmarks, whole process: readOutline (teskpdf run) beside `mutool show FILE outline` on one
# file, and editOutline adding N bookmarks under one parent for growing N (cost per addition).
#
# Usage: bench/outline_vs_mutool.sh [BUILD_DIR] [FILE.pdf] [RUNS]
#   BUILD_DIR  the build tree holding tools/teskpdf (default: build)
#   FILE.pdf   a file with many bookmarks (default: texlive's lwarp.pdf, 1,837 bookmarks)
#   RUNS       timed runs per command; the median is reported (default: 5)
set -euo pipefail

BUILD=${1:-build}
FILE=${2:-${TESK_TEXLIVE_DIR:-/tmp/texlive/x}/usr/share/doc/texlive-doc/latex/lwarp/lwarp.pdf}
RUNS=${3:-5}
TESKPDF=$BUILD/tools/teskpdf
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
[ -x "$TESKPDF" ] || { echo "no $TESKPDF: build first" >&2; exit 2; }
[ -f "$FILE" ] || { echo "no $FILE" >&2; exit 2; }
command -v mutool >/dev/null || { echo "mutool not installed" >&2; exit 2; }

. "$(dirname "$0")/timing.sh"

read -r ours theirs wall_ratio cpu_ratio < <(paired "$TESKPDF" run readOutline "$FILE" -- mutool show "$FILE" outline)
items=$(mutool show "$FILE" outline | wc -l)
echo "readOutline $(basename "$FILE") ($items bookmarks), in turn: ours ${ours} ms, mutool ${theirs} ms, ratio ${wall_ratio} wall, ${cpu_ratio} CPU (medians of $RUNS pairs)"

# editOutline: N additions under the first top-level bookmark of a small generated file.
/usr/bin/python3 - "$WORK/one.pdf" <<'PY'
import sys
import pikepdf
pdf = pikepdf.new()
pdf.add_blank_page()
with pdf.open_outline() as outline:
    outline.root.append(pikepdf.OutlineItem("Parent", 0))
pdf.save(sys.argv[1])
PY
parent=$("$TESKPDF" run readOutline "$WORK/one.pdf" | /usr/bin/python3 -c 'import json,sys; print(json.load(sys.stdin)["outline"][0]["id"])')
for n in 2500 5000 10000; do
  /usr/bin/python3 -c "import json,sys; print(json.dumps({'add':[{'title':'b%d'%i,'pageNumber':1,'parentId':sys.argv[1]} for i in range($n)]}))" "$parent" > "$WORK/add-$n.json"
  t=$(median_ms "$TESKPDF" run editOutline "$WORK/one.pdf" --options @"$WORK/add-$n.json" --out "$WORK/out.pdf")
  echo "editOutline $n additions under one parent: ${t} ms ($(awk "BEGIN{printf \"%.1f\", 1000*$t/$n}") us per addition)"
done

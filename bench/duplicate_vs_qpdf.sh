#!/usr/bin/env bash
# duplicatePages, whole process, beside qpdf doing the same page work:
#  1. every page of lwarp.pdf copied once (pages 1,1,2,2,...);
#  2. 5,000 copies of page 1 of a generated 5,000-page file.
# Ours: teskpdf run duplicatePages; peer: qpdf --empty --pages A 1,1,2,2,... -- OUT.
# Prints the median wall time of RUNS runs of each and the ratio (ours / qpdf; below 1 is faster).
#   bench/duplicate_vs_qpdf.sh [BUILD_DIR] [RUNS]
set -euo pipefail
BUILD=${1:-build}
RUNS=${2:-3}
TESKPDF=$BUILD/tools/teskpdf
LWARP=${TESK_TEXLIVE_DIR:-/tmp/texlive/x}/usr/share/doc/texlive-doc/latex/lwarp/lwarp.pdf
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
[ -x "$TESKPDF" ] || { echo "no $TESKPDF: build first" >&2; exit 2; }
[ -f "$LWARP" ] || { echo "no $LWARP" >&2; exit 2; }

. "$(dirname "$0")/timing.sh"

compare() {  # label input pageNumbers-json qpdf-range
  local label=$1 input=$2 numbers=$3 range=$4
  echo "{\"pageNumbers\":$numbers}" > "$WORK/options.json"
  "$TESKPDF" run duplicatePages "$input" --options @"$WORK/options.json" --out "$WORK/ours.pdf" >/dev/null
  qpdf --check "$WORK/ours.pdf" >/dev/null 2>&1 && check=ok || check=FAILED
  local ours theirs
  ours=$(median_ms "$TESKPDF" run duplicatePages "$input" --options @"$WORK/options.json" --out "$WORK/ours.pdf")
  theirs=$(median_ms qpdf --empty --pages "$input" "$range" -- "$WORK/qpdf.pdf")
  echo "$label: ours ${ours} ms ($(qpdf --show-npages "$WORK/ours.pdf") pages, qpdf --check $check)," \
       "qpdf ${theirs} ms ($(qpdf --show-npages "$WORK/qpdf.pdf") pages), ratio $(awk "BEGIN{printf \"%.2f\", $ours/$theirs}")"
}

n=$(qpdf --show-npages "$LWARP")
numbers=$(seq -s, 1 "$n")
range=$(seq 1 "$n" | awk "{printf \"%s%d,%d\", (NR > 1 ? \",\" : \"\"), \$1, \$1}")
compare "lwarp.pdf, every page once ($n pages)" "$LWARP" "[$numbers]" "$range"

/usr/bin/python3 - "$WORK/pages5000.pdf" <<'PY'
import sys
import pikepdf
pdf = pikepdf.new()
font = pdf.make_indirect(pikepdf.Dictionary(Type=pikepdf.Name.Font, Subtype=pikepdf.Name.Type1, BaseFont=pikepdf.Name.Helvetica))
for i in range(5000):
    content = pdf.make_stream(b"BT /F1 24 Tf 72 700 Td (Page %d) Tj ET" % (i + 1))
    page = pikepdf.Dictionary(Type=pikepdf.Name.Page, MediaBox=[0, 0, 612, 792], Contents=content,
                              Resources=pikepdf.Dictionary(Font=pikepdf.Dictionary(F1=font)))
    pdf.pages.append(pikepdf.Page(page))
pdf.save(sys.argv[1])
PY
numbers=$(printf '1%.0s,' $(seq 5000) | sed 's/,$//')
range="1,$(printf '1%.0s,' $(seq 5000))2-z"
compare "generated 5,000 pages, 5,000 copies of page 1" "$WORK/pages5000.pdf" "[$numbers]" "$range"

#!/usr/bin/env bash
# Whole-process readAnnotations (teskpdf run) beside `qpdf --json --json-key=pages`, which also
# lists every page's annotations, on generated files and on a folder of real PDFs.
#
# Usage: bench/read_annotations_vs_qpdf.sh [BUILD_DIR] [RUNS] [FOLDER]
#   BUILD_DIR  the build tree holding tools/teskpdf (default: build)
#   RUNS       timed runs per command; the median CPU time is reported (default: 5)
#   FOLDER     real PDFs, all read in one timed loop per tool (default: /tmp/texlive/x when present)
# Inputs (made once by pikepdf into $WORK, default /tmp/tesk-annots-bench):
#   one-page-10000.pdf   10,000 annotations on one page (comments, boxes, highlights, ink, free text)
#   one-page-40000.pdf   40,000 on one page (the cost must grow linearly)
#   pages-10000.pdf      one annotation on each of 10,000 pages
set -euo pipefail

BUILD=${1:-build}
RUNS=${2:-5}
FOLDER=${3:-/tmp/texlive/x}
WORK=${WORK:-/tmp/tesk-annots-bench}
TESKPDF=$BUILD/tools/teskpdf
PY=/usr/bin/python3
mkdir -p "$WORK"

[ -x "$TESKPDF" ] || { echo "no $TESKPDF: build first" >&2; exit 2; }
command -v qpdf >/dev/null || { echo "qpdf not installed" >&2; exit 2; }

$PY - "$WORK" <<'PYEOF'
import os, sys
import pikepdf
from pikepdf import Array, Dictionary, Name, String

work = sys.argv[1]

def annotation(pdf, i):
    x, y = 20 + (i * 7) % 560, 20 + (i * 13) % 740
    rect = Array([x, y, x + 20, y + 12])
    kind = i % 5
    d = Dictionary(Type=Name.Annot, Rect=rect, NM=String("a%d" % i), C=Array([1, 0.5, 0]),
                   T=String("Reviewer"), Contents=String("note %d" % i), M=String("D:20240102030405Z"))
    if kind == 0:
        d.Subtype = Name.Text
    elif kind == 1:
        d.Subtype = Name.Square
    elif kind == 2:
        d.Subtype = Name.Highlight
        d.QuadPoints = Array([x, y + 12, x + 20, y + 12, x, y, x + 20, y])
    elif kind == 3:
        d.Subtype = Name.Ink
        d.InkList = Array([Array([x, y, x + 5, y + 5, x + 10, y, x + 20, y + 12])])
    else:
        d.Subtype = Name.FreeText
        d.DA = String("/Helv 10 Tf 0 0 0 rg")
    return pdf.make_indirect(d)

def one_page(path, count):
    pdf = pikepdf.new()
    pdf.add_blank_page()
    pdf.pages[0].obj.Annots = Array([annotation(pdf, i) for i in range(count)])
    pdf.save(path)

def many_pages(path, count):
    pdf = pikepdf.new()
    for i in range(count):
        pdf.add_blank_page()
        pdf.pages[-1].obj.Annots = Array([annotation(pdf, i)])
    pdf.save(path)

for name, make, n in (("one-page-10000.pdf", one_page, 10000), ("one-page-40000.pdf", one_page, 40000),
                      ("pages-10000.pdf", many_pages, 10000)):
    p = os.path.join(work, name)
    if not os.path.exists(p):
        make(p, n)
PYEOF

. "$(dirname "$0")/timing.sh"
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", (a > 0 ? b / a : 0)}'; }

printf '%-22s %8s %9s %9s %8s\n' file records teskpdf qpdf "q/t"
for f in one-page-10000.pdf one-page-40000.pdf pages-10000.pdf; do
  in=$WORK/$f
  reply=$("$TESKPDF" run readAnnotations "$in")
  case $reply in *'"ok":true'*) ;; *) echo "$f: $reply" | cut -c1-300 >&2; exit 1 ;; esac
  records=$(printf '%s' "$reply" | grep -o '"pageNumber"' | wc -l)
  t=$(median_cpu_s "$TESKPDF" run readAnnotations "$in")
  q=$(median_cpu_s qpdf --json --json-key=pages "$in")
  printf '%-22s %8s %9s %9s %8s\n' "$f" "$records" "$t" "$q" "$(ratio "$t" "$q")"
done

# Every PDF of a real folder, one process per file, the CPU time of the whole loop per tool.
if [ -d "$FOLDER" ]; then
  find "$FOLDER" -name '*.pdf' | sort > "$WORK/files.txt"
  count=$(wc -l < "$WORK/files.txt")
  loop_cpu() {
    /usr/bin/time -o "$WORK/cpu.txt" -f '%U %S' bash -c \
      'while read -r f; do "$@" "$f" >/dev/null 2>&1 || true; done < "$0"' "$WORK/files.txt" "$@"
    awk '{printf "%.3f", $1 + $2}' "$WORK/cpu.txt"
  }
  t=$(loop_cpu "$TESKPDF" run readAnnotations)
  q=$(loop_cpu qpdf --json --json-key=pages)
  printf '%-22s %8s %9s %9s %8s\n' "$(basename "$FOLDER") ($count files)" - "$t" "$q" "$(ratio "$t" "$q")"
fi

#!/usr/bin/env bash
# Whole-process writeAnnotations (teskpdf run) beside `qpdf in.pdf out.pdf`, the floor of
# rewriting the same file: one addition on large real files, and 2,500 / 10,000 additions and
# removals on one page (the cost must grow linearly).
#
# Usage: bench/write_annotations_vs_qpdf.sh [BUILD_DIR] [RUNS] [FILE...]
#   BUILD_DIR  the build tree holding tools/teskpdf (default: build)
#   RUNS       timed runs per command; the median CPU time is reported (default: 5)
#   FILE       real PDFs for the one-addition rows (default: the largest texlive manuals when
#              unpacked in /tmp/texlive/x)
# Inputs (made once by pikepdf into $WORK, default /tmp/tesk-annots-bench).
set -euo pipefail

BUILD=${1:-build}
RUNS=${2:-5}
shift $(( $# > 2 ? 2 : $# )) || true
WORK=${WORK:-/tmp/tesk-annots-bench}
TESKPDF=$BUILD/tools/teskpdf
PY=/usr/bin/python3
DOCS=/tmp/texlive/x/usr/share/doc/texlive-doc/latex
mkdir -p "$WORK"
[ -x "$TESKPDF" ] || { echo "no $TESKPDF: build first" >&2; exit 2; }
command -v qpdf >/dev/null || { echo "qpdf not installed" >&2; exit 2; }
files=("$@")
if [ ${#files[@]} -eq 0 ]; then
  for f in memoir/memman.pdf lwarp/lwarp.pdf beamer/beameruserguide.pdf; do
    [ -f "$DOCS/$f" ] && files+=("$DOCS/$f")
  done
fi

$PY - "$WORK" <<'PYEOF'
import json, os, sys
import pikepdf
from pikepdf import Array, Dictionary, Name, String
work = sys.argv[1]

def comment(i, page=1):
    return {"id": "c%d" % i, "pageNumber": page, "colour": "#ff8000", "kind": "comment",
            "at": [10 + (i * 7) % 560, 10 + (i * 13) % 740], "note": "note %d" % i}

blank = os.path.join(work, "blank.pdf")
if not os.path.exists(blank):
    pdf = pikepdf.new()
    pdf.add_blank_page()
    pdf.save(blank)
for n in (2500, 10000):
    with open(os.path.join(work, "add-%d.json" % n), "w") as f:
        json.dump({"add": [comment(i) for i in range(n)]}, f)
    with open(os.path.join(work, "remove-%d.json" % n), "w") as f:
        json.dump({"remove": ["c%d" % i for i in range(n)]}, f)
with open(os.path.join(work, "add-1.json"), "w") as f:
    json.dump({"add": [comment(0)]}, f)
PYEOF

. "$(dirname "$0")/timing.sh"
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", (a > 0 ? b / a : 0)}'; }
ok() { "$@" | grep -q '"ok":true' || { echo "failed: $*" >&2; "$@" | cut -c1-300 >&2; exit 1; }; }

O=$WORK/out
mkdir -p "$O"
printf '%-34s %9s %9s %8s\n' case teskpdf qpdf "q/t"
for f in "${files[@]}"; do
  ok "$TESKPDF" run writeAnnotations "$f" --options @"$WORK/add-1.json" --out "$O/t.pdf"
  t=$(median_cpu_s "$TESKPDF" run writeAnnotations "$f" --options @"$WORK/add-1.json" --out "$O/t.pdf")
  q=$(median_cpu_s qpdf "$f" "$O/q.pdf")
  printf '%-34s %9s %9s %8s\n' "1 add: $(basename "$f")" "$t" "$q" "$(ratio "$t" "$q")"
done
for n in 2500 10000; do
  ok "$TESKPDF" run writeAnnotations "$WORK/blank.pdf" --options @"$WORK/add-$n.json" --out "$WORK/with-$n.pdf"
  t=$(median_cpu_s "$TESKPDF" run writeAnnotations "$WORK/blank.pdf" --options @"$WORK/add-$n.json" --out "$O/t.pdf")
  q=$(median_cpu_s qpdf "$WORK/with-$n.pdf" "$O/q.pdf")
  printf '%-34s %9s %9s %8s\n' "$n adds on one page" "$t" "$q" "$(ratio "$t" "$q")"
  ok "$TESKPDF" run writeAnnotations "$WORK/with-$n.pdf" --options @"$WORK/remove-$n.json" --out "$O/t.pdf"
  t=$(median_cpu_s "$TESKPDF" run writeAnnotations "$WORK/with-$n.pdf" --options @"$WORK/remove-$n.json" --out "$O/t.pdf")
  printf '%-34s %9s %9s %8s\n' "$n removals on one page" "$t" "$q" "$(ratio "$t" "$q")"
done

#!/bin/sh
# Loading side by side with `qpdf --check`: makes a 10,000-page file and a 500,000-object file
# (classic and object-stream forms; qpdf makes the page copies and the object streams), then for each file prints the
# wall time and peak memory of one load-and-walk by load_bench and of `qpdf --check`, and
# runs the Google Benchmark comparison.
#   bench/load_vs_qpdf.sh BUILD_DIR [WORK_DIR]
set -eu
build=${1:?usage: load_vs_qpdf.sh BUILD_DIR [WORK_DIR]}
work=${2:-$(mktemp -d)}
here=$(cd "$(dirname "$0")" && pwd)
base=$here/../teskpdf-core/tests/fixtures/load/base.pdf
bench=$build/bench/load_bench
mkdir -p "$work"

# 10,000 pages: the two-page fixture 5,000 times (qpdf copies the pages).
if [ ! -f "$work/pages10k_classic.pdf" ]; then
  set --
  i=0
  while [ $i -lt 5000 ]; do set -- "$@" "$base"; i=$((i + 1)); done
  qpdf --empty --object-streams=disable --pages "$@" -- "$work/pages10k_classic.pdf"
  qpdf --object-streams=generate "$work/pages10k_classic.pdf" "$work/pages10k_objstm.pdf"
fi

# 500,000 objects: 5,000 pages with 98 small objects each hung off the page, written by a
# short script (qpdf shares the objects of a page copied from one file, so it cannot multiply
# them); qpdf makes the object-stream form.
if [ ! -f "$work/objects500k_classic.pdf" ]; then
  /usr/bin/python3 - "$work/objects500k_classic.pdf" <<'EOF'
import sys
pages, extra = 5000, 98
out = bytearray(b"%PDF-1.7\n")
offs = {}
def obj(n, body):
    offs[n] = len(out)
    out.extend(b"%d 0 obj\n%s\nendobj\n" % (n, body))
kids = []
n = 3
for p in range(pages):
    page, first = n, n + 1
    n += 1 + extra
    kids.append(page)
    refs = b" ".join(b"%d 0 R" % (first + i) for i in range(extra))
    obj(page, b"<< /Type /Page /Parent 2 0 R /PieceInfo << /Tesk << /Data [" + refs + b"] >> >> >>")
    for i in range(extra):
        obj(first + i, b"<< /I %d /V [%d 1.5] >>" % (i, p))
obj(1, b"<< /Type /Catalog /Pages 2 0 R >>")
obj(2, b"<< /Type /Pages /MediaBox [0 0 612 792] /Count %d /Kids [%s] >>" % (pages, b" ".join(b"%d 0 R" % k for k in kids)))
x = len(out)
out.extend(b"xref\n0 %d\n0000000000 65535 f \n" % n)
for i in range(1, n):
    out.extend(b"%010d 00000 n \n" % offs[i])
out.extend(b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (n, x))
open(sys.argv[1], "wb").write(out)
EOF
  qpdf --object-streams=generate "$work/objects500k_classic.pdf" "$work/objects500k_objstm.pdf"
fi

printf '%-26s %12s %8s | %10s %10s %8s | %10s %10s %8s\n' file bytes objects \
  "ours s" "ours MiB" "x size" "qpdf s" "qpdf MiB" "x size"
for f in "$work"/*.pdf; do
  size=$(stat -c %s "$f")
  objects=$(qpdf --show-xref "$f" | wc -l)
  /usr/bin/time -o "$work/time.txt" -f '%e %M' "$bench" --once "$f" >/dev/null
  ours=$(tail -n 1 "$work/time.txt")
  /usr/bin/time -o "$work/time.txt" -f '%e %M' qpdf --check "$f" >/dev/null 2>&1 || true
  theirs=$(tail -n 1 "$work/time.txt")
  echo "$(basename "$f") $size $objects $ours $theirs" | awk '{
    printf "%-26s %12d %8d | %10.2f %10.1f %8.2f | %10.2f %10.1f %8.2f\n",
      $1, $2, $3, $4, $5 / 1024, $5 * 1024 / $2, $6, $7 / 1024, $7 * 1024 / $2 }'
done
TESK_LOAD_BENCH_DIR=$work "$bench" --benchmark_counters_tabular=true

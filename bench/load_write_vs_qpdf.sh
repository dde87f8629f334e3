#!/bin/sh
# Load plus unchanged write side by side with `qpdf IN OUT`, on the files of load_vs_qpdf.sh:
# a 10,000-page file and a 500,000-object file, classic and object-stream forms, made at run
# time. For each file prints wall time and peak memory of one whole-process run of ours
# (load_write: every object, source bytes reused, no compression) and of qpdf, the ratios
# (ours / qpdf, below 1 is better), and whether qpdf --check accepts our output.
#   bench/load_write_vs_qpdf.sh BUILD_DIR [WORK_DIR]
set -eu
build=${1:?usage: load_write_vs_qpdf.sh BUILD_DIR [WORK_DIR]}
work=${2:-$(mktemp -d)}
here=$(cd "$(dirname "$0")" && pwd)
base=$here/../teskpdf-core/tests/fixtures/load/base.pdf
tool=$build/bench/load_write
mkdir -p "$work/out"

# 10,000 pages: the two-page fixture 5,000 times (qpdf copies the pages).
if [ ! -f "$work/pages10k_classic.pdf" ]; then
  set --
  i=0
  while [ $i -lt 5000 ]; do set -- "$@" "$base"; i=$((i + 1)); done
  qpdf --empty --object-streams=disable --pages "$@" -- "$work/pages10k_classic.pdf"
  qpdf --object-streams=generate "$work/pages10k_classic.pdf" "$work/pages10k_objstm.pdf"
fi

# 500,000 objects: 5,000 pages with 98 small objects each hung off the page.
if [ ! -f "$work/objects500k_classic.pdf" ]; then
  /usr/bin/python3 - "$work/objects500k_classic.pdf" <<'PY'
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
PY
  qpdf --object-streams=generate "$work/objects500k_classic.pdf" "$work/objects500k_objstm.pdf"
fi

printf '%-26s %12s | %8s %9s | %8s %9s | %7s %7s | %s\n' file bytes \
  "ours s" "ours MiB" "qpdf s" "qpdf MiB" "x time" "x mem" check
for f in "$work"/pages10k_classic.pdf "$work"/pages10k_objstm.pdf "$work"/objects500k_classic.pdf \
         "$work"/objects500k_objstm.pdf; do
  name=$(basename "$f" .pdf)
  size=$(stat -c %s "$f")
  /usr/bin/time -o "$work/time.txt" -f '%e %M' "$tool" "$f" "$work/out/${name}_ours.pdf"
  ours=$(tail -n 1 "$work/time.txt")
  /usr/bin/time -o "$work/time.txt" -f '%e %M' qpdf "$f" "$work/out/${name}_qpdf.pdf" || true
  theirs=$(tail -n 1 "$work/time.txt")
  if qpdf --check "$work/out/${name}_ours.pdf" >/dev/null 2>&1; then check=ok; else check=FAILED; fi
  echo "$name $size $ours $theirs $check" | awk '{
    t = ($5 > 0) ? $3 / $5 : 0
    printf "%-26s %12d | %8.2f %9.1f | %8.2f %9.1f | %7.2f %7.2f | %s\n",
      $1, $2, $3, $4 / 1024, $5, $6 / 1024, t, $4 / $6, $7 }'
done

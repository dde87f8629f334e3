#!/bin/sh
# Makes the large benchmark inputs in WORK_DIR (kept when already there): a 10,000-page file
# and a 500,000-object file, each in classic and object-stream form.
#   bench/make_large_pdfs.sh WORK_DIR
set -eu
work=${1:?usage: make_large_pdfs.sh WORK_DIR}
here=$(cd "$(dirname "$0")" && pwd)
base=$here/../teskpdf-core/tests/fixtures/load/base.pdf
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

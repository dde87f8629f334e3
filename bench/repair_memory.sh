#!/bin/bash
# Peak memory and wall time of `teskpdf run repairDocument` on files with many objects, beside
# `qpdf in.pdf out.pdf`: 10^6 pages in one flat tree, and 2,000,000 small objects (classic
# table, most numbers above the repair's limit), the pages also with object streams. The target is
# a peak of at most 4 times the input (the tool's own copy of the input included).
# Usage: bench/repair_memory.sh [BUILD_DIR]   (REPAIR_MEMORY_WORK keeps the inputs)
set -euo pipefail
BUILD=${1:-build}
TESKPDF="$BUILD/tools/teskpdf"
[ -x "$TESKPDF" ] || { echo "missing $TESKPDF"; exit 2; }
if [ -n "${REPAIR_MEMORY_WORK:-}" ]; then
  WORK=$REPAIR_MEMORY_WORK
  mkdir -p "$WORK"
else
  WORK=$(mktemp -d)
  trap 'rm -rf "$WORK"' EXIT
fi

make_input() {  # KIND COUNT OUT
  /usr/bin/python3 - "$@" <<'PY'
import sys
kind, count, path = sys.argv[1], int(sys.argv[2]), sys.argv[3]
out = bytearray(b"%PDF-1.7\n")
offs = {}
def obj(n, body):
    offs[n] = len(out)
    out.extend(b"%d 0 obj\n%s\nendobj\n" % (n, body))
obj(1, b"<< /Type /Catalog /Pages 2 0 R >>")
if kind == "pages":
    for p in range(count):
        obj(3 + p, b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] >>")
    obj(2, b"<< /Type /Pages /Count %d /Kids [%s] >>" % (count, b" ".join(b"%d 0 R" % (3 + p) for p in range(count))))
    n = 3 + count
else:
    obj(2, b"<< /Type /Pages /Count 1 /Kids [3 0 R] >>")
    obj(3, b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] >>")
    for i in range(4, count):
        obj(i, b"<< /I %d /V [%d 1.5] >>" % (i, i))
    n = count
x = len(out)
out.extend(b"xref\n0 %d\n0000000000 65535 f \n" % n)
for i in range(1, n):
    out.extend(b"%010d 00000 n \n" % offs[i])
out.extend(b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (n, x))
open(path, "wb").write(out)
PY
}

[ -f "$WORK/pages1m.pdf" ] || make_input pages 1000000 "$WORK/pages1m.pdf"
[ -f "$WORK/objects2m.pdf" ] || make_input objects 2000000 "$WORK/objects2m.pdf"
# qpdf drops unreferenced objects, so only the page file has an object-stream form.
[ -f "$WORK/pages1m_objstm.pdf" ] || qpdf --object-streams=generate "$WORK/pages1m.pdf" "$WORK/pages1m_objstm.pdf" || true

measure() {  # prints "seconds peak_kb"
  /usr/bin/time -f "%e %M" -o "$WORK/time.txt" "$@" >/dev/null 2>&1 || true
  tail -n 1 "$WORK/time.txt"  # after "Command exited with non-zero status", when it failed
}
printf '%-22s %10s %22s %22s\n' file "input MB" "teskpdf s / peak MB" "qpdf s / peak MB"
for f in pages1m pages1m_objstm objects2m; do
  in="$WORK/$f.pdf"
  [ -f "$in" ] || continue
  size=$(stat -L -c %s "$in")
  read -r ts tk < <(measure "$TESKPDF" run repairDocument "$in")
  read -r qs qk < <(measure qpdf "$in" "$WORK/qpdf.pdf")
  awk -v f="$f" -v size="$size" -v ts="$ts" -v tk="$tk" -v qs="$qs" -v qk="$qk" 'BEGIN {
    printf "%-22s %10.1f %12.2f / %7.1f %12.2f / %7.1f   peak/input %.2f (target <= 4)\n",
      f, size / 1e6, ts, tk / 1024, qs, qk / 1024, tk * 1024 / size }'
done

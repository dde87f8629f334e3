#!/bin/bash
# Repairs a truncated ~100 MB file and a file whose cross-reference data is destroyed, with
# our engine alone (bench/repair_bench BM_RepairAndWrite: rebuild and write), the whole
# repairDocument job in one process (BM_RepairJob: read, rebuild, check, write, reload,
# compare, write the answer) and through `teskpdf run repairDocument` (which also syncs its
# output to disk before renaming it into place), `qpdf damaged.pdf out.pdf` and `mutool clean`,
# and prints the wall times (best of 3) and ratios.
# Usage: bench/repair_bench.sh [BUILD_DIR]   (REPAIR_BENCH_TEXLIVE=1 also runs
# bench/repair_texlive.sh: the same three tools on the texlive set and its damaged copies)
set -euo pipefail
BUILD=${1:-build}
BENCH="$BUILD/bench/repair_bench"
TESKPDF="$BUILD/tools/teskpdf"
[ -x "$BENCH" ] || { echo "missing $BENCH (build with -DTESK_BENCH=ON)"; exit 2; }
[ -x "$TESKPDF" ] || { echo "missing $TESKPDF"; exit 2; }
# REPAIR_BENCH_WORK keeps the generated inputs in a folder of your choice (made if missing).
if [ -n "${REPAIR_BENCH_WORK:-}" ]; then
  WORK=$REPAIR_BENCH_WORK
  mkdir -p "$WORK"
else
  WORK=$(mktemp -d)
  trap 'rm -rf "$WORK"' EXIT
fi

if [ ! -f "$WORK/big.pdf" ]; then
# About 420 pages, each with a text content stream, a compressed image and an opaque (DCT) one.
/usr/bin/python3 - "$WORK/raw.pdf" <<'PY'
import os, sys, zlib
pages = 420
low = bytes((i & 0x0F) for i in range(256))
objs = {1: b"<< /Type /Catalog /Pages 2 0 R >>"}
kids = []
n = 3
for p in range(pages):
    page, content, flate, dct = n, n + 1, n + 2, n + 3
    n += 4
    kids.append(b"%d 0 R" % page)
    objs[page] = (b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents %d 0 R"
                  b" /Resources << /XObject << /A %d 0 R /B %d 0 R >> >> >>" % (content, flate, dct))
    text = zlib.compress(b"q 200 0 0 100 72 600 cm /A Do Q q 200 0 0 100 300 600 cm /B Do Q"
                         b" BT /F1 12 Tf 72 500 Td (Page %d) Tj ET" % (p + 1))
    objs[content] = b"<< /Filter /FlateDecode /Length %d >>\nstream\n" % len(text) + text + b"\nendstream"
    img = zlib.compress(os.urandom(400 * 500).translate(low), 6)
    objs[flate] = (b"<< /Type /XObject /Subtype /Image /Width 400 /Height 500 /ColorSpace /DeviceGray"
                   b" /BitsPerComponent 8 /Filter /FlateDecode /Length %d >>\nstream\n" % len(img) + img + b"\nendstream")
    jpg = os.urandom(150 * 1024)
    objs[dct] = (b"<< /Type /XObject /Subtype /Image /Width 400 /Height 300 /ColorSpace /DeviceRGB"
                 b" /BitsPerComponent 8 /Filter /DCTDecode /Length %d >>\nstream\n" % len(jpg) + jpg + b"\nendstream")
objs[2] = b"<< /Type /Pages /Kids [" + b" ".join(kids) + b"] /Count %d >>" % pages
out = bytearray(b"%PDF-1.7\n%\xe2\xe3\xcf\xd3\n")
offs = {}
for k in sorted(objs):
    offs[k] = len(out)
    out += b"%d 0 obj\n" % k + objs[k] + b"\nendobj\n"
x = len(out)
out += b"xref\n0 %d\n0000000000 65535 f \n" % n
for k in range(1, n):
    out += b"%010d 00000 n \n" % offs[k]
out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (n, x)
open(sys.argv[1], "wb").write(out)
PY
qpdf --object-streams=generate "$WORK/raw.pdf" "$WORK/big.pdf"
fi
head -c 100000000 "$WORK/big.pdf" > "$WORK/truncated.pdf"
# Overwrite the cross-reference stream that startxref points to.
/usr/bin/python3 - "$WORK/big.pdf" "$WORK/noxref.pdf" <<'PY'
import sys
b = bytearray(open(sys.argv[1], "rb").read())
at = int(b[b.rindex(b"startxref") + 9:].split()[0])
end = b.index(b"endobj", at) + 6
b[at:end] = b"%" + b"X" * (end - at - 1)
open(sys.argv[2], "wb").write(b)
PY
ls -l "$WORK"/truncated.pdf "$WORK"/noxref.pdf | awk '{print $5, $9}'

best_ms() {  # best wall time of three runs, in milliseconds
  local best=
  for _ in 1 2 3; do
    local s e
    s=$(date +%s%N)
    "$@" >/dev/null 2>&1 || true
    e=$(date +%s%N)
    local ms=$(( (e - s) / 1000000 ))
    if [ -z "$best" ] || [ "$ms" -lt "$best" ]; then best=$ms; fi
  done
  echo "$best"
}

pages_of() { qpdf --show-npages "$1" 2>/dev/null || echo "-"; }
# qpdf --check exits 0 when clean, 3 with warnings only (the synthetic DCT data above is not a
# real JPEG, which it warns about in the original as well), 2 with errors.
checked() {
  local rc=0
  qpdf --check "$1" >/dev/null 2>&1 || rc=$?
  case $rc in 0) echo ok ;; 3) echo "warnings only" ;; *) echo errors ;; esac
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }

for input in truncated noxref; do
  f="$WORK/$input.pdf"
  rm -f "$WORK/ours.pdf" "$WORK/job.pdf" "$WORK/qpdf.pdf" "$WORK/mutool.pdf"
  ours=$(best_ms env TESK_REPAIR_BENCH_INPUT="$f" TESK_REPAIR_BENCH_OUTPUT="$WORK/ours.pdf" \
         "$BENCH" --benchmark_filter=BM_RepairAndWrite --benchmark_repetitions=1)
  # The benchmark binary runs three iterations in one process: count per repair.
  per=$(( ours / 3 ))
  inproc=$(best_ms env TESK_REPAIR_BENCH_INPUT="$f" TESK_REPAIR_BENCH_OUTPUT="$WORK/job.pdf" \
         "$BENCH" --benchmark_filter=BM_RepairJob --benchmark_repetitions=1)
  job=$(( inproc / 3 ))
  tool=$(best_ms "$TESKPDF" run repairDocument "$f" --out "$WORK/job.pdf")
  qp=$(best_ms qpdf "$f" "$WORK/qpdf.pdf")
  mu=$(best_ms mutool clean "$f" "$WORK/mutool.pdf")
  reply=$("$TESKPDF" run repairDocument "$f" 2>/dev/null | head -c 400 | grep -o '"ok":[a-z]*\|"reason":"[^"]*"' | tr '\n' ' ' || true)
  printf '%s (%s pages in the original)\n' "$input" "$(pages_of "$WORK/big.pdf")"
  printf '  engine  %6d ms  %s pages\n' "$per" "$(pages_of "$WORK/ours.pdf")"
  printf '  job     %6d ms  %s pages, qpdf --check %s; reply %s\n' "$job" "$(pages_of "$WORK/job.pdf")" \
    "$( [ -f "$WORK/job.pdf" ] && checked "$WORK/job.pdf" || echo "-")" "$reply"
  printf '  teskpdf %6d ms  (the job as a command, synced output)\n' "$tool"
  printf '  qpdf    %6d ms  %s pages, qpdf --check %s\n' "$qp" "$(pages_of "$WORK/qpdf.pdf")" \
    "$( [ -f "$WORK/qpdf.pdf" ] && checked "$WORK/qpdf.pdf" || echo "-")"
  printf '  mutool  %6d ms  %s pages, qpdf --check %s\n' "$mu" "$(pages_of "$WORK/mutool.pdf")" \
    "$( [ -f "$WORK/mutool.pdf" ] && checked "$WORK/mutool.pdf" || echo "-")"
  printf '  job: qpdf/job %s (target > 1), job/mutool %s (target <= 1.5); teskpdf: qpdf/teskpdf %s, teskpdf/mutool %s;' \
    "$(ratio "$qp" "$job")" "$(ratio "$job" "$mu")" "$(ratio "$qp" "$tool")" "$(ratio "$tool" "$mu")"
  printf ' engine: qpdf/engine %s, engine/mutool %s\n' "$(ratio "$qp" "$per")" "$(ratio "$per" "$mu")"
done
if [ "${REPAIR_BENCH_TEXLIVE:-0}" = 1 ]; then
  "$(dirname "$0")/repair_texlive.sh" "$BUILD"
fi

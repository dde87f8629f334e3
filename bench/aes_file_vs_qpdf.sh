#!/usr/bin/env bash
# AES-256 decryption and re-encryption of a ~100 MB file: teskpdf unprotect/protect against
# qpdf --decrypt / qpdf --encrypt, side by side in one run. Usage: bench/aes_file_vs_qpdf.sh [BUILD]
set -euo pipefail
build=${1:-build}
tool="$build/tools/teskpdf"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A plain PDF whose pages carry ~100 MB of uncompressible image data.
/usr/bin/python3 - "$work/plain.pdf" "$(dirname "$0")" <<'PY'
import os, sys
sys.path.insert(0, sys.argv[2])
from classic_pdf import classic_pdf
pages, size = 20, 5 * 1024 * 1024
objs, kids = [], []
def add(body):
    objs.append(body); return len(objs)
cat = add(None); root = add(None)
for i in range(pages):
    data = os.urandom(size)
    img = add(b"<< /Type /XObject /Subtype /Image /Width 1024 /Height %d /ColorSpace /DeviceRGB /BitsPerComponent 8 /Length %d >>\nstream\n" % (size // 3072, len(data)) + data + b"\nendstream")
    content = b"q 612 0 0 792 0 0 cm /Im0 Do Q"
    c = add(b"<< /Length %d >>\nstream\n" % len(content) + content + b"\nendstream")
    kids.append(add(b"<< /Type /Page /Parent %d 0 R /MediaBox [0 0 612 792] /Resources << /XObject << /Im0 %d 0 R >> >> /Contents %d 0 R >>" % (root, img, c)))
objs[cat - 1] = b"<< /Type /Catalog /Pages %d 0 R >>" % root
objs[root - 1] = b"<< /Type /Pages /Kids [%s] /Count %d >>" % (b" ".join(b"%d 0 R" % k for k in kids), len(kids))
open(sys.argv[1], "wb").write(classic_pdf(objs, root=cat))
PY
qpdf --encrypt u o 256 -- "$work/plain.pdf" "$work/enc.pdf"
ls -l "$work/plain.pdf" "$work/enc.pdf" | awk '{print $5, $9}'

measure() {  # label, command...
  local label=$1; shift
  local best=999999
  for _ in 1 2 3; do
    local start end ms
    start=$(date +%s%N)
    "$@" >/dev/null
    end=$(date +%s%N)
    ms=$(( (end - start) / 1000000 ))
    (( ms < best )) && best=$ms
  done
  printf '%-28s %6d ms\n' "$label" "$best" >&2
  echo "$best"
}

echo "decryption (best of 3):"
q=$(measure "qpdf --decrypt" qpdf --decrypt --password=u "$work/enc.pdf" "$work/q1.pdf" | tail -1)
t=$(measure "teskpdf unprotect" "$tool" run unprotect "$work/enc.pdf" --options '{"password":"u"}' --out "$work/t1.pdf" | tail -1)
echo "ratio teskpdf/qpdf: $(awk "BEGIN{printf \"%.2f\", $t/$q}")"
echo "encryption (best of 3):"
q=$(measure "qpdf --encrypt 256" qpdf --encrypt u o 256 -- "$work/plain.pdf" "$work/q2.pdf" | tail -1)
t=$(measure "teskpdf protect" "$tool" run protect "$work/plain.pdf" --options '{"openPassword":"u","ownerPassword":"o"}' --out "$work/t2.pdf" | tail -1)
echo "ratio teskpdf/qpdf: $(awk "BEGIN{printf \"%.2f\", $t/$q}")"

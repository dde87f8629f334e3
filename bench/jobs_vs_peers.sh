#!/usr/bin/env bash
# Whole-process timings of the compress, protect and unprotect jobs (teskpdf run) beside qpdf
# and mutool on the same generated files, plus the compressed sizes.
#
# Usage: bench/jobs_vs_peers.sh [BUILD_DIR] [RUNS]
#   BUILD_DIR  the build tree holding tools/teskpdf (default: build)
#   RUNS       timed runs per command; the median is reported (default: 5)
# Inputs (generated once into $WORK, default /tmp/tesk-jobs-bench):
#   text-2000.pdf  2,000 pages of uncompressed text (the most the compress and protect jobs accept)
#   text-5000.pdf  5,000 pages of uncompressed text (compress and protect refuse it as too complex)
#   images.pdf     ~50 MB: raw RGB images (compressible) and JPEG images (already compressed)
set -euo pipefail

BUILD=${1:-build}
RUNS=${2:-5}
WORK=${WORK:-/tmp/tesk-jobs-bench}
TESKPDF=$BUILD/tools/teskpdf
PY=/usr/bin/python3
mkdir -p "$WORK"

[ -x "$TESKPDF" ] || { echo "no $TESKPDF: build first" >&2; exit 2; }
for tool in qpdf mutool; do command -v $tool >/dev/null || { echo "$tool not installed" >&2; exit 2; }; done

generate() {
  $PY - "$WORK" "$(dirname "$0")" <<'EOF'
import io, os, random, sys, zlib
work = sys.argv[1]
sys.path.insert(0, sys.argv[2])
from classic_pdf import classic_pdf

def write_pdf(path, objects):
    # objects: list of bytes bodies, numbered from 1; object 1 is the catalog.
    with open(path, "wb") as f:
        f.write(classic_pdf(objects, header=b"%PDF-1.7\n%\xe2\xe3\xcf\xd3\n"))

def stream(data, extra=b""):
    return b"<< /Length %d" % len(data) + extra + b" >>\nstream\n" + data + b"\nendstream"

def text_doc(path, pages):
    rnd = random.Random(pages)
    words = [w.encode() for w in ("lorem ipsum dolor sit amet consectetur adipiscing elit sed do eiusmod "
             "tempor incididunt ut labore et dolore magna aliqua page document table stream").split()]
    # 1 catalog, 2 pages, 3 font, then per page: page, content
    objs = [b"<< /Type /Catalog /Pages 2 0 R >>", None,
            b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>"]
    kids = []
    for p in range(pages):
        page_num = len(objs) + 1
        kids.append(b"%d 0 R" % page_num)
        lines = [b"BT /F1 10 Tf 12 TL 56 760 Td (Page %d) Tj T*" % (p + 1)]
        for _ in range(50):
            lines.append(b"(" + b" ".join(rnd.choice(words) for _ in range(12)) + b") Tj T*")
        lines.append(b"ET")
        objs.append(b"<< /Type /Page /Parent 2 0 R /Resources << /Font << /F1 3 0 R >> >> /Contents %d 0 R >>"
                    % (page_num + 1))
        objs.append(stream(b"\n".join(lines)))
    objs[1] = b"<< /Type /Pages /Kids [" + b" ".join(kids) + b"] /Count %d /MediaBox [0 0 612 792] >>" % pages
    write_pdf(path, objs)

def image_doc(path):
    from PIL import Image
    rnd = random.Random(7)
    objs = [b"<< /Type /Catalog /Pages 2 0 R >>", None]
    kids = []
    w, h = 1200, 900
    for p in range(24):
        # Smooth gradients with a little noise: compressible, like scans and screenshots.
        img = Image.linear_gradient("L").resize((w, h)).convert("RGB")
        noise = Image.effect_noise((w, h), 24 + p).convert("RGB")
        img = Image.blend(img, noise, 0.25)
        if p % 3 == 2:
            buf = io.BytesIO()
            img.save(buf, "JPEG", quality=95)
            data, extra = buf.getvalue(), b" /Filter /DCTDecode"
        else:
            data, extra = img.tobytes(), b""
        img_num = len(objs) + 1
        objs.append(stream(data, b" /Type /XObject /Subtype /Image /Width %d /Height %d /ColorSpace /DeviceRGB"
                           b" /BitsPerComponent 8" % (w, h) + extra))
        content = b"q 540 0 0 405 36 300 cm /Im0 Do Q BT /F1 14 Tf 36 750 Td (Image page %d) Tj ET" % (p + 1)
        objs.append(stream(content))
        objs.append(b"<< /Type /Page /Parent 2 0 R /Resources << /XObject << /Im0 %d 0 R >> >> /Contents %d 0 R >>"
                    % (img_num, img_num + 1))
        kids.append(b"%d 0 R" % len(objs))
    objs[1] = b"<< /Type /Pages /Kids [" + b" ".join(kids) + b"] /Count %d /MediaBox [0 0 612 792] >>" % len(kids)
    write_pdf(path, objs)

for name, pages in (("text-2000.pdf", 2000), ("text-5000.pdf", 5000)):
    p = os.path.join(work, name)
    if not os.path.exists(p):
        text_doc(p, pages)
p = os.path.join(work, "images.pdf")
if not os.path.exists(p):
    image_doc(p)
EOF
}


. "$(dirname "$0")/timing.sh"
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", (a > 0 ? b / a : 0)}'; }
size_of() { stat -c %s "$1" 2>/dev/null || echo 0; }

generate
O=$WORK/out
mkdir -p "$O"
printf '%-15s %-10s %9s %9s %9s %8s %8s\n' file job teskpdf qpdf mutool "q/t" "m/t"
for f in text-2000.pdf text-5000.pdf images.pdf; do
  in=$WORK/$f
  t=$(median_s "$TESKPDF" run compress "$in" --out "$O/t-compress.pdf")
  q=$(median_s qpdf --object-streams=disable --compress-streams=y "$in" "$O/q-compress.pdf")
  m=$(median_s mutool clean -z "$in" "$O/m-compress.pdf")
  printf '%-15s %-10s %9s %9s %9s %8s %8s\n' "$f" compress "$t" "$q" "$m" "$(ratio "$t" "$q")" "$(ratio "$t" "$m")"
  reply=$("$TESKPDF" run compress "$in" --out "$O/t-compress.pdf" || true)
  case $reply in
    *'"ok":true'*) tsize=$(size_of "$O/t-compress.pdf") ;;
    *) tsize="refused: $(echo "$reply" | sed 's/.*"message":"\([^"]*\)".*/\1/')" ;;
  esac
  printf '  sizes: input %s, teskpdf %s, qpdf %s, mutool %s\n' "$(size_of "$in")" "$tsize" \
    "$(size_of "$O/q-compress.pdf")" "$(size_of "$O/m-compress.pdf")"

  t=$(median_s "$TESKPDF" run protect "$in" --options '{"openPassword":"u","ownerPassword":"o"}' --out "$O/t-protect.pdf")
  q=$(median_s qpdf --encrypt u o 256 -- "$in" "$O/q-protect.pdf")
  printf '%-15s %-10s %9s %9s %9s %8s %8s\n' "$f" protect "$t" "$q" - "$(ratio "$t" "$q")" -
  if ! "$TESKPDF" run protect "$in" --options '{"openPassword":"u","ownerPassword":"o"}' --out "$O/t-protect.pdf" \
      >/dev/null; then
    echo "  teskpdf refused protect; unprotect runs on qpdf's encrypted file"
  fi
  t=$(median_s "$TESKPDF" run unprotect "$O/q-protect.pdf" --options '{"password":"u"}' --out "$O/t-unprotect.pdf")
  q=$(median_s qpdf --decrypt --password=u "$O/q-protect.pdf" "$O/q-unprotect.pdf")
  printf '%-15s %-10s %9s %9s %9s %8s %8s\n' "$f" unprotect "$t" "$q" - "$(ratio "$t" "$q")" -
done
echo "times: median wall seconds of $RUNS runs; q/t and m/t above 1 mean teskpdf is faster"

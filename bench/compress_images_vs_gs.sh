#!/usr/bin/env bash
# compressImages beside Ghostscript's pdfwrite -dPDFSETTINGS=/ebook on a 50-photo PDF (img2pdf,
# or images_to_pdf.py without it, from generated 3000 x 2000 photo-like JPEGs at q95, each
# fitted into 19 x 27 cm on an A4 page), in one run: wall time (median of RUNS, the commands
# taking turns), output size, and the mean and lowest PSNR of the pages rendered by pdftoppm
# against the input's pages. Ours runs with the default preset, with targetDpi 150 (the
# resolution /ebook downsamples to), and with targetDpi 150 at quality 50 (nearer /ebook's PSNR).
#   bench/compress_images_vs_gs.sh BUILD_DIR [WORK_DIR] [RUNS]
set -euo pipefail
build=${1:?usage: compress_images_vs_gs.sh BUILD_DIR [WORK_DIR] [RUNS]}
work=${2:-$(mktemp -d)}
RUNS=${3:-3}
here=$(cd "$(dirname "$0")" && pwd)
tool=$build/tools/teskpdf
py=/usr/bin/python3
[ -x "$tool" ] || { echo "no $tool: build the teskpdf target first" >&2; exit 2; }
for t in gs cjpeg pdftoppm; do command -v "$t" >/dev/null || { echo "$t not installed" >&2; exit 2; }; done
mkdir -p "$work/photos"
. "$here/timing.sh"

[ -f "$work/photos.pdf" ] || $py - "$work/photos" <<'PY'
import sys, subprocess, numpy as np
out = sys.argv[1]
h, w = 2000, 3000
y, x = np.mgrid[0:h, 0:w].astype(np.float32)
rng = np.random.default_rng(7)
for i in range(50):
    img = np.empty((h, w, 3), np.float32)
    fx, fy = rng.uniform(90, 260, 2)
    for c in range(3):
        img[..., c] = (128 + 70 * np.sin((x + 37 * c + 11 * i) / fx) * np.cos((y - 29 * c) / fy)
                       + 20 * np.sin((x * 0.8 + y * 1.9 + 5 * i) / 13))
    img += rng.normal(0, 5, img.shape)
    ppm = f"{out}/p{i:02d}.ppm"
    with open(ppm, "wb") as f:
        f.write(b"P6\n%d %d\n255\n" % (w, h))
        f.write(np.clip(img, 0, 255).astype(np.uint8).tobytes())
    subprocess.run(["cjpeg", "-quality", "95", "-outfile", f"{out}/p{i:02d}.jpg", ppm], check=True)
    subprocess.run(["rm", ppm], check=True)
PY
if [ ! -f "$work/photos.pdf" ]; then
  if command -v img2pdf >/dev/null; then
    img2pdf --pagesize A4 --imgsize 19cmx27cm -o "$work/photos.pdf" "$work"/photos/p*.jpg
  else
    $py "$here/images_to_pdf.py" "$work/photos.pdf" --page-mm 210 297 190 270 "$work"/photos/p*.jpg
  fi
fi

in=$work/photos.pdf
# Fifty 6-megapixel photos are 300 million pixels, above the job's default total.
printf '{"limits":{"maxDecodedPixels":400000000}}' > "$work/balanced.json"
printf '{"targetDpi":150,"limits":{"maxDecodedPixels":400000000}}' > "$work/dpi150.json"
printf '{"targetDpi":150,"quality":50,"limits":{"maxDecodedPixels":400000000}}' > "$work/dpi150q50.json"
names=("ours balanced" "ours targetDpi 150" "ours targetDpi 150 q50" "gs ebook")
cmds=("$tool run compressImages $in --options @$work/balanced.json --out $work/ours.pdf"
  "$tool run compressImages $in --options @$work/dpi150.json --out $work/ours150.pdf"
  "$tool run compressImages $in --options @$work/dpi150q50.json --out $work/ours150q50.pdf"
  "gs -q -dNOPAUSE -dBATCH -dSAFER -sDEVICE=pdfwrite -dPDFSETTINGS=/ebook -sOutputFile=$work/gs.pdf $in")
declare -A times
for _ in $(seq "$RUNS"); do
  for k in "${!cmds[@]}"; do times[$k]+="$(RUNS=1 median_ms ${cmds[$k]}) "; done
done
declare -A med
for k in "${!cmds[@]}"; do
  med[$k]=$(printf '%s\n' ${times[$k]} | sort -n | sed -n "$(( (RUNS + 1) / 2 ))p")
  echo "${names[$k]}: ${med[$k]} ms"
done
echo "targetDpi 150 / balanced: $(awk "BEGIN{printf \"%.2f\", ${med[1]}/${med[0]}}")x;" \
  "balanced / gs ebook: $(awk "BEGIN{printf \"%.2f\", ${med[0]}/${med[3]}}")x;" \
  "targetDpi 150 / gs ebook: $(awk "BEGIN{printf \"%.2f\", ${med[1]}/${med[3]}}")x"
/usr/bin/time -f "ours balanced peak %M KiB" "$tool" run compressImages "$in" --options "@$work/balanced.json" \
  --out "$work/ours.pdf" >/dev/null
/usr/bin/time -f "gs ebook peak %M KiB" gs -q -dNOPAUSE -dBATCH -dSAFER -sDEVICE=pdfwrite -dPDFSETTINGS=/ebook \
  -sOutputFile="$work/gs.pdf" "$in"

$py - "$work" <<'PY'
import sys, subprocess, os, numpy as np
work = sys.argv[1]
def pages(path):
    prefix = f"{path}.r"
    subprocess.run(["pdftoppm", "-r", "72", path, prefix], check=True)
    names = sorted(n for n in os.listdir(work) if n.startswith(os.path.basename(prefix)) and n.endswith(".ppm"))
    out = []
    for n in names:
        data = open(os.path.join(work, n), "rb").read()
        parts = data.split(b"\n", 3)
        w, h = map(int, parts[1].split())
        out.append(np.frombuffer(parts[3], np.uint8).astype(np.float64)[: w * h * 3])
        os.remove(os.path.join(work, n))
    return out
def psnr(a, b):
    mse = np.mean((a - b) ** 2)
    return 99.0 if mse == 0 else 10 * np.log10(255 * 255 / mse)
ref = pages(f"{work}/photos.pdf")
size_in = os.path.getsize(f"{work}/photos.pdf")
print(f"input: {size_in} bytes, {len(ref)} pages")
for name in ("ours.pdf", "ours150.pdf", "ours150q50.pdf", "gs.pdf"):
    got = pages(f"{work}/{name}")
    values = [psnr(a, b) for a, b in zip(ref, got)]
    size = os.path.getsize(f"{work}/{name}")
    print(f"{name}: {size} bytes ({100 * size / size_in:.1f}% of input), "
          f"PSNR mean {np.mean(values):.2f} dB, lowest {np.min(values):.2f} dB")
PY

#!/usr/bin/env bash
# extractImages side by side with `pdfimages -png`, `pdfimages -all` and `mutool extract`, whole
# process, every tool writing its image files, in one run, on:
#   - every texlive documentation PDF that draws images (see ../shared/corpus/README; unpack
#     into TESK_TEXLIVE_DIR, default /tmp/texlive/x) and every qpdf corpus PDF that draws images
#     (TESK_CORPUS_DIR, default /work/shared/corpus), one process per file for every tool;
#   - a 50-image photo PDF of generated 1200 x 900 JPEG files (handed back as they are by us, by
#     mutool and by `pdfimages -all`; `pdfimages -png` decodes them);
#   - the same 50 pictures as Flate images (decoded and written as PNG by every tool).
# The photo PDFs come from img2pdf when it is installed, else from images_to_pdf.py. Each set is
# timed RUNS times per tool, the tools taking turns; the medians and the ratios are printed, then
# peak memory (/usr/bin/time) of each tool on each photo PDF and on the largest corpus file.
#   bench/extract_images_vs_peers.sh BUILD_DIR [WORK_DIR] [RUNS]
set -euo pipefail
build=${1:?usage: extract_images_vs_peers.sh BUILD_DIR [WORK_DIR] [RUNS]}
work=${2:-$(mktemp -d)}
RUNS=${3:-5}
here=$(cd "$(dirname "$0")" && pwd)
tool=$(cd "$build/bench" && pwd)/extract_images
texlive=${TESK_TEXLIVE_DIR:-/tmp/texlive/x}
corpus=${TESK_CORPUS_DIR:-/work/shared/corpus}
py=/usr/bin/python3
[ -x "$tool" ] || { echo "no $tool: build the extract_images target first" >&2; exit 2; }
for t in pdfimages mutool; do command -v "$t" >/dev/null || { echo "$t not installed" >&2; exit 2; }; done
mkdir -p "$work/jpg" "$work/png"
. "$here/timing.sh"

$py - "$work" <<'PY'
import sys, numpy as np
from PIL import Image
work = sys.argv[1]
h, w = 900, 1200  # 50 PNG outputs of this size stay below the default 256 MiB output limit
y, x = np.mgrid[0:h, 0:w].astype(np.float32)
rng = np.random.default_rng(1)
for i in range(50):
    img = np.empty((h, w, 3), np.float32)
    for c in range(3):
        img[..., c] = 128 + 70 * np.sin((x + 40 * c + 13 * i) / (150 + i)) * np.cos((y - 30 * c) / (120 + 2 * i)) \
            + 25 * np.sin((x * 0.9 + y * 1.7 + i) / 9)
    img += rng.normal(0, 6, img.shape)
    pic = Image.fromarray(np.clip(img, 0, 255).astype(np.uint8))
    pic.save(f"{work}/jpg/{i:02d}.jpg", quality=85)
    pic.save(f"{work}/png/{i:02d}.png")
PY
if command -v img2pdf >/dev/null; then
  img2pdf -o "$work/photos_jpeg.pdf" "$work"/jpg/*.jpg
  img2pdf -o "$work/photos_png.pdf" "$work"/png/*.png
else
  $py "$here/images_to_pdf.py" "$work/photos_jpeg.pdf" "$work"/jpg/*.jpg
  $py "$here/images_to_pdf.py" "$work/photos_png.pdf" "$work"/png/*.png
fi

# The corpus files that draw images (pdfimages lists at least one row).
: > "$work/corpus.txt"
for dir in "$texlive" "$corpus/qpdf"; do
  [ -d "$dir" ] || { echo "no $dir: its files are left out" >&2; continue; }
  find "$dir" -name '*.pdf' | sort | while read -r f; do
    if [ "$(timeout 20 pdfimages -list "$f" 2>/dev/null | wc -l)" -gt 2 ]; then echo "$f" >> "$work/corpus.txt"; fi
  done
done
echo "corpus: $(wc -l < "$work/corpus.txt") files with images"

# One runner per tool: each takes a list file and writes into a fresh folder.
cat > "$work/ours.sh" <<SH
#!/bin/sh
rm -rf "$work/out"; mkdir -p "$work/out"
while read -r f; do "$tool" "$work/out" "\$f" > /dev/null 2>&1; done < "\$1"
SH
cat > "$work/pdfimages.sh" <<SH
#!/bin/sh
rm -rf "$work/out"; mkdir -p "$work/out"; n=0
while read -r f; do n=\$((n + 1)); pdfimages \$2 "\$f" "$work/out/\$n" 2>/dev/null; done < "\$1"
SH
# mutool extract writes fonts too; it is given the image objects only, listed beforehand
# (LIST.objs: one line per file, the object numbers that pdfimages lists).
cat > "$work/mutool.sh" <<SH
#!/bin/sh
rm -rf "$work/out"; mkdir -p "$work/out"; cd "$work/out"
paste -d '|' "\$1" "\$1.objs" | while IFS='|' read -r f objs; do
  [ -z "\$objs" ] || mutool extract "\$f" \$objs > /dev/null 2>&1 || true
done
SH
chmod +x "$work"/*.sh
image_objects() {
  pdfimages -list "$1" 2>/dev/null | awk 'NR > 2 && $11 !~ /^\[/ { print $11 }' | sort -un | tr '\n' ' '
}
median_of() { printf '%s\n' "$@" | sort -n | sed -n "$(( ($# + 1) / 2 ))p"; }

for set in corpus photos_jpeg photos_png; do
  list=$work/$set.txt
  [ "$set" = corpus ] || echo "$work/$set.pdf" > "$list"
  [ -s "$list" ] || { echo "$set: no files"; continue; }
  while read -r f; do image_objects "$f"; echo; done < "$list" > "$list.objs"
  o=(); p=(); a=(); m=()
  for _ in $(seq "$RUNS"); do
    o+=("$(RUNS=1 median_ms "$work/ours.sh" "$list")")
    p+=("$(RUNS=1 median_ms "$work/pdfimages.sh" "$list" -png)")
    a+=("$(RUNS=1 median_ms "$work/pdfimages.sh" "$list" -all)")
    m+=("$(RUNS=1 median_ms "$work/mutool.sh" "$list")")
  done
  mo=$(median_of "${o[@]}"); mp=$(median_of "${p[@]}"); ma=$(median_of "${a[@]}"); mm=$(median_of "${m[@]}")
  echo "$set: ours ${mo} ms; pdfimages -png ${mp} ms (ours/peer $(awk "BEGIN{printf \"%.2f\", $mo/$mp}")x);" \
    "pdfimages -all ${ma} ms ($(awk "BEGIN{printf \"%.2f\", $mo/$ma}")x); mutool extract ${mm} ms ($(awk "BEGIN{printf \"%.2f\", $mo/$mm}")x)"
done

largest=$(while read -r f; do echo "$(stat -c %s "$f") $f"; done < "$work/corpus.txt" | sort -n | tail -1 | cut -d' ' -f2-)
for f in "$work/photos_jpeg.pdf" "$work/photos_png.pdf" $largest; do
  [ -f "$f" ] || continue
  rm -rf "$work/out"; mkdir -p "$work/out"
  /usr/bin/time -f "ours peak %M KiB  $(basename "$f")" "$tool" "$work/out" "$f" > /dev/null
  /usr/bin/time -f "pdfimages -png peak %M KiB  $(basename "$f")" pdfimages -png "$f" "$work/out/p"
  objs=$(image_objects "$f")
  (cd "$work/out" && /usr/bin/time -f "mutool extract peak %M KiB  $(basename "$f")" mutool extract "$f" $objs > /dev/null)
done

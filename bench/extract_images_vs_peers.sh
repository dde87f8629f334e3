#!/bin/sh
# extractImages side by side with `pdfimages -png` and `mutool extract`, whole process
# (hyperfine), every tool writing its image files, on:
#   - every texlive documentation PDF that draws images (see ../shared/corpus/README; unpack
#     into TESK_TEXLIVE_DIR, default /tmp/texlive/x), one process per file for every tool;
#   - a 50-image photo PDF made by img2pdf from generated 1200 x 900 JPEG files (handed back
#     as they are by us, by mutool and by `pdfimages -j`; `pdfimages -png` decodes them);
#   - the same 50 pictures as PNG files (Flate with predictors: decoded and written as PNG by
#     every tool).
# Then peak memory (/usr/bin/time -v) of each tool on each photo PDF and on the largest corpus
# file, and the ratios.
#   bench/extract_images_vs_peers.sh BUILD_DIR [WORK_DIR]
set -eu
build=${1:?usage: extract_images_vs_peers.sh BUILD_DIR [WORK_DIR]}
work=${2:-$(mktemp -d)}
tool=$(cd "$build/bench" && pwd)/extract_images
texlive=${TESK_TEXLIVE_DIR:-/tmp/texlive/x}
py=/usr/bin/python3
mkdir -p "$work/jpg" "$work/png"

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
img2pdf -o "$work/photos_jpeg.pdf" "$work"/jpg/*.jpg
img2pdf -o "$work/photos_png.pdf" "$work"/png/*.png

# The corpus files that draw images (pdfimages lists at least one row).
: > "$work/corpus.txt"
if [ -d "$texlive" ]; then
  find "$texlive" -name '*.pdf' | sort | while read -r f; do
    if [ "$(pdfimages -list "$f" 2>/dev/null | wc -l)" -gt 2 ]; then echo "$f" >> "$work/corpus.txt"; fi
  done
fi
echo "corpus: $(wc -l < "$work/corpus.txt") files with images"

# One runner per tool: each takes a list file and writes into a fresh folder.
cat > "$work/ours.sh" <<EOF
#!/bin/sh
rm -rf "$work/out"; mkdir -p "$work/out"
while read -r f; do "$tool" "$work/out" "\$f" > /dev/null; done < "\$1"
EOF
cat > "$work/pdfimages.sh" <<EOF
#!/bin/sh
rm -rf "$work/out"; mkdir -p "$work/out"; n=0
while read -r f; do n=\$((n + 1)); pdfimages \$2 "\$f" "$work/out/\$n"; done < "\$1"
EOF
# mutool extract writes fonts too; it is given the image objects only, listed beforehand
# (LIST.objs: one line per file, the object numbers that pdfimages lists).
cat > "$work/mutool.sh" <<EOF
#!/bin/sh
rm -rf "$work/out"; mkdir -p "$work/out"; cd "$work/out"
paste -d '|' "\$1" "\$1.objs" | while IFS='|' read -r f objs; do
  [ -z "\$objs" ] || mutool extract "\$f" \$objs > /dev/null 2>&1 || true
done
EOF
chmod +x "$work"/*.sh
image_objects() {
  pdfimages -list "$1" 2>/dev/null | awk 'NR > 2 && $11 !~ /^\[/ { print $11 }' | sort -un | tr '\n' ' '
}

for set in corpus photos_jpeg photos_png; do
  list=$work/$set.txt
  [ "$set" = corpus ] || echo "$work/$set.pdf" > "$list"
  [ -s "$list" ] || continue
  while read -r f; do image_objects "$f"; echo; done < "$list" > "$list.objs"
  hyperfine -w 1 -r 3 --export-json "$work/$set.json" \
    -n "ours $set" "$work/ours.sh $list" \
    -n "pdfimages -png $set" "$work/pdfimages.sh $list -png" \
    -n "pdfimages -all $set" "$work/pdfimages.sh $list -all" \
    -n "mutool extract $set" "$work/mutool.sh $list"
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

$py - "$work" <<'PY'
import json, sys
work = sys.argv[1]
for s in ("corpus", "photos_jpeg", "photos_png"):
    try:
        runs = {r["command"].rsplit(" ", 1)[0]: r["mean"] for r in json.load(open(f"{work}/{s}.json"))["results"]}
    except FileNotFoundError:
        continue
    ours = runs["ours"]
    for peer in ("pdfimages -png", "pdfimages -all", "mutool extract"):
        t = runs[peer]
        print(f"{s}: {peer} {t:.3f} s / ours {ours:.3f} s = {t / ours:.2f}x")
PY

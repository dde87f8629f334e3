#!/usr/bin/env bash
# JPEG and fax decoding side by side with their peers, whole process, in one run:
#   - a 24-megapixel photo-like image (6000 x 4000, 4:2:0, q85), baseline and progressive:
#     our image_decode against `djpeg -nosmooth` (the same fast upsampling);
#   - the pass-through check of the same files (check_jpeg: every scan read, no samples made)
#     against our own full decode: CPU time (user + system) and peak memory;
#   - ten 300 dpi A4 G4 pages (2480 x 3508): our image_decode of the raw strip (ten times)
#     against `tiffcp -c none` of a ten-page G4 TIFF;
# each the median of RUNS runs, ours and the peer taking turns, with the ratio; then peak memory
# of the JPEG runs, and the in-process comparison with tjDecompress2 (jpeg_bench) when built.
#   bench/images_vs_peers.sh BUILD_DIR [WORK_DIR] [RUNS]
set -euo pipefail
build=${1:?usage: images_vs_peers.sh BUILD_DIR [WORK_DIR] [RUNS]}
work=${2:-$(mktemp -d)}
RUNS=${3:-7}
tool=$build/bench/image_decode
py=/usr/bin/python3
[ -x "$tool" ] || { echo "no $tool: build the image_decode target first" >&2; exit 2; }
for t in cjpeg djpeg tiffcp pnmtotiff; do
  command -v "$t" >/dev/null || { echo "$t not installed" >&2; exit 2; }
done
mkdir -p "$work"
. "$(dirname "$0")/timing.sh"

$py "$(dirname "$0")/make_photo.py" "$work"
$py - "$work" <<'PY'
import sys, numpy as np
work = sys.argv[1]
rng = np.random.default_rng(1)
ph, pw = 3508, 2480
page = np.zeros((ph, pw), np.uint8)
for r in range(200, 3300, 48):                      # text-like lines of glyph blocks
    for cx in range(150, 2300, 26):
        if rng.random() < 0.8:
            page[r:r + 30, cx:cx + int(rng.integers(8, 22))] = 1
page[3350:3450, 150:2300] = rng.random((100, 2150)) < 0.5  # a noisy strip
with open(f"{work}/page.pbm", "wb") as f:
    f.write(b"P4\n%d %d\n" % (pw, ph))
    f.write(np.packbits(page, axis=1).tobytes())
PY
cjpeg -quality 85 -outfile "$work/photo_baseline.jpg" "$work/photo.ppm"
cjpeg -quality 85 -progressive -outfile "$work/photo_progressive.jpg" "$work/photo.ppm"
pnmtotiff "$work/page.pbm" > "$work/page.tif" 2>/dev/null
tiffcp -c g4 -r 100000 "$work/page.tif" "$work/page_g4.tif"
$py - "$work" <<'PY'
import sys
from PIL import Image
work = sys.argv[1]
im = Image.open(f"{work}/page_g4.tif")
off, n = im.tag_v2[273][0], im.tag_v2[279][0]
open(f"{work}/page.g4", "wb").write(open(f"{work}/page_g4.tif", "rb").read()[off:off + n])
PY
tiffcp "$work/page_g4.tif" "$work/page_g4.tif" "$work/page_g4.tif" "$work/page_g4.tif" "$work/page_g4.tif" \
  "$work/page_g4.tif" "$work/page_g4.tif" "$work/page_g4.tif" "$work/page_g4.tif" "$work/page_g4.tif" \
  "$work/pages10_g4.tif"

# Ours and the peer in turns, RUNS times each; medians and their ratio.
side_by_side() {
  local label=$1 ours_cmd=$2 peer_cmd=$3 peer_name=$4 a=() b=()
  for _ in $(seq "$RUNS"); do
    a+=("$(RUNS=1 median_ms $ours_cmd)")
    b+=("$(RUNS=1 median_ms $peer_cmd)")
  done
  local mo mp
  mo=$(printf '%s\n' "${a[@]}" | sort -n | sed -n "$(( (RUNS + 1) / 2 ))p")
  mp=$(printf '%s\n' "${b[@]}" | sort -n | sed -n "$(( (RUNS + 1) / 2 ))p")
  echo "$label: ours ${mo} ms, $peer_name ${mp} ms, ratio $(awk "BEGIN{printf \"%.2f\", $mo/$mp}")x"
}

for kind in baseline progressive; do
  f=$work/photo_$kind.jpg
  side_by_side "JPEG $kind 6000x4000" "$tool jpeg $f" "djpeg -nosmooth -outfile /dev/null $f" "djpeg -nosmooth"
done
side_by_side "G4 ten pages" "$tool g4 $work/page.g4 2480 3508 10" "tiffcp -c none $work/pages10_g4.tif $work/pages10_out.tif" \
  "tiffcp -c none"
for kind in baseline progressive; do
  f=$work/photo_$kind.jpg
  /usr/bin/time -f "ours $kind peak %M KiB" "$tool" jpeg "$f" >/dev/null
  /usr/bin/time -f "djpeg $kind peak %M KiB" djpeg -nosmooth -outfile /dev/null "$f"
done

# CPU seconds (user + system) of one run.
cpu_s() { /usr/bin/time -f "%U %S" "$@" 2>&1 >/dev/null | tail -1 | awk '{printf "%.3f", $1 + $2}'; }
for kind in baseline progressive; do
  f=$work/photo_$kind.jpg
  c=() d=()
  for _ in $(seq "$RUNS"); do
    c+=("$(cpu_s "$tool" check "$f")")
    d+=("$(cpu_s "$tool" jpeg "$f")")
  done
  mc=$(printf '%s\n' "${c[@]}" | sort -n | sed -n "$(( (RUNS + 1) / 2 ))p")
  md=$(printf '%s\n' "${d[@]}" | sort -n | sed -n "$(( (RUNS + 1) / 2 ))p")
  echo "JPEG $kind check: ${mc} s CPU against our full decode's ${md} s, ratio $(awk "BEGIN{printf \"%.2f\", $mc/$md}")x"
  /usr/bin/time -f "check $kind peak %M KiB (file $(( $(stat -c %s "$f") / 1024 )) KiB)" "$tool" check "$f" >/dev/null
done

if [ -x "$build/bench/jpeg_bench" ]; then
  TESK_BENCH_JPEG_DIR=$work "$build/bench/jpeg_bench" --benchmark_min_time=2
fi

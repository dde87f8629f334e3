#!/bin/sh
# JPEG encoding of a 24-megapixel photo-like image (6000 x 4000) at quality 75 side by side
# with libjpeg-turbo: whole process (hyperfine) our jpeg_encode against `cjpeg -baseline`, 4:2:0
# and 4:4:4, with sizes; then in process against tjCompress2 (jpeg_encode_bench) when built.
#   bench/jpeg_encode_vs_peers.sh BUILD_DIR [WORK_DIR]
set -eu
build=${1:?usage: jpeg_encode_vs_peers.sh BUILD_DIR [WORK_DIR]}
work=${2:-$(mktemp -d)}
tool=$build/bench/jpeg_encode
mkdir -p "$work"

/usr/bin/python3 - "$work" <<'PY'
import sys, numpy as np
work = sys.argv[1]
h, w = 4000, 6000
y, x = np.mgrid[0:h, 0:w].astype(np.float32)
rng = np.random.default_rng(1)
img = np.empty((h, w, 3), np.float32)
for c in range(3):
    img[..., c] = 128 + 70 * np.sin((x + 40 * c) / 180) * np.cos((y - 30 * c) / 140) + 25 * np.sin((x * 0.9 + y * 1.7) / 9)
img += rng.normal(0, 6, img.shape)
with open(f"{work}/photo.ppm", "wb") as f:
    f.write(b"P6\n%d %d\n255\n" % (w, h))
    f.write(np.clip(img, 0, 255).astype(np.uint8).tobytes())
PY

for s in 4:2:0 4:4:4; do
  case $s in 4:2:0) sample=2x2 ;; *) sample=1x1 ;; esac
  hyperfine -N -w 1 -r 5 --export-json "$work/encode_$sample.json" \
    -n "ours $s" "$tool $work/photo.ppm 75 $s $work/ours_$sample.jpg" \
    -n "cjpeg -baseline $s" "cjpeg -baseline -quality 75 -sample $sample -outfile $work/cjpeg_$sample.jpg $work/photo.ppm"
  echo "sizes $s: ours $(stat -c %s "$work/ours_$sample.jpg"), cjpeg $(stat -c %s "$work/cjpeg_$sample.jpg")"
  /usr/bin/time -f "ours $s peak %M KiB" "$tool" "$work/photo.ppm" 75 "$s" "$work/ours_$sample.jpg" >/dev/null
  /usr/bin/time -f "cjpeg $s peak %M KiB" cjpeg -baseline -quality 75 -sample "$sample" -outfile /dev/null "$work/photo.ppm"
done

if [ -x "$build/bench/jpeg_encode_bench" ]; then
  TESK_BENCH_JPEG_DIR=$work "$build/bench/jpeg_encode_bench" --benchmark_repetitions=7 --benchmark_report_aggregates_only=true
fi

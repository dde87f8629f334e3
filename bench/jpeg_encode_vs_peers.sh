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

/usr/bin/python3 "$(dirname "$0")/make_photo.py" "$work"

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

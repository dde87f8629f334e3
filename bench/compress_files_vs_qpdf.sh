#!/bin/sh
# Whole-process compress of given files (for example the texlive documentation PDFs: fiziko.pdf
# for the trailer search of cross-reference-stream files, small text files for the output
# verification) beside qpdf rewriting the same file with object streams, with hyperfine.
#   bench/compress_files_vs_qpdf.sh BUILD_DIR FILE.pdf...
set -eu
build=${1:?usage: compress_files_vs_qpdf.sh BUILD_DIR FILE.pdf...}
shift
teskpdf=$build/tools/teskpdf
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
for f in "$@"; do
  echo "== $(basename "$f") ($(stat -c %s "$f") bytes)"
  hyperfine -N -w 2 -r 10 \
    "$teskpdf run compress $f --out $out/ours.pdf" \
    "qpdf --object-streams=generate --compress-streams=y --recompress-flate $f $out/qpdf.pdf" 2>&1 |
    grep -E 'Benchmark|Time \(mean|faster'
done

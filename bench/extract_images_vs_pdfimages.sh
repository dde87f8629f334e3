#!/bin/sh
# The extractImages-against-pdfimages report: runs the oracle test (fixtures and the texlive
# corpus in TESK_TEXLIVE_DIR, default /tmp/texlive/x) and prints its table: the images per
# class of difference and every image that is not the same as pdfimages' (classes explained
# in teskpdf-core/tests/images/extract_images_compare.py).
#   bench/extract_images_vs_pdfimages.sh BUILD_DIR [TABLE.md]
set -eu
build=${1:?usage: extract_images_vs_pdfimages.sh BUILD_DIR [TABLE.md]}
table=${2:-$(mktemp --suffix=.md)}
: > "$table"
TESK_EXTRACT_IMAGES_TABLE=$table "$build/teskpdf-core/extract_images_oracle_test" \
  --gtest_filter='ExtractImagesOracle.*AgreeWithPdfimages' > /dev/null || status=$?
cat "$table"
exit "${status:-0}"

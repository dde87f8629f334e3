#!/bin/sh
# Every page of a folder of PDFs through our content interpreter (content_trace, one process
# for the whole batch with and without font loading, and one process per file) and through `mutool trace` (one process per
# file, as it takes one file), side by side in one run: wall time, peak memory, the ratio
# (theirs / ours, above 1 means we are faster), our lexing speed, and our peak memory beside
# the largest decoded content stream.
#   bench/content_vs_mutool.sh BUILD_DIR PDF_FOLDER
# The texlive documentation PDFs make a good folder:
#   apt-get download texlive-latex-recommended-doc texlive-metapost-doc; dpkg -x each into /tmp
set -eu
build=${1:?usage: content_vs_mutool.sh BUILD_DIR PDF_FOLDER}
folder=${2:?usage: content_vs_mutool.sh BUILD_DIR PDF_FOLDER}
tool=$build/bench/content_trace
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
find "$folder" -name '*.pdf' -type f | sort > "$work/list"
count=$(wc -l < "$work/list")

xargs -d '\n' /usr/bin/time -o "$work/ours.txt" -f '%e %M' "$tool" < "$work/list" > "$work/ours.out"
cat "$work/ours.out"
xargs -d '\n' /usr/bin/time -o "$work/fonts.txt" -f '%e %M' "$tool" --fonts < "$work/list" > /dev/null
/usr/bin/time -o "$work/ours_each.txt" -f '%e %M' sh -c \
  'while IFS= read -r f; do "$0" "$f" > /dev/null; done < "$1"' "$tool" "$work/list"
/usr/bin/time -o "$work/mutool.txt" -f '%e %M' sh -c \
  'while IFS= read -r f; do mutool trace "$f" > /dev/null 2>&1 || true; done < "$0"' "$work/list"

ours=$(tail -n 1 "$work/ours.txt")
fonts=$(tail -n 1 "$work/fonts.txt")
ours_each=$(tail -n 1 "$work/ours_each.txt")
mutool=$(tail -n 1 "$work/mutool.txt")
largest=$(sed -n 's/.*largest_content \([0-9]*\).*/\1/p' "$work/ours.out")
echo "$count $ours $ours_each $mutool $largest $fonts" | awk '{
  printf "%d files\n", $1
  printf "ours, one process:     %8.2f s %9.1f MiB\n", $2, $3 / 1024
  printf "ours + fonts, one process: %4.2f s %9.1f MiB\n", $9, $10 / 1024
  printf "ours, one per file:    %8.2f s %9.1f MiB (peak of one file)\n", $4, $5 / 1024
  printf "mutool trace per file: %8.2f s %9.1f MiB (peak of one file)\n", $6, $7 / 1024
  printf "speed ratio (mutool / ours per file): %.1fx; one batch: %.1fx\n", $6 / $4, $6 / $2
  printf "largest decoded content stream %.1f MiB; our per-file peak / it: %.1f\n", $8 / 1048576, $5 * 1024 / $8 }'

#!/bin/sh
# extractText and search over every PDF of a folder, one process per file, beside the peers in
# one run: pdftotext -raw and mutool draw -F txt for text, pdftotext | grep -oi for search.
# Prints wall time and peak memory (of one file) and the ratios (peer / ours, above 1 means
# we are faster).
#   bench/text_vs_peers.sh BUILD_DIR PDF_FOLDER [WORD]
# The texlive documentation PDFs make a good folder:
#   apt-get download texlive-latex-recommended-doc texlive-metapost-doc; dpkg -x each into /tmp
set -eu
build=${1:?usage: text_vs_peers.sh BUILD_DIR PDF_FOLDER [WORD]}
folder=${2:?usage: text_vs_peers.sh BUILD_DIR PDF_FOLDER [WORD]}
word=${3:-the}
tool=$build/tools/teskpdf
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
find "$folder" -name '*.pdf' -type f | sort > "$work/list"
count=$(wc -l < "$work/list")

run() {  # name, then the command for one file ($f)
  name=$1
  shift
  /usr/bin/time -o "$work/$name.txt" -f '%e %M' sh -c \
    'while IFS= read -r f; do eval "$0" > /dev/null 2>&1 || true; done < "$1"' "$*" "$work/list"
  tail -n 1 "$work/$name.txt"
}
limits='{"includeWords":false,"limits":{"maxOutputChars":1000000000,"maxPages":100000}}'
ours=$(run ours "\"$tool\" run extractText \"\$f\" --options '$limits'")
pdftotext=$(run pdftotext "pdftotext -raw \"\$f\" -")
mutool=$(run mutool "mutool draw -q -F txt -o - \"\$f\"")
search=$(run search "\"$tool\" run search \"\$f\" --options '{\"query\":\"$word\",\"maxMatches\":1,\"limits\":{\"maxPages\":100000}}'")
grep=$(run grep "pdftotext \"\$f\" - | grep -oi \"$word\" | wc -l")
echo "$count $ours $pdftotext $mutool $search $grep" | awk '{
  printf "%d files\n", $1
  printf "extractText:          %8.2f s %9.1f MiB\n", $2, $3 / 1024
  printf "pdftotext -raw:       %8.2f s %9.1f MiB\n", $4, $5 / 1024
  printf "mutool draw -F txt:   %8.2f s %9.1f MiB\n", $6, $7 / 1024
  printf "search:               %8.2f s %9.1f MiB\n", $8, $9 / 1024
  printf "pdftotext | grep -oi: %8.2f s %9.1f MiB\n", $10, $11 / 1024
  faster = $4 < $6 ? $4 : $6
  printf "extractText ratio (faster peer / ours): %.2fx; search ratio: %.2fx\n", faster / $2, $10 / $8 }'

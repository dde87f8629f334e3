#!/bin/sh
# extractText and search over every PDF of a folder, one process per file, beside the peers in
# one run: without words pdftotext -raw and mutool draw -F txt, with words and lines (the
# default options) pdftotext -bbox-layout and mutool draw -F stext, and pdftotext | grep -oi
# for search. Then the same over one 10,000-page document made of the folder's pages with
# qpdf --pages. Prints wall time and peak memory (of one file) and the ratios (peer / ours,
# above 1 means we are faster), and for the large document our peak memory beside its
# targets: twice the input plus the largest page's content without words, and the reply-size
# limit (maxOutputBytes) plus that with words.
#   bench/text_vs_peers.sh BUILD_DIR PDF_FOLDER [WORD]
# TEXT_ROUNDS=N runs the three extractText-without-words commands over the folder N times in
# turns and sums them (a shared machine's load then falls on all three alike); FOLDER_ONLY=1
# leaves out the 10,000-page document.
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
  /usr/bin/time -o "$work/$name.txt" -f '%e %M %U %S' sh -c \
    'while IFS= read -r f; do eval "$0" > /dev/null 2>&1 || true; done < "$1"' "$*" "$work/list"
  tail -n 1 "$work/$name.txt"
}
[ "$count" -gt 0 ] || { echo "text_vs_peers.sh: no PDF found under $folder"; exit 1; }
limits='{"includeWords":false,"limits":{"maxOutputChars":1000000000,"maxPages":100000}}'
reply_limit=4000000000
words='{"limits":{"maxOutputChars":1000000000,"maxPages":100000,"maxOutputBytes":'$reply_limit'}}'
rounds=${TEXT_ROUNDS:-1}
ours_all='' pdftotext_all='' mutool_all=''
i=0
while [ "$i" -lt "$rounds" ]; do
  ours_all="$ours_all $(run ours "\"$tool\" run extractText \"\$f\" --options '$limits'")"
  pdftotext_all="$pdftotext_all $(run pdftotext "pdftotext -raw \"\$f\" -")"
  mutool_all="$mutool_all $(run mutool "mutool draw -q -F txt -o - \"\$f\"")"
  i=$((i + 1))
done
# Summed wall seconds, largest peak KB, summed CPU seconds of the rounds.
total() { echo "$*" | awk '{ for (i = 1; i <= NF; i += 4) { w += $i; if ($(i+1) > m) m = $(i+1); c += $(i+2) + $(i+3) } printf "%.2f %d %.2f", w, m, c }'; }
ours=$(total $ours_all)
pdftotext=$(total $pdftotext_all)
mutool=$(total $mutool_all)
w_ours=$(run w_ours "\"$tool\" run extractText \"\$f\" --options '$words'")
w_pdftotext=$(run w_pdftotext "pdftotext -bbox-layout \"\$f\" -")
w_mutool=$(run w_mutool "mutool draw -q -F stext -o - \"\$f\"")
search=$(run search "\"$tool\" run search \"\$f\" --options '{\"query\":\"$word\",\"maxMatches\":1,\"limits\":{\"maxPages\":100000}}'")
grep=$(run grep "pdftotext \"\$f\" - | grep -oi \"$word\" | wc -l")
echo "$count $rounds $ours $pdftotext $mutool $search $grep" | awk '{
  printf "%d files; without words, %d round(s) in turns, summed (wall, peak of one file, CPU)\n", $1, $2
  printf "extractText:          %8.2f s %9.1f MiB %8.2f s CPU\n", $3, $4 / 1024, $5
  printf "pdftotext -raw:       %8.2f s %9.1f MiB %8.2f s CPU\n", $6, $7 / 1024, $8
  printf "mutool draw -F txt:   %8.2f s %9.1f MiB %8.2f s CPU\n", $9, $10 / 1024, $11
  printf "search:               %8.2f s %9.1f MiB\n", $12, $13 / 1024
  printf "pdftotext | grep -oi: %8.2f s %9.1f MiB\n", $16, $17 / 1024
  faster = $6 < $9 ? $6 : $9
  cpu = $8 < $11 ? $8 : $11
  printf "extractText ratio (faster peer / ours): %.2fx wall, %.2fx CPU; search ratio: %.2fx\n", faster / $3, cpu / $5, $16 / $12 }'
echo "$w_ours $w_pdftotext $w_mutool" | awk '{
  printf "extractText with words:  %8.2f s %9.1f MiB %8.2f s CPU\n", $1, $2 / 1024, $3 + $4
  printf "pdftotext -bbox-layout:  %8.2f s %9.1f MiB %8.2f s CPU\n", $5, $6 / 1024, $7 + $8
  printf "mutool draw -F stext:    %8.2f s %9.1f MiB %8.2f s CPU\n", $9, $10 / 1024, $11 + $12
  faster = $5 < $9 ? $5 : $9
  cpu = $7 + $8 < $11 + $12 ? $7 + $8 : $11 + $12
  printf "extractText with words ratio (faster peer / ours): %.2fx wall, %.2fx CPU\n", faster / $1, cpu / ($3 + $4) }'

[ "${FOLDER_ONLY:-0}" = 1 ] && exit 0
# One 10,000-page document: the folder's files (those qpdf reads) in turn, cut at 10,000 pages.
while IFS= read -r f; do
  qpdf --show-npages "$f" > /dev/null 2>&1 && printf '%s\n' "$f"
done < "$work/list" > "$work/readable"
xargs -d '\n' sh -c 'qpdf --empty --warning-exit-0 --pages "$@" -- "$0" 2> /dev/null' "$work/all.pdf" < "$work/readable"
set -- "$work/all.pdf"
n=$(qpdf --show-npages "$work/all.pdf")
total=$n
while [ "$total" -lt 10000 ]; do set -- "$@" "$work/all.pdf"; total=$((total + n)); done
qpdf --empty --warning-exit-0 --pages "$@" -- "$work/twice.pdf" 2> /dev/null
qpdf --empty --warning-exit-0 --pages "$work/twice.pdf" 1-10000 -- "$work/big.pdf" 2> /dev/null
rm -f "$work/all.pdf" "$work/twice.pdf"
big=$work/big.pdf
size=$(stat -c %s "$big")
largest=$("$build/bench/content_trace" "$big" | sed -n 's/.*largest_content \([0-9]*\).*/\1/p')
once() {  # name, then the command
  name=$1
  shift
  /usr/bin/time -o "$work/$name.txt" -f '%e %M' sh -c "{ $*; } > /dev/null 2>&1 || true"
  tail -n 1 "$work/$name.txt"
}
b_ours=$(once b_ours "\"$tool\" run extractText \"$big\" --options '$limits'")
b_pdftotext=$(once b_pdftotext "pdftotext -raw \"$big\" -")
b_mutool=$(once b_mutool "mutool draw -q -F txt -o - \"$big\"")
w_b_ours=$(once w_b_ours "\"$tool\" run extractText \"$big\" --options '$words'")
w_b_pdftotext=$(once w_b_pdftotext "pdftotext -bbox-layout \"$big\" -")
w_b_mutool=$(once w_b_mutool "mutool draw -q -F stext -o - \"$big\"")
b_search=$(once b_search "\"$tool\" run search \"$big\" --options '{\"query\":\"$word\",\"maxMatches\":1,\"limits\":{\"maxPages\":100000}}'")
b_grep=$(once b_grep "pdftotext \"$big\" - | grep -oi \"$word\" | wc -l")
echo "$(qpdf --show-npages "$big") $size $largest $b_ours $b_pdftotext $b_mutool $b_search $b_grep" | awk '{
  printf "one document of %d pages, %.1f MiB, largest page content %.1f MiB\n", $1, $2 / 1048576, $3 / 1048576
  printf "extractText:          %8.2f s %9.1f MiB\n", $4, $5 / 1024
  printf "pdftotext -raw:       %8.2f s %9.1f MiB\n", $6, $7 / 1024
  printf "mutool draw -F txt:   %8.2f s %9.1f MiB\n", $8, $9 / 1024
  printf "search:               %8.2f s %9.1f MiB\n", $10, $11 / 1024
  printf "pdftotext | grep -oi: %8.2f s %9.1f MiB\n", $12, $13 / 1024
  faster = $6 < $8 ? $6 : $8
  printf "extractText ratio (faster peer / ours): %.2fx; search ratio: %.2fx\n", faster / $4, $12 / $10
  target = (2 * $2 + $3) / 1048576
  peak = ($5 > $11 ? $5 : $11) / 1024
  printf "peak memory %.1f MiB, target under %.1f MiB (2 x input + largest page content): %s\n", peak, target,
         peak < target ? "met" : "not met" }'
echo "$largest $reply_limit $w_b_ours $w_b_pdftotext $w_b_mutool" | awk '{
  printf "extractText with words:  %8.2f s %9.1f MiB\n", $3, $4 / 1024
  printf "pdftotext -bbox-layout:  %8.2f s %9.1f MiB\n", $5, $6 / 1024
  printf "mutool draw -F stext:    %8.2f s %9.1f MiB\n", $7, $8 / 1024
  faster = $5 < $7 ? $5 : $7
  printf "extractText with words ratio (faster peer / ours): %.2fx\n", faster / $3
  target = ($2 + $1) / 1048576
  printf "peak memory with words %.1f MiB, target under %.1f MiB (maxOutputBytes + largest page content): %s\n",
         $4 / 1024, target, $4 / 1024 < target ? "met" : "not met" }'

#!/bin/sh
# extractText's printed forms, whole process, in one run: `--text` beside the same job with
# "includeWords": false (the text alone, which --text prints), and the reply with words beside
# its memory target (twice the printed reply plus the job's own working set, taken as the
# peak of the run without words), with `mutool draw -F stext` for scale. Median wall time,
# CPU and the peak memory of that run.
#   bench/text_reply_memory.sh [BUILD_DIR] [RUNS] [FILE.pdf...]
# Default files: texlive's memman.pdf and lwarp.pdf. A 10,000-page file with words is a good
# third (bench/text_vs_peers.sh shows how to make one from the texlive folder).
set -eu
build=${1:-build}
runs=${2:-3}
[ $# -ge 2 ] && shift 2 || shift $#
tex=${TESK_TEXLIVE_DIR:-/tmp/texlive/x}/usr/share/doc/texlive-doc/latex
[ $# -gt 0 ] || set -- "$tex/memoir/memman.pdf" "$tex/lwarp/lwarp.pdf"
tool=$build/tools/teskpdf
[ -x "$tool" ] || { echo "no $tool: build first" >&2; exit 2; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
limits='"limits":{"maxOutputChars":1000000000,"maxPages":100000,"maxOutputBytes":4000000000}'

# "wall_s cpu_s peak_kb" of the median (by wall time) of $runs runs; stdout to $work/out.
measure() {
  i=0
  : > "$work/rows"
  while [ "$i" -lt "$runs" ]; do
    /usr/bin/time -o "$work/t" -f '%e %U %S %M' "$@" > "$work/out" 2> /dev/null || true
    awk '{printf "%.2f %.2f %d\n", $1, $2 + $3, $4}' "$work/t" >> "$work/rows"
    i=$((i + 1))
  done
  sort -n "$work/rows" | sed -n "$(( (runs + 1) / 2 ))p"
}

for f in "$@"; do
  [ -f "$f" ] || { echo "no $f" >&2; exit 2; }
  echo "$(basename "$f"), $runs runs each (wall s, CPU s, peak KB)"
  text=$(measure "$tool" run extractText "$f" --options "{$limits}" --text)
  off=$(measure "$tool" run extractText "$f" --options "{\"includeWords\":false,$limits}")
  words=$(measure "$tool" run extractText "$f" --options "{$limits}")
  reply=$(wc -c < "$work/out")
  stext=$(measure mutool draw -q -F stext -o - "$f")
  echo "$text $off $words $reply $stext" | awk '{
    printf "  --text:                %7.2f s %7.2f s CPU %9d KB\n", $1, $2, $3
    printf "  includeWords false:    %7.2f s %7.2f s CPU %9d KB\n", $4, $5, $6
    printf "  --text / words off:    %.2fx wall, %.2fx CPU, %.2fx memory (target at most 1.1x)\n", $1 / $4, $2 / $5, $3 / $6
    printf "  with words:            %7.2f s %7.2f s CPU %9d KB, reply %.1f MiB\n", $7, $8, $9, $10 / 1048576
    printf "  mutool draw -F stext:  %7.2f s %7.2f s CPU %9d KB\n", $11, $12, $13
    target = 2 * $10 / 1024 + $6
    printf "  peak with words %.1f MiB = %.2fx the reply; target 2 x reply + working set %.1f MiB: %s\n",
           $9 / 1024, $9 * 1024 / $10, target / 1024, $9 <= target ? "met" : "not met" }'
done

#!/bin/bash
# Whole-process compress of given files (for example the texlive documentation PDFs: fiziko.pdf
# for the trailer search of cross-reference-stream files, small text files for the output
# verification) beside qpdf rewriting the same file with object streams, with hyperfine; then
# the peak memory (maximum resident set size) and wall time of compress, protect and unprotect
# beside `mutool clean` and qpdf on the same file, in the same run, as multiples of the input.
#   bench/compress_files_vs_qpdf.sh BUILD_DIR FILE.pdf...
#   MEMORY_ONLY=1 skips hyperfine; RUNS (default 3) runs per memory figure, the median kept.
set -euo pipefail
build=${1:?usage: compress_files_vs_qpdf.sh BUILD_DIR FILE.pdf...}
shift
[ $# -gt 0 ] || { echo "no input files given" >&2; exit 2; }
teskpdf=$build/tools/teskpdf
[ -x "$teskpdf" ] || { echo "missing $teskpdf" >&2; exit 2; }
RUNS=${RUNS:-3}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

if [ -z "${MEMORY_ONLY:-}" ]; then
  for f in "$@"; do
    echo "== $(basename "$f") ($(stat -c %s "$f") bytes)"
    hyperfine -N -w 2 -r 10 \
      "$teskpdf run compress $f --out $out/ours.pdf" \
      "qpdf --object-streams=generate --compress-streams=y --recompress-flate $f $out/qpdf.pdf" 2>&1 |
      grep -E 'Benchmark|Time \(mean|faster'
  done
fi

# "seconds peak_kb" of one command: the median of RUNS runs (each figure its own median).
measure() {
  local secs=() peaks=()
  for _ in $(seq "$RUNS"); do
    /usr/bin/time -f "%e %M" -o "$out/time.txt" "$@" >/dev/null 2>&1 || true
    read -r s p < <(tail -n 1 "$out/time.txt")
    secs+=("$s")
    peaks+=("$p")
  done
  local mid=$(( (RUNS + 1) / 2 ))
  echo "$(printf '%s\n' "${secs[@]}" | sort -g | sed -n "${mid}p") $(printf '%s\n' "${peaks[@]}" | sort -n | sed -n "${mid}p")"
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else printf "-" }'; }

echo
echo "peak memory (MB and multiple of the input) and wall time, median of $RUNS runs"
printf '%-22s %-10s %9s %8s %7s %12s %12s\n' file command "peak MB" "x input" "s" "peak/mutool" "s/mutool"
for f in "$@"; do
  in_bytes=$(stat -c %s "$f")
  read -r m_s m_kb < <(measure mutool clean "$f" "$out/mutool.pdf")
  read -r q_s q_kb < <(measure qpdf --object-streams=generate --compress-streams=y --recompress-flate "$f" "$out/qpdf.pdf")
  row() {  # NAME SECONDS PEAK_KB
    printf '%-22s %-10s %9s %8s %7s %12s %12s\n' "$(basename "$f" | cut -c1-22)" "$1" \
      "$(awk -v k="$3" 'BEGIN { printf "%.1f", k / 1024 }')" "$(ratio "$(( $3 * 1024 ))" "$in_bytes")" "$2" \
      "$(ratio "$3" "$m_kb")" "$(ratio "$2" "$m_s")"
  }
  row "mutool" "$m_s" "$m_kb"
  row "qpdf" "$q_s" "$q_kb"
  for job in compress protect unprotect; do
    opts='{}'
    [ "$job" = protect ] && opts='{"openPassword":"bench"}'
    read -r t_s t_kb < <(measure "$teskpdf" run "$job" "$f" --options "$opts" --out "$out/$job.pdf")
    row "$job" "$t_s" "$t_kb"
  done
done

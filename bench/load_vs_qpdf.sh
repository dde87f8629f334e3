#!/bin/sh
# Loading side by side with `qpdf --check`: makes a 10,000-page file and a 500,000-object file
# (classic and object-stream forms; qpdf makes the page copies and the object streams), then for each file prints the
# wall time and peak memory of one load-and-walk by load_bench and of `qpdf --check`, and
# runs the Google Benchmark comparison.
#   bench/load_vs_qpdf.sh BUILD_DIR [WORK_DIR]
set -eu
build=${1:?usage: load_vs_qpdf.sh BUILD_DIR [WORK_DIR]}
work=${2:-$(mktemp -d)}
here=$(cd "$(dirname "$0")" && pwd)
bench=$build/bench/load_bench
mkdir -p "$work"

"$here/make_large_pdfs.sh" "$work"

printf '%-26s %12s %8s | %10s %10s %8s | %10s %10s %8s\n' file bytes objects \
  "ours s" "ours MiB" "x size" "qpdf s" "qpdf MiB" "x size"
for f in "$work"/*.pdf; do
  size=$(stat -c %s "$f")
  objects=$(qpdf --show-xref "$f" | wc -l)
  /usr/bin/time -o "$work/time.txt" -f '%e %M' "$bench" --once "$f" >/dev/null
  ours=$(tail -n 1 "$work/time.txt")
  /usr/bin/time -o "$work/time.txt" -f '%e %M' qpdf --check "$f" >/dev/null 2>&1 || true
  theirs=$(tail -n 1 "$work/time.txt")
  echo "$(basename "$f") $size $objects $ours $theirs" | awk '{
    printf "%-26s %12d %8d | %10.2f %10.1f %8.2f | %10.2f %10.1f %8.2f\n",
      $1, $2, $3, $4, $5 / 1024, $5 * 1024 / $2, $6, $7 / 1024, $7 * 1024 / $2 }'
done
TESK_LOAD_BENCH_DIR=$work "$bench" --benchmark_counters_tabular=true

#!/bin/sh
# Load plus unchanged write side by side with `qpdf IN OUT`, on the files of load_vs_qpdf.sh:
# a 10,000-page file and a 500,000-object file, classic and object-stream forms, made at run
# time. For each file prints wall time and peak memory of one whole-process run of ours
# (load_write: every object, source bytes reused, no compression) and of qpdf, the ratios
# (ours / qpdf, below 1 is better), and whether qpdf --check accepts our output.
#   bench/load_write_vs_qpdf.sh BUILD_DIR [WORK_DIR]
set -eu
build=${1:?usage: load_write_vs_qpdf.sh BUILD_DIR [WORK_DIR]}
work=${2:-$(mktemp -d)}
here=$(cd "$(dirname "$0")" && pwd)
tool=$build/bench/load_write
mkdir -p "$work/out"

"$here/make_large_pdfs.sh" "$work"

printf '%-26s %12s | %8s %9s | %8s %9s | %7s %7s | %s\n' file bytes \
  "ours s" "ours MiB" "qpdf s" "qpdf MiB" "x time" "x mem" check
for f in "$work"/pages10k_classic.pdf "$work"/pages10k_objstm.pdf "$work"/objects500k_classic.pdf \
         "$work"/objects500k_objstm.pdf; do
  name=$(basename "$f" .pdf)
  size=$(stat -c %s "$f")
  /usr/bin/time -o "$work/time.txt" -f '%e %M' "$tool" "$f" "$work/out/${name}_ours.pdf"
  ours=$(tail -n 1 "$work/time.txt")
  /usr/bin/time -o "$work/time.txt" -f '%e %M' qpdf "$f" "$work/out/${name}_qpdf.pdf" || true
  theirs=$(tail -n 1 "$work/time.txt")
  if qpdf --check "$work/out/${name}_ours.pdf" >/dev/null 2>&1; then check=ok; else check=FAILED; fi
  echo "$name $size $ours $theirs $check" | awk '{
    t = ($5 > 0) ? $3 / $5 : 0
    printf "%-26s %12d | %8.2f %9.1f | %8.2f %9.1f | %7.2f %7.2f | %s\n",
      $1, $2, $3, $4 / 1024, $5, $6 / 1024, t, $4 / $6, $7 }'
done

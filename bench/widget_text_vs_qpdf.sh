#!/bin/sh
# Appearances for a form of 2,000 text fields (made by make_form_pdf.py), side by side with
# `qpdf --generate-appearances`: wall time and peak memory of one whole-process run of ours
# (widget_text: load, draw every field through one appearance context, embed the Liberation
# subsets, write) and of qpdf (which draws with the form's own /DR font and embeds nothing),
# the ratios (ours / qpdf, below 1 is better), the time per field of each, and whether
# qpdf --check accepts our output.
#   bench/widget_text_vs_qpdf.sh BUILD_DIR [WORK_DIR] [FIELDS]
set -eu
build=${1:?usage: widget_text_vs_qpdf.sh BUILD_DIR [WORK_DIR] [FIELDS]}
work=${2:-$(mktemp -d)}
fields=${3:-2000}
here=$(cd "$(dirname "$0")" && pwd)
fonts=/usr/share/fonts/truetype/liberation2
mkdir -p "$work"
in=$work/form$fields.pdf
/usr/bin/python3 "$here/make_form_pdf.py" "$in" "$fields"

/usr/bin/time -o "$work/time.txt" -f '%e %M' "$build/bench/widget_text" "$in" "$work/ours.pdf" "$fonts" >/dev/null
ours=$(tail -n 1 "$work/time.txt")
/usr/bin/time -o "$work/time.txt" -f '%e %M' qpdf --generate-appearances "$in" "$work/qpdf.pdf" || true
theirs=$(tail -n 1 "$work/time.txt")
if qpdf --check "$work/ours.pdf" >/dev/null 2>&1; then check=ok; else check=FAILED; fi
printf '%-10s | %8s %9s %9s | %8s %9s %9s | %7s %7s | %s\n' fields "ours s" "ours MiB" "us/field" \
  "qpdf s" "qpdf MiB" "us/field" "x time" "x mem" check
echo "$fields $ours $theirs $check" | awk '{
  t = ($4 > 0) ? $2 / $4 : 0
  printf "%-10d | %8.2f %9.1f %9.1f | %8.2f %9.1f %9.1f | %7.2f %7.2f | %s\n",
    $1, $2, $3 / 1024, $2 * 1e6 / $1, $4, $5 / 1024, $4 * 1e6 / $1, t, $3 / $5, $6 }'

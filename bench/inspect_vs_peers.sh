#!/usr/bin/env bash
# The inspect report, whole process (teskpdf run inspect), beside the peers' way to learn the
# same facts: pdfinfo (pages, sizes, rotation, information) and qpdf --json (objects, forms,
# encryption, outlines) run one after the other.
#
# Usage: bench/inspect_vs_peers.sh [BUILD_DIR] [RUNS] [FILE.pdf...]
#   BUILD_DIR  the build tree holding tools/teskpdf (default: build)
#   RUNS       timed runs per command; the median is reported (default: 5)
#   FILE.pdf   default: lwarp.pdf and the largest texlive manuals
set -euo pipefail

BUILD=${1:-build}
RUNS=${2:-5}
shift 2 2>/dev/null || shift $#
TESKPDF=$BUILD/tools/teskpdf
TEXLIVE=${TESK_TEXLIVE_DIR:-/tmp/texlive/x}
[ -x "$TESKPDF" ] || { echo "no $TESKPDF: build first" >&2; exit 2; }
for tool in pdfinfo qpdf; do command -v $tool >/dev/null || { echo "$tool not installed" >&2; exit 2; }; done
files=("$@")
if [ ${#files[@]} -eq 0 ]; then
  files=("$TEXLIVE/usr/share/doc/texlive-doc/latex/lwarp/lwarp.pdf")
  while IFS= read -r f; do files+=("$f"); done < <(find "$TEXLIVE" -name '*.pdf' -size +2M | sort | head -3)
fi

. "$(dirname "$0")/timing.sh"

peers() { pdfinfo -f 1 -l 100000 "$1"; qpdf --json "$1"; }

for f in "${files[@]}"; do
  [ -f "$f" ] || continue
  pages=$(pdfinfo "$f" 2>/dev/null | awk '/^Pages:/{print $2}')
  ours=$(median_ms "$TESKPDF" run inspect "$f")
  theirs=$(median_ms peers "$f")
  echo "$(basename "$f") ($pages pages): inspect ${ours} ms, pdfinfo + qpdf --json ${theirs} ms, ratio $(awk "BEGIN{printf \"%.2f\", $ours/$theirs}")"
done

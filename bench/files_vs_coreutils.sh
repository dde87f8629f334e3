#!/bin/sh
# Document files beside coreutils, in one run:
#  - the version of a 300 MB file (one read with SHA-256) against `sha256sum`;
#  - save in place of a 100 MB document end to end through `tesk --headless-stdio` (base64
#    body, version checks, temporary file, fsync, replacement) against `cp` + `sync`;
#  - the same save called directly (no transport), best of three, against `cp` + `sync`;
#  - the peak memory growth of saving a 300 MB document beyond its request body.
#   bench/files_vs_coreutils.sh BUILD_DIR [WORK_DIR]
set -eu
build=${1:?usage: files_vs_coreutils.sh BUILD_DIR [WORK_DIR]}
work=${2:-$(mktemp -d)}
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$work"
export APPDATA="$work/appdata"

make_pdf() {  # PATH MIB: a PDF header, then incompressible filler
  printf '%%PDF-1.7\n' > "$1"
  head -c "$(( $2 * 1000000 ))" /dev/urandom >> "$1"
}
make_pdf "$work/v300.pdf" 300
make_pdf "$work/s100.pdf" 100

cat "$work/v300.pdf" > /dev/null  # both runs read from the page cache
best() {  # COMMAND...: the best wall time of three runs, in seconds
  b=""
  for _ in 1 2 3; do
    /usr/bin/time -o "$work/t" -f '%e' "$@" > /dev/null
    t=$(cat "$work/t")
    if [ -z "$b" ] || [ "$(echo "$t < $b" | bc)" = 1 ]; then b=$t; fi
  done
  echo "$b"
}
ours=$(best "$build/bench/file_save" version "$work/v300.pdf")
peer=$(best sha256sum "$work/v300.pdf")
echo "file_version 300 MB: ours ${ours}s, sha256sum ${peer}s, ratio $(echo "scale=2; $ours / $peer" | bc)"

/usr/bin/python3 "$here/save_in_place_driver.py" "$build/src/tesk" "$work/s100.pdf" "$work"

ours=""; peer=""
for _ in 1 2 3; do
  t=$("$build/bench/file_save" save "$work/s100.pdf" | sed -n 's/.*save_s \([0-9.]*\).*/\1/p')
  if [ -z "$ours" ] || [ "$(echo "$t < $ours" | bc)" = 1 ]; then ours=$t; fi
  rm -f "$work/s100.cp"
  /usr/bin/time -o "$work/t" -f '%e' sh -c 'cp "$1" "$2" && sync' sh "$work/s100.pdf" "$work/s100.cp"
  t=$(cat "$work/t")
  if [ -z "$peer" ] || [ "$(echo "$t < $peer" | bc)" = 1 ]; then peer=$t; fi
done
rm -f "$work/s100.cp"
echo "save_in_place 100 MB (direct): ours ${ours}s, cp+sync ${peer}s, ratio $(echo "scale=2; $ours / $peer" | bc)"

"$build/bench/file_save" save "$work/v300.pdf"

#!/bin/sh
# Printing a 100-page text document end to end to a file-backed queue of a private cupsd
# (render, raster document, spool) beside `pdftoppm -r 300` of the same pages alone, the
# renderer being the floor. Prints wall time and peak memory of both and the ratios.
#   bench/print_vs_pdftoppm.sh BUILD_DIR [WORK_DIR]     (as root: cupsd's children run as lp)
set -eu
build=${1:?usage: print_vs_pdftoppm.sh BUILD_DIR [WORK_DIR]}
work=${2:-$(mktemp -d)}
tool=$build/bench/print_main
port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
mkdir -p "$work/spool" "$work/cache" "$work/state" "$work/log" "$work/out" "$work/render" "$work/home"
chown lp "$work/spool" "$work/cache" "$work/log" "$work/out"
cat > "$work/cupsd.conf" <<CONF
Listen 127.0.0.1:$port
LogLevel warn
ErrorPolicy abort-job
Browsing No
WebInterface No
<Location />
  Order allow,deny
  Allow all
</Location>
<Policy default>
  <Limit All>
    Order allow,deny
    Allow all
  </Limit>
</Policy>
CONF
cat > "$work/cups-files.conf" <<CONF
FileDevice Yes
ServerRoot $work
RequestRoot $work/spool
CacheDir $work/cache
StateDir $work/state
TempDir $work/spool
ErrorLog $work/log/error_log
AccessLog $work/log/access_log
PageLog $work/log/page_log
User lp
Group lp
Sandboxing Relaxed
CONF
/usr/sbin/cupsd -f -c "$work/cupsd.conf" -s "$work/cups-files.conf" &
cupsd=$!
trap 'kill $cupsd 2>/dev/null || true' EXIT
export CUPS_SERVER=127.0.0.1:$port HOME=$work/home
i=0
until /usr/sbin/lpadmin -p Bench -E -v "file://$work/out/bench.out" -m raw 2>/dev/null; do
  i=$((i + 1)); [ $i -lt 100 ] || { echo "cupsd did not start" >&2; exit 1; }; sleep 0.1
done

# 100 Letter pages of text.
/usr/bin/python3 - "$work/text100.pdf" <<'PY'
import sys
objs = ["<< /Type /Catalog /Pages 2 0 R >>", None, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"]
kids = []
for p in range(100):
    lines = "".join("(Line %d of page %d: the quick brown fox jumps over the lazy dog.) Tj T* " % (l, p + 1)
                    for l in range(50))
    content = "BT /F1 11 Tf 13 TL 54 740 Td " + lines + "ET"
    objs.append("<< /Length %d >>\nstream\n%s\nendstream" % (len(content), content))
    objs.append("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >>"
                " /Contents %d 0 R >>" % len(objs))
    kids.append("%d 0 R" % len(objs))
objs[1] = "<< /Type /Pages /Kids [%s] /Count 100 >>" % " ".join(kids)
out, offsets = "%PDF-1.4\n", []
for i, o in enumerate(objs):
    offsets.append(len(out))
    out += "%d 0 obj\n%s\nendobj\n" % (i + 1, o)
xref = len(out)
out += "xref\n0 %d\n0000000000 65535 f \n" % (len(objs) + 1) + "".join("%010d 00000 n \n" % o for o in offsets)
out += "trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objs) + 1, xref)
open(sys.argv[1], "w").write(out)
PY

/usr/bin/time -o "$work/time.txt" -f '%e %M' pdftoppm -r 300 -cropbox "$work/text100.pdf" "$work/render/p"
floor=$(tail -n 1 "$work/time.txt")
/usr/bin/time -o "$work/time.txt" -f '%e %M' "$tool" "$work/text100.pdf" Bench
ours=$(tail -n 1 "$work/time.txt")
spooled=$(ls -l "$work/spool"/d* 2>/dev/null | awk '{s += $5} END {print s + 0}')
echo "$ours $floor $spooled" | awk '{
  printf "%-22s %8s %9s\n", "", "s", "peak MiB"
  printf "%-22s %8.2f %9.1f\n", "print (ours)", $1, $2 / 1024
  printf "%-22s %8.2f %9.1f\n", "pdftoppm -r 300", $3, $4 / 1024
  printf "ratio ours / pdftoppm: time %.2f, memory %.2f; document sent %d bytes\n", $1 / $3, $2 / $4, $5 }'

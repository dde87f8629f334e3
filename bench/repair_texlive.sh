#!/bin/bash
# repairDocument on real files beside `qpdf IN OUT` and `mutool clean IN OUT`, in one run: every
# PDF of the texlive set as it is, cut at 95 % of its length, and with the cross-reference data
# that startxref points to overwritten. Each file is run by the three tools in turn (outputs on
# /dev/shm, so the synced output of teskpdf costs what the others' unsynced one does); the script
# prints per set the summed wall times, the ratios, and how many runs answered or failed, then
# (with bench/repair_phases built) where the job's time goes on the same files in one process.
# Usage: bench/repair_texlive.sh [BUILD_DIR] [PDF_DIR]   (REPAIR_TEXLIVE_RUNS=N: best of N per file,
# default 1; REPAIR_TEXLIVE_SETS="sound cut95 noxref" picks sets; REPAIR_TEXLIVE_LIMIT=N the first N files)
set -euo pipefail
BUILD=${1:-build}
DIR=${2:-/tmp/texlive/x}
TESKPDF="$BUILD/tools/teskpdf"
[ -x "$TESKPDF" ] || { echo "missing $TESKPDF"; exit 2; }
command -v qpdf >/dev/null || { echo "missing qpdf"; exit 2; }
command -v mutool >/dev/null || { echo "missing mutool"; exit 2; }
[ -d "$DIR" ] || { echo "no folder $DIR (scripts/setup unpacks the texlive PDFs there)"; exit 2; }
[ -n "$(find "$DIR" -name '*.pdf' -print -quit)" ] || { echo "no PDF files below $DIR"; exit 2; }
PHASES="$BUILD/bench/repair_phases"
[ -x "$PHASES" ] || PHASES=""
exec /usr/bin/python3 - "$TESKPDF" "$DIR" "$PHASES" <<'PY'
import os, subprocess, sys, tempfile, time

teskpdf, folder, phases = sys.argv[1], sys.argv[2], sys.argv[3]
runs = int(os.environ.get("REPAIR_TEXLIVE_RUNS", "1"))
sets = os.environ.get("REPAIR_TEXLIVE_SETS", "sound cut95 noxref").split()
files = sorted(os.path.join(d, f) for d, _, fs in os.walk(folder) for f in fs if f.endswith(".pdf"))
if os.environ.get("REPAIR_TEXLIVE_LIMIT"):
    files = files[: int(os.environ["REPAIR_TEXLIVE_LIMIT"])]

def cut95(b):
    return b[: len(b) * 95 // 100]

def noxref(b):
    # The table (up to "startxref") or the cross-reference stream (up to its "endobj").
    b = bytearray(b)
    at_kw = b.rfind(b"startxref")
    if at_kw < 0:
        return None
    try:
        at = int(b[at_kw + 9 :].split()[0])
    except (ValueError, IndexError):
        return None
    if not 0 <= at < at_kw:
        return None
    end = at_kw
    if b[at : at + 4] != b"xref":
        e = b.find(b"endobj", at)
        if 0 <= e < at_kw:
            end = e + 6
    b[at:end] = b"%" + b"X" * (end - at - 1)
    return bytes(b)

damage = {"sound": lambda b: b, "cut95": cut95, "noxref": noxref}
work = tempfile.mkdtemp(dir="/dev/shm" if os.path.isdir("/dev/shm") else None)
out = os.path.join(work, "out.pdf")
tools = {
    "teskpdf": lambda f: [teskpdf, "run", "repairDocument", f, "--out", out],
    "qpdf": lambda f: ["qpdf", f, out],
    "mutool": lambda f: ["mutool", "clean", f, out],
}

def timed(cmd):
    best, rc = None, None
    for _ in range(runs):
        if os.path.exists(out):
            os.unlink(out)
        s = time.perf_counter()
        p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        t = time.perf_counter() - s
        rc = p.returncode
        best = t if best is None else min(best, t)
    return best, rc, p.stdout

try:
    for name in sets:
        total = {k: 0.0 for k in tools}
        answered = {k: 0 for k in tools}
        reasons = {}
        slow = []
        n = 0
        copies = []
        for i, f in enumerate(files):
            data = damage[name](open(f, "rb").read())
            if data is None:
                continue
            copies.append(os.path.join(work, "%03d-%s" % (i, os.path.basename(f))))
            open(copies[-1], "wb").write(data)
        for src in copies:
            f = src
            n += 1
            row = {}
            for k, cmd in tools.items():
                t, rc, stdout = timed(cmd(src))
                total[k] += t
                row[k] = t
                # qpdf exits 3 when it wrote its output with warnings.
                ok = rc == 0 or (k == "qpdf" and rc == 3)
                answered[k] += ok
                if k == "teskpdf" and not ok:
                    text = stdout.decode("utf-8", "replace")
                    at = text.find('"reason":"')
                    reason = text[at + 10 : text.find('"', at + 10)] if at >= 0 else "exit %d" % rc
                    reasons[reason] = reasons.get(reason, 0) + 1
            slow.append((row["teskpdf"] / max(row["mutool"], 1e-6), row["teskpdf"], os.path.basename(f)))
        q, m, o = total["qpdf"], total["mutool"], total["teskpdf"]
        print("%s: %d files" % (name, n))
        for k in tools:
            print("  %-8s %8.2f s  %d answered" % (k, total[k], answered[k]))
        print("  teskpdf/qpdf %.2f (target < 1), teskpdf/mutool %.2f (target <= 2)" % (o / q, o / m))
        if reasons:
            print("  teskpdf refusals: " + ", ".join("%s %d" % kv for kv in sorted(reasons.items())))
        slow.sort(reverse=True)
        print("  slowest against mutool: " + ", ".join("%s %.2f s (%.1fx)" % (f, t, r) for r, t, f in slow[:5]))
        # The same files in one process: where our time goes.
        if phases:
            sys.stdout.flush()
            subprocess.run([phases] + copies)
        for src in copies:
            os.unlink(src)
        sys.stdout.flush()
finally:
    for f in os.listdir(work):
        os.unlink(os.path.join(work, f))
    os.rmdir(work)
PY

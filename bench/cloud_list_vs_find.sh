#!/bin/sh
# The cloud copies list beside find, in one run: a Dropbox folder with 10,000 files in its
# root (half of them PDFs), 500 subfolders of 10 PDFs and 2,000 saved versions (sidecar,
# snapshot). Ours: a whole `cloud_list` process (detection, resolution, both own-copies passes,
# the drive pass, every sidecar parsed, sort and cut). Peer: `find -maxdepth 2` for the PDFs
# plus reading every sidecar.
#   bench/cloud_list_vs_find.sh BUILD_DIR [WORK_DIR]
set -eu
build=${1:?usage: cloud_list_vs_find.sh BUILD_DIR [WORK_DIR]}
work=${2:-$(mktemp -d)}
mkdir -p "$work"
export HOME="$work/home" APPDATA="$work/appdata"
root="$HOME/Dropbox"
/usr/bin/python3 - "$root" <<'PY'
import json, os, sys, uuid
root = sys.argv[1]
os.makedirs(os.path.join(root, "Tesk"), exist_ok=True)
for i in range(10000):
    with open(os.path.join(root, f"f{i}.pdf" if i % 2 else f"f{i}.txt"), "wb") as f:
        f.write(b"%PDF-1.7\n")
for s in range(500):
    d = os.path.join(root, f"sub{s}")
    os.makedirs(d, exist_ok=True)
    for i in range(10):
        with open(os.path.join(d, f"p{i}.pdf"), "wb") as f:
            f.write(b"%PDF-1.7\n")
for i in range(2000):
    v = str(uuid.uuid4())
    doc = {"provider": "dropbox", "id": str(uuid.uuid4()), "versionId": v, "metadataId": v + ".teskpdf.json",
           "fileId": v + "__Doc.pdf", "name": "Doc.pdf", "folder": "Tesk", "sourceKind": "tesk", "size": 9,
           "modifiedAt": 1700000000000 + i, "baseVersionId": None, "conflict": False}
    with open(os.path.join(root, "Tesk", v + ".teskpdf.json"), "w") as f:
        json.dump({"document": doc, "metadata": {"version": 1}}, f, separators=(",", ":"))
    with open(os.path.join(root, "Tesk", v + "__Doc.pdf"), "wb") as f:
        f.write(b"%PDF-1.7\n")
PY
hyperfine -N --warmup 2 --runs 10 --export-json "$work/cloud_list.json" \
  -n ours "$build/bench/cloud_list dropbox" \
  -n find "sh -c 'find \"$root\" -maxdepth 2 -iname \"*.pdf\" -size +0c > /dev/null && cat \"$root\"/Tesk/*.teskpdf.json > /dev/null'"
/usr/bin/python3 - "$work/cloud_list.json" <<'PY'
import json, sys
r = {x["command"]: x["mean"] for x in json.load(open(sys.argv[1]))["results"]}
print(f"cloud list: ours {r['ours']*1000:.1f} ms, find {r['find']*1000:.1f} ms, ratio {r['ours']/r['find']:.2f}")
PY

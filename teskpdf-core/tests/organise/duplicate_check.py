#!/usr/bin/python3
# Checks a duplicatePages output against its input, independently of the engine: each copy
# prints like its source page (drawn as for printing by pdftocairo -pdf, which leaves out the
# annotations that do not print, then pdftoppm -r 72; share of differing pixels), every annotation
# id that the input did not already repeat is unique, and the form has as many fields.
#   duplicate_check.py LIST
# LIST: one line per output, "INPUT.pdf<TAB>OUTPUT.pdf<TAB>PAIRS", PAIRS "source:copy,..." with
# 1-based page numbers of the output. Prints one JSON line per output: {"output": path,
# "pixels": [[source, copy, share], ...], "duplicateIds": [...], "fieldsBefore": n,
# "fieldsAfter": n}.
#   duplicate_check.py --widgets FILE...
# Prints "PAGES PATH" for each file that pikepdf opens without a password and whose pages
# hold a widget annotation.
import json
import os
import subprocess
import sys
import tempfile

import pikepdf
from PIL import Image, ImageChops

# A channel difference up to this counts as the same pixel (edge antialiasing).
TOLERANCE = 24
MAX_FIELD_NODES = 100000


def render_all(pdf, folder):
    """Every page as printed, at 72 dpi, by 1-based page number."""
    printed = os.path.join(folder, "printed.pdf")
    subprocess.run(["pdftocairo", "-pdf", pdf, printed],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=600)
    prefix = os.path.join(folder, "p")
    subprocess.run(["pdftoppm", "-r", "72", printed, prefix],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=600)
    pages = {}
    for name in os.listdir(folder):
        if name.startswith("p-") and name.endswith(".ppm"):
            pages[int(name[2:-4])] = os.path.join(folder, name)
    return pages


def differing_share(a, b):
    if a.size != b.size:
        return 1.0
    diff = ImageChops.difference(a, b).convert("L").point(lambda v: 255 if v > TOLERANCE else 0)
    changed = diff.histogram()[255]
    return changed / float(a.size[0] * a.size[1])


def annotation_ids(pdf):
    ids = []
    for page in pdf.pages:
        annots = page.obj.get("/Annots")
        if not isinstance(annots, pikepdf.Array):
            continue
        for a in annots:
            if isinstance(a, pikepdf.Dictionary) and "/NM" in a:
                ids.append(str(a.NM))
    return ids


def field_count(pdf):
    form = pdf.Root.get("/AcroForm")
    if not isinstance(form, pikepdf.Dictionary) or not isinstance(form.get("/Fields"), pikepdf.Array):
        return 0
    count, seen, stack = 0, set(), list(form.Fields)
    while stack and len(seen) < MAX_FIELD_NODES:
        node = stack.pop()
        if not isinstance(node, pikepdf.Dictionary):
            continue
        key = node.objgen if node.is_indirect else id(node)
        if key in seen:
            continue
        seen.add(key)
        kids = node.get("/Kids")
        named_kids = isinstance(kids, pikepdf.Array) and any(
            isinstance(k, pikepdf.Dictionary) and "/T" in k for k in kids)
        if named_kids:
            stack.extend(kids)
        else:
            count += 1
    return count


def has_widgets(pdf):
    for page in pdf.pages:
        annots = page.obj.get("/Annots")
        if isinstance(annots, pikepdf.Array):
            for a in annots:
                if isinstance(a, pikepdf.Dictionary) and a.get("/Subtype") == "/Widget":
                    return True
    return False


def list_widget_files(paths):
    for path in paths:
        try:
            with pikepdf.open(path) as pdf:
                if has_widgets(pdf):
                    print(len(pdf.pages), path)
        except Exception:  # unreadable or encrypted: not a widget file for this check
            pass


def check(source_path, output_path, pairs_text):
    pairs = [tuple(int(x) for x in p.split(":")) for p in pairs_text.split(",") if p]
    result = {"output": output_path, "pixels": []}
    with tempfile.TemporaryDirectory() as folder:
        pages = render_all(output_path, folder) if pairs else {}
        for source, copy in pairs:
            a = Image.open(pages[source]).convert("RGB")
            b = Image.open(pages[copy]).convert("RGB")
            result["pixels"].append([source, copy, differing_share(a, b)])
    with pikepdf.open(source_path) as before, pikepdf.open(output_path) as after:
        old = annotation_ids(before)
        repeated_before = {i for i in old if old.count(i) > 1}
        new = annotation_ids(after)
        result["duplicateIds"] = sorted({i for i in new if new.count(i) > 1 and i not in repeated_before})
        result["fieldsBefore"] = field_count(before)
        result["fieldsAfter"] = field_count(after)
    return result


def main():
    if sys.argv[1] == "--widgets":
        list_widget_files(sys.argv[2:])
        return
    with open(sys.argv[1], encoding="utf-8") as listing:
        for line in listing:
            if line.strip():
                print(json.dumps(check(*line.rstrip("\n").split("\t"))), flush=True)


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""An independent reading of a PDF's form fields, for comparing against readForm: widgets found
through each page's /Annots, names, kinds and values along /Parent with a visited set, and each
widget's /Rect mapped into page view space (origin top left of the visible box, y down).

Prints one JSON object per input file on its own line:
  {"file": F, "status": "ok", "fields": {name: {"type", "value", "page", "rects": [[l, t, r, b], ...]}}}
or {"file": F, "status": "skip", "why": ...} when pikepdf cannot read it, it is encrypted, or it
has no widget. Usage: read_form_walk.py FILE...
"""
import json
import math
import sys

import pikepdf


def key(obj):
    return obj.objgen if obj.is_indirect else None


def get(d, k):
    try:
        v = d.get(k)
    except Exception:
        return None
    return v


def is_dict(o):
    return isinstance(o, (pikepdf.Dictionary, pikepdf.Stream))


def walk(widget):
    """The widget and its ancestors along /Parent, stopping at a repeated indirect node."""
    seen = set()
    node = widget
    while node is not None and is_dict(node):
        k = key(node)
        if k is not None:
            if k in seen:
                return
            seen.add(k)
        yield node
        node = get(node, "/Parent")


def inherited(widget, k):
    for node in walk(widget):
        v = get(node, k)
        if v is not None and not isinstance(v, type(None)):
            return v
    return None


def text_of(v):
    if isinstance(v, pikepdf.String):
        raw = bytes(v)
        if raw.startswith(b"\xef\xbb\xbf"):
            return raw[3:].decode("utf-8", "replace")
        return str(v)
    if isinstance(v, pikepdf.Name):
        return bytes(str(v)[1:], "utf-8").decode("latin-1") if str(v)[1:].isascii() else str(v)[1:]
    return ""


def full_name(widget):
    parts = []
    for node in walk(widget):
        t = get(node, "/T")
        if t is not None:
            parts.insert(0, text_of(t))
    return ".".join(parts)


def to_int32(v):
    if not isinstance(v, (int, float, pikepdf.Object)) or isinstance(v, bool):
        return 0
    try:
        f = float(v)
    except Exception:
        return 0
    if not math.isfinite(f):
        return 0
    n = int(f) % (1 << 32)
    return n - (1 << 32) if n >= (1 << 31) else n


def kind(widget):
    ft = inherited(widget, "/FT")
    if not isinstance(ft, pikepdf.Name):
        return "text"
    ff = to_int32(inherited(widget, "/Ff"))
    if ft == "/Sig":
        return "text"
    if ft == "/Ch":
        return "dropdown"
    if ft == "/Btn":
        if ff & 0x10000:
            return "push"
        if ff & 0x8000:
            return "radio"
        return "checkbox"
    return "text"


def numbers(a):
    try:
        return [float(x) for x in list(a)[:4]]
    except Exception:
        return None


def page_attr(page, k):
    node = page
    seen = set()
    while node is not None and is_dict(node):
        v = get(node, k)
        if v is not None:
            return v
        kk = key(node)
        if kk in seen:
            break
        seen.add(kk)
        node = get(node, "/Parent")
    return None


def visible_box(page):
    def rect(v):
        if not isinstance(v, pikepdf.Array) or len(v) < 4:
            return None
        n = numbers(v)
        if n is None or not all(math.isfinite(x) for x in n):
            return None
        return [min(n[0], n[2]), min(n[1], n[3]), max(n[0], n[2]), max(n[1], n[3])]

    media = rect(page_attr(page, "/MediaBox")) or [0, 0, 612, 792]
    crop = rect(page_attr(page, "/CropBox"))
    if crop:
        x0, y0 = max(media[0], crop[0]), max(media[1], crop[1])
        x1, y1 = min(media[2], crop[2]), min(media[3], crop[3])
        if x0 < x1 and y0 < y1:
            media = [x0, y0, x1, y1]
    r = page_attr(page, "/Rotate")
    try:
        rf = float(r) if r is not None else 0.0
    except Exception:
        rf = 0.0
    rot = int(math.fmod(rf, 360)) if math.isfinite(rf) else 0
    if rot < 0:
        rot += 360
    return media, rot


def to_view(box, rot, x, y):
    x0, y0, x1, y1 = box
    if rot == 90:
        return y - y0, x - x0
    if rot == 180:
        return x1 - x, y - y0
    if rot == 270:
        return y1 - y, x1 - x
    return x - x0, y1 - y


def value_of(widget, typ):
    v = inherited(widget, "/V")
    if v is not None:
        text = text_of(v)
    else:
        a = get(widget, "/AS")
        text = text_of(a) if isinstance(a, pikepdf.Name) else ""
    if typ == "checkbox":
        if text == "":
            return ""
        return text not in ("Off", "No")
    return text


def read(path):
    try:
        pdf = pikepdf.open(path)
    except Exception as e:
        return {"status": "skip", "why": "open: %s" % type(e).__name__}
    if pdf.is_encrypted:
        return {"status": "skip", "why": "encrypted"}
    fields = {}
    widgets = 0
    try:
        for number, page in enumerate(pdf.pages, 1):
            box, rot = visible_box(page.obj)
            annots = get(page.obj, "/Annots")
            if not isinstance(annots, pikepdf.Array):
                continue
            for a in annots:
                if not is_dict(a) or get(a, "/Subtype") != "/Widget":
                    continue
                widgets += 1
                name = full_name(a)
                typ = kind(a)
                if typ == "push" or name == "":
                    continue
                r = get(a, "/Rect")
                n = numbers(r) if isinstance(r, pikepdf.Array) and len(r) >= 4 else None
                if n is None or not all(math.isfinite(x) for x in n):
                    n = [0, 0, 0, 0]
                xs, ys = [], []
                for x, y in ((n[0], n[1]), (n[0], n[3]), (n[2], n[1]), (n[2], n[3])):
                    vx, vy = to_view(box, rot, x, y)
                    xs.append(vx)
                    ys.append(vy)
                rect = [min(xs), min(ys), max(xs), max(ys)]
                if name in fields:
                    fields[name]["rects"].append(rect)
                    continue
                fields[name] = {"type": typ, "value": value_of(a, typ), "page": number, "rects": [rect]}
    except Exception as e:
        return {"status": "skip", "why": "walk: %s" % type(e).__name__}
    if widgets == 0:
        return {"status": "skip", "why": "no widgets"}
    return {"status": "ok", "fields": fields}


def main():
    for path in sys.argv[1:]:
        out = read(path)
        out["file"] = path
        print(json.dumps(out, ensure_ascii=False), flush=True)


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""What readAnnotations should answer, computed independently with pikepdf (qpdf's parser).

  annotations_walk.py FILE...   prints one JSON line per file:
    {"file", "status": "skip" | "none" | "ok" | "refused", "reason", "records": [...]}

"skip": pikepdf cannot open the file without a password (or at all); "none": no page has an
/Annots entry. "refused" carries the first refusal of the reader ("reason": its message) or of
the output shape check ("reason": "shape"). Records hold id, kind, pageNumber and the geometry
(box, at, quads, paths) in page view space, computed from the page box and rotation.
"""
import json
import math
import sys

import pikepdf

KINDS = {"highlight", "underline", "strikeout", "ink", "comment", "freeText", "mark", "signature"}
MARKS = {"text", "cross", "check", "dot", "box", "line"}
BY_SUBTYPE = {"Ink": "ink", "Text": "comment", "Line": "mark", "Square": "mark", "Circle": "mark",
              "FreeText": "freeText", "Highlight": "highlight", "Underline": "underline",
              "StrikeOut": "strikeout"}
MARK_BY_SUBTYPE = {"Line": "line", "Square": "box", "Circle": "dot"}
SKIPPED = {"Link", "Popup", "Widget"}
WHITE = set("\t\n\x0b\x0c\r \x85\xa0\u1680\u2028\u2029\u202f\u205f\u3000") | {chr(c) for c in range(0x2000, 0x200b)}
MAX_INHERIT = 65
MAX_TEXT_UNITS = 1_000_000


class Refusal(Exception):
    pass


def units(text):
    return len(text.encode("utf-16-le")) // 2


def is_null(o):
    return o is None or (isinstance(o, pikepdf.Object) and o._type_code == pikepdf.ObjectType.null)


def number(o):
    """Integer or Real as float; anything else None."""
    if isinstance(o, bool):
        return None
    if isinstance(o, (int, float)):
        return float(o)
    if isinstance(o, pikepdf.Object) and o._type_code in (pikepdf.ObjectType.integer, pikepdf.ObjectType.real):
        return float(o)
    try:
        import decimal
        if isinstance(o, decimal.Decimal):
            return float(o)
    except Exception:
        pass
    return None


def text(o):
    """A text string decoded as the engine does; a Name as UTF-8; otherwise empty."""
    if isinstance(o, pikepdf.Name):
        return bytes(str(o)[1:], "latin-1", "replace").decode("utf-8", "replace")
    if isinstance(o, pikepdf.String):
        b = bytes(o)
        if b[:2] == b"\xfe\xff":
            return b[2:].decode("utf-16-be", "replace")
        if b[:3] == b"\xef\xbb\xbf":
            return b[3:].decode("utf-8", "replace")
        return b.decode("pdfdoc", "replace")
    return ""


def get(d, key):
    v = d.get(key)
    return None if is_null(v) else v


def inherited(page, key):
    node, seen = page, set()
    for _ in range(MAX_INHERIT):
        if node is None:
            break
        if node.is_indirect:
            if node.objgen in seen:
                break
            seen.add(node.objgen)
        v = get(node, key)
        if v is not None:
            return v
        parent = get(node, "/Parent")
        if not isinstance(parent, pikepdf.Dictionary):
            break
        node = parent
    return None


def read_rect(v):
    if not isinstance(v, pikepdf.Array) or len(v) < 4:
        return None
    n = [number(v[i]) for i in range(4)]
    if any(x is None for x in n):
        return None
    return (min(n[0], n[2]), min(n[1], n[3]), max(n[0], n[2]), max(n[1], n[3]))


def page_box(page):
    box = (0.0, 0.0, 612.0, 792.0)
    media = read_rect(inherited(page, "/MediaBox"))
    if media and media[0] < media[2] and media[1] < media[3]:
        box = media
        crop = read_rect(inherited(page, "/CropBox"))
        if crop:
            r = (max(box[0], crop[0]), max(box[1], crop[1]), min(box[2], crop[2]), min(box[3], crop[3]))
            if r[2] - r[0] > 0 and r[3] - r[1] > 0:
                box = r
    rot = number(inherited(page, "/Rotate"))
    rotation = 0
    if rot is not None and math.isfinite(rot):
        rotation = int(math.fmod(math.fmod(rot, 360.0) + 360.0, 360.0))
    return box, rotation


def view_matrix(box, r):
    x0, y0, x1, y1 = box
    if r == 90:
        return (0, 1, 1, 0, -y0, -x0)
    if r == 180:
        return (-1, 0, 0, 1, x1, -y0)
    if r == 270:
        return (0, -1, -1, 0, y1, x1)
    return (1, 0, 0, -1, -x0, y1)


def apply(m, x, y):
    return (m[0] * x + m[2] * y + m[4], m[1] * x + m[3] * y + m[5])


def view_box(m, d):
    r = read_rect(get(d, "/Rect")) or (0.0, 0.0, 0.0, 0.0)
    pts = [apply(m, x, y) for x in (r[0], r[2]) for y in (r[1], r[3])]
    xs, ys = [p[0] for p in pts], [p[1] for p in pts]
    return [min(xs), min(ys), max(xs), max(ys)]


def nums(arr):
    out = []
    for v in arr:
        n = number(v)
        out.append(0.0 if n is None else n)
    return out


def font_size_found(da):
    s, n = da, len(da)
    for i, c in enumerate(s):
        if c != "/" or (i > 0 and s[i - 1] not in WHITE):
            continue
        j = i + 1
        k = j
        while k < n and s[k] not in WHITE:
            k += 1
        if k == j:
            continue
        j = k
        while k < n and s[k] in WHITE:
            k += 1
        if k == j:
            continue
        j = k
        while k < n and (s[k].isascii() and (s[k].isdigit() or s[k] == ".")):
            k += 1
        if k == j:
            continue
        size = s[j:k]
        j = k
        while k < n and s[k] in WHITE:
            k += 1
        if k == j or s[k:k + 2] != "Tf":
            continue
        try:
            return float(size) if size.count(".") <= 1 and size != "." else float("nan")
        except ValueError:
            return float("nan")
    return None


def record(d, number_id, page_no, m):
    subtype = get(d, "/Subtype")
    subtype = str(subtype)[1:] if isinstance(subtype, pikepdf.Name) and len(str(subtype)) > 1 else "Text"
    kind = text(get(d, "/BrimelKind"))
    if not kind:
        kind = BY_SUBTYPE.get(subtype)
        if kind is None:
            raise Refusal("Reading %s annotations is not supported." % subtype)
    rec = {"id": number_id, "kind": kind, "pageNumber": page_no}
    shape_ok = kind in KINDS and 1 <= units(number_id) <= 1000
    status = get(d, "/BrimelStatus")
    status_text = text(status) if status is not None else None
    for key in ("/T", "/Contents", "/BrimelNote"):
        if get(d, key) is not None and units(text(get(d, key))) > MAX_TEXT_UNITS:
            shape_ok = False
    if kind == "ink":
        paths = []
        ink = get(d, "/InkList")
        if isinstance(ink, pikepdf.Array):
            for p in ink:
                if isinstance(p, pikepdf.Array):
                    n = nums(p)
                    paths.append([list(apply(m, n[i], n[i + 1])) for i in range(0, len(n) - 1, 2)])
        rec["paths"] = paths
        border = get(d, "/Border")
        if isinstance(border, pikepdf.Array) and len(border) > 2:
            width = number(border[2]) or 0.0
        else:
            bs = get(d, "/BS")
            w = get(bs, "/W") if isinstance(bs, pikepdf.Dictionary) else None
            width = 1.0 if w is None else (number(w) if number(w) is not None else 0.0)
        ca = get(d, "/CA")
        opacity = 1.0 if ca is None else (number(ca) if number(ca) is not None else 0.0)
        shape_ok &= 1 <= len(paths) <= 10000 and all(2 <= len(p) <= 40000 for p in paths)
        shape_ok &= width > 0 and 0 <= opacity <= 1
    elif kind == "mark":
        rec["box"] = view_box(m, d)
        mark = text(get(d, "/BrimelMark")) or MARK_BY_SUBTYPE.get(subtype, "")
        shape_ok &= mark in MARKS
    elif kind == "comment":
        rec["at"] = view_box(m, d)[:2]
    elif kind == "freeText":
        size = font_size_found(text(get(d, "/DA")))
        if size is None:
            raise Refusal("Free text without a readable font size is not supported.")
        rec["box"] = view_box(m, d)
        shape_ok &= not math.isnan(size) and size > 0
    elif kind in ("highlight", "underline", "strikeout"):
        quads = []
        qp = get(d, "/QuadPoints")
        if isinstance(qp, pikepdf.Array) and len(qp) >= 8:
            n = nums(qp)
            for q in range(0, len(n) - 7, 8):
                quad = []
                for i in range(q, q + 8, 2):
                    quad.extend(apply(m, n[i], n[i + 1]))
                quads.append(quad)
        rec["quads"] = quads
        ca = get(d, "/CA")
        opacity = 1.0 if ca is None else (number(ca) if number(ca) is not None else 0.0)
        shape_ok &= 1 <= len(quads) <= 10000 and 0 <= opacity <= 1
    elif kind == "signature":
        if not isinstance(get(d, "/BrimelImage"), pikepdf.Stream):
            raise Refusal("Signature image source is not available.")
        rec["box"] = view_box(m, d)
    if text(get(d, "/StateModel")) == "Review" and text(get(d, "/State")) in ("None", "Completed"):
        status_text = "open" if text(get(d, "/State")) == "None" else "resolved"
    if status_text is not None and status_text not in ("open", "resolved"):
        shape_ok = False
    return rec, shape_ok


def annotation_id(d, objnum):
    nm = text(get(d, "/NM"))
    return nm if nm else "%dR" % objnum


def walk(path):
    try:
        pdf = pikepdf.open(path)
    except Exception as e:  # a password or a file qpdf cannot read
        return {"status": "skip", "reason": str(e)[:200]}
    records, any_annots, shapes_ok = [], False, True
    try:
        for page_no, page in enumerate(pdf.pages, 1):
            po = page.obj
            annots = get(po, "/Annots")
            if "/Annots" in po:
                any_annots = True
            box, rotation = page_box(po)
            m = view_matrix(box, rotation)
            items = []
            if isinstance(annots, pikepdf.Array):
                for el in annots:
                    if not isinstance(el, (pikepdf.Dictionary, pikepdf.Stream)):
                        continue
                    st = get(el, "/Subtype")
                    if isinstance(st, pikepdf.Name) and str(st)[1:] in SKIPPED:
                        continue
                    items.append((el, el.objgen[0] if el.is_indirect else 0))
            index, first_by_number, replies = {}, {}, []
            page_records = []
            for el, objnum in items:
                first_by_number.setdefault(objnum, (el, objnum))
                if get(el, "/IRT") is not None:
                    replies.append(el)
                    continue
                rid = annotation_id(el, objnum)
                rec, ok = record(el, rid, page_no, m)
                shapes_ok &= ok
                if rid in index:
                    raise Refusal("Duplicate annotation id %s." % rid)
                index[rid] = rec
                rec["replies"] = 0
                page_records.append(rec)
            for el in replies:
                irt = el.get("/IRT")
                target = irt.objgen[0] if irt.is_indirect else 0
                parent = first_by_number.get(target)
                if parent is None or annotation_id(*parent) not in index:
                    raise Refusal("Nested or orphaned annotation replies are not supported.")
                index[annotation_id(*parent)]["replies"] += 1
            for rec in page_records:
                shapes_ok &= rec["replies"] <= 10000
                del rec["replies"]
            records.extend(page_records)
    except Refusal as r:
        return {"status": "refused", "reason": str(r)}
    if not any_annots:
        return {"status": "none"}
    if not shapes_ok:
        return {"status": "refused", "reason": "shape"}
    return {"status": "ok", "records": records}


def main():
    for path in sys.argv[1:]:
        try:
            out = walk(path)
        except Exception as e:  # qpdf gave up on the file midway
            out = {"status": "skip", "reason": "walk failed: %s" % str(e)[:200]}
        out["file"] = path
        print(json.dumps(out), flush=True)


if __name__ == "__main__":
    main()

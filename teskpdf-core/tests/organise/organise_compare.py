#!/usr/bin/python3
"""Checks an organisePages output against its input with pikepdf.

usage: organise_compare.py INPUT OUTPUT PLAN ROTATION [damaged]
PLAN is a JSON list, one element per output page: the 0-based input page, or null for a
blank page. ROTATION is the angle the plan adds to every page. With "damaged" (an input that
qpdf itself reports errors in) page contents are not compared: how much of a broken stream
is recovered is the loader's guess, and qpdf's may differ.

Checks: the page count; each page's decoded content equals its input page's; /Rotate follows
the rebuild's rule; every link of a first-used page is kept unless its target page is gone,
and points at an output page made from the same input page; when the output has bookmarks,
each input bookmark to a kept page is there with the same title and target. Prints one JSON
object (counts and problems); exits 1 when there is a problem.
"""
import json
import sys

import pikepdf


def contents(page):
    c = page.obj.get("/Contents")
    if c is None:
        return b""
    try:
        if isinstance(c, pikepdf.Array):
            return b"".join(x.read_bytes() for x in c if isinstance(x, pikepdf.Stream))
        if isinstance(c, pikepdf.Stream):
            return c.read_bytes()
    except Exception as e:  # an undecodable stream: compare the error text instead
        return ("error: %s" % type(e).__name__).encode()
    return b""


def named_destinations(pdf):
    out = {}
    root = pdf.Root
    try:
        if "/Dests" in root and isinstance(root.Dests, pikepdf.Dictionary):
            for k, v in root.Dests.items():
                out[k[1:].encode("latin-1")] = v
    except Exception:
        pass
    try:
        if "/Names" in root and "/Dests" in root.Names:
            for k, v in pikepdf.NameTree(root.Names.Dests).items():
                out[k.encode("latin-1") if isinstance(k, str) else bytes(k)] = v
    except Exception:
        pass
    return out


def page_index(pdf):
    return {p.obj.objgen: i for i, p in enumerate(pdf.pages)}


def dest_page(dest, names, index, depth=0):
    if depth > 4 or dest is None:
        return None
    if isinstance(dest, (pikepdf.String, pikepdf.Name)):
        key = bytes(dest) if isinstance(dest, pikepdf.String) else str(dest)[1:].encode("latin-1")
        return dest_page(names.get(key), names, index, depth + 1)
    if isinstance(dest, pikepdf.Dictionary):
        return dest_page(dest.get("/D"), names, index, depth + 1)
    if isinstance(dest, pikepdf.Array) and len(dest) > 1:
        first = dest[0]
        if isinstance(first, pikepdf.Dictionary) and first.is_indirect:
            return index.get(first.objgen)
        if isinstance(first, int) and 0 <= first < len(index):
            return int(first)
    return None


def link_targets(pdf, page, names, index):
    """(kind, target page) of every Link on the page, in Annots order."""
    out = []
    annots = page.obj.get("/Annots")
    if not isinstance(annots, pikepdf.Array):
        return out
    for a in annots:
        if not isinstance(a, pikepdf.Dictionary) or a.get("/Subtype") != "/Link":
            continue
        if "/Dest" in a and a.Dest is not None:
            out.append(("dest", dest_page(a.Dest, names, index)))
            continue
        action = a.get("/A")
        if isinstance(action, pikepdf.Dictionary) and action.get("/S") == "/GoTo":
            out.append(("dest", dest_page(action.get("/D"), names, index)))
        else:
            out.append(("other", None))
    return out


def inherited_rotate(obj):
    node, depth = obj, 0
    while isinstance(node, pikepdf.Dictionary) and depth < 64:
        if "/Rotate" in node:
            try:
                return int(node.Rotate)
            except Exception:
                return 0
        node, depth = node.get("/Parent"), depth + 1
    return 0


def quarter(r):
    n = r % 360
    if n % 90:
        q = n / 90
        n = (int(q + 0.5) * 90) % 360
    return n


def bookmarks(pdf, names, index):
    out = []
    try:
        with pdf.open_outline() as outline:
            stack = list(reversed(outline.root))
            seen = 0
            while stack and seen < 100000:
                item = stack.pop()
                seen += 1
                target = None
                if item.destination is not None:
                    target = dest_page(item.destination, names, index)
                elif item.action is not None and item.action.get("/S") == "/GoTo":
                    target = dest_page(item.action.get("/D"), names, index)
                out.append((str(item.title), target))
                stack.extend(reversed(item.children))
    except Exception:
        pass
    return out


def main():
    inp, outp, plan, rotation = sys.argv[1], sys.argv[2], json.loads(sys.argv[3]), int(sys.argv[4])
    damaged = len(sys.argv) > 5 and sys.argv[5] == "damaged"
    try:
        src = pikepdf.open(inp)
        src_pages = len(src.pages)
    except Exception as e:  # an input the oracle cannot read: nothing to compare against
        print(json.dumps({"skipped": "input: %s" % type(e).__name__}))
        return 0
    out = pikepdf.open(outp)
    problems = []
    report = {"pages": len(out.pages), "linksIn": 0, "linksOut": 0, "bookmarks": 0, "problems": problems}
    if len(out.pages) != len(plan):
        problems.append("page count %d, planned %d" % (len(out.pages), len(plan)))
        print(json.dumps(report))
        return 1
    src_names, out_names = named_destinations(src), named_destinations(out)
    src_index, out_index = page_index(src), page_index(out)
    kept = set(p for p in plan if p is not None)
    used = set()
    for k, s in enumerate(plan):
        page = out.pages[k]
        if s is None:
            if contents(page):
                problems.append("page %d: blank page has content" % (k + 1))
            continue
        if s >= src_pages:
            problems.append("page %d: input page %d beyond the oracle's %d pages" % (k + 1, s + 1, src_pages))
            continue
        source = src.pages[s]
        if not damaged and contents(page) != contents(source):
            problems.append("page %d: content differs from input page %d" % (k + 1, s + 1))
        own = inherited_rotate(source.obj)
        expected = quarter(own + rotation)
        got = inherited_rotate(page.obj)
        if got % 360 != expected:
            problems.append("page %d: Rotate %d, expected %d" % (k + 1, got, expected))
        first = s not in used
        used.add(s)
        wanted = link_targets(src, source, src_names, src_index)
        have = link_targets(out, page, out_names, out_index)
        report["linksOut"] += len(have)
        for kind, target in have:
            if kind == "dest" and target is not None and target < len(plan) and plan[target] is None:
                problems.append("page %d: a link points at a blank page" % (k + 1))
        if not first:
            continue
        # A link that led nowhere in the input stays as it was; one to a dropped page goes.
        expect = [(kind, t) for kind, t in wanted if kind == "other" or t is None or t in kept]
        report["linksIn"] += len(expect)
        if len(have) != len(expect):
            problems.append("page %d: %d links, expected %d" % (k + 1, len(have), len(expect)))
            continue
        for (kind, target), (want_kind, want) in zip(have, expect):
            if want is None and target is None:
                continue
            if kind != want_kind or (kind == "dest" and (target is None or plan[target] != want)):
                problems.append("page %d: a link lands on %s, expected input page %s" % (k + 1, target, want))
                break
    if "/Outlines" in out.Root:
        have = bookmarks(out, out_names, out_index)
        have_set = set((t, None if p is None else plan[p]) for t, p in have)
        have_titles = set(t for t, _ in have)
        for title, target in bookmarks(src, src_names, src_index):
            if target is None and title not in have_titles:
                problems.append("bookmark %r without a target is lost" % title)
            if target is None or target not in kept:
                continue
            report["bookmarks"] += 1
            if (title, target) not in have_set:
                problems.append("bookmark %r to input page %d is lost" % (title, target + 1))
                if len(problems) > 20:
                    break
    print(json.dumps(report))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())

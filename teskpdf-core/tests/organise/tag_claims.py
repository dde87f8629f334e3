# Checks a tagged PDF's structure against its pages: every MCID a page's content marks is
# claimed by exactly one structure element on that page, every ParentTree entry names a live
# element, every OBJR a live object. Prints one JSON object: {"tagged", "ok", "problems"}.
import json
import sys

import pikepdf

MAX_NODES = 400000


def main(path):
    problems = []
    pdf = pikepdf.open(path)
    root = pdf.Root.get("/StructTreeRoot")
    if root is None:
        print(json.dumps({"tagged": False, "ok": True, "problems": []}))
        return
    page_of = {}
    for i, page in enumerate(pdf.pages):
        page_of[page.obj.objgen] = i
    marked = {}
    for i, page in enumerate(pdf.pages):
        ids = []
        try:
            for operands, op in pikepdf.parse_content_stream(page):
                if str(op) in ("BDC",) and len(operands) == 2 and isinstance(operands[1], pikepdf.Dictionary):
                    if "/MCID" in operands[1]:
                        ids.append(int(operands[1].MCID))
        except Exception as e:  # unreadable content: nothing marked
            problems.append("page %d content: %s" % (i, e))
        marked[i] = ids
    claims = {}
    elements = set()
    stack = [(root.get("/K"), None, 0)]
    seen = set()
    nodes = 0

    def page_index(pg):
        if pg is None or not isinstance(pg, pikepdf.Dictionary):
            return None
        return page_of.get(pg.objgen)

    while stack:
        value, page, depth = stack.pop()
        nodes += 1
        if nodes > MAX_NODES or depth > 200 or value is None:
            continue
        if isinstance(value, pikepdf.Array):
            for v in value:
                stack.append((v, page, depth + 1))
            continue
        if isinstance(value, int) and not isinstance(value, bool):
            if page is None:
                problems.append("MCID %d without a page" % int(value))
            else:
                claims.setdefault((page, int(value)), 0)
                claims[(page, int(value))] += 1
            continue
        if not isinstance(value, pikepdf.Dictionary):
            continue
        t = value.get("/Type")
        if t == "/MCR" or ("/S" not in value and "/MCID" in value):
            p = page_index(value.get("/Pg")) if "/Pg" in value else page
            if p is None:
                problems.append("MCR without a page")
            else:
                claims.setdefault((p, int(value.MCID)), 0)
                claims[(p, int(value.MCID))] += 1
            continue
        if t == "/OBJR" or ("/S" not in value and "/Obj" in value):
            obj = value.get("/Obj")
            if obj is None or not isinstance(obj, pikepdf.Dictionary):
                problems.append("OBJR at a missing object")
            continue
        if value.is_indirect:
            if value.objgen in seen:
                continue
            seen.add(value.objgen)
            elements.add(value.objgen)
        p = page_index(value.get("/Pg")) if "/Pg" in value else page
        stack.append((value.get("/K"), p, depth + 1))
    for i, ids in marked.items():
        for m in ids:
            n = claims.get((i, m), 0)
            if n != 1:
                problems.append("page %d MCID %d claimed %d times" % (i, m, n))
    tree = root.get("/ParentTree")
    nodes = [tree] if tree is not None else []
    visited = set()
    while nodes:
        node = nodes.pop()
        if not isinstance(node, pikepdf.Dictionary):
            continue
        if node.is_indirect:
            if node.objgen in visited:
                continue
            visited.add(node.objgen)
        for kid in node.get("/Kids", []):
            nodes.append(kid)
        nums = node.get("/Nums", [])
        for j in range(1, len(nums), 2):
            v = nums[j]
            values = list(v) if isinstance(v, pikepdf.Array) else [v]
            for e in values:
                if isinstance(e, pikepdf.Dictionary) and e.is_indirect and e.objgen not in elements:
                    if e.get("/S") != "/Artifact":
                        problems.append("ParentTree key %s names a dead element" % nums[j - 1])
    print(json.dumps({"tagged": True, "ok": not problems, "problems": problems[:20]}))


if __name__ == "__main__":
    main(sys.argv[1])

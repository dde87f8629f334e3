#!/usr/bin/python3
"""Compares extractImages output with poppler's pdfimages (run with Debian's python: PIL).

  extract_images_compare.py MANIFEST WORK_DIR REPORT.json [TABLE.md]

MANIFEST is a JSON list of {"pdf": path, "dir": folder} (the folder holds records.json, the job's
records without their bytes, and each image under its fileName) or {"pdf": path, "error": text}.
For every PDF this runs pdfimages -list, -png and -j, maps each listed image or stencil row to
our record (object id and page, or the n-th inline image of the page), and compares:
  - the list: per page the same images with the same sizes, and ppi = width * 72 / displayed
    width (likewise height) for placements that are not skewed;
  - pixels: our PNG decoded with PIL against pdfimages -png; JPEG data handed back against the
    bytes of pdfimages -j.
Each image gets one class (below); REPORT.json holds the counts, every image that is not "same"
and the problems (anything no class explains). TABLE.md, when given, is the same as a table."""
import concurrent.futures
import json
import math
import os
import subprocess
import sys

import pikepdf
from PIL import Image

# Classes of a compared image. The first three are agreement; the rest are known differences.
SAME = "same"                      # equal pixels, or equal JPEG bytes
STENCIL = "stencil-shape"          # our stencil in its fill colour paints exactly pdfimages' mask
MASKED = "masked-same"             # colour equal where opaque, alpha equal to pdfimages' mask
JPEG_DECODER = "jpeg-decoder"      # DCT data decoded by two decoders (IDCT, chroma upsampling)
NOT_PASSED = "jpeg-not-passed-through"  # pdfimages -j hands the data back; we decode it (mask, Decode, CMYK, size)
COMPONENTS = "component-mismatch"  # JPEG components differ from the colour space: pdfimages re-reads the samples
FRAME_SIZE = "jpeg-frame-size"     # the JPEG frame's size differs from Width x Height: we scale it, pdfimages re-reads rows
HIDDEN = "hidden-content"          # drawn in optional content that is off: listed here, skipped by pdfimages
COLOUR = "colour-conversion"       # pdfimages converts through the colour space (ICC, CMYK, Lab, tint), we keep samples
DEPTH16 = "depth-16"               # 16-bit samples: pdfimages writes 16 bits, we write the rounded 8
LOW_DEPTH = "low-depth"            # 2- and 4-bit samples scaled to 8 bits, rounding within 1
DIFFERS = "differs"                # no class explains it: a problem

JPEG_MIN_PSNR = 30.0
# Spaces whose samples pdfimages converts (profiles, its CMYK formula, tint transforms, palettes
# over such bases) where we keep them or use our own CMYK formula.
CONVERTED_SPACES = ("DeviceCMYK", "Separation", "DeviceN", "Lab", "ICCBased", "Indexed", "CalRGB", "CalGray")
WORKERS = 3
LABEL_COMPONENTS = {"DeviceGray": 1, "CalGray": 1, "DeviceRGB": 3, "CalRGB": 3, "DeviceCMYK": 4}


def run(argv):
    return subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=False)


def parse_list(text):
    rows = []
    for line in text.splitlines()[2:]:
        t = line.split()
        if len(t) < 14:
            continue
        row = {"page": int(t[0]), "num": int(t[1]), "type": t[2], "width": int(t[3]), "height": int(t[4]),
               "color": t[5], "comp": t[6], "bpc": t[7], "enc": t[8]}
        if t[9 + 1].startswith("["):
            row["obj"], rest = None, t[11:]
        else:
            row["obj"], rest = (int(t[10]), int(t[11])), t[12:]
        row["xppi"], row["yppi"] = float(rest[0]), float(rest[1])
        rows.append(row)
    return rows


def xobj_of(record):
    key = record["resourceKey"]
    if not key.startswith("xobj:"):
        return None
    parts = key.split(":")
    return int(parts[1]), int(parts[2])


def ppi_of(record, occ):
    # In user space: pdfimages measures the image's own sides, whatever the page's rotation.
    m, box = occ["matrix"], occ["bbox"]
    if not (m[1] == 0 and m[2] == 0):
        return None
    dx, dy = box[2] - box[0], box[3] - box[1]
    if dx <= 0 or dy <= 0:
        return None
    return record["width"] * 72 / dx, record["height"] * 72 / dy


def ppi_close(ours, theirs):
    return abs(ours - theirs) <= max(1.0, 0.02 * theirs)


def rgb_samples(im):
    if im.mode in ("I;16", "I;16B", "I"):
        im = im.point(lambda v: v / 256).convert("L")
    return list(im.convert("RGB").getdata())


def scaled(samples, size, to):
    """The samples sampled at floor(x * width / to width), as our decoder fits a frame."""
    (w, h), (tw, th) = size, to
    return [samples[(y * h // th) * w + x * w // tw] for y in range(th) for x in range(tw)]


def psnr_and_max(a, b):
    sq, worst = 0, 0
    for p, q in zip(a, b):
        for x, y in zip(p, q):
            d = abs(x - y)
            worst = max(worst, d)
            sq += d * d
    n = 3 * len(a)
    return (99.0 if sq == 0 else 10 * math.log10(255 * 255 * n / sq)), worst


def compare_image(record, ours_path, row, aux, png_prefix, j_prefix):
    """(class, detail) for one record against the pdfimages files of its first listed row."""
    num = "%03d" % row["num"]
    theirs_png = f"{png_prefix}-{num}.png"
    theirs_jpg = f"{j_prefix}-{num}.jpg"
    if record["format"] == "jpeg":
        if not os.path.exists(theirs_jpg):
            return DIFFERS, "handed back here, not by pdfimages -j"
        with open(ours_path, "rb") as a, open(theirs_jpg, "rb") as b:
            return (SAME, "JPEG bytes") if a.read() == b.read() else (DIFFERS, "JPEG bytes differ")
    ours = Image.open(ours_path)
    ours.load()
    theirs = Image.open(theirs_png)
    theirs.load()
    if ours.size != theirs.size:
        return DIFFERS, f"size {ours.size} against {theirs.size}"
    if record["colorSpace"] == "ImageMask":
        painted = [a > 0 for a in ours.getchannel("A").getdata()]
        marks = [v == 0 for v in theirs.convert("L").getdata()]
        if painted == marks:
            return STENCIL, ""
        if painted == [not v for v in marks]:
            return STENCIL, "Decode [1 0] applied here"
        return DIFFERS, "stencil shape"
    from_jpeg = record["filter"] in ("DCTDecode", "DCT")
    passed_by_them = os.path.exists(theirs_jpg)
    want = rgb_samples(theirs)
    reference = "pdfimages -png"
    if from_jpeg and passed_by_them:
        # Where pdfimages reads JPEG samples at the colour space's count or the dictionary's
        # width, its PNG is no picture; the JPEG it hands back, decoded by PIL, is.
        jpg = Image.open(theirs_jpg)
        jpg.load()
        if jpg.size != ours.size:
            want, reference = scaled(rgb_samples(jpg), jpg.size, ours.size), "PIL of pdfimages -j, scaled"
        elif len(jpg.getbands()) != LABEL_COMPONENTS.get(record["colorSpace"], len(jpg.getbands())):
            want, reference = rgb_samples(jpg), "PIL of pdfimages -j"
    if ours.mode == "RGBA":
        alpha = list(ours.getchannel("A").getdata())
        got = rgb_samples(ours)
        opaque = [i for i, a in enumerate(alpha) if a == 255]
        colour_ok = all(got[i] == want[i] for i in opaque)
        detail = ""
        if not colour_ok and from_jpeg:
            p, worst = psnr_and_max([got[i] for i in opaque], [want[i] for i in opaque])
            colour_ok = p >= JPEG_MIN_PSNR
            detail = f"JPEG colour max delta {worst}, {p:.1f} dB; "
        if aux is None:
            return (MASKED, detail + "colour-key or resampled mask") if colour_ok else (DIFFERS, detail + "masked colour")
        mask = Image.open(f"{png_prefix}-{aux['num']:03d}.png").convert("L")
        if mask.size != ours.size:
            return (MASKED, detail + "mask of another size, resampled") if colour_ok else (DIFFERS, detail + "colour")
        m = list(mask.getdata())
        if aux["type"] == "smask":
            alpha_ok = alpha == m
        else:
            alpha_ok = [a == 0 for a in alpha] in ([v != 0 for v in m], [v == 0 for v in m])
        if colour_ok and alpha_ok:
            return MASKED, detail.rstrip("; ")
        return DIFFERS, detail + ("alpha" if colour_ok else "colour")
    got = rgb_samples(ours)
    if got == want:
        return SAME, "" if reference == "pdfimages -png" else reference
    p, worst = psnr_and_max(got, want)
    detail = f"max delta {worst}, {p:.1f} dB against {reference}"
    if reference != "pdfimages -png" and p >= JPEG_MIN_PSNR:
        return (FRAME_SIZE if reference.endswith("scaled") else COMPONENTS), detail
    if from_jpeg and p >= JPEG_MIN_PSNR:
        return (NOT_PASSED if passed_by_them else JPEG_DECODER), detail
    if record["colorSpace"] in CONVERTED_SPACES:
        return COLOUR, f"{record['colorSpace']}: {detail}"
    if record["bitsPerComponent"] == 16 and worst <= 1:
        return DEPTH16, detail
    if record["bitsPerComponent"] in (2, 4) and worst <= 1:
        return LOW_DEPTH, detail
    return DIFFERS, detail


def compare_pdf(entry, work, index):
    pdf = entry["pdf"]
    out = {"pdf": pdf, "images": [], "problems": []}
    if "error" in entry:
        out["problems"].append(f"{pdf}: extractImages failed: {entry['error']}")
        return out
    with open(os.path.join(entry["dir"], "records.json")) as f:
        records = json.load(f)
    folder = os.path.join(work, str(index))
    os.makedirs(folder, exist_ok=True)
    listed = run(["pdfimages", "-list", pdf])
    if listed.returncode != 0:
        out["problems"].append(f"{pdf}: pdfimages -list failed")
        return out
    rows = parse_list(listed.stdout.decode("utf-8", "replace"))
    with pikepdf.open(pdf) as doc:
        has_optional_content = "/OCProperties" in doc.Root
    png_prefix, j_prefix = os.path.join(folder, "p"), os.path.join(folder, "j")
    run(["pdfimages", "-png", pdf, png_prefix])
    run(["pdfimages", "-j", pdf, j_prefix])

    # Rows that list an image or a stencil, each with the mask row that follows it.
    drawn = []
    for i, row in enumerate(rows):
        if row["type"] in ("image", "stencil"):
            nxt = rows[i + 1] if i + 1 < len(rows) else None
            row["aux"] = nxt if nxt and nxt["type"] in ("smask", "mask") else None
            drawn.append(row)

    # Our placements by (page, object) and by (page, inline name).
    by_object, by_inline = {}, {}
    for k, rec in enumerate(records):
        obj = xobj_of(rec)
        for occ in rec["occurrences"]:
            if occ["inline"]:
                by_inline[(occ["page"], occ["name"])] = k
            elif obj is not None:
                by_object.setdefault((occ["page"], obj), []).append((k, occ))

    first_row = {}
    inline_seen = {}
    theirs_by_object = {}
    for row in drawn:
        if row["obj"] is None:
            n = inline_seen.get(row["page"], 0) + 1
            inline_seen[row["page"]] = n
            k = by_inline.get((row["page"], f"Inline{n}"))
            if k is None:
                out["problems"].append(f"{pdf}: page {row['page']} inline image {n} is not ours")
                continue
            rec = records[k]
            if (rec["width"], rec["height"]) != (row["width"], row["height"]):
                out["problems"].append(f"{pdf}: page {row['page']} Inline{n} size differs")
            first_row.setdefault(k, row)
        else:
            theirs_by_object.setdefault((row["page"], row["obj"]), []).append(row)
    for (page, name), k in by_inline.items():
        if int(name[len("Inline"):]) > inline_seen.get(page, 0):
            out["problems"].append(f"{pdf}: page {page} {name} is not listed by pdfimages")
    for key in set(by_object) | set(theirs_by_object):
        ours, theirs = by_object.get(key, []), theirs_by_object.get(key, [])
        where = f"{pdf}: page {key[0]} object {key[1][0]} {key[1][1]}"
        if len(ours) != len(theirs):
            if not (has_optional_content and len(ours) > len(theirs)):
                out["problems"].append(f"{where}: {len(ours)} placements here, {len(theirs)} listed")
            continue
        for (k, occ), row in zip(ours, theirs):
            rec = records[k]
            if (rec["width"], rec["height"]) != (row["width"], row["height"]):
                out["problems"].append(f"{where}: size {rec['width']}x{rec['height']} against "
                                       f"{row['width']}x{row['height']}")
            first_row.setdefault(k, row)
        mine = [p for p in (ppi_of(records[k], occ) for k, occ in ours) if p]
        unmatched = [(r["xppi"], r["yppi"]) for r in theirs]
        if len(mine) == len(unmatched):
            for a in mine:
                hit = next((b for b in unmatched if ppi_close(a[0], b[0]) and ppi_close(a[1], b[1])), None)
                if hit is None:
                    out["problems"].append(f"{where}: ppi {a[0]:.1f}x{a[1]:.1f} listed by no row")
                    break
                unmatched.remove(hit)

    for k, rec in enumerate(records):
        path = os.path.join(entry["dir"], rec["fileName"])
        item = {"pdf": os.path.basename(pdf), "id": rec["id"], "name": rec["name"], "colorSpace": rec["colorSpace"],
                "filter": rec["filter"], "bits": rec["bitsPerComponent"], "format": rec["format"],
                "png": path if rec["format"] == "png" else None}
        row = first_row.get(k)
        if row is None:
            item["class"] = HIDDEN if has_optional_content else DIFFERS
            item["detail"] = "not listed by pdfimages"
        else:
            try:
                item["class"], item["detail"] = compare_image(rec, path, row, row["aux"], png_prefix, j_prefix)
            except OSError as e:
                item["class"], item["detail"] = DIFFERS, f"unreadable: {e}"
        if item["class"] == DIFFERS:
            out["problems"].append(f"{pdf}: {rec['id']} ({rec['name']}): {item['detail']}")
        out["images"].append(item)
    return out


def check_pngs(paths):
    """Paths that pngcheck refuses."""
    bad = []
    for i in range(0, len(paths), 400):
        chunk = paths[i:i + 400]
        r = run(["pngcheck", "-q"] + chunk)
        if r.returncode != 0:
            text = r.stdout.decode("utf-8", "replace") + r.stderr.decode("utf-8", "replace")
            bad.extend(p for p in chunk if p in text)
    return bad


def main():
    manifest, work, report_path = sys.argv[1], sys.argv[2], sys.argv[3]
    table_path = sys.argv[4] if len(sys.argv) > 4 else None
    with open(manifest) as f:
        entries = json.load(f)
    with concurrent.futures.ThreadPoolExecutor(WORKERS) as pool:
        results = list(pool.map(lambda ie: compare_pdf(ie[1], work, ie[0]), enumerate(entries)))
    images = [im for r in results for im in r["images"]]
    problems = [p for r in results for p in r["problems"]]
    pngs = [im["png"] for im in images if im["png"]]
    problems += [f"pngcheck refuses {p}" for p in check_pngs(pngs)]
    classes = {}
    for im in images:
        classes[im["class"]] = classes.get(im["class"], 0) + 1
    differing = [im for im in images if im["class"] not in (SAME, STENCIL)]
    report = {"files": len(entries), "images": len(images), "pngs": len(pngs), "classes": classes,
              "differing": differing, "problems": problems}
    with open(report_path, "w") as f:
        json.dump(report, f, indent=1)
    if table_path:
        with open(table_path, "w") as f:
            f.write(f"extractImages against pdfimages: {len(entries)} files, {len(images)} distinct images, "
                    f"{len(pngs)} PNG files checked by pngcheck\n\n| class | images |\n|---|---|\n")
            for c, n in sorted(classes.items(), key=lambda x: -x[1]):
                f.write(f"| {c} | {n} |\n")
            f.write("\n| file | image | name | colour space | filter | bits | class | detail |\n"
                    "|---|---|---|---|---|---|---|---|\n")
            for im in differing:
                f.write(f"| {im['pdf']} | {im['id']} | {im['name']} | {im['colorSpace']} | {im['filter']} | "
                        f"{im['bits']} | {im['class']} | {im['detail']} |\n")
            if problems:
                f.write("\nProblems:\n" + "".join(f"- {p}\n" for p in problems))


if __name__ == "__main__":
    main()

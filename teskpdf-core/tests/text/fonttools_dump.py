#!/usr/bin/python3
"""Prints what fontTools reads from font programs, for the font oracle test.

Arguments: pairs KIND PATH, KIND being sfnt or cff. For each program it prints a block:
  file PATH / upem N / glyphs N / cmap P E (or: cmap none) / map CODE GID ... /
  adv A ... / names N ... (or: names none) / enc standard|expert|ros|custom / code CODE NAME ... / end
"""

import io
import sys

from fontTools.cffLib import CFFFontSet
from fontTools.ttLib import TTFont

PREFERENCE = [(3, 10), (0, 6), (0, 4), (3, 1), (0, 3), (0, 2), (0, 1), (0, 0), (3, 0), (1, 0)]


def dump_sfnt(path, out):
    font = TTFont(path, fontNumber=0, lazy=False)
    out.append("upem %d" % (font["head"].unitsPerEm if "head" in font else 1000))
    out.append("glyphs %d" % (font["maxp"].numGlyphs if "maxp" in font else 0))
    order = font.getGlyphOrder()
    ids = {n: i for i, n in enumerate(order)}
    chosen = None
    if "cmap" in font:
        for pair in PREFERENCE:
            first = next((t for t in font["cmap"].tables if (t.platformID, t.platEncID) == pair), None)
            if first is not None and first.format in (0, 4, 6, 12):
                chosen = first
                break
    if chosen is None:
        out.append("cmap none")
    else:
        out.append("cmap %d %d" % (chosen.platformID, chosen.platEncID))
        for code, name in sorted(chosen.cmap.items()):
            gid = ids.get(name, 0)
            if gid and code < 0xFFFF:
                out.append("map %d %d" % (code, gid))
    if "hhea" in font and "hmtx" in font:
        count = font["hhea"].numberOfHMetrics
        out.append("adv " + " ".join(str(font["hmtx"].metrics[order[i]][0]) for i in range(min(count, len(order)))))
    post = font.get("post")
    if post is not None and post.formatType in (1.0, 2.0):
        out.append("names " + " ".join(order))
    else:
        out.append("names none")


def dump_cff(path, out):
    with open(path, "rb") as f:
        data = f.read()
    cff = CFFFontSet()
    cff.decompile(io.BytesIO(data), None)
    top = cff.topDictIndex[0]
    if hasattr(top, "ROS"):
        out.append("enc ros")
        return
    enc = top.Encoding
    if enc == "StandardEncoding":
        out.append("enc standard")
    elif enc == "ExpertEncoding":
        out.append("enc expert")
    else:
        out.append("enc custom")
        for code, name in enumerate(enc):
            if name and name != ".notdef":
                out.append("code %d %s" % (code, name))


def main():
    args = sys.argv[1:]
    out = []
    for kind, path in zip(args[::2], args[1::2]):
        out.append("file " + path)
        try:
            (dump_sfnt if kind == "sfnt" else dump_cff)(path, out)
        except Exception as e:  # a program fontTools cannot read is reported, not compared
            out.append("error " + type(e).__name__)
        out.append("end")
    sys.stdout.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Reads back what each widget's normal appearance shows: for every annotation of the first
page, its /T, a tab, then the glyph ids of each "<...> Tj" of its appearance mapped back to
characters through the cmap of the embedded subset (FontFile2), lines joined by "|".

Arguments: PDF"""

import io
import re
import sys

import pikepdf
from fontTools.ttLib import TTFont


def main():
    pdf = pikepdf.open(sys.argv[1])
    for annot in pdf.pages[0].Annots:
        form = annot.AP.N
        font = form.Resources.Font.F0
        program = font.DescendantFonts[0].FontDescriptor.FontFile2.read_bytes()
        tt = TTFont(io.BytesIO(program))
        chars = {}
        for code, name in sorted(tt.getBestCmap().items()):
            chars.setdefault(tt.getGlyphID(name), chr(code))
        content = form.read_bytes().decode("latin-1")
        lines = []
        for run in re.findall(r"<([0-9a-f]*)> Tj", content):
            ids = [int(run[i:i + 4], 16) for i in range(0, len(run), 4)]
            lines.append("".join(chars.get(g, "?") for g in ids))
        print(str(annot.T) + "\t" + "|".join(lines))


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Writes a form of COUNT single-line text fields (20 a page, each with a value, NeedAppearances
true and no appearance streams) for the appearance benchmarks.

Arguments: OUT.pdf COUNT"""

import sys

import pikepdf
from pikepdf import Array, Dictionary, Name, String


def main():
    out, count = sys.argv[1], int(sys.argv[2])
    pdf = pikepdf.new()
    helv = pdf.make_indirect(Dictionary(Type=Name.Font, Subtype=Name.Type1, BaseFont=Name.Helvetica,
                                        Encoding=Name.WinAnsiEncoding))
    fields = Array()
    per_page = 20
    for first in range(0, count, per_page):
        pdf.add_blank_page(page_size=(612, 792))
        page = pdf.pages[-1]
        annots = Array()
        for i in range(first, min(first + per_page, count)):
            y = 760 - 36 * (i - first)
            widget = pdf.make_indirect(Dictionary(
                Type=Name.Annot, Subtype=Name.Widget, FT=Name.Tx, F=4, T=String("field%d" % i),
                V=String("Value of field number %d" % i), Rect=Array([72, y - 20, 372, y]),
                DA=String("/Helv 0 Tf 0 g"), P=page.obj,
                MK=Dictionary(BC=Array([0, 0, 1]))))
            annots.append(widget)
            fields.append(widget)
        page.obj.Annots = annots
    pdf.Root.AcroForm = pdf.make_indirect(Dictionary(
        Fields=fields, NeedAppearances=True, DA=String("/Helv 0 Tf 0 g"),
        DR=Dictionary(Font=Dictionary(Helv=helv))))
    pdf.save(out)


if __name__ == "__main__":
    main()

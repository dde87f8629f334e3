#!/usr/bin/python3
# Writes small PDFs whose page text is huge, for measuring the text jobs' bounds:
#   actualtext.pdf  ten ActualText spans of 1,999,999 characters each over one glyph each
#   spans.pdf       500 ActualText spans of 60,000 characters (each under the glyph bound)
#   tounicode.pdf   a composite font whose ToUnicode gives one code 4,000,000 UTF-16 units
#   matches.pdf     a page of 20,000 short words repeated over 200 pages (search "a": many
#                   matches and snippets; extractText: many words)
#   bench/make_text_bombs.py OUT_DIR
import os
import sys
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from classic_pdf import classic_pdf  # noqa: E402

out_dir = sys.argv[1]
os.makedirs(out_dir, exist_ok=True)


def write_pdf(path, objects):
    # objects: list of bytes bodies, numbered from 1; object 1 is the catalog.
    with open(os.path.join(out_dir, path), "wb") as f:
        f.write(classic_pdf(objects))


def stream(payload, extra=b""):
    packed = zlib.compress(payload, 9)
    return b"<< /Length %d /Filter /FlateDecode %s>>\nstream\n" % (len(packed), extra) + packed + b"\nendstream"


def pages_doc(path, contents, font):
    # 1 catalog, 2 pages, 3 font, then per page: page, content
    kids = []
    objs = [b"<< /Type /Catalog /Pages 2 0 R >>", None, font[0]] + font[1:]
    first = len(objs) + 1
    for i, c in enumerate(contents):
        page_no = first + 2 * i
        kids.append(b"%d 0 R" % page_no)
        objs.append(b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> "
                    b"/Contents %d 0 R >>" % (page_no + 1))
        objs.append(stream(c))
    objs[1] = b"<< /Type /Pages /Kids [" + b" ".join(kids) + b"] /Count %d >>" % len(kids)
    write_pdf(path, objs)


helvetica = [b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"]

span = b"x" * 1999999
content = b"".join(b"/Span << /ActualText (" + span + b") >> BDC BT /F1 10 Tf 100 %d Td (A) Tj ET EMC\n" % (700 - 20 * i)
                   for i in range(10))
pages_doc("actualtext.pdf", [content], helvetica)

span = b"x" * 60000
content = b"".join(b"/Span << /ActualText (" + span + b") >> BDC BT /F1 10 Tf 100 %d Td (A) Tj ET EMC\n" % (700 - (i % 60) * 10)
                   for i in range(500))
pages_doc("spans.pdf", [content], helvetica)

dest = b"0041" * 4000000
cmap = b"1 begincodespacerange <0000> <FFFF> endcodespacerange 1 beginbfchar <0001> <" + dest + b"> endbfchar"
type0 = [b"<< /Type /Font /Subtype /Type0 /BaseFont /X /Encoding /Identity-H /DescendantFonts [4 0 R] "
         b"/ToUnicode 5 0 R >>",
         b"<< /Type /Font /Subtype /CIDFontType2 /BaseFont /X /CIDSystemInfo << /Registry (Adobe) /Ordering (Identity) "
         b"/Supplement 0 >> /DW 500 >>",
         stream(cmap)]
pages_doc("tounicode.pdf", [b"BT /F1 10 Tf 100 700 Td <00010001000100010001> Tj ET"], type0)

words = b" ".join(b"a%d" % (i % 10) for i in range(100))
rows = b"".join(b"0 -3 Td (" + words + b") Tj\n" for _ in range(200))
pages_doc("matches.pdf", [b"BT /F1 2 Tf 10 790 Td\n" + rows + b"ET"] * 200, helvetica)

#!/usr/bin/python3
# A PDF with one image file per page, for the image benchmarks on machines without img2pdf: a
# JPEG file's bytes stored as they are (DCTDecode), any other picture's RGB or grey samples
# deflated (FlateDecode).
#   /usr/bin/python3 bench/images_to_pdf.py OUT.pdf [--page-mm W H BW BH] FILE...
# Each page is the image's size at 72 dpi, or W x H mm with the image fitted into a BW x BH mm
# box in the middle.
import os
import sys
import zlib
from PIL import Image

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from classic_pdf import classic_pdf  # noqa: E402

args = sys.argv[1:]
out = args.pop(0)
page_mm = None
if args and args[0] == "--page-mm":
    page_mm = tuple(float(v) for v in args[1:5])
    args = args[5:]
if not args:
    sys.exit("images_to_pdf.py: no image files given")

objects = []  # bytes of objects 1..n


def add(body):
    objects.append(body)
    return len(objects)


pages_num = add(b"")  # filled in at the end
catalog_num = add(b"<< /Type /Catalog /Pages %d 0 R >>" % pages_num)
kids = []
for i, path in enumerate(args):
    with Image.open(path) as im:
        w, h = im.size
        if im.format == "JPEG":
            mode, data, filt = im.mode, open(path, "rb").read(), b"/DCTDecode"
        else:
            pic = im.convert("L" if im.mode in ("1", "L") else "RGB")
            mode, data, filt = pic.mode, zlib.compress(pic.tobytes(), 6), b"/FlateDecode"
    cs = {"L": b"/DeviceGray", "RGB": b"/DeviceRGB", "CMYK": b"/DeviceCMYK"}[mode]
    img = add(b"<< /Type /XObject /Subtype /Image /Width %d /Height %d /ColorSpace %s /BitsPerComponent 8 "
              b"/Filter %s /Length %d >>\nstream\n" % (w, h, cs, filt, len(data)) + data + b"\nendstream")
    if page_mm:
        pw, ph = page_mm[0] * 72 / 25.4, page_mm[1] * 72 / 25.4
        s = min(page_mm[2] * 72 / 25.4 / w, page_mm[3] * 72 / 25.4 / h)
        dw, dh = w * s, h * s
        content = b"q %.4f 0 0 %.4f %.4f %.4f cm /Im0 Do Q" % (dw, dh, (pw - dw) / 2, (ph - dh) / 2)
    else:
        pw, ph = w, h
        content = b"q %d 0 0 %d 0 0 cm /Im0 Do Q" % (w, h)
    cnum = add(b"<< /Length %d >>\nstream\n" % len(content) + content + b"\nendstream")
    kids.append(add(b"<< /Type /Page /Parent %d 0 R /MediaBox [0 0 %.4f %.4f] /Resources << /XObject << /Im0 %d 0 R >> >> "
                    b"/Contents %d 0 R >>" % (pages_num, pw, ph, img, cnum)))
objects[pages_num - 1] = b"<< /Type /Pages /Count %d /Kids [%s] >>" % (
    len(kids), b" ".join(b"%d 0 R" % k for k in kids))

open(out, "wb").write(classic_pdf(objects, root=catalog_num, header=b"%PDF-1.4\n%\xe2\xe3\xcf\xd3\n"))

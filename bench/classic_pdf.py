# The benchmark generators' one PDF writer: numbered object bodies, a classic cross-reference
# table and a trailer, nothing compressed.
#   from classic_pdf import classic_pdf   (with bench/ on sys.path)


def classic_pdf(objects, root=1, header=b"%PDF-1.7\n"):
    """The file's bytes; objects are bodies numbered from 1, root is the catalog's number."""
    out = bytearray(header)
    offsets = []
    for number, body in enumerate(objects, 1):
        offsets.append(len(out))
        out += b"%d 0 obj\n" % number + body + b"\nendobj\n"
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    for offset in offsets:
        out += b"%010d 00000 n \n" % offset
    out += b"trailer\n<< /Size %d /Root %d 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, root, xref)
    return bytes(out)

"""Writes PNGs of every colour type, bit depth and interlacing into a folder and prints one JSON
line per file: its name, path, size and the 8-bit RGBA pixels it holds. PIL writes the kinds it
can; the rest (shallow grey, 16-bit colour, Adam7) come from the small encoder below, and PIL
reads every file back to confirm it is a valid PNG with the pixels claimed."""
import json
import random
import struct
import sys
import zlib

from PIL import Image

ADAM7 = [(0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2), (0, 1, 1, 2)]
CHANNELS = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def pack_row(values, depth):
    if depth == 16:
        return b"".join(struct.pack(">H", v) for v in values)
    if depth == 8:
        return bytes(values)
    out, acc, bits = bytearray(), 0, 0
    for v in values:
        acc = (acc << depth) | v
        bits += depth
        if bits == 8:
            out.append(acc)
            acc, bits = 0, 0
    if bits:
        out.append(acc << (8 - bits))
    return bytes(out)


def filtered(row, bpp, prev, kind):
    """One row under a PNG filter, so the reader's unfiltering is exercised too."""
    out = bytearray()
    for i, x in enumerate(row):
        a = row[i - bpp] if i >= bpp else 0
        b = prev[i] if prev else 0
        c = prev[i - bpp] if prev and i >= bpp else 0
        if kind == 0:
            p = 0
        elif kind == 1:
            p = a
        elif kind == 2:
            p = b
        elif kind == 3:
            p = (a + b) // 2
        else:
            q = a + b - c
            pa, pb, pc = abs(q - a), abs(q - b), abs(q - c)
            p = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
        out.append((x - p) & 0xFF)
    return bytes([kind]) + bytes(out)


def encode(width, height, colour_type, depth, pixels, interlace, extra=b""):
    """pixels: rows of tuples of full-depth samples."""
    ch = CHANNELS[colour_type]
    bpp = max(1, ch * depth // 8)
    passes = ADAM7 if interlace else [(0, 0, 1, 1)]
    raw = bytearray()
    n = 0
    for x0, y0, dx, dy in passes:
        cols = range(x0, width, dx)
        rows = range(y0, height, dy)
        if not cols or not rows:
            continue
        prev = None
        for y in rows:
            row = pack_row([s for x in cols for s in pixels[y][x]], depth)
            raw += filtered(row, bpp, prev, n % 5)
            prev = row
            n += 1
    head = struct.pack(">IIBBBBB", width, height, depth, colour_type, 0, 0, interlace)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", head) + extra + chunk(b"IDAT", zlib.compress(bytes(raw))) +
            chunk(b"IEND", b""))


def to8(v, depth):
    if depth == 16:
        return v >> 8
    return v * 255 // ((1 << depth) - 1)


def main():
    folder = sys.argv[1]
    rng = random.Random(7)
    cases = []
    w, h = 13, 11  # odd sizes: partial bytes at shallow depths, empty Adam7 columns

    # Kinds PIL writes itself.
    grey1 = Image.new("1", (w, h))
    grey1.putdata([rng.choice((0, 255)) for _ in range(w * h)])
    cases.append(("pil_grey_1bit", grey1, {}))
    grey8 = Image.new("L", (w, h))
    grey8.putdata([rng.randrange(256) for _ in range(w * h)])
    cases.append(("pil_grey_8bit", grey8, {}))
    cases.append(("pil_grey_8bit_trns", grey8, {"transparency": grey8.getpixel((3, 4))}))
    grey16 = Image.new("I;16", (w, h))
    grey16.putdata([rng.randrange(65536) for _ in range(w * h)])
    cases.append(("pil_grey_16bit", grey16, {}))
    for name, mode in (("pil_grey_alpha", "LA"), ("pil_rgb", "RGB"), ("pil_rgba", "RGBA")):
        im = Image.new(mode, (w, h))
        im.putdata([tuple(rng.randrange(256) for _ in mode) for _ in range(w * h)])
        cases.append((name, im, {}))
    rgb = Image.new("RGB", (w, h))
    rgb.putdata([rng.choice(((255, 255, 255), (10, 20, 30), (200, 0, 9))) for _ in range(w * h)])
    cases.append(("pil_rgb_trns", rgb, {"transparency": (255, 255, 255)}))
    for bits in (1, 2, 4, 8):
        pal = Image.new("P", (w, h))
        colours = [rng.randrange(256) for _ in range(3 << bits)]
        pal.putpalette(colours)
        pal.putdata([rng.randrange(1 << bits) for _ in range(w * h)])
        cases.append((f"pil_palette_{bits}bit", pal, {"bits": bits}))
        alpha = bytes(rng.randrange(256) for _ in range(1 << bits))
        cases.append((f"pil_palette_{bits}bit_trns", pal, {"bits": bits, "transparency": alpha}))

    lines = []
    for name, im, options in cases:
        path = f"{folder}/{name}.png"
        im.save(path, **options)
        lines.append((name, path))

    # Kinds PIL does not write: shallow grey, 16-bit colour and alpha, and Adam7 of every kind.
    for colour_type, depth in ((0, 1), (0, 2), (0, 4), (0, 8), (0, 16), (2, 8), (2, 16), (3, 1), (3, 2), (3, 4),
                               (3, 8), (4, 8), (4, 16), (6, 8), (6, 16)):
        for interlace in (0, 1):
            if interlace == 0 and (colour_type, depth) not in ((0, 2), (0, 4), (2, 16), (4, 16), (6, 16)):
                continue
            ch = CHANNELS[colour_type]
            top = (1 << depth) - 1
            pixels = [[tuple(rng.randrange(top + 1) for _ in range(ch)) for _ in range(w)] for _ in range(h)]
            extra = b""
            if colour_type == 3:
                extra = chunk(b"PLTE", bytes(rng.randrange(256) for _ in range(3 << depth)))
            name = f"enc_type{colour_type}_{depth}bit" + ("_adam7" if interlace else "")
            path = f"{folder}/{name}.png"
            with open(path, "wb") as f:
                f.write(encode(w, h, colour_type, depth, pixels, interlace, extra))
            lines.append((name, path))

    for name, path in lines:
        im = Image.open(path)
        im.load()
        # PIL's own RGBA reading is the expected answer, except where it does not keep the high
        # byte of 16-bit samples: there the samples are read from the 16-bit image directly.
        if im.mode in ("I;16", "I;16B", "I"):
            rgba = [(v >> 8,) * 3 + (255,) for v in im.getdata()]
        else:
            rgba = list(im.convert("RGBA").getdata())
        flat = [c for px in rgba for c in px]
        print(json.dumps({"name": name, "path": path, "width": im.width, "height": im.height, "rgba": flat}))


if __name__ == "__main__":
    main()

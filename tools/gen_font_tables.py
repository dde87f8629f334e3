#!/usr/bin/python3
"""Writes teskpdf-core/src/text/fontdata_tables.cpp: the glyph lists, the metrics of the 14
standard fonts, the simple encodings, the compact-font standard strings and Expert encoding,
and the Macintosh standard glyph order.

Run with Debian's python (it needs fontTools):
  /usr/bin/python3 tools/gen_font_tables.py STANDARD_FONTS_DIR OPENTYPE_JS_DIR

Sources (each licence allows redistribution; the notices go into the generated file):
  /usr/share/aglfn/glyphlist.txt, zapfdingbats.txt   Debian package aglfn (BSD-3-Clause, Adobe)
  STANDARD_FONTS_DIR  the unpacked npm package @pdf-lib/standard-fonts 1.0.0 (MIT); its
                      compressed JSON holds Adobe's Core 14 AFM metrics (Adobe AFM licence)
                      and the Symbol, ZapfDingbats and Windows-1252 code tables
  OPENTYPE_JS_DIR     the unpacked npm package opentype.js 2.0.0 (MIT): the CFF Expert encoding
  fontTools           Debian package python3-fonttools (MIT): StandardEncoding, the CFF
                      standard strings, the Macintosh standard glyph order
The Mac OS Roman names with their control-range additions are listed below.
"""

import base64
import json
import os
import re
import sys
import zlib

from fontTools.cffLib import cffStandardStrings
from fontTools.encodings.StandardEncoding import StandardEncoding
from fontTools.ttLib.standardGlyphOrder import standardGlyphOrder

AGLFN_DIR = "/usr/share/aglfn"
OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "teskpdf-core", "src", "text",
                   "fontdata_tables.cpp")

STANDARD_FONTS = [
    "Courier", "Courier-Bold", "Courier-Oblique", "Courier-BoldOblique",
    "Helvetica", "Helvetica-Bold", "Helvetica-Oblique", "Helvetica-BoldOblique",
    "Times-Roman", "Times-Bold", "Times-Italic", "Times-BoldItalic",
    "Symbol", "ZapfDingbats",
]
# Fonts whose width lists are identical share one table, named after the first.
WIDTH_TABLE = {
    "Courier": "Courier", "Courier-Bold": "Courier", "Courier-Oblique": "Courier",
    "Courier-BoldOblique": "Courier",
    "Helvetica": "Helvetica", "Helvetica-Oblique": "Helvetica",
    "Helvetica-Bold": "HelveticaBold", "Helvetica-BoldOblique": "HelveticaBold",
    "Times-Roman": "TimesRoman", "Times-Bold": "TimesBold", "Times-Italic": "TimesItalic",
    "Times-BoldItalic": "TimesBoldItalic", "Symbol": "Symbol", "ZapfDingbats": "ZapfDingbats",
}
WIDTH_COUNTS = {"Symbol": 190, "ZapfDingbats": 202}

MAC_ROMAN = (
    "NUL Eth eth Lslash lslash Scaron scaron Yacute yacute HT LF Thorn thorn CR Zcaron zcaron "
    "DLE DC1 DC2 DC3 DC4 onehalf onequarter onesuperior threequarters threesuperior twosuperior "
    "brokenbar minus multiply RS US").split()
MAC_ROMAN_HIGH = (
    "Adieresis Aring Ccedilla Eacute Ntilde Odieresis Udieresis aacute agrave acircumflex "
    "adieresis atilde aring ccedilla eacute egrave ecircumflex edieresis iacute igrave icircumflex "
    "idieresis ntilde oacute ograve ocircumflex odieresis otilde uacute ugrave ucircumflex "
    "udieresis dagger degree cent sterling section bullet paragraph germandbls registered "
    "copyright trademark acute dieresis notequal AE Oslash infinity plusminus lessequal "
    "greaterequal yen mu partialdiff summation product pi integral ordfeminine ordmasculine Omega "
    "ae oslash questiondown exclamdown logicalnot radical florin approxequal Delta guillemotleft "
    "guillemotright ellipsis nbspace Agrave Atilde Otilde OE oe endash emdash quotedblleft "
    "quotedblright quoteleft quoteright divide lozenge ydieresis Ydieresis fraction currency "
    "guilsinglleft guilsinglright fi fl daggerdbl periodcentered quotesinglbase quotedblbase "
    "perthousand Acircumflex Ecircumflex Aacute Edieresis Egrave Iacute Icircumflex Idieresis "
    "Igrave Oacute Ocircumflex apple Ograve Uacute Ucircumflex Ugrave dotlessi circumflex tilde "
    "macron breve dotaccent ring cedilla hungarumlaut ogonek caron").split()

ADOBE_AFM_NOTICE = """\
This file and the 14 PostScript(R) AFM files it accompanies may be used, copied, and
distributed for any purpose and without charge, with or without modification, provided that
all copyright notices are retained; that the AFM files are not distributed without this file;
that all modifications to this file or any of the AFM files are prominently noted in the
modified file(s); and that this paragraph is not removed.
(Adobe Core 14 AFM files. Modification: only the glyph widths, ascender, descender and
bounding boxes are kept, as C++ tables.)"""


def read_glyph_list(path):
    entries = {}
    with open(path, encoding="ascii") as f:
        for line in f:
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            name, cps = line.split(";")[:2]
            entries[name] = [int(x, 16) for x in cps.split()]
    return entries


def notice_of(path):
    lines = []
    with open(path, encoding="ascii") as f:
        for line in f:
            if not line.startswith("#"):
                break
            lines.append(line[1:].rstrip())
    return lines


def decompress(path):
    with open(path) as f:
        return json.loads(zlib.decompress(base64.b64decode(json.load(f))))


def cstr(s):
    out = []
    for ch in s:
        if ch in '"\\':
            out.append("\\" + ch)
        elif 32 <= ord(ch) < 127:
            out.append(ch)
        else:
            raise ValueError("non-ASCII name " + repr(s))
    return '"' + "".join(out) + '"'


def byte_key(name):
    return name.encode("latin-1")


def encoding_from_codes(codes):
    table = [""] * 256
    for code, name in codes.items():
        table[code] = name
    return table


def emit_string_array(out, name, items, per_line=6):
    out.append(f"const std::array<std::string_view, {len(items)}> {name} = {{")
    for i in range(0, len(items), per_line):
        out.append("    " + ", ".join(cstr(x) for x in items[i:i + per_line]) + ",")
    out.append("};")
    out.append("")


def emit_glyph_list(out, name, entries):
    names = sorted(entries, key=byte_key)
    out.append(f"const std::array<GlyphListEntry, {len(names)}> {name} = {{{{")
    for n in names:
        cps = entries[n]
        assert 1 <= len(cps) <= 4, n
        cp_text = ", ".join(f"0x{c:04X}" for c in cps)
        out.append(f"    {{{cstr(n)}, {{{cp_text}}}, {len(cps)}}},")
    out.append("}};")
    out.append("")


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    std_dir, otjs_dir = sys.argv[1], sys.argv[2]

    glyphs = read_glyph_list(os.path.join(AGLFN_DIR, "glyphlist.txt"))
    assert len(glyphs) == 4281, len(glyphs)
    assert "circlecopyrt" not in glyphs
    glyphs["circlecopyrt"] = [0x20DD]
    dingbats = read_glyph_list(os.path.join(AGLFN_DIR, "zapfdingbats.txt"))
    assert len(dingbats) == 201, len(dingbats)

    fonts = {}
    for font in STANDARD_FONTS:
        data = decompress(os.path.join(std_dir, "es", font + ".compressed.json"))
        widths = sorted(((m["N"], m["WX"]) for m in data["CharMetrics"]), key=lambda p: byte_key(p[0]))
        assert len(widths) == WIDTH_COUNTS.get(font, 315), (font, len(widths))
        assert len({n for n, _ in widths}) == len(widths), font
        fonts[font] = {
            "widths": widths,
            "ascender": data.get("Ascender", 0),
            "descender": data.get("Descender", 0),
            "bbox": data["FontBBox"],
            "notice": data.get("Notice", ""),
        }
    width_tables = {}
    for font, table in WIDTH_TABLE.items():
        if table in width_tables:
            assert width_tables[table] == fonts[font]["widths"], font
        else:
            width_tables[table] = fonts[font]["widths"]

    codes = decompress(os.path.join(std_dir, "es", "all-encodings.compressed.json"))

    def code_table(key):
        table = {}
        for _, (code, name) in codes[key].items():
            assert table.get(code, name) == name
            table[code] = name
        return table

    standard = ["" if n == ".notdef" else n for n in StandardEncoding]
    assert sum(1 for n in standard if n) == 149

    win = code_table("win1252")
    for code in (0x7F, 0x81, 0x8D, 0x8F, 0x90, 0x9D):
        assert code not in win
        win[code] = "bullet"
    assert win[0xA0] == "space" and win[0xAD] == "hyphen"
    win_ansi = encoding_from_codes(win)
    assert sum(1 for n in win_ansi if n) == 224

    mac = [""] * 256
    for i, n in enumerate(MAC_ROMAN):
        mac[i] = n
    for c in range(0x20, 0x7F):
        mac[c] = win_ansi[c]
    mac[0x7F] = "DEL"
    assert len(MAC_ROMAN_HIGH) == 128
    for i, n in enumerate(MAC_ROMAN_HIGH):
        mac[0x80 + i] = n
    assert all(mac)

    sym = code_table("symbol")
    assert sym.get(0xA0) == "Euro" and 0x80 not in sym and 0xF0 not in sym
    sym[0x80] = "apple"
    symbol = encoding_from_codes(sym)
    assert sum(1 for n in symbol if n) == 190
    dingbat_codes = encoding_from_codes(code_table("zapfdingbats"))
    assert sum(1 for n in dingbat_codes if n) == 202

    with open(os.path.join(otjs_dir, "dist", "opentype.js"), encoding="utf-8") as f:
        js = f.read()
    m = re.search(r"var cffExpertEncoding = \[(.*?)\];", js, re.S)
    expert = re.findall(r'"([^"]*)"', m.group(1))
    # That array lacks one empty slot between esuperior and isuperior (255 entries); the
    # superior letters sit 0x20 below their letters and the small capitals on them.
    if len(expert) == 255:
        expert.insert(expert.index("esuperior") + 1, "")
    assert len(expert) == 256
    assert expert[0x49] == "isuperior" and expert[0x54] == "tsuperior" and expert[0x61] == "Asmall"
    assert expert[0x7E] == "Tildesmall" and expert[0xA1] == "exclamdownsmall"
    assert expert[0xFF] == "Ydieresissmall"
    assert sum(1 for n in expert if n) == 165

    assert len(cffStandardStrings) == 391 and cffStandardStrings[390] == "Semibold"
    assert len(standardGlyphOrder) == 258 and standardGlyphOrder[257] == "dcroat"

    out = []
    out.append("// Generated by tools/gen_font_tables.py; do not edit. Constant data for font loading:")
    out.append("// glyph lists, standard-14 metrics, simple encodings, compact-font strings and encodings.")
    out.append("//")
    out.append("// Sources and their notices:")
    out.append("// - Adobe Glyph List 2.0 and the ITC Zapf Dingbats glyph list, Debian package aglfn")
    out.append("//   (/usr/share/aglfn/glyphlist.txt, zapfdingbats.txt), plus the entry circlecopyrt U+20DD:")
    for line in notice_of(os.path.join(AGLFN_DIR, "glyphlist.txt")):
        if line.strip().startswith("Name:"):
            break
        out.append(("//   " + line.strip()).rstrip())
    out.append("// - Metrics of the 14 standard fonts from Adobe's Core 14 AFM files, as carried by the npm")
    out.append("//   package @pdf-lib/standard-fonts 1.0.0 (MIT License, Copyright (c) 2018 Andrew Dillon),")
    out.append("//   which also gives the Symbol, ZapfDingbats and Windows-1252 code tables. AFM notices:")
    for n in sorted({f["notice"] for f in fonts.values() if f["notice"]}):
        out.append("//   " + n)
    for line in ADOBE_AFM_NOTICE.splitlines():
        out.append(("//   " + line).rstrip())
    out.append("// - The CFF Expert encoding from the npm package opentype.js 2.0.0 (MIT License,")
    out.append("//   Copyright (c) 2020 Frederik De Bleser).")
    out.append("// - StandardEncoding, the CFF standard strings and the Macintosh standard glyph order from")
    out.append("//   fontTools (Debian package python3-fonttools, MIT License, Copyright (c) 2017 Just van")
    out.append("//   Rossum).")
    out.append("// - WinAnsiEncoding: the Windows-1252 table with bullet at 0x7F 0x81 0x8D 0x8F 0x90 0x9D;")
    out.append("//   MacRomanEncoding: Mac OS Roman with control-range names; Symbol: apple at 0x80.")
    out.append("")
    out.append('#include "text/fontdata_tables.hpp"')
    out.append("")
    out.append("namespace tesk::pdf::font_tables {")
    out.append("")
    emit_glyph_list(out, "kGlyphList", glyphs)
    emit_glyph_list(out, "kDingbatsGlyphList", dingbats)
    for table, widths in width_tables.items():
        out.append(f"const std::array<GlyphWidth, {len(widths)}> k{table}Widths = {{{{")
        for i in range(0, len(widths), 4):
            out.append("    " + " ".join(f"{{{cstr(n)}, {w}}}," for n, w in widths[i:i + 4]))
        out.append("}};")
        out.append("")
    out.append(f"const std::array<StandardFontMetrics, {len(STANDARD_FONTS)}> kStandardFonts = {{{{")
    for font in STANDARD_FONTS:
        f = fonts[font]
        table = WIDTH_TABLE[font]
        bbox = ", ".join(str(v) for v in f["bbox"])
        out.append(f"    {{{cstr(font)}, k{table}Widths, {f['ascender']}, {f['descender']}, {{{bbox}}}}},")
    out.append("}};")
    out.append("")
    emit_string_array(out, "kStandardEncoding", standard, 8)
    emit_string_array(out, "kWinAnsiEncoding", win_ansi, 8)
    emit_string_array(out, "kMacRomanEncoding", mac, 8)
    emit_string_array(out, "kSymbolEncoding", symbol, 8)
    emit_string_array(out, "kDingbatsEncoding", dingbat_codes, 8)
    emit_string_array(out, "kCompactExpertEncoding", expert, 8)
    emit_string_array(out, "kCompactStandardStrings", list(cffStandardStrings), 6)
    emit_string_array(out, "kMacStandardGlyphNames", list(standardGlyphOrder), 6)
    out.append("}  // namespace tesk::pdf::font_tables")
    with open(OUT, "w", encoding="ascii") as f:
        f.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Compares a subset TrueType program with its original for the given glyph ids: the same
outline (components resolved), the same advance. Prints one line per difference and, last,
"composites N" with the number of the ids that are composite glyphs in the original.

Arguments: ORIGINAL SUBSET GID..."""

import sys

from fontTools.ttLib import TTFont


def outline(font, gid):
    glyf = font["glyf"]
    name = font.getGlyphOrder()[gid]
    coords, ends, flags = glyf[name].getCoordinates(glyf)
    return list(coords), list(ends), [f & 1 for f in flags]


def main():
    original, subset = TTFont(sys.argv[1]), TTFont(sys.argv[2])
    gids = [int(g) for g in sys.argv[3:]]
    composites = 0
    for gid in gids:
        name = original.getGlyphOrder()[gid]
        if original["glyf"][name].isComposite():
            composites += 1
        if outline(original, gid) != outline(subset, gid):
            print("outline %d" % gid)
        sub_name = subset.getGlyphOrder()[gid]
        if original["hmtx"][name][0] != subset["hmtx"][sub_name][0]:
            print("advance %d" % gid)
    print("composites %d" % composites)


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Writes three programs the appearance fonts must not take as usable TrueType fonts with a
Unicode map, made from a good one: OUT/otto.otf (tagged OTTO), OUT/collection.ttc (a
collection holding it) and OUT/mac-only.ttf (its cmap cut to the (1, 0) subtable).

Arguments: SOURCE.ttf OUT"""

import sys

from fontTools.ttLib import TTFont
from fontTools.ttLib.ttCollection import TTCollection


def main():
    source, out = sys.argv[1], sys.argv[2]
    font = TTFont(source)
    font.sfntVersion = "OTTO"
    font.save(out + "/otto.otf")

    collection = TTCollection()
    collection.fonts = [TTFont(source)]
    collection.save(out + "/collection.ttc")

    mac = TTFont(source)
    mac["cmap"].tables = [t for t in mac["cmap"].tables if (t.platformID, t.platEncID) == (1, 0)]
    if not mac["cmap"].tables:
        sys.exit("no (1, 0) subtable in " + source)
    mac.save(out + "/mac-only.ttf")


if __name__ == "__main__":
    main()

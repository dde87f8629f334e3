#!/usr/bin/python3
"""Page text of every PDF of a folder beside `pdftotext -raw`, page by page, with white space
removed and NFKC applied to both. Writes a report that lists every page that differs with its
class and a short sample of the difference, and a summary of the classes at the top.
  bench/text_vs_pdftotext.py BUILD_DIR PDF_FOLDER REPORT.txt
The texlive documentation PDFs make a good folder:
  apt-get download texlive-latex-recommended-doc texlive-metapost-doc; dpkg -x each into /tmp
bench/text_vs_pdftotext_texlive.txt is its report over that folder.

Classes, tested in this order:
  ours-failed       the job answered with an error
  ours-empty        we found no text where pdftotext found some
  theirs-empty      pdftotext found no text where we found some
  order             the same characters in another order (rows taken in content order, which
                    -raw mostly shares; differences come from its own line reassembly)
  unmapped          the only characters we lack or add are U+FFFD (codes without a mapping)
  accents           every character only pdftotext has is a precomposed letter: it joins an
                    accent drawn over a letter into one character, we keep both as drawn
  raw-codes         every character only pdftotext has is a control character: it falls back
                    to the character code where we give the glyph name's text or U+FFFD
  bidi-marks        the only characters only pdftotext has are bidirectional embedding marks
  ours-more         our text holds all of pdftotext's characters and some more
  ours-less         pdftotext's text holds all of ours and some more
  characters        characters differ both ways (another Unicode mapping of some glyphs)
"""
import collections
import json
import os
import subprocess
import sys
import unicodedata

OPTIONS = json.dumps({"includeWords": False, "limits": {"maxOutputChars": 1000000000, "maxPages": 100000,
                                                        "maxInputBytes": 1 << 31}})
SAMPLE = 12


def comparable(text):
    text = unicodedata.normalize("NFKC", text)
    return "".join(c for c in text if not c.isspace() and c not in "\x0c\x85\u200b\ufeff")


def ours(tool, path):
    r = subprocess.run([tool, "run", "extractText", path, "--options", OPTIONS], capture_output=True)
    try:
        reply = json.loads(r.stdout)
    except ValueError:
        return None, "no reply (exit %d)" % r.returncode
    if not reply.get("ok"):
        return None, reply.get("message", "failed")
    return [p["text"] for p in reply["pages"]], None


def theirs(path):
    r = subprocess.run(["pdftotext", "-raw", "-enc", "UTF-8", path, "-"], capture_output=True)
    pages = r.stdout.decode("utf-8", "replace").split("\x0c")
    if pages and pages[-1].strip() == "":
        pages.pop()
    return pages


def classify(a, b):
    if not a:
        return "ours-empty"
    if not b:
        return "theirs-empty"
    ca, cb = collections.Counter(a), collections.Counter(b)
    if ca == cb:
        return "order"
    more, less = ca - cb, cb - ca
    if set(more) <= {"\ufffd"} and set(less) <= {"\ufffd"} | set(more):
        return "unmapped"
    if less and all(len(unicodedata.normalize("NFD", c)) > 1 for c in less):
        return "accents"
    if less and all(ord(c) < 0x20 or 0x7F <= ord(c) < 0xA0 for c in less):
        return "raw-codes"
    if less and all(0x202A <= ord(c) <= 0x202E or 0x2066 <= ord(c) <= 0x2069 for c in less):
        return "bidi-marks"
    if not less:
        return "ours-more"
    if not more:
        return "ours-less"
    if set(more) == {"\ufffd"}:
        return "unmapped"
    return "characters"


def sample(counter):
    items = counter.most_common(SAMPLE)
    return " ".join("%s×%d" % (c if c.isprintable() else "U+%04X" % ord(c), n) for c, n in items)


def main():
    if len(sys.argv) != 4:
        print(__doc__, file=sys.stderr)
        return 2
    tool = os.path.join(sys.argv[1], "tools", "teskpdf")
    files = sorted(os.path.join(d, f) for d, _, fs in os.walk(sys.argv[2]) for f in fs if f.endswith(".pdf"))
    lines, classes, class_pages = [], collections.Counter(), collections.defaultdict(list)
    total_pages = same = 0
    for path in files:
        name = os.path.relpath(path, sys.argv[2])
        our_pages, error = ours(tool, path)
        their_pages = theirs(path)
        if our_pages is None:
            classes["ours-failed"] += max(len(their_pages), 1)
            lines.append("%s\tall\tours-failed\t%s" % (name, error))
            total_pages += max(len(their_pages), 1)
            continue
        for i in range(max(len(our_pages), len(their_pages))):
            total_pages += 1
            a = comparable(our_pages[i]) if i < len(our_pages) else ""
            b = comparable(their_pages[i]) if i < len(their_pages) else ""
            if a == b:
                same += 1
                continue
            kind = classify(a, b)
            classes[kind] += 1
            class_pages[kind].append("%s:%d" % (name, i + 1))
            ca, cb = collections.Counter(a), collections.Counter(b)
            lines.append("%s\t%d\t%s\tours+ %s\tours- %s" % (name, i + 1, kind, sample(ca - cb), sample(cb - ca)))
    with open(sys.argv[3], "w", encoding="utf-8") as out:
        out.write("%d files, %d pages, %d the same, %d differ\n" % (len(files), total_pages, same, total_pages - same))
        for kind, n in classes.most_common():
            out.write("  %-14s %d\n" % (kind, n))
        out.write("\nfile\tpage\tclass\tcharacters only we have\tcharacters only pdftotext has\n")
        out.write("\n".join(lines) + "\n")
    print(open(sys.argv[3], encoding="utf-8").read().split("\n\n")[0])
    return 0


if __name__ == "__main__":
    sys.exit(main())

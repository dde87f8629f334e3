#!/usr/bin/python3
"""Checks an outline's links with pikepdf: every item's Parent, Prev, Next, First, Last and
signed Count agree with the First/Next walk. Prints one line per fault; exit 1 on faults.
Usage: outline_links.py FILE.pdf...  (each file's faults are prefixed with its name)"""
import sys
import pikepdf

def same(a, b):
    return a is not None and b is not None and a.objgen == b.objgen


def walk(parent, top):
    global faults
    visible = 0
    item = parent.get('/First')
    prev = None
    last = None
    seen = 0
    while item is not None:
        seen += 1
        if seen > 100000:
            faults.append('endless sibling chain')
            return visible
        if not same(item.get('/Parent'), parent):
            faults.append('Parent of %s' % (item.objgen,))
        if prev is None and '/Prev' in item:
            faults.append('first item %s has Prev' % (item.objgen,))
        if prev is not None and not same(item.get('/Prev'), prev):
            faults.append('Prev of %s' % (item.objgen,))
        below = 0
        if '/First' in item:
            below = walk(item, False)
            count = int(item.get('/Count', 0))
            if abs(count) != below:
                faults.append('Count of %s is %d, %d below' % (item.objgen, count, below))
            if count < 0:
                below = 0
        elif '/Last' in item or '/Count' in item:
            faults.append('childless %s keeps Last or Count' % (item.objgen,))
        visible += 1 + below
        prev = last = item
        item = item.get('/Next')
    if last is not None and not same(parent.get('/Last'), last):
        faults.append('Last of %s' % (parent.objgen,))
    if top and last is not None and int(parent.get('/Count', -1)) != visible:
        faults.append('Outlines Count %s, %d visible' % (parent.get('/Count'), visible))
    return visible


failed = False
for path in sys.argv[1:]:
    faults = []
    with pikepdf.open(path) as pdf:
        outlines = pdf.Root.get('/Outlines')
        if outlines is not None:
            walk(outlines, True)
    for f in faults:
        print('%s: %s' % (path, f))
    failed = failed or bool(faults)
sys.exit(1 if failed else 0)

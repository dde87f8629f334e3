#!/usr/bin/python3
"""Prints, for each PDF given, one JSON line {"file": ..., "names": [...]}: the signed signature
widgets a plain pikepdf walk finds, in page and annotation order (a widget whose own or parent's
FT is /Sig and whose own V is a dictionary or stream), named by T, the parent's T, or
Signature_<n>. Files pikepdf cannot open print {"file": ..., "error": ...}."""
import json
import sys
import pikepdf


def text(value):
    if value is None:
        return ''
    try:
        return str(value) if isinstance(value, pikepdf.String) else ''
    except Exception:
        return ''


for path in sys.argv[1:]:
    try:
        with pikepdf.open(path) as pdf:
            names = []
            for page in pdf.pages:
                annots = page.obj.get('/Annots')
                if not isinstance(annots, pikepdf.Array):
                    continue
                for a in annots:
                    if not isinstance(a, pikepdf.Dictionary):
                        continue
                    parent = a.get('/Parent')
                    ft = a.get('/FT')
                    if not (isinstance(ft, pikepdf.Name) and len(str(ft)) > 1):
                        ft = parent.get('/FT') if isinstance(parent, pikepdf.Dictionary) else None
                    if not isinstance(ft, pikepdf.Name) or str(ft) != '/Sig':
                        continue
                    v = a.get('/V')
                    if not isinstance(v, (pikepdf.Dictionary, pikepdf.Stream)):
                        continue
                    name = text(a.get('/T'))
                    if not name and isinstance(parent, pikepdf.Dictionary):
                        name = text(parent.get('/T'))
                    if not name:
                        name = 'Signature_%d' % (len(names) + 1)
                    names.append(name)
            print(json.dumps({'file': path, 'names': names}))
    except Exception as e:
        print(json.dumps({'file': path, 'error': str(e)}))

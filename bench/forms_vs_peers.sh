#!/usr/bin/env bash
# Whole-process timings of the form jobs (teskpdf run) beside their peers:
#   fillForm (values written, appearances drawn, file written) beside
#   `qpdf --generate-appearances` on the same form holding the same values with NeedAppearances;
#   readForm (which reads every page's text lines) beside `pdftotext -bbox-layout`.
#
# Usage: bench/forms_vs_peers.sh [BUILD_DIR] [RUNS]
#   BUILD_DIR  the build tree holding tools/teskpdf (default: build)
#   RUNS       timed runs per command; the median is reported (default: 5)
# Inputs (generated once into $WORK, default /tmp/tesk-forms-bench):
#   form-242.pdf   11 pages of 22 text fields each (242 fields), like an office form
#   form-2000.pdf  40 pages of 50 fields: 40 text fields and 10 check boxes each
# and for readForm the texlive manuals given in READ_FILES (default: the largest ones found
# under /tmp/texlive/x). The tool reads the appearance fonts from Debian's fonts-liberation2.
# With CALLGRIND=1 the fillForm rows also give instruction counts (valgrind), which the load of
# a shared machine does not move: the whole process, and the job alone (fill_form_job).
set -euo pipefail

BUILD=${1:-build}
RUNS=${2:-5}
WORK=${WORK:-/tmp/tesk-forms-bench}
TESKPDF=$BUILD/tools/teskpdf
PY=/usr/bin/python3
FONT=/usr/share/fonts/truetype/liberation2/LiberationSans-Regular.ttf
mkdir -p "$WORK"

[ -x "$TESKPDF" ] || { echo "no $TESKPDF: build first" >&2; exit 2; }
for tool in qpdf pdftotext; do command -v $tool >/dev/null || { echo "$tool not installed" >&2; exit 2; }; done
[ -f "$FONT" ] || { echo "fonts-liberation2 not installed" >&2; exit 2; }

# The forms (empty), the same forms with the values written (for qpdf), and the fillForm
# options with the values and the one font face the appearances use.
$PY - "$WORK" "$FONT" <<'EOF'
import json, os, sys
import pikepdf
work, font_path = sys.argv[1], sys.argv[2]

def make(name, pages, texts, boxes):
    path = os.path.join(work, name)
    values = {}
    pdf = pikepdf.new()
    helv = pdf.make_indirect(pikepdf.Dictionary(Type=pikepdf.Name.Font, Subtype=pikepdf.Name.Type1,
                                                BaseFont=pikepdf.Name.Helvetica))
    fields = []
    for p in range(pages):
        content = b"BT /F1 10 Tf 36 760 Td (Form page %d) Tj ET" % (p + 1)
        page = pikepdf.Dictionary(Type=pikepdf.Name.Page, MediaBox=[0, 0, 612, 792],
                                  Resources=pikepdf.Dictionary(Font=pikepdf.Dictionary(F1=helv)),
                                  Contents=pdf.make_stream(content))
        pdf.pages.append(pikepdf.Page(page))
        page = pdf.pages[-1].obj
        annots = []
        for i in range(texts + boxes):
            col, row = i % 2, i // 2
            x, y = 40 + col * 280, 730 - row * 26
            name = "p%d_f%d" % (p + 1, i)
            if i < texts:
                w = pdf.make_indirect(pikepdf.Dictionary(
                    Type=pikepdf.Name.Annot, Subtype=pikepdf.Name.Widget, FT=pikepdf.Name.Tx,
                    T=pikepdf.String(name), Rect=[x, y, x + 240, y + 18], F=4, P=page,
                    DA=pikepdf.String("/Helv 0 Tf 0 g"), V=pikepdf.String("")))
                values[name] = "Value %d of page %d" % (i, p + 1)
            else:
                w = pdf.make_indirect(pikepdf.Dictionary(
                    Type=pikepdf.Name.Annot, Subtype=pikepdf.Name.Widget, FT=pikepdf.Name.Btn,
                    T=pikepdf.String(name), Rect=[x, y, x + 14, y + 14], F=4, P=page,
                    V=pikepdf.Name.Off, AS=pikepdf.Name.Off))
                values[name] = True
            annots.append(w)
            fields.append(w)
        page.Annots = pikepdf.Array(annots)
    pdf.Root.AcroForm = pikepdf.Dictionary(Fields=fields, DA=pikepdf.String("/Helv 0 Tf 0 g"),
                                           DR=pikepdf.Dictionary(Font=pikepdf.Dictionary(Helv=helv)))
    pdf.save(path, static_id=True)
    # The peer's input: the values already in the fields, appearances asked of the writer.
    for w in fields:
        v = values[str(w.T)]
        if v is True:
            w.V = pikepdf.Name.Yes
            w.AS = pikepdf.Name.Yes
        else:
            w.V = pikepdf.String(v)
    pdf.Root.AcroForm.NeedAppearances = True
    pdf.save(path.replace(".pdf", "-values.pdf"), static_id=True)
    json.dump({"values": values}, open(path.replace(".pdf", "-options.json"), "w"))

make("form-242.pdf", 11, 22, 0)
make("form-2000.pdf", 40, 40, 10)
EOF

. "$(dirname "$0")/timing.sh"
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", (a > 0 ? b / a : 0)}'; }

O=$WORK/out
mkdir -p "$O"
printf '%-28s %-9s %9s %9s %8s\n' file job teskpdf peer "peer/t"
for f in form-242 form-2000; do
  opts=$WORK/$f-options.json
  reply=$("$TESKPDF" run fillForm "$WORK/$f.pdf" --options "@$opts" --out "$O/t-$f.pdf" || true)
  case $reply in *'"ok":true'*) ;; *) echo "fillForm failed on $f: $reply" >&2; exit 1 ;; esac
  t=$(median_s "$TESKPDF" run fillForm "$WORK/$f.pdf" --options "@$opts" --out "$O/t-$f.pdf")
  q=$(median_s qpdf --generate-appearances "$WORK/$f-values.pdf" "$O/q-$f.pdf")
  printf '%-28s %-9s %9s %9s %8s\n' "$f.pdf" fillForm "$t" "$q" "$(ratio "$t" "$q")"
  if [ "${CALLGRIND:-0}" = 1 ]; then
    cg=$O/callgrind.out
    valgrind --tool=callgrind --callgrind-out-file="$cg" "$TESKPDF" run fillForm "$WORK/$f.pdf" --options "@$opts" \
      --out "$O/t-$f.pdf" >/dev/null 2>"$O/cg.err" || true
    ti=$(grep -o 'Collected : [0-9]*' "$O/cg.err" | awk '{print $3}')
    ji=$(callgrind_annotate --inclusive=yes "$cg" 2>/dev/null | awk '/fill_form_job/ && !n {gsub(",", "", $1); print $1; n=1}')
    valgrind --tool=callgrind --callgrind-out-file="$cg" qpdf --generate-appearances "$WORK/$f-values.pdf" \
      "$O/q-$f.pdf" >/dev/null 2>"$O/cg.err" || true
    qi=$(grep -o 'Collected : [0-9]*' "$O/cg.err" | awk '{print $3}')
    printf '  instructions: teskpdf %s (the job alone %s), qpdf %s; qpdf/teskpdf %s, qpdf/job %s\n' \
      "$ti" "$ji" "$qi" "$(ratio "$ti" "$qi")" "$(ratio "$ji" "$qi")"
  fi
done

if [ -z "${READ_FILES:-}" ]; then
  READ_FILES=$(ls -S /tmp/texlive/x/usr/share/doc/texlive-doc/latex/memoir/memman.pdf \
    /tmp/texlive/x/usr/share/doc/texlive-doc/latex/microtype/microtype-code.pdf \
    /tmp/texlive/x/usr/share/doc/texlive-doc/latex/beamer/beameruserguide.pdf 2>/dev/null || true)
fi
for f in $READ_FILES; do
  t=$(median_s "$TESKPDF" run readForm "$f")
  p=$(median_s pdftotext -bbox-layout "$f" "$O/bbox.html")
  printf '%-28s %-9s %9s %9s %8s\n' "$(basename "$f")" readForm "$t" "$p" "$(ratio "$t" "$p")"
done

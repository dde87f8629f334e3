// Flattening a form: each widget's current appearance drawn into its page's content, then the
// widgets and the interactive form removed.
#include "forms/form_flatten.hpp"

#include <cmath>
#include <unordered_set>

#include "core/pages.hpp"
#include "core/parser_checks.hpp"
#include "core/writer.hpp"
#include "forms/forms.hpp"
#include "jobs/jobopen.hpp"

namespace tesk::pdf {

namespace {

// One page's plan, filled by the first loop of flatten_form and carried out by the second. Entry i
// of appearances belongs to entry i of matrices, so the two must be pushed together. had_widgets
// is set even when nothing will be drawn, so a page holding only hidden widgets still loses them.
struct PageWork {
  uint32_t page = 0;
  std::vector<PdfObject> kept_annots;
  std::vector<PdfObject> appearances;
  std::vector<std::array<double, 6>> matrices;
  bool had_widgets = false;
};

bool widget_hidden(const Document& doc, const Dictionary& widget) {
  auto f = dict_get_number(doc, widget, "F");
  if (!f) return false;
  const double v = *f;
  // NaN sets no flags, while a value past the int64 range sets every bit and so counts as hidden.
  // /F 6 gives 6 & 35 = 2 and is hidden; /F 4 gives 0 and is drawn.
  const int64_t flags = std::isnan(v) ? 0 : (v >= 9.2e18 ? -1 : saturating_i64(v));
  return (flags & kAnnotationNotShown) != 0;
}

void number_text(double v, std::string& out) { write_real(v, out); }

}  // namespace

std::optional<WidgetAppearance> read_widget_appearance(const Document& doc, const Dictionary& widget) {
  const Dictionary* ap = dict_get(doc, widget, "AP").dict_or_stream_dict();
  if (!ap) return std::nullopt;
  const PdfObject* n = dict_find(*ap, "N");
  if (!n) return std::nullopt;
  // A plain dictionary under /N is a set of states from which /AS picks one, Off when /AS is
  // absent or empty. A state that is not listed gives no appearance, and flatten_form then asks
  // widget_shows_value whether that matters.
  if (const Dictionary* states = resolve_reference(doc, *n).dict_if()) {
    std::string state = "Off";
    if (auto as = dict_get_name(doc, widget, "AS"); as && !as->empty()) state = std::string(*as);
    n = dict_find(*states, state);
    if (!n) return std::nullopt;
  }
  // Only the reading goes through the resolved stream; n itself stays as stored, so an appearance
  // held by reference is returned as that reference and not as a copy of the stream.
  const Stream* stream = resolve_reference(doc, *n).stream_if();
  if (!stream) return std::nullopt;
  auto rect = read_rect(doc, dict_get(doc, widget, "Rect"));
  auto bbox = read_rect(doc, dict_get(doc, stream->dict, "BBox"));
  if (!rect || !bbox) return std::nullopt;
  std::array<double, 6> m{1, 0, 0, 1, 0, 0};
  // A /Matrix with fewer than six entries is ignored and the identity stays; an entry that is not
  // a number counts as 0.
  if (const Array* matrix = dict_get(doc, stream->dict, "Matrix").array_if(); matrix && matrix->size() > 5) {
    for (size_t i = 0; i < 6; ++i) {
      const PdfObject& e = resolve_reference(doc, (*matrix)[i]);
      m[i] = e.is_number() ? e.as_number() : 0;
    }
  }
  const Rect t = transform_rect(*bbox, m);
  const double tw = t.urx - t.llx, th = t.ury - t.lly;
  // Written as a negated test so that NaN is refused together with zero; both sizes are divisors
  // below.
  if (!(tw > 0) || !(th > 0)) return std::nullopt;
  const double sx = (rect->urx - rect->llx) / tw;
  const double sy = (rect->ury - rect->lly) / th;
  // Scales the transformed box to the /Rect, then moves its lower left corner there. A box [10 0
  // 110 20] on the /Rect [50 700 250 740] gives sx = 200/100 = 2, sy = 40/20 = 2, tx = 50 - 10*2 =
  // 30 and ty = 700, so x 10 lands on 10*2 + 30 = 50.
  const std::array<double, 6> placed{sx, 0, 0, sy, rect->llx - t.llx * sx, rect->lly - t.lly * sy};
  // A placement that cannot be written as numbers draws nothing.
  for (double v : placed) {
    if (!std::isfinite(v)) return std::nullopt;
  }
  return WidgetAppearance{clone_object(*n), placed};
}

bool widget_shows_value(const Document& doc, const Dictionary& widget, bool is_reference, uint32_t number) {
  switch (field_kind(doc, widget, is_reference, number)) {
    case FieldKind::Text:
    case FieldKind::Choice: return !field_current_value(doc, widget, is_reference, number).empty();
    case FieldKind::CheckBox:
    case FieldKind::Radio: {
      auto as = dict_get_name(doc, widget, "AS");
      // An /AS on the widget decides alone. The field's value, where No also means off, is asked
      // only when there is none.
      if (as) return !as->empty() && *as != "Off";
      const std::string v = field_current_value(doc, widget, is_reference, number);
      return !v.empty() && v != "Off" && v != "No";
    }
    // Push buttons and signatures end here, so flatten_form drops them without an error when they
    // have no appearance.
    default: return false;
  }
}

tl::expected<void, std::string> flatten_form(Document& doc) {
  auto pages = collect_job_pages(doc);
  if (!pages) return tl::unexpected(std::move(pages.error()));
  // Fonts of appearances without resources of their own come from the form's /DR.
  PdfObject form_resources;
  if (const Dictionary* catalog = catalog_dict(doc)) {
    if (const Dictionary* form = dict_get(doc, *catalog, "AcroForm").dict_or_stream_dict()) {
      if (const PdfObject* dr = dict_find(*form, "DR")) form_resources = clone_object(*dr);
    }
  }

  // Everything is decided before anything changes.
  std::vector<PageWork> work;
  // A page object listed twice in the page tree is planned once; a second plan would draw its
  // widgets twice.
  std::unordered_set<uint32_t> seen_pages;
  for (const JobPage& page : *pages) {
    // A page written inline in its parent cannot be rewritten here; its widgets stay.
    if (page.object_number == 0 || !seen_pages.insert(page.object_number).second) continue;
    const Array* annots = dict_get(doc, *page.dictionary, "Annots").array_if();
    if (!annots) continue;
    PageWork w;
    w.page = page.object_number;
    for (size_t i = 0; i < annots->size(); ++i) {
      const PdfObject& raw = (*annots)[i];
      const Dictionary* annot = resolve_reference(doc, raw).dict_or_stream_dict();
      auto subtype = annot ? dict_get_name(doc, *annot, "Subtype") : std::nullopt;
      if (!subtype || *subtype != "Widget") {
        // Whatever is not a readable widget is kept as stored, including an entry that resolves to
        // no dictionary.
        w.kept_annots.push_back(clone_object(raw));
        continue;
      }
      w.had_widgets = true;
      // A hidden widget leaves the page undrawn, and its value is not checked, since it was not on
      // the screen before either.
      if (widget_hidden(doc, *annot)) continue;
      auto appearance = read_widget_appearance(doc, *annot);
      if (!appearance) {
        const Reference* r = raw.reference_if();
        if (widget_shows_value(doc, *annot, r != nullptr, r ? r->number : 0)) {
          return tl::unexpected(std::string(kFlattenNoAppearance));
        }
        continue;
      }
      w.appearances.push_back(std::move(appearance->stream));
      w.matrices.push_back(appearance->matrix);
    }
    if (w.had_widgets) work.push_back(std::move(w));
  }

  for (PageWork& w : work) {
    const PdfObject* page_object = nullptr;
    if (auto it = doc.objects.find(w.page); it != doc.objects.end()) page_object = &it->second.object;
    if (!page_object || !page_object->is_dict()) continue;
    // This points into doc.objects and is read until the page itself is updated below, while new
    // objects are being added, so it relies on the container keeping its elements in place.
    const Dictionary& page = page_object->as_dict();
    std::string pieces;
    Dictionary resources;
    if (!w.appearances.empty()) {
      // /Resources may come from a parent node. The page gets its own full copy below, which hides
      // the inherited one, so the fonts and images of the old content must be in it.
      if (const Dictionary* r = resolve_reference(doc, get_inherited(doc, *page_object, "Resources")).dict_or_stream_dict()) {
        resources = clone_dict(*r);
      }
      Dictionary xobjects;
      if (const Dictionary* x = dict_get(doc, resources, "XObject").dict_or_stream_dict()) xobjects = clone_dict(*x);
      for (size_t i = 0; i < w.appearances.size(); ++i) {
        // Underscores are added until the name is free: where FlatWidget0 is taken, the first
        // widget becomes FlatWidget0_ and the page's own XObject stays reachable.
        std::string name = "FlatWidget" + std::to_string(i);
        while (xobjects.contains(name)) name += "_";
        PdfObject& stream = w.appearances[i];
        // An appearance held directly gets an object number first, because the resource entry and
        // the lookup below both need a reference.
        if (!stream.is_reference()) stream = PdfObject(add_object(doc, std::move(stream)));
        const uint32_t sn = stream.as_reference().number;
        if (!form_resources.is_null()) {
          auto it = doc.objects.find(sn);
          if (it != doc.objects.end() && it->second.object.is_stream() &&
              !it->second.object.as_stream().dict.contains("Resources")) {
            // An appearance shared by several widgets is completed once; for the next widget it
            // already contains /Resources.
            ObjectEntry* e = object_for_update(doc, sn);
            dict_set(e->object.as_stream_mut().dict, "Resources", clone_object(form_resources));
          }
        }
        xobjects.set(name, clone_object(stream));
        // Each widget adds a piece such as q 2 0 0 2 30 700 cm /FlatWidget0 Do Q. Its own q and Q
        // keep its matrix from carrying over to the next.
        pieces += "q ";
        for (double v : w.matrices[i]) {
          number_text(v, pieces);
          pieces += ' ';
        }
        pieces += "cm ";
        write_name(name, pieces);
        pieces += " Do Q\n";
      }
      resources.set("XObject", PdfObject(std::move(xobjects)));
    }
    std::vector<PdfObject> contents;
    if (!pieces.empty()) {
      // The old content runs between this q and the Q of the tail, so a transform, colour or clip
      // it leaves behind does not reach the widgets.
      const uint32_t head = add_stream_object(doc, Bytes{'q', '\n'}, {});
      contents.push_back(PdfObject::reference(head));
      const PdfObject* raw = dict_find(page, "Contents");
      if (raw) {
        if (const Array* parts = resolve_reference(doc, *raw).array_if()) {
          // The parts of a /Contents array are listed one by one, since an array inside the new
          // array would not be valid content.
          for (const PdfObject& p : *parts) contents.push_back(clone_object(p));
        } else if (!resolve_reference(doc, *raw).is_null()) {
          contents.push_back(clone_object(*raw));
        }
      }
      // The leading line break separates Q from the last token of the old content.
      std::string tail = "\nQ\n" + pieces;
      const uint32_t end = add_stream_object(doc, Bytes(tail.begin(), tail.end()), {});
      contents.push_back(PdfObject::reference(end));
    }
    // The widgets leave the page; an /Annots kept as its own array object is rewritten there.
    const PdfObject* raw_annots = dict_find(page, "Annots");
    std::optional<uint32_t> annots_object;
    if (raw_annots && raw_annots->is_reference()) {
      auto it = doc.objects.find(raw_annots->as_reference().number);
      if (it != doc.objects.end() && it->second.object.is_array()) annots_object = raw_annots->as_reference().number;
    }
    if (annots_object && !w.kept_annots.empty()) {
      object_for_update(doc, *annots_object)->object = PdfObject::array(std::move(w.kept_annots));
    }
    ObjectEntry* e = object_for_update(doc, w.page);
    Dictionary& d = e->object.as_dict_mut();
    if (w.kept_annots.empty()) {
      dict_remove(d, "Annots");
    } else if (!annots_object) {
      dict_set(d, "Annots", PdfObject::array(std::move(w.kept_annots)));
    }
    // contents is filled only when something was drawn, the same case in which resources was
    // built. A page that merely loses widgets keeps its /Resources and /Contents.
    if (!contents.empty()) {
      dict_set(d, "Resources", PdfObject(std::move(resources)));
      dict_set(d, "Contents", PdfObject::array(std::move(contents)));
    }
  }

  // Done whether or not a page had widgets, so a form without any is removed too.
  if (auto root = root_object_number(doc.trailer)) {
    if (ObjectEntry* c = object_for_update(doc, *root); c && c->object.dict_or_stream_dict()) {
      dict_remove(*c->object.dict_or_stream_dict_mut(), "AcroForm");
    }
  }
  return {};
}

}  // namespace tesk::pdf

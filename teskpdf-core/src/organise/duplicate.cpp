// Page duplication: a widget's current appearance and the regeneration of missing ones, one
// page copied in place (annotations with fresh ids, widgets flattened), and the duplicatePages job.
#include "organise/duplicate.hpp"

#include <array>
#include <cmath>
#include <utility>
#include <vector>

#include "core/model_text.hpp"
#include "core/writer.hpp"
#include "forms/appearance_streams.hpp"
#include "forms/form_flags.hpp"
#include "forms/forms.hpp"
#include "forms/widget_text.hpp"
#include "jobs/job_validation.hpp"
#include "jobs/planned.hpp"

namespace tesk::pdf {

namespace {

// Page entries a copy does not take over.
constexpr std::string_view kPageKeysNotCopied[] = {"B", "ID", "Annots", "Parent", "StructParents"};

// Only the first "{}" is replaced, and a message without one comes back unchanged. With "Page {}
// is missing" and 7 the result is "Page 7 is missing".
std::string fill_number(std::string_view message, uint64_t n) {
  std::string out(message);
  if (const size_t at = out.find("{}"); at != std::string::npos) out.replace(at, 2, std::to_string(n));
  return out;
}

// A number entry (integer or real, else 0) as a 64-bit integer; too large gives every bit.
int64_t flag_bits(const PdfObject& value) {
  const PdfObject* v = &value;
  // A missing or malformed flags entry reads as 0, which means no flag is set.
  if (!v->is_number()) return 0;
  const double d = v->as_number();
  if (v->is_integer()) return v->as_integer();
  // NaN has to be caught before the range test: each comparison with it is false, so it would fall
  // through to the conversion.
  if (std::isnan(d)) return 0;
  // As a double this literal is 2^63, the first value that no longer fits. The result -1 has all
  // 64 bits set, so every later flag test on it succeeds.
  if (d >= 9223372036854775807.0) return -1;
  return saturating_i64(d);
}

// Follows a reference first, so annotations written inline in /Annots and those stored as their
// own objects are judged alike. Subtype alone decides; an element that is no dictionary is no
// widget.
bool is_widget(const Document& doc, const PdfObject& element) {
  const Dictionary* dict = resolve_reference(doc, element).dict_or_stream_dict();
  if (!dict) return false;
  auto subtype = dict_get_name(doc, *dict, "Subtype");
  return subtype && *subtype == "Widget";
}

// A button in its Off state whose state dictionary has no Off drawing: viewers draw nothing
// for it, and so does its copy.
bool off_without_appearance(const Document& doc, const PdfObject& element) {
  const Dictionary* widget = resolve_reference(doc, element).dict_or_stream_dict();
  const Dictionary* ap = widget ? dict_get(doc, *widget, "AP").dict_or_stream_dict() : nullptr;
  const PdfObject* n = ap ? dict_find(*ap, "N") : nullptr;
  const Dictionary* states = n ? resolve_reference(doc, *n).dict_if() : nullptr;
  // Without a state dictionary under N the missing drawing is not explained by an Off state, so
  // the answer is false and duplicate_pages refuses the widget.
  if (!states) return false;
  auto as = dict_get_name(doc, *widget, "AS");
  // A missing or empty AS counts as Off; any other state name means the button should have had a
  // drawing.
  if (as && !as->empty() && *as != "Off") return false;
  const PdfObject* off = dict_find(*states, "Off");
  return !off || resolve_reference(doc, *off).is_null();
}

// The number of the object a reference chain ends at (the last reference's number).
uint32_t holder_number(const Document& doc, Reference ref) {
  // The bound on lookups ends a chain of references that runs in a circle; the number reached by
  // then is returned. A number with no object behind it is returned as it is, so callers still
  // have to check that the object exists.
  for (int i = 0; i < kMaxReferenceLookups; ++i) {
    auto it = doc.objects.find(ref.number);
    if (it == doc.objects.end() || !it->second.object.is_reference()) return ref.number;
    ref = it->second.object.as_reference();
  }
  return ref.number;
}

// The catalog for change: the object Root names, or a catalog written inline in the trailer.
Dictionary* catalog_for_update(Document& doc) {
  // Gives null when there is no Root or when it leads to no dictionary, and callers must test for
  // that. The result points into the document, so changes made through it take effect at once.
  PdfObject* root = doc.trailer.find_mut("Root");
  if (!root) return nullptr;
  if (const Reference* ref = root->reference_if()) {
    ObjectEntry* entry = object_for_update(doc, holder_number(doc, *ref));
    return entry ? entry->object.dict_or_stream_dict_mut() : nullptr;
  }
  return root->dict_or_stream_dict_mut();
}

// Object 0 stands for a dictionary written inline, which has no number of its own. The key is set
// only when one entry inside a copied value was dropped. The job adds pageNumber later, because
// the output position is not known here.
json::Value structure_record(uint32_t object, std::optional<std::string_view> key) {
  json::Object record{{"feature", "annotation_structure_entry"}, {"object", json::Value(uint64_t{object})}};
  if (key) record.set("key", json::Value(*key));
  record.set("reason", "copy_is_untagged");
  return json::Value(std::move(record));
}

}  // namespace

// The source id is cut to its limit before the suffix is added, so the copy number always
// survives. Source id "note" with copy number 41 gives "note.copy-41"; if that is taken,
// "note.copy-41.1", then "note.copy-41.2". An empty source id gives "41R". The chosen id goes into
// the set at once, so a later copy in the same run cannot get it too.
std::string fresh_annotation_id(const std::string& source_id, uint32_t copy_number, AnnotationIdSet& ids) {
  std::string base;
  if (!source_id.empty()) {
    std::u16string units = utf8_to_utf16(source_id);
    if (units.size() > kMaxCopyIdUnits) units.resize(kMaxCopyIdUnits);
    base = utf16_to_utf8(units) + ".copy-" + std::to_string(copy_number);
  } else {
    base = std::to_string(copy_number) + "R";
  }
  std::string candidate = base;
  for (uint64_t k = 1; ids.contains(candidate); ++k) candidate = base + "." + std::to_string(k);
  ids.insert(candidate);
  return candidate;
}

namespace {

// The fallback has the same form as the one in fresh_annotation_id, a number followed by R, so the
// ids of annotations without a usable NM are reserved as well. An inline element without NM gives
// "0R".
std::string element_id(const Document& doc, const PdfObject& element) {
  if (const Dictionary* dict = resolve_reference(doc, element).dict_or_stream_dict()) {
    std::string nm = decode_text_string(dict_get(doc, *dict, "NM"));
    if (!nm.empty()) return nm;
  }
  const Reference* ref = element.reference_if();
  return std::to_string(ref ? ref->number : 0) + "R";
}

// A copy of a page's /Annots elements (references followed for the array).
Array page_annots(const Document& doc, uint32_t page) {
  // Returned by value on purpose: callers add and change objects while they go through the list,
  // and a missing or malformed /Annots is simply an empty one.
  const Array* annots = dict_get_resolved(doc, PdfObject::reference(page), "Annots").array_if();
  return annots ? *annots : Array{};
}

// Adds the flattened widget's XObject to the page resources R (a reference) under a free
// name, extending the XObject dictionary where it is stored; gives the name.
std::string add_widget_xobject(Document& doc, const PdfObject& resources, std::string name, PdfObject value) {
  // The resources must be a reference here; duplicate_pages makes sure of that before the call.
  // The entry is then added to the object at the end of the chain, not to one that only refers to
  // it.
  const uint32_t rn = holder_number(doc, resources.as_reference());
  const Dictionary* rdict = resolve_reference(doc, resources).dict_or_stream_dict();
  const PdfObject* stored = rdict ? rdict->find("XObject") : nullptr;
  // Underscores are appended until the name is free, and because name is captured by reference the
  // function returns the name really used. The value is moved in, so place may run only once per
  // call; each path below returns after it or ends the function.
  const auto place = [&](Dictionary& x) {
    while (x.contains(name)) name += "_";
    x.set(name, std::move(value));
  };
  // An XObject dictionary with its own object is extended there, so everything that refers to it
  // sees the new entry and the resources themselves stay unchanged.
  if (stored && stored->is_reference()) {
    const uint32_t xn = holder_number(doc, stored->as_reference());
    auto it = doc.objects.find(xn);
    if (it != doc.objects.end() && it->second.object.is_dict()) {
      place(object_for_update(doc, xn)->object.as_dict_mut());
      return name;
    }
  }
  ObjectEntry* entry = object_for_update(doc, rn);
  Dictionary* holder = entry ? entry->object.dict_or_stream_dict_mut() : nullptr;
  if (!holder) return name;
  if (PdfObject* inline_x = holder->find_mut("XObject"); inline_x && inline_x->is_dict()) {
    place(inline_x->as_dict_mut());
    return name;
  }
  // Reached when XObject is missing or is not a dictionary; whatever was stored under that key is
  // replaced.
  Dictionary x;
  place(x);
  holder->set("XObject", PdfObject(std::move(x)));
  return name;
}

// The placement of a NoRotate widget on a turned page: viewers keep it upright on the screen,
// turned back about the upper-left corner of its rectangle.
std::array<double, 6> upright_placement(const std::array<double, 6>& m, const Rect& rect, int64_t rotation) {
  // A turn about (px, py) has to leave that point where it is, which fixes the last two numbers of
  // the matrix. With rotation 90, llx 100 and ury 700 the turn is {0, 1, -1, 0, 800, 600}, and it
  // maps (100, 700) to (-700 + 800, 100 + 600), which is (100, 700) again.
  double cos = 1, sin = 0;
  switch (rotation) {
    case 90: cos = 0, sin = 1; break;
    case 180: cos = -1, sin = 0; break;
    case 270: cos = 0, sin = -1; break;
    // Zero, and any angle other than the three above, leaves the matrix as it was, so the rotation
    // must already be reduced to the range 0 to 270.
    default: return m;
  }
  const double px = rect.llx, py = rect.ury;
  const std::array<double, 6> turn{cos, sin, -sin, cos, px - px * cos + py * sin, py - px * sin - py * cos};
  // The product applies m first and the turn second: the appearance is put into its rectangle and
  // then turned there. Swapping the factors would turn it about the wrong point.
  return {m[0] * turn[0] + m[1] * turn[2], m[0] * turn[1] + m[1] * turn[3],
          m[2] * turn[0] + m[3] * turn[2], m[2] * turn[1] + m[3] * turn[3],
          m[4] * turn[0] + m[5] * turn[2] + turn[4], m[4] * turn[1] + m[5] * turn[3] + turn[5]};
}

// The space after each number separates it from the next operand and from the cm operator that
// follows the six.
void append_number(std::string& out, double v) {
  out += content_number_text(v);
  out += ' ';
}

}  // namespace

// ---- widget appearances ----

std::optional<WidgetAppearance> read_widget_appearance(const Document& doc, const PdfObject& widget) {
  // Accepts a reference or an inline dictionary and hands the dictionary to the other overload;
  // anything else has no appearance.
  const Dictionary* dict = resolve_reference(doc, widget).dict_or_stream_dict();
  if (!dict) return std::nullopt;
  return read_widget_appearance(doc, *dict);
}

// Success does not mean that an appearance now exists. Inline widgets, signatures, radio buttons
// and push buttons are left alone without an error, so callers read the appearance again
// afterwards and decide for themselves.
tl::expected<void, EngineError> rebuild_widget_appearance(Document& doc, const PdfObject& widget,
                                                          AppearanceContext& context) {
  const Reference* ref = widget.reference_if();
  if (!ref) return {};
  const uint32_t number = ref->number;
  std::string ft;
  // FT and Ff may be stored on a parent field instead of the widget, hence the inherited lookup.
  // If no type is found, ft stays empty and the widget is drawn as text below.
  if (const std::string* name = resolve_reference(doc, get_inherited(doc, widget, "FT")).name_if()) ft = *name;
  const int64_t ff = flag_bits(resolve_reference(doc, get_inherited(doc, widget, "Ff")));
  const auto [w, h] = rect_size(doc, widget);
  std::string text = field_value_text(doc, widget);

  if (ft == "Sig") return {};
  if (ft == "Btn") {
    if ((ff & (kFieldRadio | kFieldPushButton)) != 0) return {};
    // A checkbox that already has a dictionary of states under N keeps it, since its state names
    // need not be "Yes".
    if (const Dictionary* ap = dict_get_resolved(doc, widget, "AP").dict_or_stream_dict();
        ap && dict_get(doc, *ap, "N").is_dict()) {
      return {};
    }
    set_object_entry(doc, number, "AP", add_checkbox_appearance(doc, w, h, "Yes"));
    // An existing AS is never overwritten. If it is missing, the field value decides: empty, "Off"
    // or "No" gives Off, and anything else gives Yes, the state name drawn just above.
    if (dict_get_resolved(doc, widget, "AS").is_null()) {
      const bool off_state = text.empty() || text == "Off" || text == "No";
      set_object_entry(doc, number, "AS", name_object(off_state ? "Off" : "Yes"));
    }
    return {};
  }
  auto drawn = build_text_appearance({doc, widget, number, w, h, std::move(text), context});
  if (!drawn) return tl::unexpected(std::move(drawn.error()));
  return {};
}

// ---- one page copy ----

tl::expected<PdfObject, EngineError> copy_annotation_value(CopyContext& context, Document& doc, const PdfObject& value,
                                                           int depth) {
  // References that run in a circle are stopped by context.copies further down; this limit is for
  // values that are nested too deeply, which would otherwise use up the stack.
  if (depth > kMaxAnnotationCopyDepth) {
    return tl::unexpected(context.errors.flagged(ErrorCode::LIMIT_EXCEEDED, kAnnotationNestingError));
  }
  const PdfObject& o = resolve_reference(doc, value);
  // Simple values are cloned as they are stored, so a reference to a number or string still leads
  // to the original object.
  if (!o.is_container()) return clone_object(value);
  if (const Dictionary* dict = o.dict_or_stream_dict()) {
    // References to pages, page tree nodes and fonts are kept. Following them would pull other
    // pages, or the whole tree, into the copy of one annotation.
    auto type = dict_get_name(doc, *dict, "Type");
    if (type && (*type == "Page" || *type == "Pages" || *type == "Font")) return clone_object(value);
  }
  std::optional<Reference> target;
  uint32_t source_number = 0;
  if (const Reference* ref = value.reference_if()) {
    // An object that is already copied, or reserved, is answered with its copy. Two references to
    // one object therefore still share a single copy.
    if (auto it = context.copies.find(ref->number); it != context.copies.end()) return PdfObject(it->second);
    source_number = ref->number;
    // The number is reserved and registered before the contents are copied. If A refers to B and B
    // back to A, the second visit to A finds this entry and the recursion ends; the null is
    // replaced once the copy is complete.
    target = add_object(doc, PdfObject::null());
    context.copies.emplace(ref->number, *target);
  } else if (o.is_stream()) {
    // In a PDF a stream must be an object of its own, so one held directly still gets a number,
    // though there is no source number to register.
    target = add_object(doc, PdfObject::null());
  }

  // Shared by plain dictionaries and stream dictionaries. Structure keys are left out because the
  // copy has no place in the structure tree, and each omission is recorded under the number of the
  // source object, or 0 if it was inline.
  const auto copy_dict = [&](const Dictionary& from) -> tl::expected<Dictionary, EngineError> {
    Dictionary out;
    out.reserve(from.size());
    for (const DictEntry& entry : from) {
      if (entry.key == "StructParent" || entry.key == "StructParents") {
        context.dropped.push_back(structure_record(source_number, entry.key));
        continue;
      }
      auto copied = copy_annotation_value(context, doc, entry.value, depth + 1);
      if (!copied) return tl::unexpected(std::move(copied.error()));
      out.set(entry.key, std::move(*copied));
    }
    return out;
  };

  PdfObject copy;
  if (const Array* array = o.array_if()) {
    Array out;
    out.reserve(array->size());
    for (const PdfObject& element : *array) {
      auto copied = copy_annotation_value(context, doc, element, depth + 1);
      if (!copied) return tl::unexpected(std::move(copied.error()));
      out.push_back(std::move(*copied));
    }
    copy = PdfObject::array(std::move(out));
  } else if (const Stream* stream = o.stream_if()) {
    auto dict = copy_dict(stream->dict);
    if (!dict) return tl::unexpected(std::move(dict.error()));
    // Replaces the Length just copied from the source, so that the entry agrees with the bytes the
    // new stream really carries.
    dict->set("Length", PdfObject::integer(static_cast<int64_t>(stream->data.size())));
    copy = PdfObject::stream(std::move(*dict), stream->data);
  } else {
    auto dict = copy_dict(o.as_dict());
    if (!dict) return tl::unexpected(std::move(dict.error()));
    copy = PdfObject::dict(std::move(*dict));
  }
  // A value that was inline stays inline in the copy. Otherwise the reserved object receives its
  // contents now and the caller gets a reference to it.
  if (!target) return copy;
  set_object(doc, target->number, std::move(copy));
  return PdfObject(*target);
}

// Both source and target are zero-based positions in run.pages, and the list grows by one on
// success. The copy is not yet linked into the page tree; write_page_list does that. A failure
// part-way leaves the objects added so far in the document, so the caller has to give the document
// up, as the job does.
tl::expected<PageCopy, EngineError> duplicate_pages(Document& doc, DuplicationRun& run, size_t source, size_t target) {
  if (source >= run.pages.size()) return tl::unexpected(run.errors.classify(kDamagedPageTreeError));
  const uint32_t e = run.pages[source];
  const PdfObject e_ref = PdfObject::reference(e);

  // The new page: e's own entries, then what it inherits made explicit.
  Dictionary page;
  if (const Dictionary* own = resolve_reference(doc, e_ref).dict_or_stream_dict()) {
    for (const DictEntry& entry : *own) {
      // Of the keys left out, Annots is built anew below and Parent is set by write_page_list,
      // while B and StructParents end up in the dropped records.
      bool skipped = false;
      for (std::string_view key : kPageKeysNotCopied) skipped |= entry.key == key;
      if (!skipped) page.set(entry.key, clone_object(entry.value));
    }
  }
  // What the page inherits becomes explicit on the copy, and so does a UserUnit above it.
  const auto take_inherited = [&](std::string_view key) {
    // The lookup starts from the source page, because the copy has no Parent yet and could inherit
    // nothing itself.
    const PdfObject& inherited = get_inherited(doc, e_ref, key);
    if (!inherited.is_null()) page.set(std::string(key), clone_object(inherited));
  };
  for (std::string_view key : kInheritedPageKeys) take_inherited(key);
  take_inherited("UserUnit");
  // Content and resources are shared: a value written inside the page becomes an object
  // that both pages refer to.
  for (std::string_view key : {std::string_view("Contents"), std::string_view("Resources")}) {
    PdfObject* v = page.find_mut(key);
    // A value that is already a reference is shared as it stands, and a missing or null one has
    // nothing to share.
    if (!v || v->is_reference() || resolve_reference(doc, *v).is_null()) continue;
    const Reference shared = add_object(doc, std::move(*v));
    *v = PdfObject(shared);
    // The source page is changed too: without this it would keep its own inline value, and a later
    // addition to the shared resources would reach only the copy.
    set_object_entry(doc, e, key, PdfObject(shared));
  }
  const bool tagged = !dict_get_resolved(doc, e_ref, "StructParents").is_null();
  const bool beaded = !dict_get_resolved(doc, e_ref, "B").is_null();
  const uint32_t m = add_object(doc, PdfObject::dict(std::move(page))).number;
  const PdfObject m_ref = PdfObject::reference(m);

  // Copies of the annotations other than widgets are reserved first, so references between
  // them (Popup, Parent, IRT) lead to the copies.
  const Array annots = page_annots(doc, e);
  CopyContext context;
  context.errors = run.errors;
  // Runs parallel to annots. An empty slot marks an element the second loop must not copy as an
  // annotation: a widget, a repeated reference, or something that is no dictionary.
  std::vector<std::optional<Reference>> copy_of(annots.size());
  std::unordered_set<uint32_t> seen;
  for (size_t i = 0; i < annots.size(); ++i) {
    const PdfObject& element = annots[i];
    // Elements that are no annotation dictionary at all are not carried over.
    if (!resolve_reference(doc, element).dict_or_stream_dict() || is_widget(doc, element)) continue;
    // An annotation listed twice by reference is copied once. Inline elements have no number to
    // compare and are each taken.
    if (const Reference* ref = element.reference_if(); ref && !seen.insert(ref->number).second) continue;
    // Only an empty dictionary for now; the second loop fills it, when every number the
    // annotations may refer to is already known.
    copy_of[i] = add_object(doc, PdfObject::dict());
    if (const Reference* ref = element.reference_if()) context.copies.emplace(ref->number, *copy_of[i]);
  }

  PageCopy result;
  result.page = m;
  json::Array records;
  Array new_annots;
  std::vector<std::string> pieces;
  for (size_t i = 0; i < annots.size(); ++i) {
    const PdfObject& element = annots[i];
    const Reference* element_ref = element.reference_if();
    const uint32_t element_number = element_ref ? element_ref->number : 0;
    if (is_widget(doc, element)) {
      auto appearance = read_widget_appearance(doc, element);
      // A missing appearance is drawn on the source widget itself and then read again, since the
      // rebuild may succeed without having drawn anything.
      if (!appearance) {
        if (auto rebuilt = rebuild_widget_appearance(doc, element, run.appearance); !rebuilt) {
          return tl::unexpected(std::move(rebuilt.error()));
        }
        appearance = read_widget_appearance(doc, element);
      }
      if (!appearance && !off_without_appearance(doc, element)) {
        return tl::unexpected(run.errors.flagged(ErrorCode::UNSUPPORTED, kDuplicateFlattenError));
      }
      const Dictionary* widget = resolve_reference(doc, element).dict_or_stream_dict();
      const int64_t flags = widget ? flag_bits(dict_get(doc, *widget, "F")) : 0;
      // The copy draws a widget into its content only where the original shows it and prints it.
      if (appearance && (flags & kAnnotationPrint) != 0 && (flags & kAnnotationNotShown) == 0) {
        // Read again for each widget, because an earlier one may have given the page a new
        // resources object.
        const PdfObject* stored = resolve_reference(doc, m_ref).as_dict().find("Resources");
        PdfObject resources = stored ? clone_object(*stored) : PdfObject::null();
        // Resources that are missing (or no dictionary at all) become a new shared object.
        if (!resources.is_reference() || !resolve_reference(doc, resources).dict_or_stream_dict()) {
          resources = PdfObject(add_object(doc, PdfObject::dict()));
          // Both pages get the same new object, so they go on sharing their resources as they do
          // in the ordinary case.
          set_object_entry(doc, e, "Resources", clone_object(resources));
          set_object_entry(doc, m, "Resources", clone_object(resources));
        }
        // Uses the same context as the annotations, so widgets that refer to one appearance stream
        // share one copy of it.
        auto drawing = copy_annotation_value(context, doc, appearance->stream, 0);
        if (!drawing) return tl::unexpected(std::move(drawing.error()));
        // The page's object number and the position in annots make the name differ between copies
        // and between widgets: page object 57 and position 2 give the prefix followed by "57_2".
        const std::string name =
            add_widget_xobject(doc, resources,
                               std::string(kFlattenedWidgetPrefix) + std::to_string(m) + "_" + std::to_string(i),
                               std::move(*drawing));
        std::array<double, 6> placed = appearance->matrix;
        // The angle comes from the source page, whose rotation the copy shares. If Rect cannot be
        // read, the widget keeps its ordinary placement.
        if ((flags & kAnnotationNoRotate) != 0) {
          if (auto rect = read_rect(doc, dict_get(doc, *widget, "Rect"))) {
            placed = upright_placement(placed, *rect, read_page_box(doc, e).box.rotation);
          }
        }
        // Each drawing has its own q and Q, so its matrix does not carry over to the next widget.
        std::string piece = "q ";
        for (double v : placed) append_number(piece, v);
        piece += "cm /" + name + " Do Q";
        pieces.push_back(std::move(piece));
      }
      records.push_back(json::Value(json::Object{{"feature", "form_widget"},
                                                 {"object", json::Value(uint64_t{element_number})},
                                                 {"reason", "appearance_flattened"}}));
      continue;
    }
    if (!copy_of[i]) continue;
    const Reference copy = *copy_of[i];
    // A clone: copying adds objects, and the source may sit inside e.
    const Dictionary* found = resolve_reference(doc, element).dict_or_stream_dict();
    const Dictionary source_dict = found ? clone_dict(*found) : Dictionary{};
    for (const DictEntry& entry : source_dict) {
      // P would lead back to the source page and is set to the new page below; StructParent is
      // left out and recorded instead.
      if (entry.key == "StructParent" || entry.key == "P") continue;
      auto copied = copy_annotation_value(context, doc, entry.value, 0);
      if (!copied) return tl::unexpected(std::move(copied.error()));
      set_object_entry(doc, copy.number, entry.key, std::move(*copied));
    }
    set_object_entry(doc, copy.number, "P", m_ref);
    const std::string source_id = decode_text_string(dict_get(doc, source_dict, "NM"));
    // Overwrites the NM the loop has just copied, which would otherwise repeat the id of the
    // source annotation.
    set_object_entry(doc, copy.number, "NM", text_string_object(fresh_annotation_id(source_id, copy.number, run.ids)));
    if (!dict_get(doc, source_dict, "StructParent").is_null()) {
      records.push_back(structure_record(element_number, std::nullopt));
    }
    new_annots.push_back(PdfObject(copy));
  }
  // These come from structure keys met deeper inside copied values; those on the annotations
  // themselves were recorded in the loop.
  for (const json::Value& r : context.dropped.items()) records.push_back(r);
  if (tagged) {
    records.push_back(json::Value(json::Object{{"feature", "structure_tree_entries"}, {"reason", "copy_is_untagged"}}));
  }
  if (beaded) {
    records.push_back(
        json::Value(json::Object{{"feature", "article_thread_beads"}, {"reason", "copy_has_no_article_membership"}}));
  }

  // The size has to be taken before the next line moves the array away.
  result.annotations_copied = new_annots.size();
  if (!new_annots.empty()) set_object_entry(doc, m, "Annots", PdfObject::array(std::move(new_annots)));
  if (!pieces.empty()) {
    // The page's own content runs inside q ... Q, so a transformation it leaves in force does
    // not move the widget drawings.
    if (!run.open_state) run.open_state = add_raw_stream_object(doc, Bytes{'q', '\n'}, Dictionary{});
    // The opening q is one small stream, made when first needed and shared by all copies of the
    // run; the matching Q is in the tail stream of each copy.
    Array contents{PdfObject(*run.open_state)};
    const PdfObject* stored = resolve_reference(doc, m_ref).as_dict().find("Contents");
    if (stored) {
      const PdfObject& resolved = resolve_reference(doc, *stored);
      // An existing array is taken apart, because a Contents array may hold streams but no further
      // arrays.
      if (const Array* parts = resolved.array_if()) {
        for (const PdfObject& part : *parts) contents.push_back(clone_object(part));
      } else if (!resolved.is_null()) {
        contents.push_back(clone_object(*stored));
      }
    }
    // The line break in front keeps Q from running into the last token of the page's own content.
    std::string tail = "\nQ\n";
    for (size_t k = 0; k < pieces.size(); ++k) {
      if (k) tail += '\n';
      tail += pieces[k];
    }
    contents.push_back(PdfObject(add_raw_stream_object(doc, Bytes(tail.begin(), tail.end()), Dictionary{})));
    // The new array belongs to the copy alone, so the source page keeps its content without the
    // widget drawings.
    set_object_entry(doc, m, "Contents", PdfObject(add_object(doc, PdfObject::array(std::move(contents)))));
  }
  result.dropped = std::move(records);
  // A target past the end appends. Pages after the target move up by one, which the job allows for
  // when it works out the next source position.
  run.pages.insert(run.pages.begin() + static_cast<std::ptrdiff_t>(std::min(target, run.pages.size())), m);
  return result;
}

// Replaces the page tree by a flat one: a single root with the listed pages as its direct
// children, in list order. Intermediate nodes drop out, so what pages inherited from them is first
// written onto the pages. Without a catalog nothing is changed.
void write_page_list(Document& doc, const PageList& pages) {
  Dictionary* catalog = catalog_for_update(doc);
  if (!catalog) return;
  std::optional<uint32_t> root;
  if (const PdfObject* stored = catalog->find("Pages"); stored && stored->is_reference()) {
    const uint32_t n = holder_number(doc, stored->as_reference());
    auto it = doc.objects.find(n);
    // A root that is itself a page cannot hold the others.
    // A page may be reached through an object that only holds a reference to it.
    bool is_page = false;
    for (uint32_t p : pages) is_page |= holder_number(doc, Reference{p, 0}) == n;
    if (it != doc.objects.end() && it->second.object.is_dict() && !is_page) root = n;
  }
  if (!root) {
    // Used when Pages is inline, leads to no dictionary, or leads to one of the listed pages. The
    // new node takes over as the root.
    root = add_object(doc, PdfObject::dict(Dictionary{{"Type", name_object("Pages")}})).number;
    catalog->set("Pages", PdfObject::reference(*root));
  }
  Array kids;
  kids.reserve(pages.size());
  for (uint32_t listed : pages) {
    // Entries are set on the dictionary's own object, not on one that refers to it.
    const uint32_t p = holder_number(doc, Reference{listed, 0});
    const PdfObject ref = PdfObject::reference(p);
    const Dictionary* own = resolve_reference(doc, ref).dict_or_stream_dict();
    // An entry that is no dictionary is left out of Kids, and so out of Count as well.
    if (!own) continue;
    // This has to come before Parent is changed below, because the inherited values are found
    // through the old parents. A page's own value wins unless it resolves to null.
    for (std::string_view key : kInheritedPageKeys) {
      const PdfObject* mine = own->find(key);
      if (mine && !resolve_reference(doc, *mine).is_null()) continue;
      const PdfObject& inherited = get_inherited(doc, ref, key);
      if (inherited.is_null()) continue;
      PdfObject value = clone_object(inherited);
      set_object_entry(doc, p, key, std::move(value));
      // The page's dictionary has just been changed, so the pointer is fetched again before the
      // next key is looked up.
      own = resolve_reference(doc, ref).dict_or_stream_dict();
    }
    set_object_entry(doc, p, "Parent", PdfObject::reference(*root));
    kids.push_back(PdfObject::reference(p));
  }
  ObjectEntry* node = object_for_update(doc, *root);
  Dictionary& d = node->object.as_dict_mut();
  d.set("Type", name_object("Pages"));
  // Counted before the array is moved. In a flat tree the number of children is also the number of
  // pages.
  const int64_t count = static_cast<int64_t>(kids.size());
  d.set("Kids", PdfObject::array(std::move(kids)));
  d.set("Count", PdfObject::integer(count));
}

// ---- the job ----

tl::expected<JobOutcome, EngineError> duplicate_pages_job(const JobContext& c) {
  const std::string_view job = kDuplicatePagesJob;
  const json::Value& options = c.options;
  const JobLimits& limits = c.limits;
  const JobErrors errors = c.errors();
  auto opened = open_for_job(c);
  if (!opened) return tl::unexpected(std::move(opened.error()));
  Document& doc = opened->document;

  std::vector<uint64_t> page_numbers;
  if (const json::Value* list = options.get("pageNumbers"); list && list->is_array()) {
    for (const json::Value& v : list->as_array().items()) {
      const double d = v.number_if().value_or(0);
      // NaN, zero and negative numbers become 0, which the range check below refuses. Numbers of
      // 2^64 or more become the largest integer, because casting them directly would be undefined.
      // A fraction is cut off: 2.7 gives 2.
      page_numbers.push_back(!(d > 0) ? 0 : d >= 18446744073709551615.0 ? UINT64_MAX : static_cast<uint64_t>(d));
    }
  }

  AppearanceContext appearance = job_appearance_context(c);

  if (auto refused = ensure_editable(doc, job, errors.password_provided)) return tl::unexpected(std::move(*refused));
  auto counted = page_count(doc);
  if (!counted) return tl::unexpected(errors.classify(counted.error()));
  const uint64_t count = *counted;
  for (uint64_t p : page_numbers) {
    // Every number is checked against the original page count before the first change to the
    // pages, so one bad number refuses the whole request.
    if (p == 0 || p > count) {
      return tl::unexpected(errors.flagged(ErrorCode::UNSUPPORTED, fill_number(kDuplicatePageRangeError, p)));
    }
  }
  // Repeated numbers count each time, since each asks for another copy: 10 pages with the numbers
  // 2, 2 and 5 would give 13.
  if (count + page_numbers.size() > limits.max_pages) {
    return tl::unexpected(errors.flagged(ErrorCode::LIMIT_EXCEEDED, kDuplicateMaxPagesError));
  }

  // One walk of the tree; every later lookup reads this list.
  auto listed = collect_pages_strict(doc);
  if (!listed) return tl::unexpected(errors.classify(listed.error()));
  DuplicationRun run{std::move(*listed), {}, appearance, errors, std::nullopt};
  // The loops below index the list up to count, so a tree that declares more pages than the walk
  // found is refused here.
  if (run.pages.size() < count) return tl::unexpected(errors.classify(kDamagedPageTreeError));
  for (uint64_t i = 0; i < count; ++i) {
    // Ids are gathered from every page, not just the chosen ones, before the first copy is made,
    // so a fresh id cannot match an annotation elsewhere in the document.
    for (const PdfObject& element : page_annots(doc, run.pages[i])) run.ids.insert(element_id(doc, element));
  }

  // The form as it stood before anything changed.
  bool need_appearances = false;
  bool has_xfa_entry = false;
  const PdfObject* acroform_stored = nullptr;
  if (const Dictionary* catalog = catalog_dict(doc)) {
    // The value is kept as stored, not resolved, because a form with its own object and one
    // written inside the catalog are updated in different ways below.
    acroform_stored = catalog->find("AcroForm");
    if (const Dictionary* form = dict_get(doc, *catalog, "AcroForm").dict_or_stream_dict()) {
      const PdfObject& na = dict_get(doc, *form, "NeedAppearances");
      need_appearances = na.is_bool() && na.as_bool();
      has_xfa_entry = !dict_get(doc, *form, "XFA").is_null();
    }
  }
  const std::optional<Reference> acroform_ref =
      acroform_stored && acroform_stored->is_reference() ? std::optional(acroform_stored->as_reference()) : std::nullopt;

  json::Array changed;
  json::Array dropped;
  bool chosen_widget = false;
  for (uint64_t p : page_numbers) {
    for (const PdfObject& element : page_annots(doc, run.pages[p - 1])) chosen_widget |= is_widget(doc, element);
    if (chosen_widget) break;
  }
  // NeedAppearances asks viewers to redraw the fields themselves, while a flattened copy keeps a
  // fixed drawing. To keep both alike, missing appearances are drawn now and the flag is turned
  // off. If no chosen page has a widget, the flag stays as it is.
  if (chosen_widget && need_appearances) {
    if (has_xfa_entry) return tl::unexpected(errors.flagged(ErrorCode::UNSUPPORTED, kDuplicateXfaError));
    json::Array generated;
    // Goes through all pages, as turning the flag off affects every widget in the document and not
    // only those being copied.
    for (uint64_t i = 0; i < count; ++i) {
      for (const PdfObject& element : page_annots(doc, run.pages[i])) {
        if (!is_widget(doc, element) || read_widget_appearance(doc, element)) continue;
        if (auto rebuilt = rebuild_widget_appearance(doc, element, appearance); !rebuilt) {
          return tl::unexpected(std::move(rebuilt.error()));
        }
        // The rebuild reports success for kinds it does not draw, such as signatures; with the
        // flag off those would have no appearance left, so the job stops.
        if (!read_widget_appearance(doc, element)) {
          return tl::unexpected(errors.flagged(ErrorCode::UNSUPPORTED, kDuplicateRetainError));
        }
        const Reference* ref = element.reference_if();
        generated.push_back(json::Value(uint64_t{ref ? ref->number : 0}));
      }
    }
    if (acroform_ref) {
      set_object_entry(doc, holder_number(doc, *acroform_ref), "NeedAppearances", PdfObject::boolean(false));
    } else if (Dictionary* catalog = catalog_for_update(doc)) {
      if (PdfObject* form = catalog->find_mut("AcroForm")) {
        if (Dictionary* d = form->dict_or_stream_dict_mut()) d->set("NeedAppearances", PdfObject::boolean(false));
      }
    }
    changed.push_back(json::Value(json::Object{{"action", "pinned_widget_appearances"},
                                               {"generated", json::Value(std::move(generated))},
                                               {"needAppearancesBefore", true},
                                               {"needAppearancesAfter", false}}));
  }

  // Copies in page order, each page's right after it.
  std::vector<uint64_t> copies_of(count + 1, 0);
  // Indexed by page number, so slot 0 stays unused; the range check above keeps every index valid.
  for (uint64_t p : page_numbers) ++copies_of[p];
  uint64_t inserted = 0;
  for (uint64_t p = 1; p <= count; ++p) {
    const uint64_t k = copies_of[p];
    // The position of page p after the copies made so far. With 3 pages and the numbers 2 and 2,
    // page 2 is at 1 and its copies go to 2 and 3, reported as pages 3 and 4. Then inserted is 2,
    // and page 3 is found at 2 + 3 - 1 = 4.
    const uint64_t s = inserted + p - 1;
    for (uint64_t j = 0; j < k; ++j) {
      auto copy = duplicate_pages(doc, run, s, s + 1 + j);
      if (!copy) return tl::unexpected(std::move(copy.error()));
      const uint64_t output_page = s + j + 2;
      changed.push_back(json::Value(json::Object{{"action", "duplicated"},
                                                 {"sourcePageNumber", json::Value(p)},
                                                 {"pageNumber", json::Value(output_page)},
                                                 {"object", json::Value(uint64_t{copy->page})},
                                                 {"annotationsCopied", json::Value(copy->annotations_copied)}}));
      for (json::Value& record : copy->dropped.items_mut()) {
        // duplicate_pages knows only list positions, so the page number in the output is added to
        // its records here.
        if (json::Object* o = record.object_if_mut()) o->set("pageNumber", json::Value(output_page));
        dropped.push_back(std::move(record));
      }
    }
    inserted += k;
  }
  // Once for all copies: until now they are in run.pages only, and the page count below is read
  // from the tree this writes.
  write_page_list(doc, run.pages);

  auto final_count = page_count(doc);
  if (!final_count) return tl::unexpected(errors.classify(final_count.error()));
  // The fonts have to be in the document before it is written on the next line.
  embed_appearance_fonts(appearance, doc);
  Bytes output = write_with_kept_encryption(doc, opened->kept_encryption);

  json::Object result = job_result_head(job);
  result.set("pageCount", json::Value(*final_count));
  result.set("changed", json::Value(std::move(changed)));
  result.set("dropped", json::Value(std::move(dropped)));
  return finish_document_job(c, std::move(result), std::move(output), *final_count, input_load(doc));
}

}  // namespace tesk::pdf

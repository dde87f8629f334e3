// The fillForm job: values written into fields by full name, new text and check-box fields,
// appearances refreshed, and on request the widgets flattened into their pages.
#include "forms/form_fill.hpp"

#include <cmath>
#include <unordered_set>

#include "core/model_text.hpp"
#include "core/pages.hpp"
#include "core/parser_checks.hpp"
#include "core/writer.hpp"
#include "forms/form_flatten.hpp"
#include "forms/forms.hpp"
#include "forms/page_view.hpp"
#include "forms/widget_text.hpp"
#include "jobs/planned.hpp"
#include "text/text_whitespace.hpp"

namespace tesk::pdf {

namespace {

// Fills a form as one pipeline on a single Document: fill_form opens and checks it,
// fill_form_fields creates fields and writes values, flattening may follow, and the bytes are
// written last. Widgets are passed around as locators, and their dictionaries are read again
// through widget_dict, because each write can change the objects behind them. One appearance
// context serves all the drawing, so fonts are embedded after the last draw and before the write.
// Inner steps report refusals as plain strings, which fill_form turns into job errors, while
// engine errors from drawing pass through unchanged. On an error no bytes are produced, so a
// half-changed document is simply dropped.
constexpr std::string_view kJob = "fillForm";
// Box size for a widget whose Rect cannot be read.
constexpr double kDefaultBoxWidth = 100;
constexpr double kDefaultBoxHeight = 20;
// The name Helv must match the font key that create_fields puts into the DR of a new form.
constexpr std::string_view kDefaultAppearance = "/Helv 10 Tf 0 g";

// UTF-16 units of UTF-8 text.
uint64_t utf16_length(std::string_view utf8) {
  uint64_t n = 0;
  for (unsigned char c : utf8) {
    // Continuation bytes add nothing, so each character is counted once, at its lead byte. A lead
    // byte of 0xF0 or more starts a four-byte character, which takes a surrogate pair: "a", "é"
    // and an emoji are seven bytes and count 1 + 1 + 2 = 4.
    if ((c & 0xC0) == 0x80) continue;
    n += c >= 0xF0 ? 2 : 1;
  }
  return n;
}

// Follows JavaScript's string conversion. Null adds nothing, arrays join their items with commas
// at each depth, and objects become a fixed text: [true, null, "a"] gives "true,,a", and [["a",
// "b"], "c"] gives "a,b,c". Integers pass through double, so beyond 2^53 they round as JavaScript
// numbers do.
void append_value_text(const json::Value& v, std::string& out) {
  switch (v.kind()) {
    case json::Kind::Null: return;
    case json::Kind::Bool: out += v.as_bool() ? "true" : "false"; return;
    case json::Kind::UInt: out += format_number_text(static_cast<double>(v.as_uint())); return;
    case json::Kind::NegInt: out += format_number_text(static_cast<double>(v.as_negint())); return;
    case json::Kind::Float: out += format_number_text(v.as_float()); return;
    case json::Kind::String: out += v.as_string(); return;
    case json::Kind::Array: {
      // Nesting is bounded by the options parser's depth limit.
      const json::Array& a = v.as_array();
      for (size_t i = 0; i < a.size(); ++i) {
        // The comma depends on the position and not on the text so far, so null items still leave
        // their separators.
        if (i) out += ',';
        append_value_text(a.at(i), out);
      }
      return;
    }
    case json::Kind::Object: out += "[object Object]"; return;
  }
}

// The comparison is exact: any other non-empty text, such as "Yes", "1" or a custom state name,
// counts as on.
bool checkbox_text_on(std::string_view value) { return !value.empty() && value != "Off" && value != "No"; }

using FillAppearance = AppearanceContext;

// Draws the normal appearance of the text or choice widget stored as object `number`.
// False when a glyph of the text cannot be drawn (the widget's /AP is then gone).
tl::expected<bool, EngineError> draw_text_widget(Document& doc, uint32_t number, double width, double height,
                                                 const std::string& text, FillAppearance& appearance) {
  TextAppearanceRequest request{doc, PdfObject::reference(number), number, width, height, text, appearance};
  auto drawn = build_text_appearance(request);
  if (!drawn) return tl::unexpected(std::move(drawn.error()));
  // Any outcome but Written becomes false. Engine errors have already left above, so callers can
  // tell a failed job from a text that cannot be drawn.
  return *drawn == TextAppearanceOutcome::Written;
}

// Refreshes one widget's appearance after its value was set (or the field was created).
tl::expected<void, EngineError> refresh_widget_appearance(Document& doc, const WidgetLocator& loc,
                                                          FillAppearance& appearance) {
  // A locator that no longer leads to a dictionary is skipped and is not an error.
  auto widget = widget_dict(doc, loc);
  if (!widget) return {};
  double w = kDefaultBoxWidth, h = kDefaultBoxHeight;
  if (auto r = read_box_array(doc, dict_get(doc, *widget, "Rect"))) {
    // An empty or reversed rectangle still gives a box of at least 1 by 1, so the drawing code
    // gets no zero or negative size.
    w = std::max(r->urx - r->llx, 1.0);
    h = std::max(r->ury - r->lly, 1.0);
  }
  const std::string value = field_current_value(doc, *widget, loc.is_reference, loc.object_number);
  const FieldKind kind = field_kind(doc, *widget, loc.is_reference, loc.object_number);
  if (kind == FieldKind::Text || kind == FieldKind::Choice) {
    if (loc.is_reference) {
      auto drawn = draw_text_widget(doc, loc.object_number, w, h, value, appearance);
      if (!drawn) return tl::unexpected(std::move(drawn.error()));
      return {};
    }
    // An inline widget is drawn through a temporary indirect copy.
    const Reference temp = add_object(doc, PdfObject(clone_dict(*widget)));
    auto drawn = draw_text_widget(doc, temp.number, w, h, value, appearance);
    // The new AP is cloned out before the temporary object is removed, since it would vanish with
    // it. The removal comes before the error check, so the temporary object is gone on the failing
    // path too.
    PdfObject ap;
    if (auto it = doc.objects.find(temp.number); it != doc.objects.end()) {
      if (const Dictionary* d = it->second.object.dict_or_stream_dict()) {
        if (const PdfObject* a = dict_find(*d, "AP")) ap = clone_object(*a);
      }
    }
    remove_object(doc, temp.number);
    if (!drawn) return tl::unexpected(std::move(drawn.error()));
    // Removing AP gives the inline widget the same result as an indirect one whose text could not
    // be drawn: no appearance, rather than one showing the old value.
    if (!*drawn) {
      Dictionary d = widget_dict(doc, loc).value_or(Dictionary{});
      dict_remove(d, "AP");
      store_widget_dict(doc, loc, std::move(d));
    } else if (!ap.is_null()) {
      set_widget_entry(doc, loc, "AP", std::move(ap));
    }
    return {};
  }
  // The remaining kinds get no generated appearance, so a refresh leaves them as they are.
  if (kind != FieldKind::CheckBox) return {};
  const Dictionary* ap = dict_get(doc, *widget, "AP").dict_or_stream_dict();
  // A dictionary under N already holds one drawing per state. The box keeps its own look, and only
  // AS decides which drawing shows.
  if (ap && dict_get(doc, *ap, "N").is_dict()) return {};
  // The same state name goes into the new appearance and into AS below. If they differed, AS would
  // select a state that has no drawing.
  const std::string on = checkbox_on_state(doc, loc);
  // A box turned by /MK /R (a field made on a turned page) gets its mark drawn upright.
  const int rotation = appearance_rotation(doc, dict_get(doc, *widget, "MK"));
  // The mark is drawn in its upright frame and the matrix turns it into the box, so a quarter turn
  // swaps the sides: a 20 by 10 box turned by 90 is drawn as 10 by 20.
  const bool sideways = rotation == 90 || rotation == 270;
  set_widget_entry(doc, loc, "AP",
                   add_checkbox_appearance(doc, sideways ? h : w, sideways ? w : h, latin1_bytes_of_text(on),
                                           appearance_matrix(rotation, w, h)));
  auto again = widget_dict(doc, loc);
  // AS is filled in only when missing, so a state that set_checkbox or create_fields has chosen is
  // kept. The widget is read again because the AP write has changed it.
  if (again && !again->contains("AS")) {
    set_widget_entry(doc, loc, "AS", PdfObject::name(checkbox_text_on(value) ? latin1_bytes_of_text(on) : "Off"));
  }
  return {};
}

// Appends the reference to the array under `key` of the dictionary object `number`.
void append_to_array_entry(Document& doc, uint32_t number, std::string_view key, const Reference& ref) {
  // The number must lead straight to a dictionary, as references are not followed here and
  // anything else is left unchanged. That is why create_fields first resolves the form to its own
  // number.
  auto it = doc.objects.find(number);
  if (it == doc.objects.end() || !it->second.object.is_dict()) return;
  const PdfObject* raw = dict_find(it->second.object.as_dict(), key);
  // An array stored as its own object is extended in place, so the entry stays a reference and
  // other users of that array see the addition too.
  if (raw && raw->is_reference()) {
    const uint32_t target = raw->as_reference().number;
    auto t = doc.objects.find(target);
    if (t != doc.objects.end() && t->second.object.is_array()) {
      object_for_update(doc, target)->object.as_array_mut().push_back(PdfObject(ref));
      return;
    }
  }
  ObjectEntry* e = object_for_update(doc, number);
  Dictionary& d = e->object.as_dict_mut();
  if (PdfObject* existing = dict_get_mut(d, key); existing && existing->is_array()) {
    existing->as_array_mut().push_back(PdfObject(ref));
    return;
  }
  // With no array to extend, the entry starts as an array of one.
  dict_set(d, std::string(key), PdfObject::array({PdfObject(ref)}));
}

// The object number of a new widget, by which fill_form_fields later recognises it and draws it
// even without a value.
struct CreatedField {
  uint32_t number = 0;
};

// Adds one object per entry, serving as both field and widget, and returns their numbers. Count
// and names are checked for all entries before anything changes. Page, rectangle and check-box
// value are checked entry by entry, so a refusal there can leave earlier fields in the document,
// and the caller must then give the document up.
tl::expected<std::vector<CreatedField>, std::string> create_fields(Document& doc, uint64_t page_count,
                                                                  const std::vector<JobPage>& pages,
                                                                  const json::Object& values,
                                                                  const json::Array& entries) {
  if (entries.size() > kFillFormMaxCreatedFields) return tl::unexpected(std::string(kFillTooManyCreated));
  // Holds the full names of the fields on the pages and then each new name as it is accepted.
  std::unordered_set<std::string> taken;
  for (const JobPage& page : pages) {
    for (const WidgetLocator& loc : collect_page_widgets(doc, *page.dictionary, page.object_number)) {
      if (auto w = widget_dict(doc, loc)) taken.insert(field_full_name(doc, *w, loc.is_reference, loc.object_number));
    }
  }
  for (size_t i = 0; i < entries.size(); ++i) {
    const json::Value entry = entries.at(i);
    // An entry that is not an object counts as having no name and is refused. The creation loop
    // below relies on this when it reads each entry as an object with a string name.
    const json::Value* name = entry.is_object() ? entry.get("name") : nullptr;
    if (!name || !name->is_string()) return tl::unexpected(std::string(kFillBadName));
    const std::string& n = name->as_string();
    // The insert fails for a name already on a page and for a repeat within the entries: of two
    // entries named "a", the second is refused. Names that are only whitespace, or that are
    // special property names in JavaScript, are refused as well.
    if (trim_js_whitespace(n).empty() || n == "__proto__" || n == "prototype" || n == "constructor" ||
        !taken.insert(n).second) {
      return tl::unexpected(std::string(kFillBadName));
    }
  }
  auto root = root_object_number(doc.trailer);
  if (!root) return tl::unexpected(std::string(kFillMissingRoot));

  // The form the new fields join.
  Reference form;
  const Dictionary* catalog = catalog_dict(doc);
  std::optional<PdfObject> stored = catalog ? acroform_entry(*catalog) : std::nullopt;
  bool link_catalog = true;
  // A form stored directly in the catalog becomes an object of its own, because fields are
  // appended by object number. The catalog then has to be pointed at it.
  if (stored && stored->is_dict()) {
    form = add_object(doc, std::move(*stored));
  } else if (stored && stored->is_reference() && resolve_reference(doc, *stored).dict_or_stream_dict()) {
    // The form already has its own object, so the catalog keeps its entry.
    form = stored->as_reference();
    link_catalog = false;
  } else {
    // Without a usable form a minimal one is built, with Helvetica under the resource name that
    // the default appearance string uses.
    const Reference font = add_object(doc, PdfObject(Dictionary{{"Type", PdfObject::name("Font")},
                                                                 {"Subtype", PdfObject::name("Type1")},
                                                                 {"BaseFont", PdfObject::name("Helvetica")}}));
    Dictionary fonts{{"Helv", PdfObject(font)}};
    Dictionary dr{{"Font", PdfObject(std::move(fonts))}};
    form = add_object(doc, PdfObject(Dictionary{{"Fields", PdfObject::array()},
                                                {"NeedAppearances", PdfObject::boolean(true)},
                                                {"DR", PdfObject(std::move(dr))},
                                                {"DA", PdfObject::string(std::string(kDefaultAppearance))}}));
  }
  if (link_catalog) {
    if (ObjectEntry* c = object_for_update(doc, *root); c && c->object.is_dict()) {
      dict_set(c->object.as_dict_mut(), "AcroForm", PdfObject(form));
    }
  }
  // The form's own number when it is a chain of references.
  uint32_t form_number = form.number;
  // The step limit ends the walk even when references form a loop. If object 5 is a reference to 8
  // and 8 is the dictionary, fields are appended to 8.
  for (int step = 0; step < kMaxReferenceLookups; ++step) {
    auto it = doc.objects.find(form_number);
    if (it == doc.objects.end() || !it->second.object.is_reference()) break;
    form_number = it->second.object.as_reference().number;
  }

  std::vector<CreatedField> created;
  for (size_t i = 0; i < entries.size(); ++i) {
    const json::Value entry = entries.at(i);
    const json::Object& e = entry.as_object();
    // Pages are numbered from 1 in the options, so page 3 becomes index 2. A missing page, or one
    // that is not a number, means the first page.
    double index = 0;
    if (const json::Value* p = e.find("page"); p && p->is_number()) index = *p->number_if() - 1;
    // Written as a negated condition so that NaN is refused too. Page 0 gives -1 and page 2.5
    // gives 1.5, and both fail. The test against pages.size() protects the indexing below.
    if (!(index >= 0 && index == std::trunc(index) && index < static_cast<double>(page_count)) ||
        index >= static_cast<double>(pages.size())) {
      return tl::unexpected(std::string(kFillBadPage));
    }
    const JobPage& page = pages[static_cast<size_t>(index)];
    const PageBox box = visible_page_box(doc, *page.dictionary);
    const PageView view = page_view(box);
    const double vw = view.width, vh = view.height;
    const json::Value* rect = e.find("rect");
    std::array<double, 4> r{};
    // Exactly four finite numbers are needed. One bad item ends the loop and the entry is refused.
    bool rect_ok = rect && rect->is_array() && rect->as_array().size() == 4;
    for (size_t k = 0; rect_ok && k < 4; ++k) {
      const json::Value item = rect->as_array().at(k);
      auto v = item.number_if();
      if (!v || !std::isfinite(*v)) rect_ok = false;
      else r[k] = *v;
    }
    // The rectangle is given in view coordinates, left and bottom or top edge first, must have a
    // positive size and may touch the page edges. In a 612 by 792 view, [0, 0, 612, 20] passes and
    // [10, 10, 10, 30] fails for its zero width.
    if (!rect_ok || !(0 <= r[0] && r[0] < r[2] && r[2] <= vw && 0 <= r[1] && r[1] < r[3] && r[3] <= vh)) {
      return tl::unexpected(std::string(kFillBadRect));
    }
    // View space back to the page's user space.
    const Rect user = page_rect(view, Rect{r[0], r[1], r[2], r[3]});
    const std::string& name = e.find("name")->as_string();
    // An entry in "values" wins over the field's own defaultValue.
    const json::Value* value = values.find(name);
    if (!value) value = e.find("defaultValue");
    const json::Value* type = e.find("type");
    // Only the exact string "checkbox" makes a check box. Any other type, or none, makes a text
    // field.
    const bool checkbox = type && type->is_string() && type->as_string() == "checkbox";
    // Field keys (FT, T, V) and annotation keys (Subtype, Rect) share one dictionary, which is why
    // a single reference is added to both the page and the form below.
    Dictionary w{{"Type", PdfObject::name("Annot")}, {"Subtype", PdfObject::name("Widget")},
                 {"FT", PdfObject::name(checkbox ? "Btn" : "Tx")}, {"T", literal_text_string_object(name)}};
    if (const json::Value* label = e.find("label"); label && is_truthy_option(*label)) {
      w.set("TU", literal_text_string_object(form_value_text(*label)));
    }
    w.set("F", PdfObject::integer(4));
    if (page.object_number != 0) w.set("P", PdfObject::reference(page.object_number));
    w.set("DA", PdfObject::string(std::string(kDefaultAppearance)));
    const double corners[4] = {user.llx, user.lly, user.urx, user.ury};
    w.set("Rect", PdfObject::array(number_objects(corners)));
    // On a turned page the field turns with it, so its value reads upright as displayed.
    if (box.rotation == 90 || box.rotation == 180 || box.rotation == 270) {
      w.set("MK", PdfObject(Dictionary{{"R", PdfObject::integer(box.rotation)}}));
    }
    if (checkbox) {
      // A check box takes only a boolean, and without a value it starts off. V and AS get the same
      // name, so the stored value and the shown state agree.
      if (value && !value->is_bool()) return tl::unexpected(std::string(kFillCheckboxValue));
      const bool on = value && value->as_bool();
      w.set("V", PdfObject::name(on ? "Yes" : "Off"));
      w.set("AS", PdfObject::name(on ? "Yes" : "Off"));
    } else {
      w.set("V", literal_text_string_object(value ? form_value_text(*value) : std::string()));
    }
    const Reference ref = add_object(doc, PdfObject(std::move(w)));
    // Number 0 stands for a page that cannot be addressed as an object. Such a field gets no P and
    // no Annots entry and joins only the form's Fields.
    if (page.object_number != 0) append_to_array_entry(doc, page.object_number, "Annots", ref);
    append_to_array_entry(doc, form_number, "Fields", ref);
    created.push_back(CreatedField{ref.number});
  }
  return created;
}

// Sets the check box and its siblings to the new state.
void set_checkbox(Document& doc, const WidgetLocator& loc, const Dictionary& widget, bool want) {
  const bool on = checkbox_text_on(field_current_value(doc, widget, loc.is_reference, loc.object_number));
  // A box already in the wanted state is left alone, siblings included.
  if (on == want) return;
  const std::string state = on ? std::string("Off") : latin1_bytes_of_text(checkbox_on_state(doc, loc));
  set_field_value(doc, loc, PdfObject::name(state));
  set_widget_entry(doc, loc, "AS", PdfObject::name(state));
  // The value write may have changed this widget, so the field that holds it is looked up from a
  // fresh copy.
  auto current = widget_dict(doc, loc).value_or(Dictionary{});
  FieldHolder holder = field_holder(doc, current, loc.is_reference, loc.object_number);
  const Array* kids = dict_get(doc, holder.dict, "Kids").array_if();
  if (!kids) return;
  // Sibling numbers are copied out first, because the updates below change objects while the Kids
  // array is only borrowed from the document.
  std::vector<uint32_t> siblings;
  for (const PdfObject& kid : *kids) {
    const Reference* r = kid.reference_if();
    if (r && !(loc.is_reference && r->number == loc.object_number)) siblings.push_back(r->number);
  }
  for (uint32_t n : siblings) {
    auto it = doc.objects.find(n);
    if (it == doc.objects.end() || !it->second.object.is_dict()) continue;
    bool has_state = false;
    // A sibling follows only if its own normal appearance has that state. Switching on "A" sets a
    // sibling that has an "A" drawing to "A", while one that has only "B" goes to Off. Switching
    // off turns them all Off.
    if (state != "Off") {
      const Dictionary* ap = dict_get(doc, it->second.object.as_dict(), "AP").dict_or_stream_dict();
      const Dictionary* normal = ap ? dict_get(doc, *ap, "N").dict_or_stream_dict() : nullptr;
      has_state = normal && !dict_get(doc, *normal, state).is_null();
    }
    ObjectEntry* e = object_for_update(doc, n);
    dict_set(e->object.as_dict_mut(), "AS", PdfObject::name(has_state ? state : "Off"));
  }
}

}  // namespace

// Gives the refusal text, or nothing when the form may be filled. It only reads the document, so
// it must run before the first change. The repair check comes first, then certification, then
// signatures, and the first match decides the message.
std::optional<std::string> fill_form_refusal(const Document& doc, uint64_t page_count) {
  if (page_count < 1 || page_count > kFillFormMaxPages || doc.recovered || doc.xref_rebuilt ||
      next_object_number(doc) > kFillFormMaxObjectNumber || free_object_referenced(doc)) {
    return std::string(kFillNeedsRepair);
  }
  const Dictionary* catalog = catalog_dict(doc);
  // Without a catalog or a Fields array there is no field tree to search for signatures, so
  // nothing is refused here.
  if (catalog == nullptr) return std::nullopt;
  if (!dict_get(doc, *catalog, "Perms").is_null()) return std::string(kFillCertified);
  const Dictionary* form = dict_get(doc, *catalog, "AcroForm").dict_or_stream_dict();
  const Array* fields = form ? dict_get(doc, *form, "Fields").array_if() : nullptr;
  if (fields == nullptr) return std::nullopt;
  // Declared outside the loop so that the record of visited objects and the visit count span all
  // top-level fields instead of restarting with each one.
  std::unordered_set<uint32_t> visited;
  uint64_t visits = 0;
  for (const PdfObject& f : *fields) {
    auto found = signed_field_in_tree(doc, f, "", 0, visited, visits);
    // The walk's own error text serves as the refusal, so a tree that cannot be checked is not
    // filled.
    if (!found) return std::move(found.error());
    if (*found) return std::string(kFillSigned);
  }
  return std::nullopt;
}

namespace {

// The order matters: refusal check, field creation, collecting the widgets, then values and
// drawing. New fields are on their pages before the widgets are collected, so one loop handles old
// and new alike. The error holds either a refusal text or an engine error from drawing.
tl::expected<void, std::variant<std::string, EngineError>> fill_form_fields(Document& doc, uint64_t page_count,
                                                                            const json::Object& values,
                                                                            const json::Array& create,
                                                                            FillAppearance& appearance) {
  using Failure = std::variant<std::string, EngineError>;
  auto fail = [](std::string_view text) { return tl::unexpected(Failure(std::string(text))); };
  if (auto refusal = fill_form_refusal(doc, page_count)) return tl::unexpected(Failure(std::move(*refusal)));
  auto pages = collect_job_pages(doc);
  if (!pages) return tl::unexpected(Failure(std::move(pages.error())));
  std::unordered_set<uint32_t> created;
  if (!create.empty()) {
    auto made = create_fields(doc, page_count, *pages, values, create);
    if (!made) return tl::unexpected(Failure(std::move(made.error())));
    for (const CreatedField& f : *made) created.insert(f.number);
    // The pages' dictionaries were borrowed from objects that have changed since.
    pages = collect_job_pages(doc);
    if (!pages) return tl::unexpected(Failure(std::move(pages.error())));
  }
  // Widgets are collected first: writing values changes the objects the page list borrows.
  std::vector<WidgetLocator> widgets;
  for (const JobPage& page : *pages) {
    auto on_page = collect_page_widgets(doc, *page.dictionary, page.object_number);
    widgets.insert(widgets.end(), on_page.begin(), on_page.end());
  }
  for (const WidgetLocator& loc : widgets) {
    // Read afresh for each widget, as an earlier round may have rewritten it, for instance as the
    // sibling of a check box.
    auto widget = widget_dict(doc, loc);
    if (!widget) continue;
    const std::string name = field_full_name(doc, *widget, loc.is_reference, loc.object_number);
    // A field without a name cannot be addressed by "values".
    const json::Value* value = name.empty() ? nullptr : values.find(name);
    // A created field is drawn even when no value names it, so strict readers show it.
    const bool was_created = loc.is_reference && created.count(loc.object_number) > 0;
    // Widgets that are neither named nor new keep their value and their appearance. Names in
    // "values" that match no widget have no effect.
    if (!value && !was_created) continue;
    // Read-only fields are passed over without an error, even when "values" names them.
    if (field_flags(doc, *widget, loc.is_reference, loc.object_number) & kFieldReadOnly) continue;
    if (value) {
      switch (field_kind(doc, *widget, loc.is_reference, loc.object_number)) {
        case FieldKind::CheckBox:
          // A wrong value type for one check box refuses the whole job instead of skipping the
          // field.
          if (!value->is_bool()) return fail(kFillCheckboxValue);
          set_checkbox(doc, loc, *widget, value->as_bool());
          break;
        case FieldKind::Text:
        case FieldKind::Choice:
          set_field_value(doc, loc, literal_text_string_object(form_value_text(*value)));
          break;
        // Other kinds ignore the given value, and the refresh below does nothing for them either.
        default: break;
      }
    }
    // Runs after the value is stored, because the drawing reads its text back from the field. A
    // created field with only a defaultValue skips the switch above and is drawn from the V it was
    // created with.
    if (auto r = refresh_widget_appearance(doc, loc, appearance); !r) {
      return tl::unexpected(Failure(std::move(r.error())));
    }
  }
  return {};
}

// The longest value text of "values" and of the created fields' values, measured with a cap.
bool values_within_limit(const json::Object& values, const json::Array& create) {
  // Measures the converted text, the same text that is later stored: [true, "ab"] counts as
  // "true,ab", which is 7 units.
  auto fits = [](const json::Value& v) { return utf16_length(form_value_text(v)) <= kFillFormMaxValueUnits; };
  for (const auto& [key, v] : values) {
    if (!fits(v)) return false;
  }
  for (size_t i = 0; i < create.size(); ++i) {
    const json::Value entry = create.at(i);
    // Malformed entries and names that are not strings are passed over here, since create_fields
    // refuses them with its own message.
    if (!entry.is_object()) continue;
    if (const json::Value* d = entry.get("defaultValue"); d && !fits(*d)) return false;
    if (const json::Value* l = entry.get("label"); l && !fits(*l)) return false;
    if (const json::Value* n = entry.get("name"); n && n->is_string() && !fits(*n)) return false;
  }
  return true;
}

// Before flattening, widgets without a usable appearance get one drawn, as refreshed fields do.
tl::expected<void, EngineError> draw_missing_appearances(Document& doc, FillAppearance& appearance) {
  auto pages = collect_job_pages(doc);
  // An unreadable page list ends this step without an error, and nothing is drawn.
  if (!pages) return {};
  std::vector<WidgetLocator> widgets;
  for (const JobPage& page : *pages) {
    auto on_page = collect_page_widgets(doc, *page.dictionary, page.object_number);
    widgets.insert(widgets.end(), on_page.begin(), on_page.end());
  }
  for (const WidgetLocator& loc : widgets) {
    auto widget = widget_dict(doc, loc);
    // Only widgets without a readable appearance are drawn, so existing ones go into the page as
    // they look now.
    if (!widget || read_widget_appearance(doc, *widget)) continue;
    if (auto r = refresh_widget_appearance(doc, loc, appearance); !r) return r;
  }
  return {};
}

}  // namespace

// Used for measuring and for storing alike, so the length limit applies to exactly the text that
// ends up in the field.
std::string form_value_text(const json::Value& value) {
  std::string out;
  append_value_text(value, out);
  return out;
}

tl::expected<FilledForm, EngineError> fill_form(const JobContext& c) {
  const json::Value& options = c.options;
  const JobLimits& limits = c.limits;
  const JobErrors errors = c.errors();
  auto opened = open_for_job(c);
  if (!opened) return tl::unexpected(std::move(opened.error()));
  // Encrypted documents are refused even when they could be opened.
  if (opened->encrypted) return tl::unexpected(smart_forms_password_error(kJob));
  Document& doc = opened->document;
  if (auto pages = collect_pages_checked(doc, opened->page_count); !pages) {
    return tl::unexpected(errors.report(pages.error()));
  }
  if (has_xfa(doc)) {
    return tl::unexpected(engine_error(
        ErrorCode::UNSUPPORTED, std::string(kSmartFormsXfaMessage), false,
        json::Object{{"job", json::Value(kJob)}, {"reason", json::Value(kSmartFormsXfaMessage)}}));
  }
  // Static, so the references below stay valid when an option is missing. An option of the wrong
  // type is treated as empty, not as an error.
  static const json::Object kNoValues;
  static const json::Array kNoFields;
  const json::Value* v = options.get("values");
  const json::Object& values = v && v->is_object() ? v->as_object() : kNoValues;
  const json::Value* fields = options.get("createFields");
  const json::Array& create = fields && fields->is_array() ? fields->as_array() : kNoFields;
  const json::Value* f = options.get("flatten");
  const bool flatten = f && is_truthy_option(*f);
  // Checked before the document is changed, so an overlong name or value reports the limit rather
  // than a field error.
  if (!values_within_limit(values, create)) {
    return tl::unexpected(
        errors.limit(ErrorCode::LIMIT_EXCEEDED, "LIMIT_EXCEEDED", kFillValueTooLong));
  }
  FillAppearance appearance = job_appearance_context(c);
  auto filled = fill_form_fields(doc, opened->page_count, values, create, appearance);
  if (!filled) {
    // A string is a refusal that still needs the job's details added. An EngineError is already
    // complete and is passed on as it is.
    if (auto* text = std::get_if<std::string>(&filled.error())) return tl::unexpected(errors.report(*text));
    return tl::unexpected(std::move(std::get<EngineError>(filled.error())));
  }
  if (flatten) {
    // Must come before flattening, which removes the interactive fields. A widget without an
    // appearance would otherwise have nothing to leave on the page.
    if (auto drawn = draw_missing_appearances(doc, appearance); !drawn) return tl::unexpected(std::move(drawn.error()));
    if (auto flat = flatten_form(doc); !flat) {
      return tl::unexpected(errors.flagged(ErrorCode::UNSUPPORTED, flat.error()));
    }
  }
  // Each font is embedded as a subset, so all drawing has to be finished by now. A glyph first
  // used later would be missing from the font.
  embed_appearance_fonts(appearance, doc);
  Bytes out = write_document_bytes(doc, std::nullopt);
  // The check uses the size of the finished file, and a file of exactly the limit passes.
  if (out.size() > limits.max_output_bytes) {
    return tl::unexpected(limit_exceeded_error(kJob, "maxOutputBytes", limits.max_output_bytes, out.size()));
  }
  return FilledForm{std::move(out), flatten, opened->page_count};
}

tl::expected<JobOutcome, EngineError> fill_form_job(const JobContext& c) {
  auto filled = fill_form(c);
  if (!filled) return tl::unexpected(std::move(filled.error()));
  json::Object result = job_result_head(kJob);
  result.set("flatten", filled->flatten);
  // The lists depend only on the flatten option, not on whether any value was written. Flattening
  // is the one case that drops something, the interactive fields.
  if (filled->flatten) {
    result.set("changed", json::Value(json::Array{"form_values", "flattened_annotations"}));
    result.set("dropped", json::Value(json::Array{"interactive_form_fields"}));
  } else {
    result.set("changed", json::Value(json::Array{"form_values", "widget_appearances"}));
    result.set("dropped", json::Value(json::Array{}));
  }
  return finish_document_job(c, std::move(result), std::move(filled->document), filled->page_count);
}

}  // namespace tesk::pdf

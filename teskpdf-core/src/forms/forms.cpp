// The interactive form as the form jobs see it: widgets found through the pages' /Annots, named,
// typed and valued along /Parent, and the readForm job with its field records and page lines.
#include "forms/forms.hpp"

#include <algorithm>
#include <cmath>
#include <map>

#include "core/model_text.hpp"
#include "forms/page_view.hpp"
#include "jobs/planned.hpp"
#include "text/structured_text.hpp"
#include "text/text_whitespace.hpp"

namespace tesk::pdf {

namespace {

// Object numbers met by one upward walk: chains are short, so a vector until they are not.
class WalkVisits {
 public:
  // False when the number was already there.
  bool insert(uint32_t n) {
    // An empty set_ means the numbers are still in small_. The seventeenth distinct number copies
    // the sixteen held there into set_, which answers alone from then on.
    if (set_.empty()) {
      if (std::find(small_.begin(), small_.end(), n) != small_.end()) return false;
      if (small_.size() < kSmall) {
        small_.push_back(n);
        return true;
      }
      set_.insert(small_.begin(), small_.end());
    }
    return set_.insert(n).second;
  }

 private:
  static constexpr size_t kSmall = 16;
  std::vector<uint32_t> small_;
  std::unordered_set<uint32_t> set_;
};

// One node of an upward walk.
struct WalkNode {
  // Borrowed, not owned: it points into the document or, for the first node of a walk, at the
  // caller's dictionary, and both must outlive the walk.
  const Dictionary* dict = nullptr;
  // When false the node was written inline, number is 0 and the walks do not record it as visited.
  bool by_reference = false;
  uint32_t number = 0;
};

// The node's /Parent, resolved and dict-like; none ends the walk.
std::optional<WalkNode> parent_of(const Document& doc, const Dictionary& dict) {
  const PdfObject* raw = dict_find(dict, "Parent");
  if (!raw) return std::nullopt;
  const Dictionary* parent = resolve_reference(doc, *raw).dict_or_stream_dict();
  if (!parent) return std::nullopt;
  // The number is that of the /Parent entry itself, even where it leads to the dictionary through
  // further references.
  const Reference* r = raw->reference_if();
  return WalkNode{parent, r != nullptr, r ? r->number : 0};
}

// The page dictionary stored under the number, for reading; null when it is not dict-like.
int32_t to_int32(double v) {
  if (!std::isfinite(v)) return 0;
  double t = std::trunc(v);
  // Wraps modulo 2^32 as JavaScript's ToInt32 does, instead of clamping: 4294967298 becomes 2, and
  // -1 becomes 4294967295 and then -1 again. Without the reduction, the cast of an out-of-range
  // double would be undefined.
  double m = std::fmod(t, 4294967296.0);
  if (m < 0) m += 4294967296.0;
  const auto u = static_cast<uint32_t>(m);
  return static_cast<int32_t>(u);
}

// Counts without decoding, so it expects well-formed UTF-8. Continuation bytes are skipped, and a
// lead byte from 0xF0 up counts 2 because such a character takes a surrogate pair. One ASCII
// letter, one two-byte letter and one four-byte emoji are 7 bytes but 1 + 1 + 2 = 4 units.
size_t utf16_units(std::string_view utf8) {
  size_t n = 0;
  for (unsigned char c : utf8) {
    if ((c & 0xC0) == 0x80) continue;
    n += c >= 0xF0 ? 2 : 1;
  }
  return n;
}

json::Value rect_json(const Rect& r) {
  return json::Value(json::Array{json_number(r.llx), json_number(r.lly), json_number(r.urx), json_number(r.ury)});
}

std::string_view field_type_name(FieldKind kind) {
  switch (kind) {
    case FieldKind::Radio: return "radio";
    case FieldKind::CheckBox: return "checkbox";
    case FieldKind::Choice: return "dropdown";
    // A signature field is also reported as text. Push buttons would be too, but read_form skips
    // them before a record is made.
    default: return "text";
  }
}

bool checkbox_text_is_on(std::string_view value) { return !value.empty() && value != "Off" && value != "No"; }

}  // namespace

// ---- the field tree ----

std::vector<WidgetLocator> collect_page_widgets(const Document& doc, const Dictionary& page, uint32_t page_number) {
  std::vector<WidgetLocator> out;
  const Array* annots = dict_get(doc, page, "Annots").array_if();
  if (!annots) return out;
  for (size_t i = 0; i < annots->size(); ++i) {
    const PdfObject& raw = (*annots)[i];
    const Dictionary* annot = resolve_reference(doc, raw).dict_or_stream_dict();
    if (!annot) continue;
    auto subtype = dict_get_name(doc, *annot, "Subtype");
    if (!subtype || *subtype != "Widget") continue;
    const Reference* r = raw.reference_if();
    // The index counts all entries of /Annots, not just widgets: with a link at 0 and a widget at
    // 1 it is 1. For an inline widget it is the only way back to the slot, so adding or removing
    // entries makes such a locator stale.
    out.push_back(WidgetLocator{r != nullptr, r ? r->number : 0, i, page_number});
  }
  return out;
}

std::optional<Dictionary> widget_dict(const Document& doc, const WidgetLocator& widget) {
  // The result is a copy in both branches. A change reaches the document only through
  // store_widget_dict.
  if (widget.is_reference) {
    const Dictionary* d = stored_dict(doc, widget.object_number);
    if (!d) return std::nullopt;
    return clone_dict(*d);
  }
  // An inline widget has no number of its own and is found again by page and slot. The slot is
  // checked each time, as /Annots may have become shorter since the locator was made.
  const Dictionary* page = stored_dict(doc, widget.page_object_number);
  if (!page) return std::nullopt;
  const Array* annots = dict_get(doc, *page, "Annots").array_if();
  if (!annots || widget.annots_index >= annots->size()) return std::nullopt;
  const Dictionary* d = (*annots)[widget.annots_index].dict_or_stream_dict();
  if (!d) return std::nullopt;
  return clone_dict(*d);
}

// Replaces the whole dictionary, so the caller must start from a full copy out of widget_dict;
// keys missing from dict are lost. When the place can no longer be found, it returns without
// storing or reporting anything.
void store_widget_dict(Document& doc, const WidgetLocator& widget, Dictionary dict) {
  if (widget.is_reference) {
    if (ObjectEntry* e = object_for_update(doc, widget.object_number)) e->object = PdfObject(std::move(dict));
    return;
  }
  auto page_it = doc.objects.find(widget.page_object_number);
  if (page_it == doc.objects.end() || !page_it->second.object.is_dict()) return;
  const PdfObject* raw = dict_find(page_it->second.object.as_dict(), "Annots");
  if (!raw) return;
  if (raw->is_array()) {
    // Checked before object_for_update is called, so a slot that is gone leaves the page as it
    // was.
    if (widget.annots_index >= raw->as_array().size()) return;
    ObjectEntry* page = object_for_update(doc, widget.page_object_number);
    page->object.as_dict_mut().find_mut("Annots")->as_array_mut()[widget.annots_index] = PdfObject(std::move(dict));
    return;
  }
  // An /Annots kept as its own array object: the widget is written there.
  const Reference* r = raw->reference_if();
  // Follows a reference that leads to another reference. The step limit ends a chain that loops.
  for (int step = 0; r && step < kMaxReferenceLookups; ++step) {
    auto it = doc.objects.find(r->number);
    if (it == doc.objects.end()) return;
    const PdfObject& held = it->second.object;
    if (held.is_array()) {
      if (widget.annots_index >= held.as_array().size()) return;
      ObjectEntry* e = object_for_update(doc, r->number);
      e->object.as_array_mut()[widget.annots_index] = PdfObject(std::move(dict));
      return;
    }
    r = held.reference_if();
  }
}

void set_widget_entry(Document& doc, const WidgetLocator& widget, std::string key, PdfObject value) {
  // Reads a copy, changes one key and writes everything back. A dictionary taken from widget_dict
  // before this call is out of date afterwards, and storing it would undo the change.
  Dictionary d = widget_dict(doc, widget).value_or(Dictionary{});
  dict_set(d, std::move(key), std::move(value));
  store_widget_dict(doc, widget, std::move(d));
}

PdfObject inherited_field_entry(const Document& doc, const Dictionary& dict, bool is_reference, uint32_t number,
                                std::string_view key) {
  // A loop of /Parent links has to pass through a numbered object, since a dictionary written
  // inline cannot contain itself. Recording references alone is therefore enough to end the walk.
  WalkVisits visited;
  WalkNode node{&dict, is_reference, number};
  while (true) {
    if (node.by_reference && !visited.insert(node.number)) return PdfObject();
    const PdfObject& value = dict_get(doc, *node.dict, key);
    // The nearest value wins, so a widget's own entry hides its parent's. A null counts as absent
    // and the search goes on upwards; at the top, or on a loop, the result is null.
    if (!value.is_null()) return clone_object(value);
    auto parent = parent_of(doc, *node.dict);
    if (!parent) return PdfObject();
    node = *parent;
  }
}

std::string field_full_name(const Document& doc, const Dictionary& dict, bool is_reference, uint32_t number) {
  WalkVisits visited;
  std::vector<std::string> parts;
  WalkNode node{&dict, is_reference, number};
  while (true) {
    // A loop only ends the walk here; the parts gathered so far still make the name.
    if (node.by_reference && !visited.insert(node.number)) break;
    const PdfObject& t = dict_get(doc, *node.dict, "T");
    // A node without /T adds no part and thus no stray dot. A widget without one, below street,
    // below address, is named address.street; the parts are gathered from the widget upwards and
    // joined in reverse.
    if (!t.is_null()) parts.push_back(decode_text_object(t));
    auto parent = parent_of(doc, *node.dict);
    if (!parent) break;
    node = *parent;
  }
  std::string name;
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
    if (it != parts.rbegin()) name += '.';
    name += *it;
  }
  return name;
}

int32_t field_flags(const Document& doc, const Dictionary& dict, bool is_reference, uint32_t number) {
  PdfObject ff = inherited_field_entry(doc, dict, is_reference, number, "Ff");
  // Keeps the low 32 bits, in line with to_int32 for reals: 4294967297 gives 1. The casts go
  // through unsigned types so that a negative number keeps its bit pattern.
  if (ff.is_integer()) return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(ff.as_integer())));
  if (ff.is_real()) return to_int32(ff.as_real());
  return 0;
}

FieldKind field_kind(const Document& doc, const Dictionary& dict, bool is_reference, uint32_t number) {
  PdfObject ft = inherited_field_entry(doc, dict, is_reference, number, "FT");
  const std::string* name = ft.name_if();
  // A missing /FT, or one that is not a name, is treated as text, as is an unknown type name at
  // the end.
  if (!name) return FieldKind::Text;
  if (*name == "Sig") return FieldKind::Signature;
  if (*name == "Ch") return FieldKind::Choice;
  if (*name == "Btn") {
    const int32_t flags = field_flags(doc, dict, is_reference, number);
    // Tested before the radio bit, so flags of 0x18000, which hold both, give a push button.
    if (flags & kFieldPushButton) return FieldKind::PushButton;
    if (flags & kFieldRadio) return FieldKind::Radio;
    return FieldKind::CheckBox;
  }
  return FieldKind::Text;
}

std::string field_current_value(const Document& doc, const Dictionary& dict, bool is_reference, uint32_t number) {
  PdfObject v = inherited_field_entry(doc, dict, is_reference, number, "V");
  if (!v.is_null()) return decode_text_object(v);
  // /V is looked up along the parents, but /AS only on the widget itself, because it tells what
  // this one widget shows. A check box without /V whose /AS is Yes has the value Yes; with neither
  // the value is empty.
  const PdfObject& as = dict_get(doc, dict, "AS");
  if (const std::string* n = as.name_if()) return latin1_to_utf8(*n);
  return {};
}

FieldHolder field_holder(const Document& doc, const Dictionary& dict, bool is_reference, uint32_t number) {
  WalkVisits visited;
  WalkNode node{&dict, is_reference, number};
  while (true) {
    // The nearest node with a /T is taken as the field, and widgets below it merely show it.
    // Without any /T the walk ends on the topmost node, or in a loop on the first one met twice,
    // so there is always a holder.
    if (!dict_get(doc, *node.dict, "T").is_null()) break;
    auto parent = parent_of(doc, *node.dict);
    if (!parent) break;
    if (node.by_reference && !visited.insert(node.number)) break;
    node = *parent;
  }
  return FieldHolder{clone_dict(*node.dict), node.by_reference, node.number};
}

void set_field_value(Document& doc, const WidgetLocator& widget, PdfObject value) {
  FieldHolder holder;
  {
    Dictionary d = widget_dict(doc, widget).value_or(Dictionary{});
    holder = field_holder(doc, d, widget.is_reference, widget.object_number);
  }
  // The value goes on the widget when it is its own field, or when the holder is written inline
  // and has no number by which it could be updated.
  if (!holder.by_reference || (widget.is_reference && holder.number == widget.object_number)) {
    set_widget_entry(doc, widget, "V", clone_object(value));
  } else if (ObjectEntry* e = object_for_update(doc, holder.number); e && e->object.is_dict()) {
    dict_set(e->object.as_dict_mut(), "V", clone_object(value));
  }
  // inherited_field_entry reads the widget before its field, so an old /V on the widget would hide
  // the new one. With /T on object 7 and a /V on its widget 12, both get the value. The widget is
  // read again because the write above may have changed it.
  auto again = widget_dict(doc, widget);
  if (again && again->contains("V")) set_widget_entry(doc, widget, "V", std::move(value));
}

std::string checkbox_on_state(const Document& doc, const WidgetLocator& widget) {
  auto d = widget_dict(doc, widget);
  if (!d) return "Yes";
  const Dictionary* ap = dict_get(doc, *d, "AP").dict_or_stream_dict();
  if (!ap) return "Yes";
  const Dictionary* n = dict_get(doc, *ap, "N").dict_if();
  if (!n) return "Yes";
  // The first state other than Off is the on state: with Off and 1 under /N the result is 1. Every
  // earlier exit answers Yes, the name used where the appearance offers none.
  for (const DictEntry& e : *n) {
    if (e.key != "Off") return latin1_to_utf8(e.key);
  }
  return "Yes";
}

tl::expected<bool, std::string> signed_field_in_tree(const Document& doc, const PdfObject& node,
                                                     std::string_view inherited_type, int depth,
                                                     std::unordered_set<uint32_t>& visited, uint64_t& visits) {
  // visits and visited belong to the caller and pass through the recursion, so the count limits
  // the whole walk and not each branch. The depth limit also bounds the call stack. Passing either
  // limit is an error, not an answer of unsigned.
  ++visits;
  if (visits > kSignatureWalkMaxVisits || depth > kSignatureWalkMaxDepth) {
    return tl::unexpected(std::string(kFormTooComplex));
  }
  if (const Reference* r = node.reference_if(); r && r->number != 0) {
    // A node already met is not walked again, which ends loops in /Kids and keeps shared kids from
    // multiplying the work.
    if (!visited.insert(r->number).second) return false;
  }
  const Dictionary* field = resolve_reference(doc, node).dict_or_stream_dict();
  if (!field) return false;
  std::string_view type = inherited_type;
  auto own = dict_get_name(doc, *field, "FT");
  if (own) type = *own;
  // A signature field counts only once it has a /V; an empty one does not. The type may come from
  // above, so a kid without /FT below a Sig field is tested as well.
  if (type == "Sig" && !dict_get(doc, *field, "V").is_null()) return true;
  if (const Array* kids = dict_get(doc, *field, "Kids").array_if()) {
    // Kids may be rewritten by nothing here, but keep the type text owned across the walk.
    const std::string kid_type(type);
    for (const PdfObject& kid : *kids) {
      auto found = signed_field_in_tree(doc, kid, kid_type, depth + 1, visited, visits);
      // An error and a signed field both stop the walk at once; the remaining kids are not read.
      if (!found) return found;
      if (*found) return true;
    }
  }
  return false;
}

std::optional<PdfObject> acroform_entry(const Dictionary& catalog) {
  const PdfObject* raw = dict_find(catalog, "AcroForm");
  if (!raw) return std::nullopt;
  // Returned unresolved, so the caller can tell a form with an object of its own from one written
  // inside the catalog.
  return clone_object(*raw);
}

std::vector<PdfObject> number_objects(std::span<const double> values) {
  std::vector<PdfObject> out;
  out.reserve(values.size());
  for (double v : values) {
    // Whole numbers are written as integers: 612.0 becomes 612, while 0.5 stays real. Below 1e15 a
    // double holds whole numbers exactly and the cast fits int64; larger and non-finite values
    // take the other branch.
    if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 1e15) {
      out.push_back(PdfObject::integer(static_cast<int64_t>(v)));
    } else {
      out.push_back(PdfObject::real(v));
    }
  }
  return out;
}

Reference add_form_xobject(Document& doc, double width, double height, Bytes content,
                           const std::optional<std::array<double, 6>>& matrix) {
  // The box starts at the origin, so content is drawn in coordinates from 0 to width and height.
  // Moving it to the widget's place is left to whoever shows the appearance.
  const double box[4] = {0, 0, width, height};
  std::vector<std::pair<std::string, PdfObject>> entries{{"Type", PdfObject::name("XObject")},
                                                         {"Subtype", PdfObject::name("Form")},
                                                         {"BBox", PdfObject::array(number_objects(box))}};
  if (matrix) entries.emplace_back("Matrix", PdfObject::array(number_objects(*matrix)));
  const uint32_t n = add_stream_object(doc, std::move(content), std::move(entries));
  return Reference{n, 0};
}

PdfObject add_checkbox_appearance(Document& doc, double width, double height, const std::string& on_state,
                                  const std::optional<std::array<double, 6>>& matrix) {
    // One stroke of three points, kept 2 units from the edges. In a 20 by 20 box it runs from 2 10
    // to 8 2 and up to 18 18.
    const std::string mark = "q 0 0 0 RG 1 w 2 " + content_number_text(height * 0.5) + " m " +
                           content_number_text(width * 0.4) + " 2 l " + content_number_text(width - 2) + " " +
                           content_number_text(height - 2) + " l S Q";
  const Reference on = add_form_xobject(doc, width, height, Bytes(mark.begin(), mark.end()), matrix);
  // Off gets a stream that draws nothing instead of being left out, so read_widget_appearance
  // finds an appearance for an unchecked box too.
  const Reference off = add_form_xobject(doc, width, height, Bytes{'q', ' ', 'Q'}, matrix);
  Dictionary states;
  // on_state must differ from Off, or both appearances would claim the same key.
  states.set(on_state, PdfObject(on));
  states.set("Off", PdfObject(off));
  return PdfObject::dict(Dictionary{{"N", PdfObject::dict(std::move(states))}});
}

std::string latin1_bytes_of_text(std::string_view utf8) {
  std::string out;
  // Undoes latin1_to_utf8 for code points up to U+00FF: U+00E9 becomes the byte 0xE9. Above that
  // only the low byte is left, so U+20AC becomes 0xAC.
  for (char32_t cp : utf8_to_code_points(utf8)) out.push_back(static_cast<char>(cp & 0xFF));
  return out;
}

// ---- readForm ----

namespace {

std::string field_options_text(const Document& doc, const PdfObject& element) {
  const PdfObject& e = resolve_reference(doc, element);
  // An option may be a pair of export value and shown text, of which the second is reported: [(us)
  // (United States)] gives United States. A shorter array is handed on whole to
  // decode_text_object.
  if (const Array* pair = e.array_if(); pair && pair->size() >= 2) {
    return decode_text_object(resolve_reference(doc, (*pair)[1]));
  }
  return decode_text_object(e);
}

json::Object field_record(const Document& doc, const Dictionary& widget, const WidgetLocator& loc,
                          const std::string& name, FieldKind kind, json::Value widget_record, uint64_t page,
                          const Rect& rect) {
  // Runs for the first widget of a name only. The record's page, rect, flags and value are
  // therefore that widget's, and read_form just appends the later ones to widgets.
  const bool ref = loc.is_reference;
  const uint32_t num = loc.object_number;
  const std::string_view type = field_type_name(kind);
  std::string label = decode_text_object(inherited_field_entry(doc, widget, ref, num, "TU"));
  if (label.empty()) label = name;
  std::string current = field_current_value(doc, widget, ref, num);
  json::Value value;
  if (kind == FieldKind::CheckBox) {
    // A check box with no value at all reports an empty string, to tell it from one that is off.
    // Otherwise the value is a boolean, with Off and No as false.
    value = current.empty() ? json::Value("") : json::Value(checkbox_text_is_on(current));
  } else {
    value = json::Value(std::move(current));
  }
  json::Array options;
  if (kind == FieldKind::Choice || kind == FieldKind::Radio) {
    PdfObject opt = inherited_field_entry(doc, widget, ref, num, "Opt");
    if (const Array* items = opt.array_if()) {
      for (const PdfObject& item : *items) options.push_back(json::Value(field_options_text(doc, item)));
    }
  }
  const int32_t flags = field_flags(doc, widget, ref, num);
  json::Object rec{{"name", json::Value(name)},
                   {"label", json::Value(std::move(label))},
                   {"type", json::Value(type)},
                   {"value", value},
                   {"defaultValue", value},
                   {"page", json::Value(page)},
                   {"rect", rect_json(rect)},
                   {"options", json::Value(std::move(options))},
                   {"readOnly", (flags & kFieldReadOnly) != 0},
                   {"required", (flags & kFieldRequired) != 0},
                   {"multiline", (flags & kFieldMultiline) != 0}};
  if (type == "text") {
    PdfObject max_len = inherited_field_entry(doc, widget, ref, num, "MaxLen");
    const double m = max_len.is_number() ? max_len.as_number() : 0;
    // A missing, zero or negative /MaxLen is left out of the record instead of being reported as a
    // limit of 0.
    if (m > 0) rec.set("maxLength", json_number(m));
  }
  rec.set("widgets", json::Value(json::Array{std::move(widget_record)}));
  return rec;
}

}  // namespace

tl::expected<FormReadResult, std::string> read_form(const Document& doc, uint64_t page_count,
                                                    const std::vector<JobPage>& pages,
                                                    const std::optional<PageSelection>& filter, bool keep_lines) {
  FormReadResult out;
  std::map<std::string, size_t> by_name;
  std::vector<bool> wanted;
  if (filter) {
    // Indexed by page number, so slot 0 is unused. Pages outside the document are ignored: with 3
    // pages and a filter of 2 and 5, only page 2 is marked.
    wanted.assign(page_count + 1, false);
    for (uint64_t p : *filter) {
      if (p >= 1 && p <= page_count) wanted[p] = true;
    }
  }
  PageFontCache fonts;
  for (uint64_t p = 1; p <= page_count; ++p) {
    if (filter && !wanted[p]) continue;
    // page_count and pages come separately from the caller. A list that is too short is an error
    // here, before pages[p - 1] would read past its end.
    if (pages.size() < p) return tl::unexpected(std::string(kDamagedPageTree));
    const JobPage& page = pages[p - 1];
    const PageView view = page_view(visible_page_box(doc, *page.dictionary));
    // At least 1, because the widget positions below are divided by these; a page of width 0 would
    // otherwise give no usable fraction.
    const double width = std::max(view.width, 1.0), height = std::max(view.height, 1.0);

    auto text = structured_page_text(doc, *page.dictionary, &fonts);
    if (!text) return tl::unexpected(std::move(text.error()));
    FormPageLines lines{{}, p, width, height};
    for (const TextRow& row : text->rows) {
      std::string joined;
      size_t units = 0;
      for (size_t i : row_visual_order(row)) {
        units += utf16_units(row.items[i]);
        // Checked before the item is appended, so an overlong row is refused without building its
        // full text.
        if (units > kMaxFormLineUnits) return tl::unexpected(std::string(kFormLineTooLong));
        joined += row.items[i];
      }
      // Comes after the length check, so a document is accepted or refused alike whether or not
      // the lines are kept.
      if (!keep_lines) continue;
      std::string_view trimmed = trim_js_whitespace(joined);
      if (trimmed.empty()) continue;
      FormTextLine line{std::string(trimmed)};
      // True for a row running left to right and nearly level. The tilt is measured against the
      // horizontal part, so the length of the direction vector does not matter.
      line.across = !row.vertical && row.direction[0] > 0 &&
                    std::fabs(row.direction[1]) <= kFormLineMaxTilt * row.direction[0];
      // Turns two corners into a corner and a size: bounds 72, 100, 200, 112 give x 72, y 100,
      // width 128 and height 12. A row without bounds keeps the line's initial values.
      if (row.has_bounds) {
        line.x = row.bounds[0];
        line.y = row.bounds[1];
        line.width = row.bounds[2] - row.bounds[0];
        line.height = row.bounds[3] - row.bounds[1];
      }
      lines.lines.push_back(std::move(line));
    }
    // Added even when it has no lines, so out.pages has an entry for each page read.
    out.pages.push_back(std::move(lines));

    for (const WidgetLocator& loc : collect_page_widgets(doc, *page.dictionary, page.object_number)) {
      auto widget = widget_dict(doc, loc);
      if (!widget) continue;
      std::string name = field_full_name(doc, *widget, loc.is_reference, loc.object_number);
      const FieldKind kind = field_kind(doc, *widget, loc.is_reference, loc.object_number);
      // The full name is the key that joins widgets into one field, so a widget without a name
      // cannot be reported.
      if (kind == FieldKind::PushButton || name.empty()) continue;
      // A widget with an unreadable /Rect is still reported, starting from an all-zero rectangle.
      Rect user = read_box_array(doc, dict_get(doc, *widget, "Rect")).value_or(Rect{0, 0, 0, 0});
      const Rect r = transform_rect(user, view.to_view);
      // u, v, width and height are fractions of the page as viewed: a left edge at 150 on a page
      // 600 wide gives u = 0.25.
      json::Object wrec{{"page", json::Value(p)},
                        {"rect", rect_json(r)},
                        {"u", json_number(r.llx / width)},
                        {"v", json_number(r.lly / height)},
                        {"width", json_number((r.urx - r.llx) / width)},
                        {"height", json_number((r.ury - r.lly) / height)},
                        {"hidden", false}};
      // The index stored is the one the record gets when it is appended below, so nothing may be
      // added to out.fields in between. An index stays valid as the array grows, where a pointer
      // might not.
      auto [it, inserted] = by_name.try_emplace(name, out.fields.size());
      if (!inserted) {
        json::Object& field = out.fields.items_mut()[it->second].as_object_mut();
        field.find_mut("widgets")->as_array_mut().push_back(json::Value(std::move(wrec)));
        continue;
      }
      out.fields.push_back(
          json::Value(field_record(doc, *widget, loc, name, kind, json::Value(std::move(wrec)), p, r)));
    }
  }
  return out;
}

EngineError smart_forms_password_error(std::string_view job) {
  return engine_error(ErrorCode::UNSUPPORTED, std::string(kSmartFormsPasswordMessage), false,
                      json::Object{{"job", json::Value(job)}, {"reason", json::Value(kSmartFormsPasswordMessage)}});
}

tl::expected<JobOutcome, EngineError> read_form_job(const JobContext& c) {
  static constexpr std::string_view kJob = "readForm";
  const JobErrors errors = c.errors();
  auto opened = open_for_job(c);
  if (!opened) return tl::unexpected(std::move(opened.error()));
  // A document that was encrypted is refused even though it opened, before its pages are read.
  if (opened->encrypted) return tl::unexpected(smart_forms_password_error(kJob));
  const Document& doc = opened->document;
  auto pages = collect_pages_checked(doc, opened->page_count);
  // Plain message texts from the form code become job errors through errors.report; the two
  // returns above already hold an EngineError.
  if (!pages) return tl::unexpected(errors.report(pages.error()));
  // Reported next to the fields and not as a failure: a document with XFA is still read through
  // its page widgets.
  const bool xfa = has_xfa(doc);
  // readForm answers no text: the lines are read (their failures still count) but not kept.
  auto form = read_form(doc, opened->page_count, *pages, std::nullopt, /*keep_lines=*/false);
  if (!form) return tl::unexpected(errors.report(form.error()));
  json::Object result = job_result_head(kJob);
  result.set("pageCount", json::Value(opened->page_count));
  result.set("fields", json::Value(std::move(form->fields)));
  result.set("hasXfa", xfa);
  result.set("contentTrust", json::Value(build_content_trust()));
  return JobOutcome{std::nullopt, json::Value(std::move(result))};
}

}  // namespace tesk::pdf

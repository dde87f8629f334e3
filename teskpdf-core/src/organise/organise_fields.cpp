// Form fields through page organisation: which fields keep a widget on a kept page, widgets
// of dropped pages cut off, fields imported and renamed, and the merged AcroForm.
#include "organise/organise_fields.hpp"

#include <set>
#include <unordered_set>

#include "core/model_text.hpp"

namespace tesk::pdf {

namespace {

// Reduces the form of each source to the fields that survive the page plan and merges them into
// one AcroForm dictionary. remap_annotations_and_fields calls remap_source for the sources in key
// order, and one Merged collects the results, so the order decides whose defaults win and whose
// fields get renamed. Within a source, a FieldWalk first marks fields upwards from the widgets on
// kept pages, then downwards from the Fields array. Only after that are dropped widgets blocked in
// the import map and the kept fields imported and rewritten. The kept-page maps of the
// SourceOutcome must be filled before any of this runs.
bool present(const Document& doc, const Dictionary& d, std::string_view key) {
  return !dict_get(doc, d, key).is_null();
}

// Marking state for one source, all in source object numbers except the page numbers of the target
// held as values in page_map and field_page. The set kept answers membership while kept_list
// preserves the order of marking. widgets holds the widget annotations of kept and dropped pages
// alike. doc and page_map are references and must outlive the walk.
struct FieldWalk {
  std::vector<uint32_t> kept_list;
  std::set<uint32_t> kept;
  const Document& doc;
  const std::map<uint32_t, uint32_t>& page_map;
  std::set<uint32_t> widgets;
  std::map<uint32_t, uint32_t> field_page;
  std::unordered_set<uint32_t> visited;

  void push(uint32_t n) {
    if (kept.insert(n).second) kept_list.push_back(n);
  }
};

// Returns whether this field or something below it stays, marking kids before their parent. A
// field with one widget on a kept page and one on a dropped page stays, and only the second widget
// is lost.
bool mark_kept_fields(FieldWalk& w, const PdfObject& value, int depth) {
  const Dictionary* d = resolve_reference(w.doc, value).dict_or_stream_dict();
  if (!d || depth > kMaxFieldDepth) return false;
  const Reference* r = value.reference_if();
  if (r) {
    // A field met again is answered from the marks so far and not walked twice. This also ends a
    // Kids cycle, because the ancestor still being walked is already in visited.
    if (w.visited.count(r->number)) return w.kept.count(r->number) > 0;
    w.visited.insert(r->number);
  }
  const Array* kids = dict_get(w.doc, *d, "Kids").array_if();
  if (kids && !kids->empty()) {
    bool any = false;
    // The call stands left of the || so that it runs for each kid. The other way round, the first
    // kept kid would leave its later siblings unmarked.
    for (const PdfObject& kid : *kids) any = mark_kept_fields(w, kid, depth + 1) || any;
    if (any) {
      if (r) w.push(r->number);
      return true;
    }
    // No kid survived, yet walk_up may have marked this field already from a widget whose Parent
    // leads here.
    return r && w.kept.count(r->number);
  }
  if (r && w.kept.count(r->number)) return true;
  const bool known_widget = r && w.widgets.count(r->number);
  // A leaf that is no widget and names no page has no appearance to lose, so it is kept whatever
  // the plan drops.
  if (!known_widget) {
    auto subtype = dict_get_name(w.doc, *d, "Subtype");
    if (!(subtype && *subtype == "Widget") && dict_get(w.doc, *d, "P").is_null()) {
      if (r) w.push(r->number);
      return true;
    }
  }
  // page_map lists kept pages only, so a P that names a dropped page falls through to false.
  if (const PdfObject* p = d->find("P"); p && p->is_reference()) {
    auto page = w.page_map.find(p->as_reference().number);
    if (page != w.page_map.end()) {
      // A field stored directly in its parent's array has no object number to mark. Its caller
      // learns of it from the return value alone.
      if (r) {
        w.push(r->number);
        w.field_page[r->number] = page->second;
      }
      return true;
    }
  }
  return false;
}

// The topmost object reached from a number by Parent links, pushing each when asked.
uint32_t walk_up(FieldWalk& w, uint32_t start, bool push) {
  uint32_t current = start;
  // Seeded with the start, so a Parent chain that loops back stops before it revisits an object.
  // The start itself is not pushed here.
  std::unordered_set<uint32_t> met{start};
  for (int i = 0; i < kMaxFieldAncestors; ++i) {
    const Dictionary* d = stored_dict(w.doc, current);
    const PdfObject* parent = d ? d->find("Parent") : nullptr;
    if (!parent || !parent->is_reference()) break;
    const uint32_t next = parent->as_reference().number;
    if (!met.insert(next).second) break;
    if (push) w.push(next);
    current = next;
  }
  return current;
}

// What the sources have contributed so far, already imported into the target. da and q keep the
// first value found, while need_appearances and sig_flags accumulate.
struct Merged {
  Array fields;
  Array co;
  Dictionary dr;
  bool dr_set = false;
  std::optional<PdfObject> da;
  std::optional<PdfObject> q;
  bool need_appearances = false;
  int64_t sig_flags = 0;
  bool forced = false;
  std::set<std::string> earlier_names;
  bool earlier_fields = false;
};

// Merges resources two levels deep, and the first source to define a name keeps it. If the Font
// entry already has F1 and this source brings F1 and F2, only F2 is added.
void merge_dr(Merged& m, Document& target, ImportMap& map, const Document& src, const Dictionary& dr) {
  for (const DictEntry& e : dr) {
    const Dictionary* inner = resolve_reference(src, e.value).dict_if();
    if (inner) {
      Dictionary merged;
      if (const PdfObject* existing = m.dr.find(e.key); existing && existing->is_dict()) merged = existing->as_dict();
      bool added = false;
      for (const DictEntry& ie : *inner) {
        if (merged.contains(ie.key)) continue;
        merged.push_back(ie.key, import_object(target, map, src, ie.value));
        added = true;
      }
      dict_set(m.dr, e.key, PdfObject::dict(std::move(merged)));
      // An inner dictionary that adds no name does not by itself cause a DR to be written.
      m.dr_set = m.dr_set || added;
    } else if (!m.dr.contains(e.key)) {
      // A value that is not a dictionary, such as an array, cannot be merged and is taken whole
      // from the first source that has the key.
      dict_set(m.dr, e.key, import_object(target, map, src, e.value));
      m.dr_set = true;
    }
  }
}

void remap_source(Merged& m, Document& target, const std::string& key, SourceWorkingCopy& copy,
                  SourceOutcome& outcome) {
  const Document& src = copy.document;
  const bool primary = key == kPrimarySource;
  const Dictionary* catalog = catalog_dict(src);
  const Dictionary* acroform = catalog ? dict_get(src, *catalog, "AcroForm").dict_if() : nullptr;

  FieldWalk w{{}, {}, src, outcome.kept_page_object, {}, {}, {}};
  std::vector<std::pair<uint32_t, uint32_t>> pairs;
  // Dropped pages are read too, since their widgets have to be known in order to be cut off later.
  // Only widgets on kept pages enter pairs.
  for (uint64_t i = 0; i < copy.pages.size(); ++i) {
    auto kept = outcome.kept_page_index.find(i);
    const Dictionary* page = stored_dict(src, copy.pages[i]);
    const Array* annots = page ? dict_get(src, *page, "Annots").array_if() : nullptr;
    if (!annots) continue;
    for (const PdfObject& a : *annots) {
      const Dictionary* ad = resolve_reference(src, a).dict_if();
      auto subtype = ad ? dict_get_name(src, *ad, "Subtype") : std::nullopt;
      // An annotation stored directly in the array has no object number and is not tracked.
      if (!subtype || *subtype != "Widget" || !a.is_reference()) continue;
      w.widgets.insert(a.as_reference().number);
      if (kept != outcome.kept_page_index.end()) pairs.emplace_back(a.as_reference().number, kept->second);
    }
  }
  if (!acroform && pairs.empty()) return;
  static const Dictionary kEmpty;
  const Dictionary& form = acroform ? *acroform : kEmpty;
  // A primary form without any page widgets still yields an AcroForm, even if no field is left in
  // it.
  if (acroform && primary && w.widgets.empty()) m.forced = true;

  // The page that lists the widget decides its new P, whatever the widget's own P says. Ancestors
  // are marked here, before the downward walk relies on those marks.
  for (const auto& [widget, page] : pairs) {
    w.push(widget);
    w.field_page[widget] = page;
    walk_up(w, widget, true);
  }
  std::vector<uint32_t> top;
  std::set<uint32_t> top_set;
  std::vector<PdfObject> direct_top;
  const PdfObject* fields_stored = form.find("Fields");
  const Array* fields = fields_stored ? resolve_reference(src, *fields_stored).array_if() : nullptr;
  // Without a usable Fields array, an array under the key Field is read instead.
  if (!fields) {
    const PdfObject* field_stored = form.find("Field");
    fields = field_stored ? resolve_reference(src, *field_stored).array_if() : nullptr;
  }
  if (fields) {
    for (const PdfObject& f : *fields) {
      if (!mark_kept_fields(w, f, 0)) continue;
      if (const Reference* r = f.reference_if()) {
        if (top_set.insert(r->number).second) top.push_back(r->number);
      } else {
        direct_top.push_back(f);
      }
    }
  }
  // Widgets that the Fields array did not reach are attached through their topmost ancestor. If
  // widget 12 has Parent 10 and neither is listed, 10 becomes a top-level field, once, even when
  // several widgets share it.
  for (const auto& [widget, page] : pairs) {
    if (w.visited.count(widget)) continue;
    const uint32_t topmost = walk_up(w, widget, false);
    if (top_set.insert(topmost).second) top.push_back(topmost);
  }

  // Each dropped widget is mapped to a new null object before the imports below. References to it
  // then lead to null instead of bringing the widget across.
  for (uint32_t n : w.widgets) {
    if (w.kept.count(n) || copy.import_map.count(n)) continue;
    copy.import_map.emplace(n, add_object(target, PdfObject()).number);
  }

  NavigationContext ctx{src, copy.import_map, outcome};
  std::vector<uint32_t> named;
  for (uint32_t n : w.kept_list) {
    const Dictionary* field = stored_dict(src, n);
    if (!field) continue;
    const PdfObject imported = import_object(target, copy.import_map, src, ref(n));
    if (!imported.is_reference()) continue;
    const uint32_t out_number = imported.as_reference().number;
    if (!stored_dict(target, out_number)) continue;
    auto set = [&](std::string k, PdfObject v) { set_object_entry(target, out_number, k, std::move(v)); };
    // Kids is rebuilt from the source array, because the imported copy still lists the widgets
    // that were dropped.
    if (const Array* kids = dict_get(src, *field, "Kids").array_if()) {
      Array kept_kids;
      for (const PdfObject& kid : *kids) {
        if (const Reference* r = kid.reference_if()) {
          if (w.kept.count(r->number)) kept_kids.push_back(import_object(target, copy.import_map, src, kid));
          continue;
        }
        // A direct kid has no number in kept, so it is judged again. The walk works on copies
        // because a push into w.kept_list could reallocate the vector this loop is iterating.
        FieldWalk fresh{w.kept_list, w.kept, src, outcome.kept_page_object, w.widgets, {}, {}};
        if (mark_kept_fields(fresh, kid, 0)) kept_kids.push_back(import_object(target, copy.import_map, src, kid));
      }
      set("Kids", PdfObject::array(std::move(kept_kids)));
    }
    auto page = w.field_page.find(n);
    if (page != w.field_page.end()) {
      set("P", ref(page->second));
    } else if (!dict_get(target, *stored_dict(target, out_number), "P").is_null()) {
      const PdfObject* p = field->find("P");
      auto mapped = p && p->is_reference() ? outcome.kept_page_object.find(p->as_reference().number)
                                           : outcome.kept_page_object.end();
      if (mapped != outcome.kept_page_object.end()) {
        set("P", ref(mapped->second));
      } else {
        remove_object_entry(target, out_number, "P");
      }
    }
    // Fields of other sources that were placed on a page are left alone here. All others have
    // their navigation entries remapped from the source values, which still carry source page
    // numbers, and lose an entry that leads nowhere.
    if (primary || page == w.field_page.end()) {
      for (std::string_view k : {"Dest", "A", "AA"}) {
        const PdfObject* v = field->find(k);
        if (!v || resolve_reference(src, *v).is_null()) continue;
        std::optional<PdfObject> mapped = k == "Dest" ? map_destination(ctx, target, *v)
                                          : k == "A"  ? remap_action(ctx, target, *v, 0)
                                                      : remap_action_dict(ctx, target, *v);
        if (mapped) {
          set(std::string(k), std::move(*mapped));
        } else {
          remove_object_entry(target, out_number, k);
        }
      }
    }
    const PdfObject* parent = field->find("Parent");
    const bool has_kept_parent = parent && parent->is_reference() && w.kept.count(parent->as_reference().number);
    // Only the topmost kept fields need form defaults and renaming, since their descendants
    // inherit from them.
    if (!has_kept_parent) {
      if (!primary) {
        // The merged form holds one DA and one Q, so another source's defaults are written onto
        // its own fields. If that source's form has Q 2, a field without Q gets 2 itself and keeps
        // its alignment whatever the merged form says.
        for (std::string_view k : {"DA", "Q"}) {
          const Dictionary* now = stored_dict(target, out_number);
          if (!now || !dict_get(target, *now, k).is_null()) continue;
          const PdfObject* v = form.find(k);
          if (v && !resolve_reference(src, *v).is_null()) set(std::string(k), import_object(target, copy.import_map, src, *v));
        }
      }
      if (present(src, *field, "T")) named.push_back(out_number);
    }
  }
  std::vector<uint32_t> direct_numbers;
  for (const PdfObject& f : direct_top) {
    // A direct field becomes an object of its own, so that renaming and the new Fields array can
    // address it by number.
    const Reference r = add_object(target, import_object(target, copy.import_map, src, f));
    direct_numbers.push_back(r.number);
    const Dictionary* d = resolve_reference(src, f).dict_or_stream_dict();
    if (d && present(src, *d, "T")) named.push_back(r.number);
  }

  std::set<std::string> names;
  for (uint32_t n : named) {
    if (auto name = field_name_of_object(target, n)) names.insert(*name);
  }
  // Only names from earlier sources count as collisions. Fields sharing a name within this source
  // get the same new name: with Name and Name_2 taken earlier, two fields called Name both become
  // Name_3.
  if (m.earlier_fields) {
    std::map<std::string, std::string> renamed;
    for (uint32_t n : named) {
      auto name = field_name_of_object(target, n);
      if (!name || !m.earlier_names.count(*name)) continue;
      auto it = renamed.find(*name);
      if (it == renamed.end()) {
        std::string fresh;
        for (uint64_t counter = 2;; ++counter) {
          fresh = *name + "_" + std::to_string(counter);
          // Names of this source are tested as well, so a renamed field cannot run into a sibling
          // that already carries the candidate name.
          if (!m.earlier_names.count(fresh) && !names.count(fresh)) break;
        }
        names.insert(fresh);
        it = renamed.emplace(*name, fresh).first;
      }
      set_object_entry(target, n, "T", literal_text_string_object(it->second));
    }
  }
  m.earlier_names.insert(names.begin(), names.end());

  const size_t before = m.fields.size();
  for (uint32_t n : top) m.fields.push_back(import_object(target, copy.import_map, src, ref(n)));
  for (uint32_t n : direct_numbers) m.fields.push_back(ref(n));
  // Set only after the renaming above, so the first source that contributes fields keeps its
  // names.
  if (m.fields.size() > before) m.earlier_fields = true;

  // The calculation order is joined in source order, leaving out fields that were not kept.
  if (const Array* co = dict_get(src, form, "CO").array_if()) {
    for (const PdfObject& c : *co) {
      if (const Reference* r = c.reference_if(); r && w.kept.count(r->number)) {
        m.co.push_back(import_object(target, copy.import_map, src, c));
      }
    }
  }
  if (const Dictionary* dr = dict_get(src, form, "DR").dict_if()) merge_dr(m, target, copy.import_map, src, *dr);
  if (!m.da) {
    if (const PdfObject* v = form.find("DA"); v && !resolve_reference(src, *v).is_null()) {
      m.da = import_object(target, copy.import_map, src, *v);
    }
  }
  if (!m.q) {
    if (const PdfObject* v = form.find("Q"); v && !resolve_reference(src, *v).is_null()) {
      m.q = import_object(target, copy.import_map, src, *v);
    }
  }
  if (auto na = dict_get(src, form, "NeedAppearances").bool_if(); na && *na) m.need_appearances = true;
  // Flags are combined bit by bit: 1 from one source and 2 from another give 3.
  if (auto flags = dict_get(src, form, "SigFlags").integer_if()) m.sig_flags |= *flags;
}

}  // namespace

std::optional<std::string> field_name_of_object(const Document& target, uint32_t number) {
  const Dictionary* d = stored_dict(target, number);
  if (!d) return std::nullopt;
  const PdfObject& t = dict_get(target, *d, "T");
  if (!t.is_string()) return std::nullopt;
  std::string text = decode_pdf_text_bytes(t.as_string().bytes);
  if (text.empty()) return std::nullopt;
  return text;
}

std::optional<Dictionary> remap_annotations_and_fields(Document& target, const std::vector<std::string>& keys,
                                                       std::map<std::string, SourceWorkingCopy>& copies,
                                                       std::map<std::string, SourceOutcome>& outcomes) {
  Merged m;
  for (const std::string& key : keys) {
    auto copy = copies.find(key);
    auto outcome = outcomes.find(key);
    // A source with no kept page contributes nothing, not even its form defaults.
    if (copy == copies.end() || outcome == outcomes.end() || outcome->second.kept_page_index.empty()) continue;
    remap_source(m, target, key, copy->second, outcome->second);
  }
  // A forced form continues with an empty Fields array.
  if (m.fields.empty() && !m.forced) return std::nullopt;
  Dictionary out;
  out.push_back("Fields", PdfObject::array(std::move(m.fields)));
  if (m.dr_set) out.push_back("DR", PdfObject::dict(std::move(m.dr)));
  if (m.da) out.push_back("DA", std::move(*m.da));
  if (m.q) out.push_back("Q", std::move(*m.q));
  if (m.need_appearances) out.push_back("NeedAppearances", PdfObject::boolean(true));
  if (m.sig_flags != 0) out.push_back("SigFlags", PdfObject::integer(m.sig_flags));
  if (!m.co.empty()) out.push_back("CO", PdfObject::array(std::move(m.co)));
  return out;
}

}  // namespace tesk::pdf

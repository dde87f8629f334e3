// The rebuild of a new document from the page plan, phase by phase: working copies, page
// reservations, the page pass with annotation carry-over, catalog and name trees, structure
// tree, page labels, and the write.
#include "organise/organise_rebuild.hpp"
#include "organise/duplicate.hpp"
#include "organise/organise_bookmarks.hpp"
#include "organise/organise_fields.hpp"
#include "organise/organise_tags.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <set>
#include <unordered_set>
#include <utility>

#include "core/model_text.hpp"
#include "core/parser_checks.hpp"
#include "core/writer.hpp"

namespace tesk::pdf {

namespace {

// Entries a widget loses when its page is placed again and the widget is redrawn as a stamp: its
// links into the field tree, its value and flags, and its actions. Other kinds of annotation keep
// these keys.
constexpr std::array<std::string_view, 11> kFieldKeys = {"Parent", "Kids", "FT", "Ff", "V", "DV",
                                                         "T",      "TU",   "TM", "AA", "A"};
// Entries of the primary catalog that hold no page targets needing a remap, so rebuild_catalog
// imports them as they stand. OpenAction, AA, Names and Dests need their targets checked and have
// their own steps there; MarkInfo has one extra condition.
constexpr std::array<std::string_view, 12> kCatalogAllowlist = {
    "Metadata", "Lang",       "ViewerPreferences", "PageLayout",     "PageMode", "OutputIntents",
    "Version",  "Extensions", "URI",               "NeedsRendering", "Info",     "MarkInfo"};
// Dests and Pages point at pages, so rebuild_catalog builds them anew from what was kept. URLS and
// IDS are left out altogether.
constexpr std::array<std::string_view, 4> kNamesNotCopied = {"Dests", "Pages", "URLS", "IDS"};
// Name trees that another source may supply when the new document has none under that key.
constexpr std::array<std::string_view, 2> kMergedNameTrees = {"JavaScript", "AP"};
// Stands in as the primary's title when its Info has no Title string or an empty one; other
// sources fall back to their key.
constexpr std::string_view kPrimaryTitle = "Original PDF";
constexpr std::string_view kPlanMismatchError = "The page plan does not match the source PDF.";

template <size_t N>
bool listed(const std::array<std::string_view, N>& table, std::string_view value) {
  return std::find(table.begin(), table.end(), value) != table.end();
}

// The duplicated page's annotation errors never carry the flag.
EngineError duplicated_annotation_error(std::string_view message) {
  return JobErrors{kOrganiseJob, false}.flagged(ErrorCode::DAMAGED, message);
}

bool is_subtype(const Document& doc, const Dictionary& d, std::string_view subtype) {
  auto s = dict_get_name(doc, d, "Subtype");
  return s && *s == subtype;
}

// ---- fresh annotation ids for copies ----

std::string annotation_id(const Document& doc, const Dictionary& annotation) {
  // The id is compared as decoded text, so the same id stored in two string encodings counts as
  // one.
  return decode_text_string(dict_get(doc, annotation, "NM"));
}

// The ids of every annotation on a page the plan uses, in any source.
AnnotationIdSet planned_annotation_ids(const RebuildState& st) {
  AnnotationIdSet ids;
  std::set<std::pair<std::string, uint64_t>> seen;
  for (const PlannedPage& p : st.plan) {
    // A page placed several times is scanned once. Neither at() nor the index into pages is
    // checked here, so reserve_pages must already have turned away plans with unknown keys or page
    // indexes out of range.
    if (p.source_key == kBlankSource || !seen.emplace(p.source_key, p.page_index).second) continue;
    const SourceWorkingCopy& copy = st.copies.at(p.source_key);
    const Dictionary* page = stored_dict(copy.document, copy.pages[p.page_index]);
    if (!page) continue;
    const Array* annots = dict_get(copy.document, *page, "Annots").array_if();
    if (!annots) continue;
    for (const PdfObject& a : *annots) {
      const Dictionary* d = resolve_reference(copy.document, a).dict_or_stream_dict();
      if (!d) continue;
      std::string id = annotation_id(copy.document, *d);
      if (!id.empty()) ids.insert(std::move(id));
    }
  }
  return ids;
}

// ---- annotation carry-over ----

struct PageAnnotationJob {
  // The members are references into the rebuild state and the source document, so a job is only
  // valid while its page is being handled and must not outlive that step of page_pass.
  RebuildState& st;
  const std::string& key;
  SourceWorkingCopy& copy;
  const Array& annots;
  // Object number of the page being built. Its dictionary is stored only after the annotations are
  // done, but the number is enough for their P entries.
  uint32_t new_page;
  // Set for pages of other sources and in TagMode::Drop, where the numbers in StructParent would
  // have no structure tree to index.
  bool drop_struct_parent;
};

// A page placed again: every annotation is a fresh copy on the new page; widgets become
// stamps of their current appearance, since one field cannot sit on two pages.
tl::expected<Array, EngineError> carry_duplicate_annotations(const PageAnnotationJob& job, AnnotationIdSet& ids) {
  // Works in two passes. The first makes a copy of each annotation and records which source object
  // it came from; the second points the copies at each other, which needs the numbers of all
  // copies to be known. One annotation that is not a dictionary, or one widget without a usable
  // appearance, fails the whole rebuild.
  const Document& src = job.copy.document;
  Document& out = job.st.out;
  struct Record {
    bool was_reference = false;
    // Only meaningful when was_reference is set; an annotation written inline in the array has no
    // number and stays 0.
    uint32_t source_number = 0;
    uint32_t copy_number = 0;
    bool widget = false;
  };
  std::vector<Record> records;
  for (const PdfObject& element : job.annots) {
    const Dictionary* a = resolve_reference(src, element).dict_or_stream_dict();
    if (!a) return tl::unexpected(duplicated_annotation_error(kInvalidAnnotationError));
    const bool widget = is_subtype(src, *a, "Widget");
    Dictionary copy;
    copy.reserve(a->size());
    for (const DictEntry& e : *a) {
      // P would lead to the page's first placement through the import map, so it is skipped here
      // and set to the new page below.
      if (e.key == "P" || (widget && listed(kFieldKeys, e.key))) continue;
      if (job.drop_struct_parent && e.key == "StructParent") continue;
      dict_set(copy, e.key, import_object(out, job.copy.import_map, src, e.value));
    }
    // The stamp needs one appearance stream. If N is a stream it is taken directly; if N is a
    // dictionary of states, AS picks one. With AS /Yes and N holding /Yes 12 0 R and /Off 13 0 R,
    // the stamp shows object 12. With no AS, or a state that is not a stream, there is nothing to
    // show and the job fails.
    if (widget) {
      const PdfObject* appearance = nullptr;
      if (const Dictionary* ap = dict_get(src, *a, "AP").dict_or_stream_dict()) {
        const PdfObject* n_stored = ap->find("N");
        const PdfObject& n = n_stored ? resolve_reference(src, *n_stored) : shared_null();
        if (n.is_stream()) {
          // The stored value is kept rather than the resolved stream, so the stamp still refers to
          // it as an indirect object, which PDF requires of streams.
          appearance = n_stored;
        } else if (const Dictionary* states = n.dict_if()) {
          if (auto as = dict_get_name(src, *a, "AS")) {
            const PdfObject* state = states->find(*as);
            if (state && resolve_reference(src, *state).is_stream()) appearance = state;
          }
        }
      }
      if (!appearance) return tl::unexpected(duplicated_annotation_error(kNoWidgetAppearanceError));
      dict_set(copy, "Subtype", PdfObject::name("Stamp"));
      Dictionary ap;
      // Only the normal appearance goes along. This replaces the AP imported by the loop above,
      // including any rollover or down appearance.
      ap.push_back("N", import_object(out, job.copy.import_map, src, *appearance));
      dict_set(copy, "AP", PdfObject::dict(std::move(ap)));
      // N is now a single stream, so a state name would have nothing left to select.
      dict_remove(copy, "AS");
    }
    dict_set(copy, "P", ref(job.new_page));
    const std::string id = annotation_id(src, *a);
    // The number is taken with a null object before the copy is complete, because the fresh id is
    // derived from it. The finished dictionary replaces the null a few lines below.
    const uint32_t number = add_object(out, PdfObject()).number;
    // Copies must not repeat their source's id: readers require ids unique in a document.
    if (!id.empty()) dict_set(copy, "NM", text_string_object(fresh_annotation_id(id, number, ids)));
    set_object(out, number, PdfObject::dict(std::move(copy)));
    const Reference* r = element.reference_if();
    records.push_back(Record{r != nullptr, r ? r->number : 0, number, widget});
  }
  // Maps source annotation numbers to their copies on this page. If the array lists one annotation
  // twice, emplace keeps the first copy as the target for references.
  std::map<uint32_t, uint32_t> copies;
  for (const Record& rec : records) {
    if (rec.was_reference) copies.emplace(rec.source_number, rec.copy_number);
  }
  for (const Record& rec : records) {
    if (!rec.was_reference || rec.widget) continue;
    // The original targets are read from the source, because the copy already holds imported
    // references whose numbers belong to the new document and cannot be looked up in copies.
    const Dictionary* a = resolve_reference(src, ref(rec.source_number)).dict_or_stream_dict();
    Dictionary& copy = *out.objects.at(rec.copy_number).object.dict_or_stream_dict_mut();
    // Suppose the page lists note 20 with popup 21, and their copies are 50 and 51. The note
    // copy's Popup becomes 51 and the popup copy's Parent becomes 50. A reference to an annotation
    // that is not on this page is removed, as it would tie the copy to an annotation elsewhere.
    for (std::string_view key : {"IRT", "Popup", "Parent"}) {
      const PdfObject* v = a ? a->find(key) : nullptr;
      const Reference* target = v ? v->reference_if() : nullptr;
      if (!target) continue;
      if (auto it = copies.find(target->number); it != copies.end()) {
        dict_set(copy, std::string(key), ref(it->second));
      } else {
        dict_remove(copy, key);
      }
    }
  }
  Array list;
  list.reserve(records.size());
  for (const Record& rec : records) list.push_back(ref(rec.copy_number));
  return list;
}

// The first use of a primary page: annotations imported as they are, links to pages that
// are gone left out, kept destinations pointed at the new pages.
Array carry_primary_annotations(const PageAnnotationJob& job) {
  const Document& src = job.copy.document;
  Document& out = job.st.out;
  // The context needs the outcome recorded by source_pass, which tells map_destination which
  // source pages were kept and under what numbers.
  NavigationContext ctx = job.st.context(job.key);
  Array list;
  for (const PdfObject& element : job.annots) {
    const Dictionary* a = resolve_reference(src, element).dict_or_stream_dict();
    if (!a) continue;
    const bool link = is_subtype(src, *a, "Link");
    const PdfObject* dest = a->find("Dest");
    std::optional<PdfObject> goto_dest;
    if (const Dictionary* action = dict_get(src, *a, "A").dict_or_stream_dict()) {
      auto s = dict_get_name(src, *action, "S");
      if (s && *s == "GoTo") {
        const PdfObject* d = action->find("D");
        // A GoTo without D still sets goto_dest, to a null object, so the annotation counts as
        // having a target in the tests below.
        goto_dest = d ? *d : PdfObject();
      }
    }
    std::optional<PdfObject> mapped;
    bool mapped_dest = false;
    // Dest takes precedence over a GoTo action and only one of them is remapped. mapped_dest
    // records which one, both for the test of dead targets and for where the result is written
    // back.
    if (dest && !dest->is_null()) {
      mapped = map_destination(ctx, out, *dest);
      mapped_dest = true;
    } else if (goto_dest) {
      mapped = map_destination(ctx, out, *goto_dest);
    }
    // A link whose target was dead in the input already stays as it was.
    const bool targeted = mapped_dest || goto_dest;
    const bool target_dead = targeted && !mapped && !destination_on_source_page(ctx, mapped_dest ? *dest : *goto_dest);
    // Only links are left out. Another kind of annotation stays on the page even if the page it
    // leads to is gone, since it has content of its own.
    if (link && targeted && !mapped && !target_dead) continue;
    PdfObject imported = import_object(out, job.copy.import_map, src, element);
    if (const Reference* r = imported.reference_if()) {
      // Confirms that the imported number holds a dictionary, which the two unchecked dereferences
      // below rely on.
      if (stored_dict(out, r->number)) {
        ObjectEntry* entry = object_for_update(out, r->number);
        Dictionary& d = *entry->object.dict_or_stream_dict_mut();
        dict_set(d, "P", ref(job.new_page));
        if (job.drop_struct_parent) dict_remove(d, "StructParent");
      }
    }
    if (mapped) {
      if (mapped_dest) {
        set_key_of_object(out, imported, "Dest", std::move(*mapped));
      } else if (const Reference* r = imported.reference_if(); r && stored_dict(out, r->number)) {
        // An indirect action is changed in its own object, so every annotation that refers to it
        // sees the new D. The destination was read from the source and not from this object, so a
        // shared action handled twice gets the same mapping again instead of having it applied on
        // top of itself. An inline action is copied, changed and put back under A.
        const PdfObject* action = stored_dict(out, r->number)->find("A");
        if (action && action->is_reference() && stored_dict(out, action->as_reference().number)) {
          set_key_of_object(out, *action, "D", std::move(*mapped));
        } else if (action && action->is_dict()) {
          Dictionary changed = action->as_dict();
          dict_set(changed, "D", std::move(*mapped));
          set_key_of_object(out, imported, "A", PdfObject::dict(std::move(changed)));
        }
      }
    }
    list.push_back(std::move(imported));
  }
  return list;
}

// The first use of a page of another source: each annotation rebuilt key by key, its
// navigation remapped, its references to other annotations kept where those come along.
Array carry_source_annotations(const PageAnnotationJob& job) {
  const Document& src = job.copy.document;
  Document& out = job.st.out;
  NavigationContext ctx = job.st.context(job.key);
  // Numbers handed out by source_pass for the annotations on all used pages of this source. They
  // let an annotation refer to one that is built later, or that sits on another page.
  const std::map<uint32_t, uint32_t>& reserved = job.st.annotation_reservations[job.key];
  Array list;
  for (const PdfObject& element : job.annots) {
    const Dictionary* a = resolve_reference(src, element).dict_or_stream_dict();
    if (!a) continue;
    const bool link = is_subtype(src, *a, "Link");
    const bool widget = is_subtype(src, *a, "Widget");
    const PdfObject* dest = a->find("Dest");
    const PdfObject* action = a->find("A");
    const bool has_dest = dest && !resolve_reference(src, *dest).is_null();
    const bool has_action = action && !resolve_reference(src, *action).is_null();
    // Unlike on primary pages, Dest and A are mapped independently of each other, and remap_action
    // handles more than a GoTo's D. Both work from the source values and give nothing when the
    // target cannot be carried over.
    std::optional<PdfObject> mapped_dest = has_dest ? map_destination(ctx, out, *dest) : std::nullopt;
    std::optional<PdfObject> mapped_action = has_action ? remap_action(ctx, out, *action, 0) : std::nullopt;
    // A link whose target was dead in the input already stays as it was.
    const bool dest_dead = has_dest && !mapped_dest && !destination_on_source_page(ctx, *dest);
    const bool action_dead = has_action && !mapped_action && goto_leads_nowhere(ctx, *action);
    // A link goes if either of its targets was alive in the source and did not come along, even if
    // the other could be mapped. On other annotations just the lost entry is missing from the
    // rebuilt dictionary.
    if (link && ((has_dest && !mapped_dest && !dest_dead) || (has_action && !mapped_action && !action_dead))) continue;
    if (dest_dead) mapped_dest = import_object(out, job.copy.import_map, src, *dest);
    if (action_dead) mapped_action = import_object(out, job.copy.import_map, src, *action);
    Dictionary d;
    d.reserve(a->size() + 1);
    for (const DictEntry& e : *a) {
      // A, Dest and P are set after the loop from their mapped values. StructParent is left out
      // because pages of other sources lose their StructParents in page_pass too.
      if (e.key == "A" || e.key == "P" || e.key == "Dest" || e.key == "StructParent") continue;
      if (e.key == "AA") {
        if (auto aa = remap_action_dict(ctx, out, e.value)) dict_set(d, e.key, std::move(*aa));
        continue;
      }
      // For a widget, Parent is its field and is imported like any other entry below. For the
      // rest, such as a popup, it names another annotation and is kept only if that annotation has
      // a reserved number. A reply to a note on a dropped page thus loses its IRT but stays
      // itself.
      if (e.key == "IRT" || e.key == "Popup" || (e.key == "Parent" && !widget)) {
        const Reference* r = e.value.reference_if();
        if (!r) continue;
        if (auto it = reserved.find(r->number); it != reserved.end()) dict_set(d, e.key, ref(it->second));
        continue;
      }
      dict_set(d, e.key, import_object(out, job.copy.import_map, src, e.value));
    }
    dict_set(d, "P", ref(job.new_page));
    if (mapped_dest) dict_set(d, "Dest", std::move(*mapped_dest));
    if (mapped_action) dict_set(d, "A", std::move(*mapped_action));
    const Reference* r = element.reference_if();
    // An annotation that was an indirect object fills the number reserved for it, so references
    // already made to that number now find it. One written inline had no number to reserve and
    // goes straight into the array.
    if (r) {
      if (auto it = reserved.find(r->number); it != reserved.end()) {
        set_object(out, it->second, PdfObject::dict(std::move(d)));
        list.push_back(ref(it->second));
        continue;
      }
    }
    list.push_back(PdfObject::dict(std::move(d)));
  }
  return list;
}

// ---- phases ----

void make_working_copies(RebuildState& st, Document primary, std::vector<OrganiseSource>& sources) {
  // source_order holds the primary first and then the sources as they were passed in. It is kept
  // apart from copies because remap_annotations_and_fields takes the order as its own argument.
  auto add = [&](const std::string& key, Document doc) {
    // The pages as the checks and the plan saw them: flattening can give a node without Type
    // or Kids a MediaBox, which would make it a page and shift every later index.
    PageList pages = collect_pages(doc);
    flatten_page_tree(doc);
    st.copies.emplace(key, SourceWorkingCopy{std::move(doc), std::move(pages), {}});
    st.source_order.push_back(key);
  };
  add(std::string(kPrimarySource), std::move(primary));
  for (OrganiseSource& s : sources) add(s.key, std::move(s.document));
}

using PlanMap = std::map<std::pair<std::string, uint64_t>, uint32_t>;

// Creates one empty page object for each distinct page the plan uses and enters it in that
// source's import map, so any imported object that refers to the page finds the new one. For a
// plan of primary pages 0, 2 and 0 it reserves two numbers; the third placement gets its own in
// page_pass, and imported references to page 0 lead to the first.
tl::expected<PlanMap, EngineError> reserve_pages(RebuildState& st) {
  PlanMap plan_map;
  for (const PlannedPage& p : st.plan) {
    if (p.source_key == kBlankSource) continue;
    auto copy = st.copies.find(p.source_key);
    // The entry checks ran on the documents before flattening; a tree that flattening
    // changed can no longer be mapped.
    if (copy == st.copies.end() || p.page_index >= copy->second.pages.size()) {
      return tl::unexpected(job_error(ErrorCode::INTERNAL, kOrganiseJob, kPlanMismatchError));
    }
    auto key = std::make_pair(p.source_key, p.page_index);
    if (plan_map.count(key)) continue;
    const uint32_t page = copy->second.pages[p.page_index];
    const uint32_t reserved = add_object(st.out, PdfObject::dict()).number;
    copy->second.import_map.emplace(page, reserved);
    plan_map.emplace(std::move(key), reserved);
  }
  return plan_map;
}

// Returns the stored title object unchanged, so its text encoding is kept. A missing, empty or
// non-string Title falls back to a fixed title for the primary and to the key for other sources.
PdfObject source_title(const Document& doc, const std::string& key) {
  const PdfObject* info_stored = doc.trailer.find("Info");
  if (info_stored) {
    if (const Dictionary* info = resolve_reference(doc, *info_stored).dict_or_stream_dict()) {
      const PdfObject& title = dict_get(doc, *info, "Title");
      if (title.is_string() && !title.as_string().bytes.empty()) return title;
    }
  }
  return literal_text_string_object(key == kPrimarySource ? kPrimaryTitle : std::string_view(key));
}

// Must run after reserve_pages and before anything is imported. Afterwards each page of each
// source has an entry in the import map, either its new page or a null object, so importing an
// object that refers to a dropped page cannot pull that page into the new document. It also
// records the outcomes that the navigation contexts are built from.
void source_pass(RebuildState& st, const PlanMap& plan_map) {
  for (auto& [key, copy] : st.copies) {
    SourceOutcome outcome;
    outcome.title = source_title(copy.document, key);
    const bool primary = key == kPrimarySource;
    // The primary's annotations are imported as whole objects and need no reservation. Those of
    // other sources are rebuilt key by key, so their numbers must exist beforehand.
    std::map<uint32_t, uint32_t>* reservations = primary ? nullptr : &st.annotation_reservations[key];
    outcome.page_count = copy.pages.size();
    for (uint64_t i = 0; i < copy.pages.size(); ++i) {
      const uint32_t page = copy.pages[i];
      outcome.page_objects.insert(page);
      const Dictionary* page_dict = stored_dict(copy.document, page);
      const Array* annots = page_dict ? dict_get(copy.document, *page_dict, "Annots").array_if() : nullptr;
      auto used = plan_map.find(std::make_pair(key, i));
      if (used != plan_map.end()) {
        outcome.kept_page_index.emplace(i, used->second);
        outcome.kept_page_object.emplace(page, used->second);
        if (reservations && annots) {
          for (const PdfObject& a : *annots) {
            const Reference* r = a.reference_if();
            // The same annotation may be listed twice or on two pages; the first reservation
            // holds.
            if (!r || reservations->count(r->number)) continue;
            const uint32_t n = add_object(st.out, PdfObject::dict()).number;
            reservations->emplace(r->number, n);
            copy.import_map.emplace(r->number, n);
          }
        }
        continue;
      }
      // Each dropped page gets one null object. References to the page, and for other sources also
      // to its annotations, end there. Because emplace does not overwrite, an annotation already
      // reserved through a kept page keeps its number.
      const uint32_t null_number = add_object(st.out, PdfObject()).number;
      copy.import_map.emplace(page, null_number);
      if (reservations && annots) {
        for (const PdfObject& a : *annots) {
          if (const Reference* r = a.reference_if()) copy.import_map.emplace(r->number, null_number);
        }
      }
    }
    st.outcomes.emplace(key, std::move(outcome));
  }
}

PdfObject blank_page(const RebuildState& st, const PlannedPage& p) {
  Dictionary d;
  d.push_back("Type", PdfObject::name("Page"));
  d.push_back("Parent", ref(st.page_root_number));
  d.push_back("MediaBox", PdfObject::array({PdfObject::integer(0), PdfObject::integer(0), PdfObject::real(p.width),
                                            PdfObject::real(p.height)}));
  d.push_back("Rotate", PdfObject::integer(normalise_rotation(p.rotation)));
  // Resources is a required page entry unless inherited, and the new page root is not given one,
  // so even an empty page carries its own.
  d.push_back("Resources", PdfObject::dict());
  return PdfObject::dict(std::move(d));
}

// Builds one child for each plan entry, in plan order. The first use of a source page fills its
// reserved number; later uses get a new object and copied annotations.
tl::expected<Array, EngineError> page_pass(RebuildState& st, const PlanMap& plan_map) {
  Array kids;
  kids.reserve(st.plan.size());
  std::set<std::pair<std::string, uint64_t>> seen;
  // Collected before the first copy is made, so that a fresh id cannot collide with an id on a
  // page that comes later in the plan.
  AnnotationIdSet ids = planned_annotation_ids(st);
  for (const PlannedPage& p : st.plan) {
    if (p.source_key == kBlankSource) {
      kids.push_back(add_object(st.out, blank_page(st, p)));
      continue;
    }
    auto pair = std::make_pair(p.source_key, p.page_index);
    const bool duplicate = !seen.insert(pair).second;
    SourceWorkingCopy& copy = st.copies.at(p.source_key);
    const Document& src = copy.document;
    const uint32_t page_number = copy.pages[p.page_index];
    const Dictionary* stored = stored_dict(src, page_number);
    static const Dictionary kEmpty;
    // flatten_page_tree has already moved inherited attributes onto the page, so its own
    // dictionary is all that has to be read. A page without a stored dictionary is built from an
    // empty one.
    const Dictionary& page = stored ? *stored : kEmpty;
    const uint32_t number = duplicate ? add_object(st.out, PdfObject::dict()).number : plan_map.at(pair);
    const bool primary = p.source_key == kPrimarySource;
    // In Drop mode no structure tree is carried over, and pages of other sources lose their
    // structure keys in any mode.
    const bool drop_struct = st.tag_mode == TagMode::Drop || !primary;

    Dictionary d;
    d.reserve(page.size() + 1);
    for (const DictEntry& e : page) {
      // Parent is replaced by the new page root and Annots by the list built below. Importing
      // either here would bring in the source's page tree or annotations that have not been
      // remapped.
      if (e.key == "Parent" || e.key == "Annots" || (drop_struct && e.key == "StructParents")) continue;
      dict_set(d, e.key, import_object(st.out, copy.import_map, src, e.value));
    }
    dict_set(d, "Parent", ref(st.page_root_number));
    const int64_t own = dict_get_integer(src, page, "Rotate").value_or(0);
    // The page's own Rotate may be any 64-bit value: reduce it before adding.
    const int32_t rotate = normalise_rotation(own % 360 + p.rotation);
    // A result of 0 still has to be written if the page has a Rotate, because the loop above
    // already copied the old value. A page at 450 turned by 270 gives 90 + 270 = 360, so 0 must
    // replace the 450.
    if (rotate != 0 || page.contains("Rotate")) dict_set(d, "Rotate", PdfObject::integer(rotate));

    if (const Array* annots = dict_get(src, page, "Annots").array_if()) {
      PageAnnotationJob job{st, p.source_key, copy, *annots, number, drop_struct};
      Array list;
      if (duplicate) {
        auto carried = carry_duplicate_annotations(job, ids);
        if (!carried) return tl::unexpected(std::move(carried.error()));
        list = std::move(*carried);
      } else if (primary) {
        list = carry_primary_annotations(job);
      } else {
        list = carry_source_annotations(job);
      }
      if (!list.empty()) dict_set(d, "Annots", PdfObject::array(std::move(list)));
    }
    set_object(st.out, number, PdfObject::dict(std::move(d)));
    kids.push_back(ref(number));
  }
  return kids;
}

// Collects the new catalog's entries in st.catalog_entries without touching the catalog object;
// rebuild_from_page_plan writes them later. It runs after page_pass and relies on the import maps
// and outcomes being complete, so that targets on dropped pages can be recognised.
tl::expected<void, EngineError> rebuild_catalog(RebuildState& st) {
  SourceWorkingCopy& primary = st.copies.at(std::string(kPrimarySource));
  const Document& src = primary.document;
  const Dictionary* stored_catalog = catalog_dict(src);
  const Dictionary catalog = stored_catalog ? *stored_catalog : Dictionary();
  NavigationContext ctx = st.context(std::string(kPrimarySource));
  Document& out = st.out;
  Dictionary& collected = st.catalog_entries;

  for (std::string_view key : kCatalogAllowlist) {
    const PdfObject* v = catalog.find(key);
    if (!v || resolve_reference(src, *v).is_null()) continue;
    // When tags are dropped and other sources are present, the primary's MarkInfo is withheld,
    // since it would describe the tagging of a merged document that has no tags. Without other
    // sources it stays.
    if (key == "MarkInfo" && st.tag_mode == TagMode::Drop && st.has_other_sources()) continue;
    dict_set(collected, std::string(key), import_object(out, primary.import_map, src, *v));
  }

  const PdfObject* open_stored = catalog.find("OpenAction");
  const PdfObject& open = open_stored ? *open_stored : shared_null();
  // OpenAction may be a plain destination array or an action dictionary, and each form has its own
  // mapping. A catalog without the entry passes a null object through the same path.
  std::optional<PdfObject> open_action = resolve_reference(src, open).is_array() ? map_destination(ctx, out, open)
                                                                                 : remap_action(ctx, out, open, 0);
  const PdfObject* aa_stored = catalog.find("AA");
  std::optional<PdfObject> aa = remap_action_dict(ctx, out, aa_stored ? *aa_stored : shared_null());

  std::optional<Dictionary> names;
  Array dest_names;
  // The Names array of a name tree holds keys and values in turn, so a destination that cannot be
  // mapped must add neither. The survivors form a single root node without Kids.
  for (const auto& [name, value] : named_destinations(ctx.outcome, src)) {
    auto mapped = remap_named_destination(ctx, out, value);
    if (!mapped) continue;
    dest_names.push_back(PdfObject::string(name));
    dest_names.push_back(std::move(*mapped));
  }
  if (!dest_names.empty()) {
    Dictionary node;
    node.push_back("Names", PdfObject::array(std::move(dest_names)));
    names.emplace();
    names->push_back("Dests", add_object(out, PdfObject::dict(std::move(node))));
  }
  if (const Dictionary* old_names = dict_get(src, catalog, "Names").dict_or_stream_dict()) {
    if (!names) names.emplace();
    for (const DictEntry& e : *old_names) {
      if (listed(kNamesNotCopied, e.key)) continue;
      dict_set(*names, e.key, import_object(out, primary.import_map, src, e.value));
    }
    if (const Dictionary* pages_tree = dict_get(src, *old_names, "Pages").dict_or_stream_dict()) {
      NameTreeMap named_pages;
      // Remembers the nodes already entered while the tree is read, so a tree that refers back to
      // itself ends.
      std::unordered_set<uint32_t> visited;
      collect_name_tree(src, *pages_tree, named_pages, visited);
      Array kept;
      for (const auto& [name, value] : named_pages) {
        const Reference* r = value.reference_if();
        if (!r) continue;
        // A named page is kept only if the plan uses it, and it then leads to the page's first
        // placement.
        auto it = ctx.outcome.kept_page_object.find(r->number);
        if (it == ctx.outcome.kept_page_object.end()) continue;
        kept.push_back(PdfObject::string(name));
        kept.push_back(ref(it->second));
      }
      if (!kept.empty()) {
        Dictionary node;
        node.push_back("Names", PdfObject::array(std::move(kept)));
        dict_set(*names, "Pages", add_object(out, PdfObject::dict(std::move(node))));
      }
    }
  }

  std::optional<Dictionary> legacy_dests;
  const PdfObject& dests_value = dict_get(src, catalog, "Dests");
  // The Dests dictionary directly in the catalog is the older form of named destinations. Each
  // entry is checked before it is mapped, and one malformed entry fails the job. Entries that are
  // well formed but cannot be mapped are simply left out.
  if (!dests_value.is_null()) {
    const Dictionary* dests = dests_value.dict_or_stream_dict();
    if (!dests) return tl::unexpected(st.errors.flagged(ErrorCode::DAMAGED, kLegacyDestinationsError));
    const std::unordered_set<uint32_t> page_set(primary.pages.begin(), primary.pages.end());
    const int64_t page_count = static_cast<int64_t>(primary.pages.size());
    Dictionary kept;
    for (const DictEntry& e : *dests) {
      const PdfObject* v = &resolve_reference(src, e.value);
      // An entry may be the destination array itself or a dictionary that holds it under D.
      if (const Dictionary* d = v->dict_or_stream_dict()) v = &dict_get(src, *d, "D");
      const Array* array = v->array_if();
      // The array needs a page and at least one more element, and the page must be a reference to
      // a source page or an index in range. In a document of three pages, [2 /Fit] passes, while
      // [3 /Fit] and [2] are rejected.
      bool valid = array && array->size() > 1;
      if (valid) {
        const PdfObject& first = (*array)[0];
        valid = (first.is_reference() && page_set.count(first.as_reference().number)) ||
                (first.is_integer() && first.as_integer() >= 0 && first.as_integer() < page_count);
      }
      if (!valid) return tl::unexpected(st.errors.flagged(ErrorCode::DAMAGED, kLegacyDestinationsError));
      if (auto mapped = remap_named_destination(ctx, out, e.value)) dict_set(kept, e.key, std::move(*mapped));
    }
    if (!kept.empty()) legacy_dests = std::move(kept);
  }

  // Info belongs in the trailer, so it is set there at once instead of being collected with the
  // catalog entries.
  if (const PdfObject* info = src.trailer.find("Info"); info && !resolve_reference(src, *info).is_null()) {
    dict_set(out.trailer, "Info", import_object(out, primary.import_map, src, *info));
  }

  for (auto& [key, copy] : st.copies) {
    // A source with no page in the plan contributes no name trees.
    if (key == kPrimarySource || st.outcomes.at(key).kept_page_index.empty()) continue;
    const Dictionary* source_catalog = catalog_dict(copy.document);
    const Dictionary* source_names =
        source_catalog ? dict_get(copy.document, *source_catalog, "Names").dict_or_stream_dict() : nullptr;
    if (!source_names) continue;
    for (std::string_view tree : kMergedNameTrees) {
      const PdfObject* v = source_names->find(tree);
      if (!v) continue;
      if (!names) names.emplace();
      // Trees are taken whole and not combined. If the primary has AP but no JavaScript, the first
      // source offering JavaScript supplies it and later ones are passed over, while the AP of all
      // other sources is ignored.
      if (names->contains(tree)) continue;
      dict_set(*names, std::string(tree), import_object(out, copy.import_map, copy.document, *v));
    }
  }

  if (aa) dict_set(collected, "AA", std::move(*aa));
  if (open_action) dict_set(collected, "OpenAction", std::move(*open_action));
  if (legacy_dests) dict_set(collected, "Dests", PdfObject::dict(std::move(*legacy_dests)));
  if (names) dict_set(collected, "Names", PdfObject::dict(std::move(*names)));
  return {};
}

tl::expected<void, EngineError> remap_form_fields(RebuildState& st) {
  auto form = remap_annotations_and_fields(st.out, st.source_order, st.copies, st.outcomes);
  // Written into the catalog object directly, because the collected catalog entries have already
  // been applied when this phase runs.
  if (form) set_object_entry(st.out, st.catalog_number, "AcroForm", PdfObject::dict(std::move(*form)));
  return {};
}

// One label dictionary per page of a source, from its PageLabels tree.
std::vector<Dictionary> source_page_labels(Document& out, SourceWorkingCopy& copy) {
  const Document& src = copy.document;
  std::vector<PageLabelEntry> entries;
  if (const Dictionary* catalog = catalog_dict(src)) {
    if (const Dictionary* tree = dict_get(src, *catalog, "PageLabels").dict_or_stream_dict()) {
      collect_page_labels(src, *tree, entries);
    }
  }
  // Sorting lets the loop below walk pages and entries together in one pass. As the sort is
  // stable, the last of several entries for one page is the one that counts.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const PageLabelEntry& a, const PageLabelEntry& b) { return a.page_index < b.page_index; });
  // Pages ahead of the first entry, or all pages if the source has no labels, are numbered 1, 2, 3
  // in decimal.
  std::optional<std::string> style = "D";
  std::optional<PdfObject> prefix;
  int64_t start = 1;
  uint64_t first = 0;
  size_t next_entry = 0;
  std::vector<Dictionary> labels;
  labels.reserve(copy.pages.size());
  for (uint64_t i = 0; i < copy.pages.size(); ++i) {
    const PageLabelEntry* starts = nullptr;
    while (next_entry < entries.size() && static_cast<uint64_t>(entries[next_entry].page_index) <= i) {
      if (static_cast<uint64_t>(entries[next_entry].page_index) == i) starts = &entries[next_entry];
      ++next_entry;
    }
    if (starts) {
      const Dictionary& label = starts->label;
      auto s = dict_get_name(src, label, "S");
      // A label without S shows no number, only its prefix, so such pages also get no St below.
      style = s ? std::optional<std::string>(std::string(*s)) : std::nullopt;
      const PdfObject* p = label.find("P");
      prefix = p ? std::optional<PdfObject>(*p) : std::nullopt;
      auto st_value = dict_get_integer(src, label, "St");
      // A missing St, or one below 1, counts as 1. This also keeps INT64_MAX - start below from
      // overflowing.
      start = st_value && *st_value > 1 ? *st_value : 1;
      first = i;
    }
    Dictionary d;
    if (style) {
      d.push_back("S", PdfObject::name(*style));
      // Saturating: a start number near the 64-bit limit must not wrap.
      const uint64_t offset = i - first;
      // Each page gets its own explicit start number, so its label stays right wherever the plan
      // puts it. If an entry at page index 4 starts at 10, the page at index 6 has offset 2 and
      // gets St 12.
      const int64_t number = static_cast<uint64_t>(INT64_MAX - start) < offset
                                 ? INT64_MAX
                                 : start + static_cast<int64_t>(offset);
      d.push_back("St", PdfObject::integer(number));
    }
    if (prefix) d.push_back("P", import_object(out, copy.import_map, src, *prefix));
    labels.push_back(std::move(d));
  }
  return labels;
}

// Does nothing if none of the documents has page labels. If one has them, each output page gets
// its own entry, so the labels of one source cannot run on into pages of another.
void rebuild_page_labels(RebuildState& st) {
  bool any = false;
  for (const auto& [key, copy] : st.copies) {
    const Dictionary* catalog = catalog_dict(copy.document);
    if (catalog && !dict_get(copy.document, *catalog, "PageLabels").is_null()) any = true;
  }
  if (!any) return;
  std::map<std::string, std::vector<Dictionary>> per_source;
  for (auto& [key, copy] : st.copies) per_source.emplace(key, source_page_labels(st.out, copy));
  Array nums;
  nums.reserve(st.plan.size() * 2);
  for (size_t k = 0; k < st.plan.size(); ++k) {
    const PlannedPage& p = st.plan[k];
    nums.push_back(PdfObject::integer(static_cast<int64_t>(k)));
    const std::vector<Dictionary>* labels = nullptr;
    if (p.source_key != kBlankSource) {
      auto it = per_source.find(p.source_key);
      if (it != per_source.end()) labels = &it->second;
    }
    if (labels && p.page_index < labels->size()) {
      // The dictionary is copied, not moved, since the plan may place the same page again.
      nums.push_back(PdfObject::dict((*labels)[p.page_index]));
      continue;
    }
    // A blank page shows its position in the new document: the third page, k = 2, gets 3. A source
    // page with no label available shows its number in its own source.
    const uint64_t shown = p.source_key == kBlankSource ? k + 1 : p.page_index + 1;
    Dictionary d;
    d.push_back("S", PdfObject::name("D"));
    d.push_back("St", PdfObject::integer(static_cast<int64_t>(shown)));
    nums.push_back(PdfObject::dict(std::move(d)));
  }
  Dictionary tree;
  tree.push_back("Nums", PdfObject::array(std::move(nums)));
  const Reference labels = add_object(st.out, PdfObject::dict(std::move(tree)));
  set_object_entry(st.out, st.catalog_number, "PageLabels", PdfObject(labels));
}

}  // namespace

// at() needs an outcome for the key, so a context can only be made once source_pass has run.
NavigationContext RebuildState::context(const std::string& key) {
  return NavigationContext{copies.at(key).document, copies.at(key).import_map, outcomes.at(key)};
}

// Brings any angle to 0, 90, 180 or 270. The remainder keeps the sign in C++, so -90 first becomes
// 270. Other angles go to the nearest quarter turn, halves upwards: 100 gives 90 and 45 gives 90.
// The last modulo is for values such as 350, which round to four quarters and must become 0, not
// 360.
int32_t normalise_rotation(int64_t angle) {
  int64_t n = angle % 360;
  if (n < 0) n += 360;
  if (n % 90 == 0) return static_cast<int32_t>(n);
  const int64_t quarters = static_cast<int64_t>(std::round(static_cast<double>(n) / 90.0));
  return static_cast<int32_t>((quarters * 90) % 360);
}

// Copies field by field, so a field added to Document is not carried into clones until it is
// listed here.
Document clone_document(const Document& doc) {
  Document copy;
  copy.trailer = doc.trailer;
  copy.source = doc.source;
  copy.offsets = doc.offsets;
  copy.compressed = doc.compressed;
  copy.xref_stream_numbers = doc.xref_stream_numbers;
  copy.xref_free_numbers = doc.xref_free_numbers;
  copy.objects = doc.objects;
  copy.next_number = doc.next_number;
  copy.recovered = doc.recovered;
  copy.xref_rebuilt = doc.xref_rebuilt;
  copy.misplaced_object_referenced = doc.misplaced_object_referenced;
  copy.encrypted = doc.encrypted;
  copy.stray_encrypt_ignored = doc.stray_encrypt_ignored;
  return copy;
}

// Moves the inheritable attributes from the inner nodes of the page tree down onto the pages, so a
// page can be read without its ancestors. The tree keeps its shape. A document whose root or Pages
// reference is missing is left unchanged.
void flatten_page_tree(Document& doc) {
  auto root = root_object_number(doc.trailer);
  if (!root) return;
  const Dictionary* catalog = stored_dict(doc, *root);
  const PdfObject* pages = catalog ? dict_find(*catalog, "Pages") : nullptr;
  if (!pages || !pages->is_reference()) return;

  using Attributes = std::array<std::optional<PdfObject>, kInheritedPageKeys.size()>;
  // One node still to be visited and the attributes its ancestors give it. The set is shared and
  // constant, so siblings and nodes that add nothing use the same one without copying.
  struct Frame {
    uint32_t number;
    std::shared_ptr<const Attributes> inherited;
  };
  // The recursive walk unrolled: children pushed last first, so nodes are entered in the
  // same depth-first order and the visited set decides the same way.
  std::vector<Frame> stack{{pages->as_reference().number, std::make_shared<const Attributes>()}};
  std::unordered_set<uint32_t> visited;
  uint64_t nodes = 0;
  while (!stack.empty()) {
    Frame frame = std::move(stack.back());
    stack.pop_back();
    // Ends loops in the tree. A node listed under two parents is handled once, with the attributes
    // of the parent reached first.
    if (!visited.insert(frame.number).second) continue;
    const Dictionary* node = stored_dict(doc, frame.number);
    if (!node || ++nodes > kMaxFlattenNodes) continue;
    std::shared_ptr<const Attributes> own = frame.inherited;
    std::shared_ptr<Attributes> changed;
    for (size_t i = 0; i < kInheritedPageKeys.size(); ++i) {
      if (const PdfObject* v = dict_find(*node, kInheritedPageKeys[i])) {
        // The set is copied at the first attribute this node defines; its own value then overrides
        // the inherited one for itself and everything below it.
        if (!changed) changed = std::make_shared<Attributes>(*frame.inherited);
        (*changed)[i] = *v;
      }
    }
    if (changed) own = std::move(changed);
    auto type = dict_get_name(doc, *node, "Type");
    // Type decides when it is Pages or Page, so a Page with a stray Kids entry is still a page.
    // With Type missing or different, having Kids makes the node an inner one.
    const bool intermediate = (type && *type == "Pages") || (!(type && *type == "Page") && node->contains("Kids"));
    if (intermediate) {
      const PdfObject* kids_stored = node->find("Kids");
      const Array* kids = kids_stored ? resolve_reference(doc, *kids_stored).array_if() : nullptr;
      if (!kids) continue;
      // The child numbers are taken out before the node is edited, because node and kids point
      // into the stored object that is about to change. Kids written inline have no object number
      // and are passed over.
      std::vector<uint32_t> children;
      children.reserve(kids->size());
      for (const PdfObject& k : *kids) {
        if (const Reference* r = k.reference_if()) children.push_back(r->number);
      }
      Dictionary& d = *object_for_update(doc, frame.number)->object.dict_or_stream_dict_mut();
      // The children now receive these values through their frames, so leaving them on the inner
      // node would only repeat them.
      for (std::string_view key : kInheritedPageKeys) dict_remove(d, key);
      for (size_t i = children.size(); i-- > 0;) stack.push_back(Frame{children[i], own});
      continue;
    }
    Dictionary& d = *object_for_update(doc, frame.number)->object.dict_or_stream_dict_mut();
    for (size_t i = 0; i < kInheritedPageKeys.size(); ++i) {
      // A page's own entry wins; only missing ones are filled in. With MediaBox on the root and
      // Rotate on the page, the page gains the MediaBox and keeps its Rotate.
      if ((*own)[i] && !d.contains(kInheritedPageKeys[i])) dict_set(d, std::string(kInheritedPageKeys[i]), *(*own)[i]);
    }
  }
}

Bytes write_organised_document(const Document& doc) {
  WriteOptions options;
  options.all_objects = false;
  options.compress_streams = true;
  options.reuse_source_bytes = true;
  return write_document(doc, options, WriteNone{});
}

// Runs the phases in a fixed order: the plan is checked and pages reserved before source_pass
// completes the import maps, and only then are pages, catalog and bookmarks built from them. The
// documents are taken by value and become the working copies that the phases change. The first
// phase to fail ends the job and nothing is written.
tl::expected<RebuiltDocument, EngineError> rebuild_from_page_plan(Document primary, std::vector<OrganiseSource> sources,
                                                        const std::vector<PlannedPage>& plan, TagMode tag_mode,
                                                        const TagStructure* tag_structure,
                                                        const TaggedChangeCheck* tagged_change_check,
                                                        bool password_provided) {
  // The state is initialised by position, so a member added to or moved within RebuildState must
  // be matched here.
  RebuildState st{new_document(), 0, 0, plan, tag_mode, JobErrors{kOrganiseJob, password_provided},
                  tag_structure, tagged_change_check, {}, {}, {}, {}, {}};
  st.catalog_number = root_object_number(st.out.trailer).value_or(0);
  if (const Dictionary* catalog = stored_dict(st.out, st.catalog_number)) {
    if (const PdfObject* pages = catalog->find("Pages"); pages && pages->is_reference()) {
      st.page_root_number = pages->as_reference().number;
    }
  }
  make_working_copies(st, std::move(primary), sources);
  auto plan_map = reserve_pages(st);
  if (!plan_map) return tl::unexpected(std::move(plan_map.error()));
  source_pass(st, *plan_map);
  auto kids = page_pass(st, *plan_map);
  if (!kids) return tl::unexpected(std::move(kids.error()));
  if (ObjectEntry* root = object_for_update(st.out, st.page_root_number)) {
    if (Dictionary* d = root->object.dict_or_stream_dict_mut()) {
      dict_set(*d, "Kids", PdfObject::array(std::move(*kids)));
      // The new tree is flat, with each page a direct child of the root, and page_pass adds one
      // child per plan entry. Count therefore equals the plan's size, blank and repeated pages
      // included.
      dict_set(*d, "Count", PdfObject::integer(static_cast<int64_t>(plan.size())));
    }
  }
  if (auto done = rebuild_catalog(st); !done) return tl::unexpected(std::move(done.error()));
  if (auto done = merge_bookmarks(st); !done) return tl::unexpected(std::move(done.error()));
  // The collected entries go in once merge_bookmarks has run on the same state. The form and page
  // label phases below add their entries to the catalog object directly and so must come after it.
  if (ObjectEntry* catalog = object_for_update(st.out, st.catalog_number)) {
    if (Dictionary* d = catalog->object.dict_or_stream_dict_mut()) {
      for (const DictEntry& e : st.catalog_entries) dict_set(*d, e.key, e.value);
    }
  }
  if (tag_mode != TagMode::Drop) carry_structure_tree(st);
  if (auto done = remap_form_fields(st); !done) return tl::unexpected(std::move(done.error()));
  rebuild_page_labels(st);
  return RebuiltDocument{write_organised_document(st.out), bookmarks_removed(st)};
}

}  // namespace tesk::pdf

// The feature preservation check run on every input of organisePages.
#include "organise/organise_check.hpp"

#include <algorithm>
#include <array>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/pages.hpp"
#include "core/parser_checks.hpp"

namespace tesk::pdf {

namespace {

// Action dictionaries one document action may lead to through its Next entries. Next may
// be an array that names the same action many times, so depth alone does not bound the work.
constexpr uint64_t kMaxActionsPerCheck = 4096;

// Catalog keys that do not refuse a document by their mere presence. Being listed is not full
// approval: Perms, OCProperties, Collection and PieceInfo are still refused when they hold a
// value, and others get checks of their own. An unlisted key is refused even if its value is null,
// because the loop in check_catalog looks at the key alone.
constexpr std::array<std::string_view, 32> kCatalogKeys = {
    "Type",          "Pages",     "Metadata",   "Lang",       "ViewerPreferences", "PageLayout", "PageMode",
    "OutputIntents", "Version",   "Extensions", "URI",        "NeedsRendering",    "MarkInfo",   "StructTreeRoot",
    "AcroForm",      "Outlines",  "Names",      "Dests",      "PageLabels",        "OpenAction", "AA",
    "OCProperties",  "Collection", "PieceInfo", "Perms",      "AF",                "DPartRoot",  "Legal",
    "Requirements",  "DSS",       "SpiderInfo", "Threads"};
// Name trees accepted in the catalog's Names dictionary; any other key there refuses the document.
constexpr std::array<std::string_view, 7> kNamesKeys = {"Dests", "EmbeddedFiles", "JavaScript", "AP",
                                                        "Pages", "IDS",           "URLS"};
// Refused only when the catalog has no StructTreeRoot; for tagged documents check_catalog lets
// these keys pass.
constexpr std::array<std::string_view, 5> kUntaggedRefusedKeys = {"AF", "DPartRoot", "Legal", "Requirements", "DSS"};
constexpr std::array<std::string_view, 5> kDocumentActionKeys = {"DS", "DP", "WC", "WP", "WS"};
// Wider than what a link may do: link_action_is_preservable accepts only GoTo, URI and the four
// page moves of Named.
constexpr std::array<std::string_view, 7> kDocumentActionTypes = {"URI",        "GoTo",       "GoToR",     "Named",
                                                                  "ResetForm",  "SubmitForm", "JavaScript"};
constexpr std::array<std::string_view, 5> kRefusedAnnotations = {"3D", "Sound", "Movie", "Screen", "RichMedia"};
constexpr std::array<std::string_view, 4> kPageMoveNames = {"FirstPage", "LastPage", "PrevPage", "NextPage"};

template <size_t N>
bool listed(const std::array<std::string_view, N>& table, std::string_view value) {
  return std::find(table.begin(), table.end(), value) != table.end();
}

// A key with a null value counts as absent, so a leftover null entry does not refuse a document.
bool present(const Document& doc, const Dictionary& dict, std::string_view key) {
  return !dict_get(doc, dict, key).is_null();
}

// Follows the chain of Next actions, where each step may be one action or an array of them.
// `actions` is shared by all branches of one check, so an action named many times is counted each
// time it is reached. A chain that loops back on itself ends at the depth limit.
bool action_preservable(const Document& doc, const PdfObject& value, int depth, uint64_t& actions) {
  if (depth > kPreservationMaxActionDepth) return false;
  const PdfObject& resolved = resolve_reference(doc, value);
  // In place of an action dictionary, an array is taken as a destination and needs at least one
  // element.
  if (const Array* destination = resolved.array_if()) return !destination->empty();
  const Dictionary* action = resolved.dict_if();
  if (!action) return false;
  // Counted before the type is looked at; the 4096th action still passes and the next one is
  // refused.
  if (++actions > kMaxActionsPerCheck) return false;
  auto s = dict_get_name(doc, *action, "S");
  if (!s || !listed(kDocumentActionTypes, *s)) return false;
  const PdfObject* next_stored = action->find("Next");
  const PdfObject& next = next_stored ? resolve_reference(doc, *next_stored) : shared_null();
  if (next.is_null()) return true;
  if (const Array* list = next.array_if()) {
    for (const PdfObject& item : *list) {
      if (!action_preservable(doc, item, depth + 1, actions)) return false;
    }
    return true;
  }
  return action_preservable(doc, *next_stored, depth + 1, actions);
}

// The signature walk over the AcroForm's Fields.
std::optional<std::string_view> check_field_tree(const Document& doc, const Array& fields) {
  struct Entry {
    const PdfObject* value;
    std::optional<std::string> ft;
    uint64_t depth;
  };
  std::vector<Entry> stack;
  for (const PdfObject& f : fields) stack.push_back(Entry{&f, std::nullopt, 0});
  std::unordered_set<uint32_t> seen;
  uint64_t processed = 0;
  while (!stack.empty()) {
    Entry e = std::move(stack.back());
    stack.pop_back();
    // Too deep or too many fields refuses the form rather than accepting it half checked.
    if (e.depth > kPreservationMaxFieldDepth || processed >= kPreservationMaxFields) return kRefuseForm;
    if (const Reference* r = e.value->reference_if()) {
      // A field reached by reference a second time is skipped, which ends loops through Kids
      // without refusing the document.
      if (!seen.insert(r->number).second) continue;
    }
    const Dictionary* field = resolve_reference(doc, *e.value).dict_or_stream_dict();
    // Entries that are no dictionaries are passed over and do not count towards the field limit.
    if (!field) continue;
    std::optional<std::string> ft = e.ft;
    if (auto own = dict_get_name(doc, *field, "FT")) ft = std::string(*own);
    // An empty signature field, one without V, does not refuse the document.
    if (ft && *ft == "Sig" && present(doc, *field, "V")) return kRefuseSigned;
    if (const Array* kids = dict_get(doc, *field, "Kids").array_if()) {
      for (const PdfObject& k : *kids) stack.push_back(Entry{&k, ft, e.depth + 1});
    }
    ++processed;
  }
  return std::nullopt;
}

std::optional<std::string_view> check_acroform(const Document& doc, const Dictionary& catalog) {
  const PdfObject& acroform_value = dict_get(doc, catalog, "AcroForm");
  if (acroform_value.is_null()) return std::nullopt;
  const Dictionary* acroform = acroform_value.dict_or_stream_dict();
  if (!acroform) return kRefuseForm;
  const PdfObject& fields = dict_get(doc, *acroform, "Fields");
  // A form with XFA is accepted only if it also has ordinary fields to fall back on and
  // NeedsRendering is not true. With an empty or missing Fields it is refused.
  if (present(doc, *acroform, "XFA")) {
    const PdfObject& needs_rendering = dict_get(doc, catalog, "NeedsRendering");
    const bool renders = needs_rendering.is_bool() && needs_rendering.as_bool();
    const bool hybrid = !renders && fields.is_array() && !fields.as_array().empty();
    if (!hybrid) return kRefuseXfa;
  }
  // An AcroForm without Fields has nothing to walk and passes; Fields of any type other than array
  // is refused.
  if (fields.is_null()) return std::nullopt;
  if (!fields.is_array()) return kRefuseForm;
  return check_field_tree(doc, fields.as_array());
}

// The first problem found gives the message, so the order decides what the user is told: a
// document that is both signed and layered is reported as signed.
std::optional<std::string_view> check_catalog(const Document& doc, const Dictionary& catalog) {
  if (present(doc, catalog, "Perms")) return kRefuseSigned;
  if (auto form = check_acroform(doc, catalog)) return form;
  if (present(doc, catalog, "OCProperties")) return kRefuseLayers;
  for (const DictEntry& e : catalog) {
    if (!listed(kCatalogKeys, e.key)) return kRefuseFeatures;
  }
  if (present(doc, catalog, "Collection") || present(doc, catalog, "PieceInfo")) return kRefuseFeatures;
  const PdfObject& aa = dict_get(doc, catalog, "AA");
  if (!aa.is_null() && !document_actions_are_preservable(doc, aa)) return kRefuseFeatures;
  // Tested on the resolved value, so an OpenAction that points at nothing is treated as absent.
  if (const PdfObject* open = catalog.find("OpenAction"); open && !resolve_reference(doc, *open).is_null()) {
    if (!action_is_preservable(doc, *open, 0)) return kRefuseFeatures;
  }
  const PdfObject& names_value = dict_get(doc, catalog, "Names");
  const Dictionary* names = names_value.dict_or_stream_dict();
  if (!names_value.is_null()) {
    if (!names) return kRefuseFeatures;
    for (const DictEntry& e : *names) {
      if (!listed(kNamesKeys, e.key)) return kRefuseFeatures;
    }
  }
  // These keys are looked at only in untagged documents. An empty Threads array is harmless here,
  // whereas one with entries refuses the document.
  if (!present(doc, catalog, "StructTreeRoot")) {
    for (std::string_view key : kUntaggedRefusedKeys) {
      if (present(doc, catalog, key)) return kRefuseFeatures;
    }
    const PdfObject& threads = dict_get(doc, catalog, "Threads");
    if (!threads.is_null() && !(threads.is_array() && threads.as_array().empty())) return kRefuseFeatures;
    const PdfObject& spider = dict_get(doc, catalog, "SpiderInfo");
    if (!spider.is_null()) {
      // Needs the answer 1 exactly: having no Names dictionary (2) and having one without web
      // capture trees (0) are both refused.
      if (!spider.dict_or_stream_dict() || web_capture_is_complete(names, doc) != 1) return kRefuseFeatures;
    }
  }
  return std::nullopt;
}

// A page without Annots passes, but an Annots value that is no array, or an entry in it that is no
// dictionary, refuses the whole document.
std::optional<std::string_view> check_pages(const Document& doc, const PageList& pages) {
  for (uint32_t number : pages) {
    auto it = doc.objects.find(number);
    const Dictionary* page = it == doc.objects.end() ? nullptr : it->second.object.dict_or_stream_dict();
    if (!page) return kRefusePageDictionary;
    if (present(doc, *page, "AA") || present(doc, *page, "PieceInfo")) return kRefuseInteractive;
    const PdfObject& annots = dict_get(doc, *page, "Annots");
    if (annots.is_null()) continue;
    const Array* list = annots.array_if();
    if (!list) return kRefuseInteractive;
    for (const PdfObject& item : *list) {
      const Dictionary* annotation = resolve_reference(doc, item).dict_or_stream_dict();
      if (!annotation) return kRefuseInteractive;
      if (auto refusal = annotation_is_preservable(doc, *annotation)) return refusal;
    }
  }
  return std::nullopt;
}

// Returns the first reason against the document, or none if it passes. The tests on the document
// as a whole come before the walks over catalog and pages, and the catalog must exist before
// check_catalog can use it.
std::optional<std::string_view> first_refusal(const Document& doc, uint64_t byte_length, const PageList& pages) {
  if (byte_length > kPreservationMaxBytes) return kRefuseTooLarge;
  if (doc.encrypted) return kRefuseEncrypted;
  // The structure is checked only when the parser had to recover the file or rebuild its
  // cross-reference table; a file read normally skips this step.
  if ((doc.recovered || doc.xref_rebuilt) && !check_structure(doc)) return kRefuseNeedsRepair;
  if (pages.empty()) return kRefuseNoPages;
  if (next_object_number(doc) > kPreservationMaxObjectNumber) return kRefuseFeatures;
  const Dictionary* catalog = catalog_dict(doc);
  if (!catalog) return kRefuseNoCatalog;
  if (auto refusal = check_catalog(doc, *catalog)) return refusal;
  return check_pages(doc, pages);
}

}  // namespace

// Starts a new action count for each call, so OpenAction and each entry of a document's AA have
// their own allowance.
bool action_is_preservable(const Document& doc, const PdfObject& value, int depth) {
  uint64_t actions = 0;
  return action_preservable(doc, value, depth, actions);
}

// Fails on the first key that is not a listed document event or whose action is not accepted. An
// empty dictionary passes.
bool document_actions_are_preservable(const Document& doc, const PdfObject& aa) {
  const Dictionary* actions = resolve_reference(doc, aa).dict_if();
  if (!actions) return false;
  for (const DictEntry& e : *actions) {
    if (e.key.size() != 2 || !listed(kDocumentActionKeys, e.key)) return false;
    if (!action_is_preservable(doc, e.value, 0)) return false;
  }
  return true;
}

// Returns 2 without a Names dictionary, 1 when IDS or URLS has a value, and 0 when neither does.
// One of the two trees is enough for 1.
int web_capture_is_complete(const Dictionary* names, const Document& doc) {
  if (!names) return 2;
  if (present(doc, *names, "IDS") || present(doc, *names, "URLS")) return 1;
  return 0;
}

// Returns the reason for refusing, so an empty result means the annotation is accepted. A missing
// Subtype is not refused in itself, but such an annotation is then held to the rules for
// non-widgets.
std::optional<std::string_view> annotation_is_preservable(const Document& doc, const Dictionary& annotation) {
  auto subtype = dict_get_name(doc, annotation, "Subtype");
  if (subtype && listed(kRefusedAnnotations, *subtype)) return kRefuseInteractive;
  const bool widget = subtype && *subtype == "Widget";
  // Form widgets may have additional actions; on any other annotation they refuse the document.
  if (!widget && present(doc, annotation, "AA")) return kRefuseInteractive;
  const PdfObject& a = dict_get(doc, annotation, "A");
  if (!a.is_null() && !link_action_is_preservable(doc, a)) return kRefuseInteractive;
  return std::nullopt;
}

// Stricter than the check for document actions: a Next entry of any kind is refused, so no chain
// has to be followed. A Named action passes only for the first, last, previous or next page.
bool link_action_is_preservable(const Document& doc, const PdfObject& action) {
  const Dictionary* d = resolve_reference(doc, action).dict_or_stream_dict();
  if (!d) return false;
  if (present(doc, *d, "Next")) return false;
  auto s = dict_get_name(doc, *d, "S");
  if (!s) return false;
  if (*s == "GoTo" || *s == "URI") return true;
  if (*s != "Named") return false;
  auto n = dict_get_name(doc, *d, "N");
  return n && listed(kPageMoveNames, *n);
}

// The three has_ flags are filled in even for a refused document, as long as it has a catalog, so
// callers must look at `refusal` for the verdict.
PreservationReport check_page_preservation(const Document& doc, uint64_t byte_length) {
  PreservationReport report;
  const PageList pages = collect_pages(doc);
  report.refusal = first_refusal(doc, byte_length, pages);
  if (const Dictionary* catalog = catalog_dict(doc)) {
    report.has_struct_tree_root = present(doc, *catalog, "StructTreeRoot");
    report.has_outlines = present(doc, *catalog, "Outlines");
    report.has_mark_info = present(doc, *catalog, "MarkInfo");
  }
  // The tag analysis runs only on tagged documents that passed everything else. `subset` becomes
  // true only if the analysis succeeded and check_tagged_page_changes returned a value; otherwise
  // it keeps its default.
  if (report.has_struct_tree_root && !report.refusal) {
    report.tag_structure = analyse_tag_structure(doc);
    if (report.tag_structure) {
      report.tagged_change_check = check_tagged_page_changes(doc, *report.tag_structure);
      report.subset = report.tagged_change_check.has_value();
    }
  }
  return report;
}

}  // namespace tesk::pdf

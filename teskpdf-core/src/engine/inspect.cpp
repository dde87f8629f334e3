// The inspect report: what a document holds (pages, encryption, forms, tags, signatures,
// bookmarks, document information) and which tools can work on it, with the reason where not.
#include "engine/inspect.hpp"

#include <cmath>
#include <unordered_set>

#include "core/model_text.hpp"
#include "core/pages.hpp"
#include "core/parser_load.hpp"
#include "core/parser_checks.hpp"
#include "engine/dispatch.hpp"
#include "forms/form_fill.hpp"
#include "jobs/job_validation.hpp"
#include "jobs/jobopen.hpp"
#include "jobs/planned.hpp"
#include "jobs/repair_check.hpp"
#include "organise/organise_bookmarks.hpp"
#include "organise/organise_check.hpp"
#include "text/content_resources.hpp"

namespace tesk::pdf {

namespace {

// Opens a document once and builds the report from that parsed copy, apart from the form fields,
// which come from a nested readForm job on the same bytes. inspect_document runs the gates, then
// the page-management probe or, where that yields nothing, a plain measure. Both leave the page
// object numbers that the signature and form steps walk, so measuring has to come first.
// Capability checks return an optional refusal text, and an empty optional means the tool is
// supported. Failures to pass the gates, open or measure end the job, while later refusals become
// reasons inside the report.
constexpr std::string_view kJob = "inspect";
constexpr std::string_view kFormStructure = "This PDF has an unsupported form structure.";
constexpr std::string_view kTooMuchText = "This page has too much text to process safely.";
// open_by_organise_walk compares an error's message with this text, so it has to stay equal to
// what open_input_document reports or the fallback never runs.
constexpr std::string_view kNoReadablePages = "This PDF has no readable pages.";

struct PageSize {
  double width = 0;
  double height = 0;
  // The page's object number, not its position; later steps use it to look up Rotate, Annots and
  // the page content.
  uint32_t number = 0;
};

// The page-management probe: the measured pages, and what organisePages would say.
struct OrganiseProbe {
  // Set as the probe's last step. While it is false, inspect_document ignores the other fields and
  // measures the pages itself.
  bool succeeded = false;
  std::vector<PageSize> sizes;
  std::optional<std::string> refusal;
  bool rotation_only = false;
  bool limited_changes = false;
  bool subset_supported = false;
};

json::Value refused(std::string_view reason) {
  return json::Value(json::Object{{"supported", false}, {"reason", json::Value(reason)}});
}
json::Value supported() { return json::Value(json::Object{{"supported", true}}); }

double number_or_zero(const PdfObject& value) { return value.is_number() ? value.as_number() : 0.0; }

// Rotate may be inherited from a parent node. Adding 360 between the two remainders makes negative
// turns positive, as fmod keeps the sign: -90 gives 270, 450 gives 90, and 45 is no quarter turn,
// so it gives 0.
int64_t page_rotation_of(const Document& doc, uint32_t number) {
  const double v = number_or_zero(resolve_reference(doc, get_inherited(doc, PdfObject::reference(number), "Rotate")));
  const double r = std::fmod(std::fmod(v, 360.0) + 360.0, 360.0);
  return r == 90 || r == 180 || r == 270 ? static_cast<int64_t>(r) : 0;
}

// Measures every page into `sizes`; the page lookup's error text on failure. With `walked`,
// the pages are that list instead of the count and lookup.
tl::expected<void, std::string> measure_pages(const Document& doc, uint64_t count, std::vector<PageSize>& sizes,
                                              const PageList* walked) {
  PageListCache pages;
  for (uint64_t i = 0; i < count; ++i) {
    auto number = walked ? tl::expected<uint32_t, std::string>((*walked)[i]) : pages.page_object_number(doc, i);
    if (!number) return tl::unexpected(std::move(number.error()));
    const NumberedPageBox box = read_page_box(doc, *number);
    double w = box.box.rect.urx - box.box.rect.llx;
    double h = box.box.rect.ury - box.box.rect.lly;
    // Sizes are reported as the page is shown: a 612 by 792 box turned by 90 becomes 792 by 612.
    if (box.box.rotation == 90 || box.box.rotation == 270) std::swap(w, h);
    sizes.push_back({w, h, *number});
  }
  return {};
}

// Collects the organise refusal and the page sizes together. A refusal does not make the probe
// fail; it still succeeds when the pages can be counted and measured, so exact sizes reach the
// report either way.
OrganiseProbe probe_page_management(const Document& doc, uint64_t byte_length, const PageList* walked) {
  OrganiseProbe probe;
  // Out-of-range input returns with succeeded still false, which sends the caller to its own
  // measuring and to an unsupported organisePages entry without a reason.
  if (byte_length < kProbeMinBytes || byte_length > kProbeMaxBytes) return probe;
  // The capability is what organisePages itself decides: its preservation check, verbatim.
  PreservationReport report = check_page_preservation(doc, byte_length);
  // The first refusal found wins, so the order of these checks decides which reason the user
  // reads: preservation, page walk, repair, then outlines.
  if (report.refusal) {
    probe.refusal = std::string(*report.refusal);
  } else if (auto counted = collect_pages_counted(doc); !counted) {
    probe.refusal = std::move(counted.error());
  } else if (doc.misplaced_object_referenced || free_object_referenced(doc)) {
    probe.refusal = std::string(kRefuseNeedsRepair);
  } else if (auto outline = outline_remap_refusal(doc)) {
    probe.refusal = std::string(*outline);
  }
  if (report.has_struct_tree_root) {
    // In a document with a structure tree, a usable tag_structure allows limited changes, and its
    // absence leaves rotation only. The two flags are never both true.
    probe.rotation_only = !report.tag_structure.has_value();
    probe.limited_changes = report.tag_structure.has_value();
    probe.subset_supported = report.tagged_change_check.has_value();
  }
  auto count = walked ? tl::expected<uint64_t, std::string>(walked->size()) : page_count(doc);
  if (!count || *count < 1 || *count > kProbeMaxPages) return probe;
  // A failure here may leave some sizes in the list. That does no harm, because the caller takes
  // them only after success.
  if (!measure_pages(doc, *count, probe.sizes, walked)) return probe;
  // The flags qualify a supported tool, so a refusal clears them before the report derives its
  // values from them.
  if (probe.refusal) probe.rotation_only = probe.limited_changes = probe.subset_supported = false;
  probe.succeeded = true;
  return probe;
}

// Rounded half away from zero, not a number 0, saturating; below 2 gives 1.
int64_t rounded_size(double x) {
  if (std::isnan(x)) return 1;
  // The saturating conversion comes after rounding, so a huge size cannot overflow the integer.
  // For example 611.5 gives 612, 1.5 gives 2, and both 1.4 and -3 give 1.
  const int64_t n = saturating_i64(std::round(x));
  return n < 2 ? 1 : n;
}

std::string decoded(const PdfObject& value) { return decode_text_string(value); }

// Finds signed signature fields through the widgets on the pages instead of the AcroForm tree.
// Nothing removes duplicates, so a widget listed on two pages is counted twice.
json::Object signatures(const Document& doc, const std::vector<PageSize>& pages) {
  json::Array names;
  for (const PageSize& page : pages) {
    const Array* annots = dict_get_resolved(doc, PdfObject::reference(page.number), "Annots").array_if();
    if (annots == nullptr) continue;
    for (const PdfObject& element : *annots) {
      const Dictionary* widget = resolve_reference(doc, element).dict_or_stream_dict();
      if (widget == nullptr) continue;
      const PdfObject& parent = dict_get(doc, *widget, "Parent");
      std::string type;
      // The field type may stand on the widget or, for a widget that is a kid of its field, on the
      // parent. An empty name counts as missing, and one parent level is searched.
      if (const std::string* ft = dict_get(doc, *widget, "FT").name_if(); ft && !ft->empty()) {
        type = *ft;
      } else if (const std::string* pft = dict_get_resolved(doc, parent, "FT").name_if()) {
        type = *pft;
      } else {
        continue;
      }
      if (type != "Sig" || !dict_get(doc, *widget, "V").is_dict_or_stream()) continue;
      std::string name = decoded(dict_get(doc, *widget, "T"));
      if (name.empty()) name = decoded(dict_get_resolved(doc, parent, "T"));
      // Numbered by position in the list so far: an unnamed signature after two others becomes
      // "Signature_3".
      if (name.empty()) name = "Signature_" + std::to_string(names.size() + 1);
      names.push_back(json::Value(std::move(name)));
    }
  }
  const uint64_t count = names.size();
  return json::Object{{"signed", count > 0}, {"signatureCount", count}, {"fieldNames", std::move(names)}};
}

// Follows the First and Next chain of the outline's top level without descending into children.
// The count stops at kInspectMaxBookmarks, which also bounds a chain of direct objects that the
// seen set cannot track.
uint64_t top_level_bookmarks(const Document& doc, const Dictionary* catalog) {
  const Dictionary* outlines = catalog ? dict_get(doc, *catalog, "Outlines").dict_or_stream_dict() : nullptr;
  if (outlines == nullptr) return 0;
  uint64_t count = 0;
  std::unordered_set<uint32_t> seen;
  const PdfObject* current = outlines->find("First");
  while (current != nullptr && count < kInspectMaxBookmarks) {
    const PdfObject& item = resolve_reference(doc, *current);
    if (item.is_null()) break;
    // A chain that returns to an earlier item ends here: A to B and back to A counts 2.
    if (const Reference* ref = current->reference_if(); ref && !seen.insert(ref->number).second) break;
    ++count;
    const Dictionary* dict = item.dict_or_stream_dict();
    current = dict ? dict->find("Next") : nullptr;
  }
  return count;
}

// The nested readForm run: its fields, or the error that becomes the form tools' reason.
struct FormRun {
  json::Array fields;
  uint64_t editable = 0;
  std::optional<std::string> error;
};

// Reads the form by running a whole readForm job on the shared input, so fields and refusals match
// what that tool would answer. At most one of the two results is filled: the fields with their
// editable count, or the error.
FormRun run_read_form(const SharedBytes& input, const Document& doc, const std::vector<PageSize>& pages,
                      const json::Value& options) {
  FormRun run;
  for (const PageSize& page : pages) {
    // Checked on every page before the nested job starts, so a page with too much text costs no
    // second run.
    if (estimate_text_chars(page_content_bytes_by_number(doc, page.number)) > kInspectMaxPageChars) {
      run.error = std::string(kTooMuchText);
      return run;
    }
  }
  JobRequest request;
  request.kind = "readForm";
  request.input = input;
  json::Object nested;
  if (const json::Object* o = options.object_if()) {
    // Only the password is handed on; the nested job opens the input anew and needs it for an
    // encrypted document.
    if (const json::Value* p = o->find("password"); p && p->is_string()) nested.set("password", *p);
  }
  request.options = json::Value(std::move(nested));
  // Goes to dispatch_job directly. run_pdf_job would wait for a second job slot while the calling
  // job still holds its own, and with a single slot that wait would never end.
  auto outcome = dispatch_job(std::move(request));
  if (!outcome) {
    // A password problem says nothing about the form; any other refusal, the encrypted one
    // included, is what the form tools would answer.
    const ErrorCode code = outcome.error().code;
    if (code != ErrorCode::PASSWORD_REQUIRED && code != ErrorCode::WRONG_PASSWORD) run.error = outcome.error().message;
    return run;
  }
  const json::Object* result = outcome->result.object_if();
  const json::Value* fields = result ? result->find("fields") : nullptr;
  if (fields && fields->is_array()) run.fields = fields->as_array();
  for (const json::Value& f : run.fields.items()) {
    const json::Object* record = f.object_if();
    const json::Value* read_only = record ? record->find("readOnly") : nullptr;
    // A field counts as editable unless its record says readOnly is true; a missing or non-boolean
    // value counts as editable too.
    if (!(read_only && read_only->is_bool() && read_only->as_bool())) ++run.editable;
  }
  return run;
}

// Walks one field for the text-edit check; true when a signed signature field is met.
tl::expected<bool, std::string> scan_text_edit_fields(const Document& doc, const PdfObject& field,
                                                      const std::string& inherited, int depth,
                                                      std::unordered_set<uint32_t>& visited, uint64_t& counter) {
  // The counter and the visited set are shared by the whole walk, across all root fields, so the
  // limits hold for the form and not for one branch.
  ++counter;
  const Dictionary* dict = resolve_reference(doc, field).dict_or_stream_dict();
  // Depth starts at 0, so with a maximum of 64 the levels 0 to 64 pass and 65 is refused.
  if (dict == nullptr || counter > kInspectMaxFields || depth >= kInspectMaxFieldDepth + 1) {
    return tl::unexpected(std::string(kFormStructure));
  }
  // A field reached twice, by a loop or by two parents, is refused as a bad structure. Without
  // this a loop would run on until the depth or field limit stopped it.
  if (const Reference* ref = field.reference_if(); ref && !visited.insert(ref->number).second) {
    return tl::unexpected(std::string(kFormStructure));
  }
  const PdfObject& ft = dict_get(doc, *dict, "FT");
  const PdfObject& kids = dict_get(doc, *dict, "Kids");
  if (!(ft.is_name() || ft.is_null()) || !(kids.is_null() || (kids.is_array() && kids.as_array().size() <= kInspectMaxFields))) {
    return tl::unexpected(std::string(kFormStructure));
  }
  // FT is inheritable: a kid without its own type takes the one passed down from its parent.
  const std::string type = ft.is_name() ? ft.as_name() : inherited;
  // Returns before the kids are visited, so a malformed kid below a signed field is not reported.
  // An unsigned signature field has no V and the walk goes on.
  if (type == "Sig" && !dict_get(doc, *dict, "V").is_null()) return true;
  bool signed_found = false;
  if (const Array* list = kids.array_if()) {
    for (const PdfObject& kid : *list) {
      auto found = scan_text_edit_fields(doc, kid, type, depth + 1, visited, counter);
      if (!found) return found;
      signed_found = signed_found || *found;
    }
  }
  return signed_found;
}

// Gives 1 when the root holds a type, kids or a parent tree, 0 for a dictionary with none of them,
// and 2 when it is no dictionary at all. The caller refuses on 1 alone, so an empty structure root
// does not block text editing.
int structure_root_has_content(const Document& doc, const Dictionary* root) {
  if (root == nullptr) return 2;
  for (std::string_view key : {"Type", "K", "ParentTree"}) {
    if (!dict_get(doc, *root, key).is_null()) return 1;
  }
  return 0;
}

// Scans raw bytes for Tj, TJ, or a quote operator after a space, without parsing the content.
// Writing the bound as i + 1 keeps empty content from underflowing the unsigned size.
bool has_text_operator(std::span<const uint8_t> content) {
  for (size_t i = 0; i + 1 < content.size(); ++i) {
    const uint8_t a = content[i], b = content[i + 1];
    if ((a == 'T' && (b == 'j' || b == 'J')) || (a == ' ' && (b == '"' || b == '\''))) return true;
  }
  return false;
}

// Returns the first reason found, or nothing when text can be edited. Document-wide checks cover
// encryption, repair, forms, signatures and tags, while rotation, redaction marks and content are
// read from the first page.
std::optional<std::string> text_edit_refusal(const Document& doc, bool encrypted, const Dictionary* catalog) {
  if (encrypted) return "Encrypted PDFs are not supported in text edit.";
  // The structure check runs only for a document that was recovered or had its cross-reference
  // table rebuilt; one that passes it goes on to the other checks.
  if ((doc.recovered || doc.xref_rebuilt) && !check_structure(doc)) {
    return "This PDF needs repair before its text can be changed safely.";
  }
  auto first = page_object_number(doc, 0);
  if (!first) return std::nullopt;
  const PdfObject page = PdfObject::reference(*first);
  const double rotate = number_or_zero(resolve_reference(doc, get_inherited(doc, page, "Rotate")));
  // What remains after whole quarter turns: 90 and -270 leave 0 and pass, while 45 leaves 45 and
  // is refused.
  const double turn = std::fmod(std::fmod(std::fmod(rotate, 360.0) + 360.0, 360.0), 90.0);
  if (!(turn == 0)) return "Text editing currently supports unrotated PDF pages.";
  if (const Array* annots = dict_get_resolved(doc, page, "Annots").array_if()) {
    for (const PdfObject& a : *annots) {
      const Dictionary* annotation = resolve_reference(doc, a).dict_or_stream_dict();
      if (annotation && dict_get_name(doc, *annotation, "Subtype") == std::optional<std::string_view>("Redact")) {
        return "Apply or remove existing redaction marks before editing text.";
      }
    }
  }
  if (catalog == nullptr) return std::nullopt;
  const PdfObject& form = dict_get(doc, *catalog, "AcroForm");
  const PdfObject& fields = dict_get_resolved(doc, form, "Fields");
  // A missing form or a missing field list is fine. One that is present with the wrong type, or
  // with too many root fields, is refused before the walk.
  if ((!form.is_null() && !form.is_dict_or_stream()) ||
      (!fields.is_null() && (!fields.is_array() || fields.as_array().size() > kInspectMaxFields))) {
    return std::string(kFormStructure);
  }
  if (!dict_get_resolved(doc, form, "XFA").is_null()) return "XFA forms are not supported for text editing.";
  bool signed_found = false;
  if (const Array* list = fields.array_if()) {
    std::unordered_set<uint32_t> visited;
    uint64_t counter = 0;
    for (const PdfObject& f : *list) {
      auto found = scan_text_edit_fields(doc, f, "", 0, visited, counter);
      if (!found) return found.error();
      // The loop goes on after a signed field, so a structure error in a later root field takes
      // precedence over the signature reason.
      signed_found = signed_found || *found;
    }
  }
  if (signed_found || !dict_get(doc, *catalog, "Perms").is_null()) {
    return "Digitally signed PDFs are not supported for text editing.";
  }
  const PdfObject& root = dict_get(doc, *catalog, "StructTreeRoot");
  if (!root.is_null() && structure_root_has_content(doc, root.dict_or_stream_dict()) == 1) {
    return "Editing text in tagged PDFs is unavailable to protect reading order and accessibility.";
  }
  const Bytes content = page_content_bytes_by_number(doc, *first);
  if (estimate_text_chars(content) > kInspectMaxPageChars) return std::string(kTooMuchText);
  if (content.size() < 2 || !has_text_operator(content)) {
    return "This page has no editable text. Scanned pages require OCR.";
  }
  return std::nullopt;
}

json::Object metadata(const Document& doc) {
  const Dictionary* info = nullptr;
  if (const PdfObject* stored = doc.trailer.find("Info")) info = resolve_reference(doc, *stored).dict_or_stream_dict();
  json::Object out;
  const std::pair<const char*, const char*> keys[] = {
      {"title", "Title"},     {"author", "Author"},   {"subject", "Subject"},           {"keywords", "Keywords"},
      {"creator", "Creator"}, {"producer", "Producer"}, {"creationDate", "CreationDate"}, {"modificationDate", "ModDate"}};
  // All eight keys are set even without an Info dictionary, each then holding an empty string, so
  // readers need not test for a missing key.
  for (const auto& [field, key] : keys) out.set(field, info ? decoded(dict_get(doc, *info, key)) : std::string());
  return out;
}

// A document whose page count finds no page while the walks of organisePages find some (a
// Pages entry that names a page, a Count of 0 above real kids): opened as organisePages
// opens it, so the report shows the tool that works instead of refusing the whole document.
// None when the count's refusal stands.
std::optional<OpenedDocument> open_by_organise_walk(const SharedBytes& input, uint64_t max_pages,
                                                    const EngineError& refusal, PageList& walked) {
  // Any other refusal, such as a wrong password or too many pages, must reach the caller
  // unchanged.
  if (refusal.code != ErrorCode::DAMAGED || refusal.message != kNoReadablePages) return std::nullopt;
  auto loaded = load_document(input);
  if (!loaded || loaded->encrypted) return std::nullopt;
  auto count = page_count(*loaded);
  // Both walks have to agree that there is something to work on: the count says 0, yet the counted
  // collection succeeds. Only then is the page list taken.
  if (!count || *count != 0 || !collect_pages_counted(*loaded)) return std::nullopt;
  walked = collect_pages(*loaded);
  // The page limit is applied again here because the normal opening, which is given max_pages, has
  // failed.
  if (walked.empty() || walked.size() > max_pages) return std::nullopt;
  OpenedDocument opened;
  opened.document = std::move(*loaded);
  opened.page_count = walked.size();
  return opened;
}

}  // namespace

tl::expected<json::Object, EngineError> inspect_document(SharedBytes input, const json::Value& options,
                                                         uint64_t max_input_bytes, uint64_t max_pages) {
  // 1. Gates.
  std::optional<std::string> password;
  // Records whether the caller gave a password, for the wording of errors. An empty string or null
  // counts as none; a value of another type counts as given but is not used to open the document.
  bool pp = false;
  if (const json::Object* o = options.object_if()) {
    if (const json::Value* p = o->find("password")) {
      if (p->is_string()) {
        pp = !p->as_string().empty();
        if (!p->as_string().empty()) password = p->as_string();
      } else {
        pp = !p->is_null();
      }
    }
  }
  // A null buffer has length 0 and gets the same error as an empty file.
  const uint64_t length = input ? input->size() : 0;
  if (length == 0) {
    return tl::unexpected(job_error_with_details(ErrorCode::DAMAGED, kJob, "The PDF file is empty (0 bytes).",
                                                 json::Object{{"byteLength", 0}}, false));
  }
  if (length > max_input_bytes) return tl::unexpected(limit_exceeded_error(kJob, "maxInputBytes", max_input_bytes, length));
  auto opened = open_input_document(input, password, kJob, max_pages, pp);
  PageList organise_walk;
  const PageList* walked = nullptr;
  if (!opened) {
    auto by_walk = open_by_organise_walk(input, max_pages, opened.error(), organise_walk);
    // The first error is reported when the fallback finds nothing, so the walk never replaces the
    // reason the document could not be opened.
    if (!by_walk) return tl::unexpected(std::move(opened.error()));
    opened = std::move(*by_walk);
    // From here the walked list stands in for the page count and lookup, which would still find no
    // page in this document.
    walked = &organise_walk;
  }
  const Document& doc = opened->document;
  const Dictionary* catalog = catalog_dict(doc);

  // 2-3. The probe, then the pages: its measures, or a second rounded measure.
  OrganiseProbe probe;
  if (!opened->encrypted) probe = probe_page_management(doc, length, walked);
  json::Array pages;
  std::vector<PageSize> sizes;
  if (probe.succeeded) {
    // The probe's sizes go into the report as fractions. The other branch rounds to whole numbers
    // of at least 1, so the two paths can show different widths for the same box.
    sizes = std::move(probe.sizes);
    for (size_t i = 0; i < sizes.size(); ++i) {
      pages.push_back(json::Value(json::Object{{"pageNumber", static_cast<uint64_t>(i + 1)},
                                               {"width", json_number(sizes[i].width)},
                                               {"height", json_number(sizes[i].height)},
                                               {"rotation", page_rotation_of(doc, sizes[i].number)}}));
    }
  } else {
    // Unlike in the probe, a page that cannot be measured fails the whole job here, as the report
    // has no other source for its pages.
    if (auto measured = measure_pages(doc, opened->page_count, sizes, walked); !measured) {
      return tl::unexpected(classify_engine_error(kJob, measured.error(), pp));
    }
    for (size_t i = 0; i < sizes.size(); ++i) {
      pages.push_back(json::Value(json::Object{{"pageNumber", static_cast<uint64_t>(i + 1)},
                                               {"width", rounded_size(sizes[i].width)},
                                               {"height", rounded_size(sizes[i].height)},
                                               {"rotation", page_rotation_of(doc, sizes[i].number)}}));
    }
  }

  // 4. Flags from the catalog.
  auto present = [&](std::string_view key) { return catalog && !dict_get(doc, *catalog, key).is_null(); };
  const bool tagged = present("StructTreeRoot");
  const bool marked = present("MarkInfo");
  const bool outlines = present("Outlines");
  const bool xfa = has_xfa(doc);

  // 5-7. Signatures, bookmarks, the readForm run.
  json::Object signature_report = signatures(doc, sizes);
  const uint64_t top_level = top_level_bookmarks(doc, catalog);
  FormRun form = run_read_form(input, doc, sizes, options);
  // The fillForm gates on the opened document: signed, certified or beyond its limits.
  std::optional<std::string> fill_refusal;
  if (!opened->encrypted) fill_refusal = fill_form_refusal(doc, opened->page_count);

  // 8-10. The capabilities.
  const std::optional<std::string> text_edit = text_edit_refusal(doc, opened->encrypted, catalog);
  json::Value organise;
  if (opened->encrypted) {
    organise = refused(kRefuseEncrypted);
  } else if (!probe.succeeded) {
    // The probe gave no verdict, so no reason is set, in contrast to the refusals below.
    organise = json::Value(json::Object{
        {"supported", false}, {"rotationOnly", false}, {"limitedChanges", false}, {"subsetSupported", true}});
  } else {
    json::Object o{{"supported", !probe.refusal.has_value()}};
    if (probe.refusal) o.set("reason", *probe.refusal);
    o.set("rotationOnly", probe.rotation_only);
    // Rotation only is also a limited change. An untagged document therefore gives false, false
    // and true for the three flags; a rotation-only one gives true, true and false.
    o.set("limitedChanges", probe.rotation_only || probe.limited_changes);
    o.set("subsetSupported", !probe.rotation_only && (!probe.limited_changes || probe.subset_supported));
    organise = json::Value(std::move(o));
  }
  json::Value fill;
  // The order sets which reason is shown: XFA first, then the readForm error, then the fillForm
  // gates, and a lack of editable fields last.
  if (xfa) {
    fill = refused("XFA forms are not supported.");
  } else if (form.error) {
    fill = refused(*form.error);
  } else if (fill_refusal) {
    fill = refused(*fill_refusal);
  } else {
    fill = form.editable > 0 ? supported() : refused("This PDF has no editable AcroForm fields.");
  }
  json::Object capabilities;
  capabilities.set("inspect", supported());
  capabilities.set("extractText", supported());
  capabilities.set("search", supported());
  capabilities.set("renderPage", supported());
  capabilities.set("replaceText", text_edit ? refused(*text_edit) : supported());
  capabilities.set("redact", supported());
  capabilities.set("protect", supported());
  capabilities.set("unprotect", opened->encrypted ? supported() : refused("This PDF is not password-protected."));
  capabilities.set("compress", supported());
  capabilities.set("organisePages", std::move(organise));
  capabilities.set("readForm", form.error ? refused(*form.error) : supported());
  capabilities.set("fillForm", std::move(fill));
  capabilities.set("searchablePdf", supported());

  // Taken before the field array is moved into the report.
  const uint64_t field_count = form.fields.size();
  json::Object report = json::Object{{"ok", true}, {"job", json::Value(kJob)}};
  report.set("byteLength", length);
  report.set("pageCount", opened->page_count);
  report.set("pages", std::move(pages));
  // A document that needs a password it was not given has already ended in an error, so these two
  // values are fixed for any report that gets this far.
  report.set("encryption", json::Object{{"encrypted", opened->encrypted},
                                        {"needsPassword", false},
                                        {"authenticated", true},
                                        {"cipher", json::Value(opened->cipher)}});
  report.set("forms", json::Object{{"hasForm", xfa || field_count > 0},
                                   {"fieldCount", field_count},
                                   {"editableFieldCount", form.editable},
                                   {"hasXfa", xfa},
                                   {"fields", std::move(form.fields)}});
  report.set("tags", json::Object{{"tagged", tagged}, {"marked", marked}});
  report.set("signatures", std::move(signature_report));
  // An Outlines entry without items still counts as having bookmarks, with a top-level count of 0.
  report.set("bookmarks", json::Object{{"hasBookmarks", outlines || top_level > 0}, {"topLevelCount", top_level}});
  report.set("metadata", metadata(doc));
  report.set("capabilities", std::move(capabilities));
  report.set("contentTrust", build_content_trust());
  return report;
}

}  // namespace tesk::pdf

// organisePages: request reading, the page plan and legacy actions, opening and checking
// every input, the in-place rotation of tagged documents, the tag mode and the rebuild call.
#include "organise/organise.hpp"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <map>
#include <set>
#include <utility>

#include "core/crypto_handler.hpp"
#include "core/pages.hpp"
#include "core/parser_checks.hpp"
#include "core/parser_load.hpp"
#include "organise/organise_rebuild.hpp"

namespace tesk::pdf {

namespace {

// Turns a JSON page request into an ordered list of planned pages, then writes a new PDF from that
// list or returns the first error found. organise_pages_job reads the request and hands it to
// organise_pages, which opens the primary and the sources, builds the plan, decides what happens
// to the tags and either rotates a copy in place or calls the rebuild. Bad page numbers and angles
// travel inside the plan as a problem text and are reported late, so the order of the checks
// decides which error the caller sees. Page numbers are 1-based in requests and 0-based in the
// plan.
constexpr uint64_t kMaxSigned64 = static_cast<uint64_t>(INT64_MAX);

constexpr std::string_view kEmptyFileError = "The PDF file is empty (0 bytes).";
constexpr std::string_view kNotPdfError = "The file is not a valid PDF or the header is corrupt.";
constexpr std::string_view kNoReadablePagesError = "This PDF has no readable pages.";
constexpr std::string_view kNoSourcePagesError = "This PDF has no pages to organise.";
constexpr LimitMessage kEmptySourceErrorText = LimitMessage("Select a PDF with up to ")
                                                   .then(kOrganiseMaxPages)
                                                   .then(" pages and ")
                                                   .then(kOrganiseMaxCombinedBytes / kMessageMegabyte)
                                                   .then(" MB.");
constexpr std::string_view kEmptySourceError = kEmptySourceErrorText.view();
constexpr LimitMessage kPageManagementRangeErrorText =
    LimitMessage("Page management supports PDFs with 1 to ").then(kOrganiseMaxPages).then(" pages.");
constexpr std::string_view kPageManagementRangeError = kPageManagementRangeErrorText.view();
constexpr LimitMessage kCombinedSizeErrorText = LimitMessage("The combined input PDFs must be smaller than ")
                                                    .then(kOrganiseMaxCombinedBytes / kMessageMegabyte)
                                                    .then(" MB.");
constexpr std::string_view kCombinedSizeError = kCombinedSizeErrorText.view();
constexpr std::string_view kUniqueSourceError = "Choose a unique source PDF.";
// The two limits are doubles and are cast to whole numbers for the text. The present values, 10
// and 14400, lose nothing; a fractional limit would be shown cut.
constexpr LimitMessage kBlankSizeErrorText = LimitMessage("Choose a blank page size between ")
                                                 .then(static_cast<uint64_t>(kBlankPageMinSize))
                                                 .then(" and ")
                                                 .then(static_cast<uint64_t>(kBlankPageMaxSize))
                                                 .then(" points.");
constexpr std::string_view kBlankSizeError = kBlankSizeErrorText.view();
constexpr std::string_view kPasswordRequiredError = "This PDF requires a password to open.";
constexpr std::string_view kWrongPasswordError = "The password is incorrect for this PDF.";
constexpr std::string_view kTaggedRotateOnlyError =
    "Tagged PDFs can be rotated, but other page changes are not supported yet.";
constexpr std::string_view kTaggedSubsetError =
    "This tagged PDF can be reordered, rotated, or have pages deleted or extracted; inserting other PDFs is not "
    "supported yet.";
constexpr std::string_view kTaggedNoSubsetError =
    "This tagged PDF can be reordered, rotated or given blank pages; inserting other PDFs, deleting and extracting "
    "pages are not supported yet.";
constexpr std::string_view kPagesNotArrayError = "pages must be an array.";
constexpr std::string_view kInvalidPageSpecError = "Invalid page specification in pages[].";

// Shared by organise_pages and open_organise_document, so a null buffer and one of zero length
// give the same error, with a byteLength of 0.
EngineError empty_file_error() {
  return engine_error(ErrorCode::DAMAGED, std::string(kEmptyFileError), false,
                      json::Object{{"job", json::Value(kOrganiseJob)}, {"byteLength", 0}});
}

// ---- reading the options ----

const json::Value* first_present(const json::Object& o, std::initializer_list<std::string_view> keys) {
  // The order of the keys is their priority, and the type of the value is not looked at. With
  // {"sourceId": 5, "source": "b"} the 5 is returned and "b" is not seen, so read_plan_entry keeps
  // the primary source.
  for (std::string_view k : keys) {
    if (const json::Value* v = o.find(k)) return v;
  }
  return nullptr;
}

// Accepts 0 to 2^63 - 1, the range in which a cast to int64_t keeps the value. Larger unsigned
// numbers fail here and are not negative either, so callers treat them like a value of the wrong
// type.
bool is_small_uint(const json::Value& v) { return v.is_uint() && v.as_uint() <= kMaxSigned64; }

// Reads one element of the plan. It fails for an element that is not an object and for a page
// position below the first page; other unreadable values are passed over and leave the entry's
// defaults. Whether the page exists is checked later, in organise_pages, once the page counts are
// known.
tl::expected<PagePlanEntry, EngineError> read_plan_entry(const json::Value& element) {
  const json::Object* o = element.object_if();
  if (!o) return tl::unexpected(job_error(ErrorCode::INVALID_INPUT, kOrganiseJob, kInvalidPageSpecError));
  PagePlanEntry entry;
  entry.source_key = std::string(kPrimarySource);
  if (const json::Value* s = first_present(*o, {"sourceId", "sourceKey", "source"}); s && s->is_string()) {
    const std::string& text = s->as_string();
    if (!text.empty() && text != "original") entry.source_key = text;
  }
  // A blank page has no position in a source, so its page keys are not read and a negative one
  // there is no error.
  if (entry.source_key != kBlankSource) {
    bool found = false;
    // pageIndex is 0-based and wins over the 1-based keys. A negative value is refused, while a
    // string, a fraction or a number above 2^63 - 1 leaves found unset and lets the 1-based keys
    // decide.
    if (const json::Value* index = o->find("pageIndex")) {
      if (is_small_uint(*index)) {
        entry.page_index = index->as_uint();
        found = true;
      } else if (index->is_negint()) {
        return tl::unexpected(job_error(ErrorCode::INVALID_INPUT, kOrganiseJob, kInvalidPageSpecError));
      }
    }
    if (!found) {
      if (const json::Value* n = first_present(*o, {"page", "sourcePageNumber", "pageNumber"})) {
        // Page 3 becomes index 2. The test for at least 1 must come before the subtraction,
        // because 0 - 1 would wrap to the largest unsigned value.
        if (is_small_uint(*n) && n->as_uint() >= 1) {
          entry.page_index = n->as_uint() - 1;
        } else if (n->is_negint() || (n->is_uint() && n->as_uint() == 0)) {
          return tl::unexpected(job_error(ErrorCode::INVALID_INPUT, kOrganiseJob, kInvalidPageSpecError));
        }
      }
    }
  }
  if (const json::Value* r = first_present(*o, {"rotationDelta", "rotation", "rotate"})) {
    // The low 32 bits, as the page apps have always sent them.
    if (is_small_uint(*r)) {
      // For example 4294967386, which is 2^32 + 90, is read as 90. No quarter-turn check happens
      // here; build_page_plan does that.
      entry.rotation = static_cast<int32_t>(static_cast<uint32_t>(r->as_uint()));
    } else if (r->is_negint()) {
      // Going through unsigned types makes the cut plain modular arithmetic: -90 stays -90, and
      // -4294967206, which is 90 - 2^32, becomes 90.
      entry.rotation = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(r->as_negint())));
    }
  }
  // Sizes are taken as they come. build_page_plan fills in a default for a missing one, and
  // organise_pages checks the range for blank pages only.
  if (const json::Value* w = o->find("width")) entry.width = w->number_if();
  if (const json::Value* h = o->find("height")) entry.height = h->number_if();
  return entry;
}

// ---- the plan ----

PlannedPage primary_page(uint64_t index, int32_t rotation = 0) {
  PlannedPage p;
  p.source_key = std::string(kPrimarySource);
  p.page_index = index;
  p.rotation = rotation;
  return p;
}

// Covers first up to but not including end, in 0-based indexes. An end at or below first gives an
// empty plan, and the guard in reserve stops the unsigned subtraction from wrapping.
std::vector<PlannedPage> planned_pages_for_range(uint64_t first, uint64_t end, int32_t rotation) {
  std::vector<PlannedPage> out;
  out.reserve(end > first ? end - first : 0);
  for (uint64_t i = first; i < end; ++i) out.push_back(primary_page(i, rotation));
  return out;
}

// Converts 1-based numbers to 0-based indexes without failing on a bad one: it becomes -1 in its
// place, so order, length and duplicates are kept. With three pages, {3, 9, 1} becomes {2, -1, 0}.
// Only an empty list or one above kOrganiseMaxPages is an error.
tl::expected<std::vector<int64_t>, EngineError> checked_page_numbers(const std::vector<int64_t>& numbers,
                                                                     uint64_t page_count, bool password_provided) {
  if (numbers.empty() || numbers.size() > kOrganiseMaxPages) {
    return tl::unexpected(JobErrors{kOrganiseJob, password_provided}.flagged(ErrorCode::DAMAGED, kKeepPagesError));
  }
  std::vector<int64_t> out;
  out.reserve(numbers.size());
  for (int64_t n : numbers) {
    out.push_back(n >= 1 && static_cast<uint64_t>(n) <= page_count ? n - 1 : -1);
  }
  return out;
}

// Takes the output of checked_page_numbers. A -1 wraps to the largest uint64_t as page_index,
// which matches no real page, and the problem text set with it makes organise_pages refuse the
// plan before the rebuild.
std::vector<PlannedPage> planned_pages_for_indexes(const std::vector<int64_t>& checked) {
  std::vector<PlannedPage> out;
  out.reserve(checked.size());
  for (int64_t i : checked) {
    PlannedPage p = primary_page(static_cast<uint64_t>(i));
    if (i < 0) p.problem = kPageNumbersProblem;
    out.push_back(std::move(p));
  }
  return out;
}

// The range is 0-based but the numbers to leave out are 1-based, hence the i + 1. Numbers outside
// the range match nothing: with three pages, {2, 99} leaves indexes 0 and 2.
std::vector<PlannedPage> planned_pages_except(uint64_t first, uint64_t end, const std::set<int64_t>& numbers) {
  std::vector<PlannedPage> out;
  for (uint64_t i = first; i < end; ++i) {
    if (!numbers.count(static_cast<int64_t>(i + 1))) out.push_back(primary_page(i));
  }
  return out;
}

// True for multiples of 90 in either direction: -450 leaves -90, which becomes 270 and passes,
// while 45 fails. The remainder is taken before the addition, so no int64_t input can overflow.
bool quarter_turn(int64_t angle) {
  int64_t n = angle % 360;
  if (n < 0) n += 360;
  return n % 90 == 0;
}

// Plans each page of the primary in its original place and gives the angle to the selected ones;
// an absent or empty selection means all pages. An angle that is not a quarter turn is recorded as
// a problem on the selected pages, so it causes no error when none is selected.
std::vector<PlannedPage> rotate_plan(const OrganiseRequest& request, uint64_t page_count) {
  const int64_t angle = request.legacy_rotation.value_or(kLegacyDefaultRotation);
  const bool valid = quarter_turn(angle);
  // Reduced in 64 bits: the angle is never cut to 32 bits first.
  const int32_t rotation = valid ? normalise_rotation(angle) : static_cast<int32_t>(angle);
  std::set<uint64_t> selected;
  const bool all = !request.page_numbers || request.page_numbers->empty();
  if (!all) {
    // Numbers outside the document are skipped here, whereas reorder and extract turn them into a
    // page problem. The set makes a repeated number count once, so a page is not turned twice.
    for (int64_t n : *request.page_numbers) {
      if (n >= 1 && static_cast<uint64_t>(n) <= page_count) selected.insert(static_cast<uint64_t>(n - 1));
    }
  }
  std::vector<PlannedPage> out;
  out.reserve(page_count);
  for (uint64_t i = 0; i < page_count; ++i) {
    PlannedPage p = primary_page(i);
    if (all || selected.count(i)) {
      p.rotation = rotation;
      if (!valid) p.problem = kRotationProblem;
    }
    out.push_back(std::move(p));
  }
  return out;
}

// ---- opening and checking ----

bool needs_repair(const Document& doc) { return (doc.recovered || doc.xref_rebuilt) && !check_structure(doc); }

// Picks the error for an encrypted input; no outcome here lets the document through. For the
// primary, a password that opens it gives "unsupported", a wrong one WRONG_PASSWORD, and a missing
// or empty one usually PASSWORD_REQUIRED. A source is refused as unsupported without reading its
// security handler.
EngineError encrypted_error(const Document& doc, const std::optional<std::string>& password, bool is_primary,
                            const JobErrors& errors) {
  auto unsupported = [&] { return errors.flagged(ErrorCode::UNSUPPORTED, kRefuseEncrypted); };
  if (!is_primary) return unsupported();
  auto handler = read_security_handler(doc);
  // Reading the handler can fail or can succeed with nothing in it, and both end as a null h. The
  // cipher is then reported as "Standard", and a password that was given counts as wrong.
  const SecurityHandler* h = handler && *handler ? &**handler : nullptr;
  const std::string cipher = h ? cipher_description(*h) : "Standard";
  if (password && !password->empty()) {
    if (h && authenticate_password(*h, *password)) return unsupported();
    return engine_error(ErrorCode::WRONG_PASSWORD, std::string(kWrongPasswordError), true,
                        json::Object{{"job", json::Value(kOrganiseJob)},
                                     {"encrypted", true},
                                     {"needsPassword", true},
                                     {"cipher", json::Value(cipher)}});
  }
  // Without a password the empty one is tried. Only an access value of 2 leads to the unsupported
  // error; a different access value, or no match, still asks for a password.
  if (h) {
    auto key = authenticate_password(*h, "");
    if (key && key->access == 2) return unsupported();
  }
  return engine_error(ErrorCode::PASSWORD_REQUIRED, std::string(kPasswordRequiredError), true,
                      json::Object{{"job", json::Value(kOrganiseJob)},
                                   {"encrypted", true},
                                   {"needsPassword", true},
                                   {"authenticated", false},
                                   {"cipher", json::Value(cipher)}});
}

// Checks an opened document's page list (steps shared by the primary and the sources).
std::optional<EngineError> check_page_list(const Document& doc, const PageList& pages, uint64_t max_pages,
                                           std::optional<EngineError> no_pages) {
  // An empty list is blamed on damage first: if the loader had to recover the file and its
  // structure check fails, the repair error replaces the caller's no_pages error.
  if (pages.empty()) {
    if (needs_repair(doc)) return organise_unsupported_error(kRefuseNeedsRepair);
    return no_pages;
  }
  // This is the limit of the job. The fixed kOrganiseMaxPages is applied separately, in
  // check_counted_pages and to the finished plan.
  if (pages.size() > max_pages) return page_limit_error(kOrganiseJob, max_pages, pages.size());
  return std::nullopt;
}

// A source's count is that of its lenient page list; the primary's that of the counted one.
std::optional<EngineError> check_counted_pages(const Document& doc, std::optional<uint64_t> listed,
                                               const JobErrors& errors) {
  // The counted walk has to succeed for a source as well, although the size of its already
  // collected list is the one compared with the limit.
  auto counted = collect_pages_counted(doc);
  if (!counted) return errors.flagged(ErrorCode::DAMAGED, counted.error());
  if (listed.value_or(counted->size()) > kOrganiseMaxPages) {
    return errors.flagged(ErrorCode::DAMAGED, kPageManagementRangeError);
  }
  return std::nullopt;
}

// "tags" follows what happens to the tree: reported exactly when the primary has one and
// the output has none.
// "bookmarks_to_removed_pages" only when the rebuild really left a bookmark out.
void changed_items(const PreservationReport& report, bool tree_dropped, bool bookmarks_removed,
                   OrganiseResult& result) {
  // Both entries are reported for any successful run, even one whose plan leaves the pages as they
  // were.
  result.changed = {"page_tree", "page_order_or_rotation"};
  if (report.has_struct_tree_root && tree_dropped) result.dropped.push_back("tags");
  if (bookmarks_removed) result.dropped.push_back("bookmarks_to_removed_pages");
}

// The opened documents with their page lists. source_pages[i] belongs to sources[i], so both
// vectors must grow together and keep the same order. The documents are moved out for the rebuild,
// so anything needed from them has to be read before that.
struct OpenedInputs {
  Document primary;
  PageList primary_pages;
  std::vector<OrganiseSource> sources;
  std::vector<PageList> source_pages;
};

// Handles a tagged primary whose pages all stay in place, with no sources. It edits Rotate on a
// clone and leaves the structure tree alone, which is why no dropped tags are reported. A problem
// on any planned page gives the rotate-only error here, not the problem's own text.
tl::expected<OrganiseResult, EngineError> rotate_tagged_in_place(OpenedInputs& in,
                                                                 const std::vector<PlannedPage>& plan,
                                                                 const PreservationReport& report,
                                                                 const JobLimits& limits, const JobErrors& errors) {
  if (std::any_of(plan.begin(), plan.end(), [](const PlannedPage& p) { return p.problem.has_value(); })) {
    return tl::unexpected(errors.flagged(ErrorCode::UNSUPPORTED, kTaggedRotateOnlyError));
  }
  Document copy = clone_document(in.primary);
  flatten_page_tree(copy);
  // The list is collected from the copy after its tree has been flattened, so it describes the
  // pages that are edited below and then written. Plan entry i belongs to pages[i] because the
  // caller has established the identity order.
  const PageList pages = collect_pages(copy);
  for (size_t i = 0; i < plan.size() && i < pages.size(); ++i) {
    // A page with no turn is skipped before object_for_update, so it is not opened for change.
    if (plan[i].rotation == 0) continue;
    ObjectEntry* entry = object_for_update(copy, pages[i]);
    Dictionary* page = entry ? entry->object.dict_or_stream_dict_mut() : nullptr;
    if (!page) continue;
    const int64_t current = dict_get_integer(copy, *page, "Rotate").value_or(0);
    // The planned angle is added to the rotation the page already has. Reducing the current value
    // first keeps the sum small whatever the file contains: a stored 630 becomes 270, and a turn
    // of 180 passes 450 to normalise_rotation.
    dict_set(*page, "Rotate", PdfObject::integer(normalise_rotation(current % 360 + plan[i].rotation)));
  }
  remove_acroform_xfa(copy);
  OrganiseResult result;
  changed_items(report, false, false, result);
  result.document = write_organised_document(copy);
  if (result.document.size() > limits.max_output_bytes) {
    return tl::unexpected(
        limit_exceeded_error(kOrganiseJob, "maxOutputBytes", limits.max_output_bytes, result.document.size()));
  }
  result.page_count = plan.size();
  return result;
}

// Stops at UINT64_MAX where a plain sum would wrap to a small number and slip under the combined
// size limit.
uint64_t saturating_add(uint64_t a, uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

}  // namespace

// An empty array gives an empty list, not nullopt; build_page_plan treats the two alike for each
// action.
std::optional<std::vector<int64_t>> read_integer_list(const json::Value* value) {
  if (!value || !value->is_array()) return std::nullopt;
  const json::Array& a = value->as_array();
  std::vector<int64_t> out;
  out.reserve(a.size());
  for (size_t i = 0; i < a.size(); ++i) {
    const json::Value item = a.at(i);
    if (is_small_uint(item)) {
      out.push_back(static_cast<int64_t>(item.as_uint()));
    } else if (item.is_negint()) {
      out.push_back(item.as_negint());
    } else {
      // One bad element replaces the whole list, so [2, "x"] becomes {-1}. Reorder and extract
      // then report a page number problem, while for delete and rotate the -1 matches no page.
      return std::vector<int64_t>{-1};
    }
  }
  return out;
}

// Moves the input, sources and password in before looking at the options, so they are kept even
// when the options are not an object. The errors come from the plan alone: not an array, or an
// element that read_plan_entry refuses. Other fields of the wrong type are left unset.
tl::expected<OrganiseRequest, EngineError> read_organise_request(const json::Value& options, SharedBytes input,
                                                                 std::vector<JobSource> sources,
                                                                 std::optional<std::string> password) {
  OrganiseRequest request;
  request.input = std::move(input);
  request.sources = std::move(sources);
  request.password = std::move(password);
  const json::Object* o = options.object_if();
  if (!o) return request;
  if (const json::Value* plan = first_present(*o, {"plan", "pages"})) {
    const json::Array* items = plan->array_if();
    if (!items) return tl::unexpected(job_error(ErrorCode::INVALID_INPUT, kOrganiseJob, kPagesNotArrayError));
    std::vector<PagePlanEntry> entries;
    // The reservation is capped at one entry above the page limit, so a huge array does not
    // reserve memory by its length alone. Longer plans are still read in full and are refused in
    // build_page_plan.
    entries.reserve(std::min<size_t>(items->size(), kOrganiseMaxPages + 1));
    for (size_t i = 0; i < items->size(); ++i) {
      auto entry = read_plan_entry(items->at(i));
      if (!entry) return tl::unexpected(std::move(entry.error()));
      entries.push_back(std::move(*entry));
    }
    request.plan = std::move(entries);
  }
  if (const json::Value* action = o->find("action"); action && action->is_string()) request.action = action->as_string();
  request.page_numbers = read_integer_list(o->find("pageNumbers"));
  request.order = read_integer_list(o->find("order"));
  // Unlike the rotation of a plan entry, this angle keeps its 64 bits. If it stays unset,
  // rotate_plan uses 90 degrees.
  if (const json::Value* r = first_present(*o, {"rotation", "rotate", "angle"})) {
    if (is_small_uint(*r)) {
      request.legacy_rotation = static_cast<int64_t>(r->as_uint());
    } else if (r->is_negint()) {
      request.legacy_rotation = r->as_negint();
    }
  }
  return request;
}

// An explicit plan wins, and the action is then ignored; otherwise the legacy action is turned
// into the same kind of list. The errors returned here concern an empty or too long selection. Bad
// angles and numbers are stored as problems, and page indexes of an explicit plan are not compared
// with the page counts until organise_pages.
tl::expected<std::vector<PlannedPage>, EngineError> build_page_plan(const OrganiseRequest& request,
                                                                    uint64_t primary_page_count,
                                                                    const std::vector<OrganiseSource>& sources,
                                                                    bool password_provided) {
  const JobErrors errors{kOrganiseJob, password_provided};
  if (request.plan) {
    if (request.plan->empty() || request.plan->size() > kOrganiseMaxPages) {
      return tl::unexpected(errors.flagged(ErrorCode::DAMAGED, kKeepPagesError));
    }
    std::vector<PlannedPage> out;
    out.reserve(request.plan->size());
    for (const PagePlanEntry& e : *request.plan) {
      PlannedPage p;
      // Applies the same mapping as read_plan_entry, so a request filled in directly also ends
      // with the primary key for an empty or "original" source.
      p.source_key = e.source_key.empty() || e.source_key == "original" ? std::string(kPrimarySource) : e.source_key;
      p.page_index = e.page_index;
      p.width = e.width.value_or(kDefaultPageWidth);
      p.height = e.height.value_or(kDefaultPageHeight);
      if (quarter_turn(e.rotation)) {
        p.rotation = normalise_rotation(e.rotation);
      } else {
        // The raw angle is kept beside the problem. It does not reach the output, because a plan
        // with a problem is refused before anything is written.
        p.rotation = e.rotation;
        p.problem = kRotationProblem;
      }
      out.push_back(std::move(p));
    }
    return out;
  }
  // No action means reorder, and reorder without an order keeps the pages in place, so an empty
  // options object selects the whole primary.
  const std::string action = request.action.value_or("reorder");
  auto identity = [&] { return planned_pages_for_range(0, primary_page_count, 0); };
  if (action == "reorder") {
    // The order need not name each page once: {3, 1} on three pages plans two pages, and a
    // repeated number plans a page twice. For tagged documents organise_pages restricts this
    // further.
    if (!request.order || request.order->empty()) return identity();
    auto checked = checked_page_numbers(*request.order, primary_page_count, password_provided);
    if (!checked) return tl::unexpected(std::move(checked.error()));
    return planned_pages_for_indexes(*checked);
  }
  if (action == "reverse") {
    auto plan = identity();
    std::reverse(plan.begin(), plan.end());
    return plan;
  }
  if (action == "delete") {
    if (!request.page_numbers || request.page_numbers->empty()) return identity();
    const std::set<int64_t> numbers(request.page_numbers->begin(), request.page_numbers->end());
    auto plan = planned_pages_except(0, primary_page_count, numbers);
    // Leaving out every page would produce a PDF with no pages, so it is refused here. A delete
    // with no numbers has already returned the full plan above.
    if (plan.empty()) return tl::unexpected(errors.flagged(ErrorCode::DAMAGED, kKeepPagesError));
    return plan;
  }
  if (action == "extract") {
    static const std::vector<int64_t> kNone;
    // A missing list is passed on as an empty one, which checked_page_numbers refuses. Extract has
    // no fallback to the full document, unlike reorder and delete.
    auto checked = checked_page_numbers(request.page_numbers ? *request.page_numbers : kNone, primary_page_count,
                                        password_provided);
    if (!checked) return tl::unexpected(std::move(checked.error()));
    return planned_pages_for_indexes(*checked);
  }
  if (action == "rotate") return rotate_plan(request, primary_page_count);
  if (action == "merge") {
    // All primary pages come first, then the pages of each source in the order of the sources: 3
    // primary pages and a source of 2 give 5 entries. The total is not limited here;
    // organise_pages checks it.
    auto plan = identity();
    for (const OrganiseSource& s : sources) {
      const uint64_t count = collect_pages(s.document).size();
      for (uint64_t i = 0; i < count; ++i) {
        PlannedPage p;
        p.source_key = s.key;
        p.page_index = i;
        plan.push_back(std::move(p));
      }
    }
    return plan;
  }
  // An unknown action is not an error and keeps the primary's pages in order.
  return identity();
}

// Compares positions only, so a leading part of the document and an empty plan also return true;
// callers must compare the length themselves. Rotations and problems are not looked at.
bool is_identity_primary_plan(const std::vector<PlannedPage>& plan) {
  for (size_t i = 0; i < plan.size(); ++i) {
    if (plan[i].source_key != kPrimarySource || plan[i].page_index != i) return false;
  }
  return true;
}

// Keeps order and duplicates and skips blank and source pages: a plan of 2, blank, 0, 2 gives {2,
// 0, 2}. The tag rules in organise_pages need both, to detect the original order and repeated
// pages.
std::vector<uint64_t> primary_page_indexes(const std::vector<PlannedPage>& plan) {
  std::vector<uint64_t> out;
  for (const PlannedPage& p : plan) {
    if (p.source_key == kPrimarySource) out.push_back(p.page_index);
  }
  return out;
}

// Removes the XFA entry and leaves the other AcroForm entries in place. The form may be a
// dictionary inside the catalog or a reference to another object, and the object that really holds
// it is the one updated. A missing catalog, form or target leaves the document unchanged.
void remove_acroform_xfa(Document& doc) {
  auto root = root_object_number(doc.trailer);
  if (!root) return;
  ObjectEntry* catalog_entry = nullptr;
  if (auto it = doc.objects.find(*root); it != doc.objects.end() && it->second.object.dict_or_stream_dict()) {
    const PdfObject* acroform = it->second.object.dict_or_stream_dict()->find("AcroForm");
    if (!acroform) return;
    if (acroform->is_dict()) {
      catalog_entry = object_for_update(doc, *root);
      // The form is looked up again through the entry opened for update, since acroform is a
      // read-only pointer obtained before that step.
      dict_remove(*catalog_entry->object.dict_or_stream_dict_mut()->find_mut("AcroForm")->dict_if_mut(), "XFA");
      return;
    }
    if (const Reference* r = acroform->reference_if()) {
      // The number is copied out because r points into an object of the document, and nothing
      // should depend on it once an object is opened for update.
      const uint32_t number = r->number;
      auto target = doc.objects.find(number);
      if (target == doc.objects.end() || !target->second.object.dict_or_stream_dict()) return;
      ObjectEntry* entry = object_for_update(doc, number);
      dict_remove(*entry->object.dict_or_stream_dict_mut(), "XFA");
    }
  }
}

// Returns a document only when it is not encrypted, so the code after it needs no decryption. The
// password merely helps to choose the error. A missing header has its own message; other load
// failures use the loader's text.
tl::expected<Document, EngineError> open_organise_document(const SharedBytes& bytes,
                                                           const std::optional<std::string>& password,
                                                           bool is_primary, bool password_provided) {
  const JobErrors errors{kOrganiseJob, password_provided};
  if (!bytes || bytes->empty()) return tl::unexpected(empty_file_error());
  auto loaded = load_document(bytes);
  if (!loaded) {
    if (loaded.error() == LoadError::MissingHeader) {
      return tl::unexpected(errors.flagged(ErrorCode::DAMAGED, kNotPdfError));
    }
    return tl::unexpected(errors.flagged(ErrorCode::DAMAGED, load_error_message(loaded.error())));
  }
  if (!loaded->encrypted) return std::move(*loaded);
  return tl::unexpected(encrypted_error(*loaded, password, is_primary, errors));
}

// Runs the checks in a fixed order, and the first failure is what the caller gets: primary,
// combined size, sources, preservation refusals, page counts, plan, source keys, tag rules, single
// pages. Moving a check changes the error for inputs that fail several. The rebuild gives up the
// documents, so it comes last.
tl::expected<OrganiseResult, EngineError> organise_pages(OrganiseRequest request, const JobLimits& limits) {
  const JobErrors errors{kOrganiseJob, request.password && !request.password->empty()};
  const uint64_t primary_bytes = request.input ? request.input->size() : 0;
  if (primary_bytes == 0) return tl::unexpected(empty_file_error());
  if (primary_bytes > limits.max_input_bytes) {
    return tl::unexpected(limit_exceeded_error(kOrganiseJob, "maxInputBytes", limits.max_input_bytes, primary_bytes));
  }
  OpenedInputs in;
  auto primary = open_organise_document(request.input, request.password, true, errors.password_provided);
  if (!primary) return tl::unexpected(std::move(primary.error()));
  in.primary = std::move(*primary);
  in.primary_pages = collect_pages(in.primary);
  if (auto e = check_page_list(in.primary, in.primary_pages, limits.max_pages,
                               engine_error(ErrorCode::DAMAGED, std::string(kNoReadablePagesError), false,
                                            json::Object{{"job", json::Value(kOrganiseJob)}, {"pageCount", 0}}))) {
    return tl::unexpected(std::move(*e));
  }

  // The combined size is known before any source is parsed: check it first, so that no
  // more than the allowed total is ever held as parsed documents.
  uint64_t combined = primary_bytes;
  // A source without bytes counts as 0 here and is refused in the loop below, after the total has
  // been judged.
  for (const JobSource& s : request.sources) combined = saturating_add(combined, s.bytes ? s.bytes->size() : 0);
  if (combined > kOrganiseMaxCombinedBytes) {
    return tl::unexpected(errors.flagged(ErrorCode::DAMAGED, kCombinedSizeError));
  }

  for (JobSource& s : request.sources) {
    const uint64_t size = s.bytes ? s.bytes->size() : 0;
    if (size == 0) return tl::unexpected(errors.flagged(ErrorCode::DAMAGED, kEmptySourceError));
    if (size > limits.max_input_bytes) {
      return tl::unexpected(limit_exceeded_error(kOrganiseJob, "maxInputBytes", limits.max_input_bytes, size));
    }
    // Sources are opened without a password: the one in the request belongs to the primary.
    // errors.password_provided still describes the request as a whole.
    auto doc = open_organise_document(s.bytes, std::nullopt, false, errors.password_provided);
    if (!doc) return tl::unexpected(std::move(doc.error()));
    PageList pages = collect_pages(*doc);
    if (auto e =
            check_page_list(*doc, pages, limits.max_pages, errors.flagged(ErrorCode::DAMAGED, kNoSourcePagesError))) {
      return tl::unexpected(std::move(*e));
    }
    // The bytes stay with the document because the preservation check below needs their size. The
    // page list is pushed in the same pass to keep the two vectors aligned.
    in.sources.push_back(OrganiseSource{s.key, s.bytes, std::move(*doc)});
    in.source_pages.push_back(std::move(pages));
  }

  const PreservationReport report = check_page_preservation(in.primary, primary_bytes);
  // The refusal of the primary is reported before the sources are examined, and their reports are
  // kept in source order for the tag decision.
  if (report.refusal) return tl::unexpected(organise_unsupported_error_from_text(*report.refusal));
  std::vector<PreservationReport> source_reports;
  source_reports.reserve(in.sources.size());
  for (const OrganiseSource& s : in.sources) {
    source_reports.push_back(check_page_preservation(s.document, s.bytes->size()));
    if (source_reports.back().refusal) {
      return tl::unexpected(organise_unsupported_error_from_text(*source_reports.back().refusal));
    }
  }

  if (auto e = check_counted_pages(in.primary, std::nullopt, errors)) return tl::unexpected(std::move(*e));
  for (size_t i = 0; i < in.sources.size(); ++i) {
    if (auto e = check_counted_pages(in.sources[i].document, in.source_pages[i].size(), errors)) {
      return tl::unexpected(std::move(*e));
    }
  }

  // A misplaced object the loader found elsewhere, or one the last revision freed, that the
  // document still uses.
  auto uses_lost_object = [](const Document& d) { return d.misplaced_object_referenced || free_object_referenced(d); };
  // Worked out now but acted on after the plan, so that a plan of the wrong length is reported
  // before the need for repair.
  bool free_object = uses_lost_object(in.primary);
  for (const OrganiseSource& s : in.sources) free_object = free_object || uses_lost_object(s.document);

  auto planned = build_page_plan(request, in.primary_pages.size(), in.sources, errors.password_provided);
  if (!planned) {
    // The match is on the opening words of kKeepPagesErrorText in the header, so that text and
    // this test have to change together.
    if (free_object && !std::string_view(planned.error().message).starts_with("Keep between")) {
      return tl::unexpected(errors.flagged(ErrorCode::DAMAGED, kRefuseNeedsRepair));
    }
    return tl::unexpected(std::move(planned.error()));
  }
  const std::vector<PlannedPage> plan = std::move(*planned);
  // Needed for merge, whose total build_page_plan does not limit: two inputs of 3000 pages each
  // pass their own checks but give a plan of 6000, above the limit of 5000.
  if (plan.empty() || plan.size() > kOrganiseMaxPages) {
    return tl::unexpected(errors.flagged(ErrorCode::DAMAGED, kKeepPagesError));
  }
  if (plan.size() > limits.max_pages) return tl::unexpected(page_limit_error(kOrganiseJob, limits.max_pages, plan.size()));
  if (free_object) return tl::unexpected(errors.flagged(ErrorCode::DAMAGED, kRefuseNeedsRepair));

  std::map<std::string, uint64_t> page_counts{{std::string(kPrimarySource), in.primary_pages.size()}};
  for (size_t i = 0; i < in.sources.size(); ++i) {
    const std::string& key = in.sources[i].key;
    // A planned page finds its document by key alone, so each key must name one input. The primary
    // and blank keys are reserved, and the rule holds even for a source that the plan does not
    // use.
    if (key.empty() || key == kPrimarySource || key == kBlankSource || page_counts.count(key)) {
      return tl::unexpected(errors.flagged(ErrorCode::DAMAGED, kUniqueSourceError));
    }
    page_counts.emplace(key, in.source_pages[i].size());
  }

  const uint64_t primary_count = in.primary_pages.size();
  // The length must be compared too, since is_identity_primary_plan accepts a shortened plan. This
  // path leaves before the single page checks below, which is possible because each index equals
  // its position and is therefore in range. An untagged document goes on to the rebuild even if
  // nothing moves.
  if (in.sources.empty() && plan.size() == primary_count && is_identity_primary_plan(plan) &&
      report.has_struct_tree_root) {
    return rotate_tagged_in_place(in, plan, report, limits, errors);
  }

  const std::vector<uint64_t> w = primary_page_indexes(plan);
  // This identity ignores blank and inserted pages: with two primary pages, the plan 0, blank, 1
  // gives w = {0, 1} and still counts as the original order.
  bool identity = w.size() == primary_count;
  for (size_t i = 0; identity && i < w.size(); ++i) identity = w[i] == i;
  // Fewer distinct indexes than entries in w means that a primary page is used more than once.
  const size_t distinct = std::set<uint64_t>(w.begin(), w.end()).size();
  const bool analysed = report.tag_structure.has_value();
  // With sources present, a tag tree that cannot be carried over is dropped and the job goes on.
  // Without sources, the same situation is refused as unsupported.
  TagMode mode = TagMode::Drop;
  if (!in.sources.empty()) {
    bool inserted_tagged = false;
    // Only sources that the plan uses matter: a tagged source with no planned page does not affect
    // the primary's tags.
    for (size_t i = 0; i < in.sources.size() && !inserted_tagged; ++i) {
      const bool used = std::any_of(plan.begin(), plan.end(),
                                    [&](const PlannedPage& p) { return p.source_key == in.sources[i].key; });
      inserted_tagged = used && (source_reports[i].has_struct_tree_root || source_reports[i].has_mark_info);
    }
    if (inserted_tagged || (!report.has_struct_tree_root && !report.has_mark_info)) {
      mode = TagMode::Drop;
    } else if (identity && report.has_struct_tree_root && !analysed) {
      // There is no analysed tag structure to prune, but the primary's pages are all there in
      // their original order, so the tree is kept.
      mode = TagMode::Keep;
    } else if (report.has_struct_tree_root && analysed && distinct == w.size() &&
               (w.size() == primary_count || report.subset)) {
      // No primary page is repeated here, and pages may be missing only if the report allows a
      // subset. Blank and inserted pages do not count, as w holds primary pages alone.
      mode = TagMode::Prune;
    }
  } else if (report.has_struct_tree_root) {
    if (!analysed) return tl::unexpected(errors.flagged(ErrorCode::UNSUPPORTED, kTaggedRotateOnlyError));
    // With a subset allowed, pages may be left out or moved but not repeated: w = {0, 0, 2} has
    // two distinct indexes among three entries and is refused.
    if (report.subset && distinct < w.size()) {
      return tl::unexpected(errors.flagged(ErrorCode::UNSUPPORTED, kTaggedSubsetError));
    }
    // Without a subset each primary page has to appear exactly once. Reordering and added blank
    // pages pass, since blanks are not in w.
    if (!report.subset && (w.size() != primary_count || distinct < w.size())) {
      return tl::unexpected(errors.flagged(ErrorCode::UNSUPPORTED, kTaggedNoSubsetError));
    }
    mode = TagMode::Prune;
  }

  // The first bad page in plan order decides the message. These checks follow the tag rules, so a
  // tagged document can be refused for its tags before a bad page number is reported.
  for (const PlannedPage& p : plan) {
    if (p.problem) return tl::unexpected(errors.flagged(ErrorCode::DAMAGED, *p.problem));
    if (p.source_key == kBlankSource) {
      // Both limits are inclusive, so 10 and 14400 points are accepted. The size matters for blank
      // pages only; one given for a page of an input is not checked.
      const bool ok = std::isfinite(p.width) && std::isfinite(p.height) && p.width >= kBlankPageMinSize &&
                      p.width <= kBlankPageMaxSize && p.height >= kBlankPageMinSize && p.height <= kBlankPageMaxSize;
      if (!ok) return tl::unexpected(errors.flagged(ErrorCode::DAMAGED, kBlankSizeError));
      continue;
    }
    auto count = page_counts.find(p.source_key);
    // An unknown source key and an index past the end share one message. For a source with 4
    // pages, index 3 is the last one accepted.
    if (count == page_counts.end() || p.page_index >= count->second) {
      return tl::unexpected(errors.flagged(ErrorCode::DAMAGED, kPageNumbersProblem));
    }
  }

  // Both pointers refer into report, which outlives the rebuild call below. A set report.subset is
  // taken to mean that tagged_change_check is filled, because it is dereferenced without a further
  // test.
  const TagStructure* tags = analysed ? &*report.tag_structure : nullptr;
  const TaggedChangeCheck* check = report.subset ? &*report.tagged_change_check : nullptr;
  // The documents are moved in, so in.primary and in.sources must not be used after this call. The
  // plan, the report and the counts stay valid.
  auto rebuilt = rebuild_from_page_plan(std::move(in.primary), std::move(in.sources), plan, mode, tags, check,
                                        errors.password_provided);
  if (!rebuilt) return tl::unexpected(std::move(rebuilt.error()));
  OrganiseResult result;
  changed_items(report, mode == TagMode::Drop, rebuilt->bookmarks_removed, result);
  // A reference to the rebuilt bytes, so the size has to be checked before they are moved into the
  // result.
  const Bytes& bytes = rebuilt->bytes;
  if (bytes.size() > limits.max_output_bytes) {
    return tl::unexpected(limit_exceeded_error(kOrganiseJob, "maxOutputBytes", limits.max_output_bytes, bytes.size()));
  }
  result.document = std::move(rebuilt->bytes);
  result.page_count = plan.size();
  return result;
}

// Copies the input, sources and password out of the constant job context, then runs the two stages
// and returns the first error unchanged. The page count goes both into the result object and to
// finish_document_job.
tl::expected<JobOutcome, EngineError> organise_pages_job(const JobContext& c) {
  auto request = read_organise_request(c.request.options, c.request.input, c.request.sources, c.password);
  if (!request) return tl::unexpected(std::move(request.error()));
  auto organised = organise_pages(std::move(*request), c.limits);
  if (!organised) return tl::unexpected(std::move(organised.error()));
  json::Object result = job_result_head(kOrganiseJob);
  result.set("pageCount", json::Value(organised->page_count));
  json::Array changed;
  // Inside this loop c is the string and hides the job context; after it, c is the context again.
  // The strings are moved out, so organised->changed must not be read afterwards.
  for (std::string& c : organised->changed) changed.push_back(json::Value(std::move(c)));
  json::Array dropped;
  for (std::string& d : organised->dropped) dropped.push_back(json::Value(std::move(d)));
  result.set("changed", json::Value(std::move(changed)));
  result.set("dropped", json::Value(std::move(dropped)));
  return finish_document_job(c, std::move(result), std::move(organised->document), organised->page_count);
}

}  // namespace tesk::pdf

// Protect and unprotect: option reading, refusals in their order, the permission value and
// the writes with or without AES-256 key material.
#include "jobs/protect.hpp"

#include <memory>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/crypto_write.hpp"
#include "core/pages.hpp"
#include "core/parser_checks.hpp"
#include "jobs/compress.hpp"
#include "jobs/planned.hpp"
#include "core/writer.hpp"

namespace tesk::pdf {

namespace {

// Adds AES-256 protection to a PDF or writes an opened PDF back without encryption. Both jobs open
// the input through open_job_document, run their refusals, let prepare_pages check and if needed
// rebuild the page tree, and write through write_with_key_material. verified_outcome then reopens
// the written bytes and compares the page count with the one taken before the write. The refusals
// run in a fixed order, so an input with several problems reports the first one met.
constexpr std::string_view kProtect = "protect";
constexpr std::string_view kUnprotect = "unprotect";
constexpr std::string_view kUnsupportedForm = "This PDF has an unsupported form structure.";
constexpr std::string_view kNeedsRepair = "This PDF needs repair before it can be changed safely.";

// The two bases differ by 2052 (0x804), the bits that printing controls. The bits added by
// permission_value are clear in both bases, so adding them sets them without a carry; a changed
// base must keep them clear.
constexpr int32_t kPrintingAllowedBase = -1852;
constexpr int32_t kPrintingRestrictedBase = -3904;
constexpr int32_t kCopyBits = 0x10;
constexpr int32_t kEditBits = 0x528;
constexpr int32_t kAccessibilityBits = 0x200;

// An option read as text; absent and null count as absent.
std::optional<std::string> text_option(const json::Value& options, std::string_view key) {
  const json::Value* v = options.get(key);
  if (!v || v->is_null()) return std::nullopt;
  return json_value_text(*v);
}

std::optional<std::string> first_text_option(const json::Value& options, std::string_view first,
                                             std::string_view second) {
  // The second key is looked at only when the first gives no text. Protect asks for
  // currentPassword before password, unprotect the other way round.
  if (auto v = text_option(options, first)) return v;
  return text_option(options, second);
}

// The defaults allow everything, so an absent permissions object or an absent key restricts
// nothing.
struct Permissions {
  bool printing = true;
  bool copying = true;
  bool editing = true;
  bool any_restricted() const { return !printing || !copying || !editing; }
};

// Nothing when the value is not an acceptable permissions object.
std::optional<Permissions> read_permissions(const json::Value& options) {
  Permissions p;
  const json::Value* v = options.get("permissions");
  if (!v || v->is_null()) return p;
  const json::Object* obj = v->object_if();
  if (!obj) return std::nullopt;
  for (const auto& [key, value] : *obj) {
    // One value that is not a bool, null included, rejects the whole object, and so does an
    // unknown key below. With {"printing": false} printing is restricted and the rest stays
    // allowed, while {"print": false} is refused instead of being passed over in silence.
    if (!value.is_bool()) return std::nullopt;
    if (key == "printing") {
      p.printing = value.as_bool();
    } else if (key == "copying") {
      p.copying = value.as_bool();
    } else if (key == "editing") {
      p.editing = value.as_bool();
    } else {
      return std::nullopt;
    }
  }
  return p;
}

// The pages that really exist (a /Count over null or missing kids counts for nothing); the
// opening's own refusal when there is none.
tl::expected<uint64_t, EngineError> readable_pages(const Document& doc, std::string_view job) {
  const uint64_t pages = collect_pages(doc).size();
  if (pages == 0) {
    return tl::unexpected(engine_error(ErrorCode::DAMAGED, "This PDF has no readable pages.", false,
                                       json::Object{{"job", json::Value(job)}, {"pageCount", 0}}));
  }
  return pages;
}

// Content the loader could not read as a stream would be written as nothing: refused with the
// repair hint instead. A tree whose Kids loop is rebuilt flat, each page once.
std::optional<EngineError> prepare_pages(Document& doc, const JobErrors& errors) {
  const PageList pages = collect_pages(doc);
  for (uint32_t n : pages) {
    auto it = doc.objects.find(n);
    const Dictionary* page = it == doc.objects.end() ? nullptr : it->second.object.dict_or_stream_dict();
    if (page && !page_contents_readable(doc, *page, false)) {
      return damaged_content_error(errors, kDamagedContentMessage);
    }
  }
  // Runs after the content check, so a refused document keeps its tree. The rebuild uses the page
  // list collected above, from before the tree changes.
  if (page_tree_has_cycle(doc)) rebuild_page_tree(doc, pages);
  return std::nullopt;
}

// The written document must open as this job's input would (with the password it now has),
// with a catalog and every page; otherwise the job fails instead of handing back less.
tl::expected<JobOutcome, EngineError> verified_outcome(Bytes written, std::string_view job, const JobLimits& limits,
                                                       json::Object result, uint64_t pages,
                                                       const std::optional<std::string>& password) {
  // Tested before the reopening, so an output over the limit is not parsed first. An output of
  // exactly the limit passes.
  if (written.size() > limits.max_output_bytes) {
    return tl::unexpected(limit_exceeded_error(job, "maxOutputBytes", limits.max_output_bytes, written.size()));
  }
  auto shared = std::make_shared<Bytes>(std::move(written));
  {
    // The page limit is off here because the input has already passed it. Unprotect hands in no
    // password, so an output that still asks for one fails this step.
    auto reopened = open_input_page_tree(shared, password, job, UINT64_MAX, password.has_value());
    if (!reopened || collect_pages(reopened->document).size() != pages) {
      const std::string what = job == kProtect ? "protected" : "unprotected";
      return tl::unexpected(
          job_error_owned(ErrorCode::INTERNAL, job, "The " + what + " PDF failed structural verification."));
    }
  }
  // The block above has ended, so the reopened document no longer holds the buffer. If the count
  // is back to 1 the bytes can be moved out; otherwise another owner remains and they are copied,
  // since a move would empty them under that owner.
  Bytes output = shared.use_count() == 1 ? std::move(*shared) : Bytes(*shared);
  return JobOutcome{std::move(output), json::Value(std::move(result))};
}

json::Array text_list(std::initializer_list<const char*> items) {
  json::Array out;
  for (const char* s : items) out.push_back(json::Value(s));
  return out;
}

}  // namespace

// Starts from the base for printing and adds the bits of each allowed switch; the accessibility
// bit is added in every case. All three allowed gives -1852 + 16 + 1320 + 512 = -4, and all three
// restricted gives -3904 + 512 = -3392.
int32_t permission_value(bool printing, bool copying, bool editing) {
  int32_t p = printing ? kPrintingAllowedBase : kPrintingRestrictedBase;
  if (copying) p += kCopyBits;
  if (editing) p += kEditBits;
  return p + kAccessibilityBits;
}

std::optional<std::string> validate_password(std::string_view password) {
  bool control = false;
  // Every byte of a multi-byte UTF-8 sequence is 0x80 or above, so a byte test finds exactly
  // the characters below U+0020 and U+007F.
  for (unsigned char c : password) control = control || c < 0x20 || c == 0x7F;
  // A password of nothing but white space is refused because trimming leaves it empty. The trimmed
  // text serves this test alone; the password itself keeps its outer spaces.
  if (control || trim_unicode_whitespace(password).empty()) {
    return std::string("Enter a non-empty password without control characters.");
  }
  // The limit counts bytes, not characters: fifty letters of two UTF-8 bytes each count as 100.
  if (password.size() > kAes256PasswordMaxBytes) return std::string(kProtectPasswordTooLong);
  return std::nullopt;
}

// The result has three outcomes: true for signed, false for unsigned, and an error when the field
// walk passes one of its bounds. A Perms entry that is not null is enough for true, whatever it
// contains.
tl::expected<bool, std::string> detect_signed_document(const Document& doc) {
  const Dictionary* catalog = catalog_dict(doc);
  if (!catalog) return false;
  if (!dict_get(doc, *catalog, "Perms").is_null()) return true;
  const Dictionary* form = dict_get(doc, *catalog, "AcroForm").dict_or_stream_dict();
  if (!form) return false;
  const Array* fields = dict_get(doc, *form, "Fields").array_if();
  if (!fields) return false;

  // The field walk in document order (children pushed in reverse), one visited set and one
  // visit counter for the whole walk.
  struct Node {
    const PdfObject* value;
    // The field type handed down from the parent. A kid without FT of its own under a Sig field is
    // still taken as a signature field.
    std::optional<std::string_view> type;
    uint64_t depth;
  };
  std::vector<Node> stack;
  for (auto it = fields->rbegin(); it != fields->rend(); ++it) stack.push_back({&*it, std::nullopt, 0});
  std::unordered_set<uint32_t> visited;
  uint64_t visits = 0;
  while (!stack.empty()) {
    Node node = stack.back();
    stack.pop_back();
    // Counted before the duplicate test, so repeated references and entries that are no dictionary
    // use up visits too. Depth 64 is still walked, depth 65 is refused.
    ++visits;
    if (visits > kSignedFieldMaxVisits || node.depth > kSignedFieldMaxDepth) {
      return tl::unexpected(std::string(kUnsupportedForm));
    }
    if (const Reference* r = node.value->reference_if(); r && r->number != 0) {
      // A reference met before is skipped, which ends a loop through Kids. Direct fields have no
      // number to remember and are held by the two bounds alone.
      if (!visited.insert(r->number).second) continue;
    }
    const Dictionary* field = resolve_reference(doc, *node.value).dict_or_stream_dict();
    if (!field) continue;
    std::optional<std::string_view> type = node.type;
    if (auto ft = dict_get_name(doc, *field, "FT")) type = *ft;
    // A signature field without a value has not been signed, so it does not count.
    if (type && *type == "Sig" && !dict_get(doc, *field, "V").is_null()) return true;
    if (const Array* kids = dict_get(doc, *field, "Kids").array_if()) {
      for (auto it = kids->rbegin(); it != kids->rend(); ++it) stack.push_back({&*it, type, node.depth + 1});
    }
  }
  return false;
}

tl::expected<JobOutcome, EngineError> protect_document(SharedBytes input, const json::Value& options,
                                                       const JobLimits& limits) {
  const JobErrors errors{kProtect, has_password_option(options)};
  // Read before the move below, which leaves input null.
  const uint64_t input_size = input ? input->size() : 0;
  auto opened = open_job_document(std::move(input), first_text_option(options, "currentPassword", "password"),
                                  kProtect, limits.max_input_bytes, limits.max_pages, errors.password_provided);
  if (!opened) return tl::unexpected(std::move(opened.error()));
  auto refuse = [&](std::string_view message) { return tl::unexpected(errors.report(message)); };
  auto unsupported = [&](std::string_view message) { return tl::unexpected(errors.unsupported(message)); };

  const std::optional<Permissions> permissions = read_permissions(options);
  if (!permissions) return refuse("Choose valid PDF permissions.");
  const std::string open_password = first_text_option(options, "openPassword", "userPassword").value_or("");
  if (auto m = validate_password(open_password)) return refuse(*m);
  std::string owner_password = text_option(options, "ownerPassword").value_or("");
  if (!owner_password.empty()) {
    if (auto m = validate_password(owner_password)) return refuse(*m);
  } else {
    // Without an owner password the open password serves as both. The next check refuses that when
    // a switch is off: {"printing": false} with no ownerPassword ends in its message.
    owner_password = open_password;
  }
  if (permissions->any_restricted() && owner_password == open_password) {
    return refuse("Use a different permissions password when limiting printing, copying or editing.");
  }
  if (input_size < kProtectMinInputBytes || input_size > kProtectMaxInputBytes) {
    return refuse(kProtectTooLarge);
  }
  // Refused even when the given password opened the document: currentPassword gets an encrypted
  // input through the opening, not through this job.
  if (opened->encrypted) return refuse("Open an unprotected original PDF to use this tool.");
  Document& doc = opened->document;
  if (!check_structure(doc) || free_object_referenced(doc)) return unsupported(kNeedsRepair);
  auto pages = readable_pages(doc, kProtect);
  if (!pages) return tl::unexpected(std::move(pages.error()));
  // The page limit uses the count from the opening, while *pages, the pages really collected, is
  // kept for the check after the write.
  if (opened->page_count > kProtectMaxPages || next_object_number(doc) > kProtectMaxNextObjectNumber) {
    return unsupported("This PDF is too complex for this tool.");
  }
  auto signed_doc = detect_signed_document(doc);
  if (!signed_doc) return unsupported(signed_doc.error());
  if (*signed_doc) {
    return refuse(
        "Changing this digitally signed PDF would invalidate its signature. Allow signature removal to redact an "
        "unsigned copy.");
  }
  // Comes after the signature check because it may change the page tree.
  if (auto e = prepare_pages(doc, errors)) return tl::unexpected(std::move(*e));

  const int32_t p = permission_value(permissions->printing, permissions->copying, permissions->editing);
  const R6KeyMaterial material = build_r6_key_material(open_password, owner_password, p);
  json::Object result = job_result_head(kProtect);
  result.set("changed", json::Value(text_list({"encryption", "permissions", "trailer_id"})));
  result.set("dropped", json::Value(json::Array{}));
  // Reopening with the open password also proves that the password just written unlocks the
  // output.
  return verified_outcome(write_with_key_material(doc, material), kProtect, limits, std::move(result), *pages,
                          open_password);
}

tl::expected<JobOutcome, EngineError> unprotect_document(SharedBytes input, const json::Value& options,
                                                         const JobLimits& limits) {
  const JobErrors errors{kUnprotect, has_password_option(options)};
  auto opened = open_job_document(std::move(input), first_text_option(options, "password", "currentPassword"),
                                  kUnprotect, limits.max_input_bytes, limits.max_pages, errors.password_provided);
  if (!opened) return tl::unexpected(std::move(opened.error()));
  if (free_object_referenced(opened->document)) return tl::unexpected(errors.unsupported(kNeedsRepair));
  auto pages = readable_pages(opened->document, kUnprotect);
  if (!pages) return tl::unexpected(std::move(pages.error()));
  if (auto e = prepare_pages(opened->document, errors)) return tl::unexpected(std::move(*e));
  json::Object result = job_result_head(kUnprotect);
  result.set("pageCount", json::Value(*pages));
  // An input without encryption is not refused: it is written again, and both changed and dropped
  // stay empty.
  const bool was_encrypted = opened->encrypted;
  result.set("changed", json::Value(was_encrypted ? text_list({"encryption_removed"}) : json::Array{}));
  result.set("dropped", json::Value(was_encrypted ? text_list({"encryption_dictionary", "permissions_restrictions"})
                                                  : json::Array{}));
  // Without key material the document is written unencrypted, and without a password the check has
  // to open it as it stands.
  return verified_outcome(write_with_key_material(opened->document, std::nullopt), kUnprotect, limits,
                          std::move(result), *pages, std::nullopt);
}

}  // namespace tesk::pdf

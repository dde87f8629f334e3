// Job document opening with the password rules.
#include "jobs/planned.hpp"

#include "jobs/jobopen.hpp"
#include "jobs/job_validation.hpp"
#include "core/pages.hpp"
#include "core/parser.hpp"
#include "core/parser_load.hpp"

namespace tesk::pdf {

// Loads a job's input PDF, unlocks it when it is encrypted, decrypts it in memory and holds its
// page count against the caller's limit. The full load and the partial load both end in
// unlock_and_count, so they refuse a password or a page count in the same way. The partial load
// reads a plain file as far as the page tree and falls back to the full load when that does not
// work out. open_job_document puts the size check in front and leaves out the kept encryption.
// Failures travel back as EngineError values, the password ones built by the two functions at the
// top.
EngineError password_required_error(std::string_view job, const std::string& cipher) {
  json::Object encryption{{"encrypted", true}, {"needsPassword", true}, {"authenticated", false},
                          {"cipher", json::Value(cipher)}};
  EngineError e = job_error_with_details(ErrorCode::PASSWORD_REQUIRED, job, "This PDF requires a password to open.",
                                         json::Value(encryption), true);
  // The details above took a copy of the encryption object, so this last use may move it.
  e.extra = json::Object{{"encryption", json::Value(std::move(encryption))}};
  return e;
}

EngineError wrong_password_error(std::string_view job, const std::string& cipher) {
  json::Object details{{"encrypted", true}, {"needsPassword", true}, {"cipher", json::Value(cipher)}};
  return job_error_with_details(ErrorCode::WRONG_PASSWORD, job, "The password is incorrect for this PDF.",
                                json::Value(std::move(details)), true);
}

namespace {
// Opening after the load: the password, decryption, the page count and its limit.
tl::expected<OpenedDocument, EngineError> unlock_and_count(Document loaded, const std::optional<std::string>& password,
                                                          const JobErrors& errors, uint64_t max_pages);
}  // namespace

tl::expected<OpenedDocument, EngineError> open_input_document(SharedBytes input,
                                                             const std::optional<std::string>& password,
                                                             std::string_view job, uint64_t max_pages,
                                                             bool password_provided) {
  // A null input becomes an empty buffer, so the loader has bytes to read and the failure, if
  // there is one, comes from it.
  if (!input) input = std::make_shared<const Bytes>();
  auto loaded = load_document(std::move(input));
  if (!loaded) {
    return tl::unexpected(
        classify_engine_error(job, load_error_message(loaded.error()), password_provided));
  }
  return unlock_and_count(std::move(*loaded), password, JobErrors{job, password_provided}, max_pages);
}

tl::expected<OpenedDocument, EngineError> open_input_page_tree(SharedBytes input,
                                                              const std::optional<std::string>& password,
                                                              std::string_view job, uint64_t max_pages,
                                                              bool password_provided) {
  if (input) {
    // The input is not moved here, because the full load at the end still needs it when the
    // partial one gives up.
    std::optional<PlainShell> plain = load_plain_shell(input);
    if (plain && load_pages_on_demand(*plain, false)) {
      // The security handler reads the Encrypt dictionary and the ID; unread objects stay
      // encrypted, and nothing here reads them.
      bool read = true;
      for (std::string_view key : {"Encrypt", "ID"}) {
        const PdfObject* v = plain->document.trailer.find(key);
        // An absent entry counts as read. After one failed load the short circuit skips the other
        // key, and the full load takes over.
        read = read && (!v || load_reachable_on_demand(*plain, *v));
      }
      if (read) {
        return unlock_and_count(std::move(plain->document), password, JobErrors{job, password_provided}, max_pages);
      }
    }
  }
  return open_input_document(std::move(input), password, job, max_pages, password_provided);
}

namespace {

tl::expected<OpenedDocument, EngineError> unlock_and_count(Document loaded, const std::optional<std::string>& password,
                                                          const JobErrors& errors, uint64_t max_pages) {
  OpenedDocument opened;
  opened.document = std::move(loaded);
  Document& doc = opened.document;
  if (doc.encrypted) {
    auto handler = read_security_handler(doc);
    if (!handler) return tl::unexpected(errors.classify(handler.error()));
    const bool given = password && !password->empty();
    // The outer result holds a read error, the inner one may be empty without an error. In the
    // empty case no password is tried: the error depends just on whether the caller gave one, and
    // the cipher text is fixed because there is no handler to describe.
    if (!*handler) {
      opened.cipher = "Standard V0 R0 40-bit RC4";
      return tl::unexpected(given ? wrong_password_error(errors.job, opened.cipher)
                                  : password_required_error(errors.job, opened.cipher));
    }
    const SecurityHandler& h = **handler;
    opened.cipher = cipher_description(h);
    std::optional<FileKey> key;
    // The result for the empty password counts only when the caller gave none, and then only with
    // access 2. A document that the empty password opens with another access value still ends in
    // password_required_error.
    auto empty = authenticate_password(h, "");
    if (given) {
      key = authenticate_password(h, *password);
      if (!key) return tl::unexpected(wrong_password_error(errors.job, opened.cipher));
    } else if (empty && empty->access == 2) {
      key = std::move(empty);
    } else {
      return tl::unexpected(password_required_error(errors.job, opened.cipher));
    }
    // Taken before decrypt_document runs, while the document is still as it was loaded.
    opened.kept_encryption = keep_encryption(doc, *key);
    decrypt_document(doc, *key, h.encrypt_number);
    opened.encrypted = true;
  }
  auto count = page_count(doc);
  if (!count) return tl::unexpected(errors.classify(count.error()));
  // Zero pages is refused as damage, apart from a count that failed. A count equal to max_pages
  // passes the limit below, and a caller that passes UINT64_MAX switches that limit off.
  if (*count == 0) {
    return tl::unexpected(engine_error(ErrorCode::DAMAGED, "This PDF has no readable pages.", false,
                                       json::Object{{"job", json::Value(errors.job)}, {"pageCount", 0}}));
  }
  if (*count > max_pages) return tl::unexpected(page_limit_error(errors.job, max_pages, *count));
  opened.page_count = *count;
  return opened;
}

}  // namespace

tl::expected<JobDocument, EngineError> open_job_document(SharedBytes input, const std::optional<std::string>& password,
                                                         std::string_view job, uint64_t max_input_bytes,
                                                         uint64_t max_pages, bool password_provided) {
  // The size is checked before any parsing, with a null input counting as 0 bytes.
  if (auto e = check_input_size(input ? input->size() : 0, job, max_input_bytes)) return tl::unexpected(*e);
  auto opened = open_input_document(std::move(input), password, job, max_pages, password_provided);
  if (!opened) return tl::unexpected(opened.error());
  return JobDocument{std::move(opened->document), std::move(opened->cipher), opened->page_count, opened->encrypted};
}

}  // namespace tesk::pdf

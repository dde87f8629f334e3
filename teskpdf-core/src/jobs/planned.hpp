// Opening a job's document: parse, unlock with the password, decrypt in memory, count and
// limit the pages; the two password errors are the engine's only retryable errors.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "core/crypto_write.hpp"
#include "core/lib.hpp"
#include "core/model.hpp"

namespace tesk::pdf {

struct OpenedDocument {
  Document document;
  std::string cipher = "None";
  std::optional<KeptEncryption> kept_encryption;
  uint64_t page_count = 0;
  bool encrypted = false;
};

struct JobDocument {
  Document document;
  std::string cipher = "None";
  uint64_t page_count = 0;
  bool encrypted = false;
};

// Job bodies open through open_for_job (jobs/job_frame), which runs the input gate and then
// open_input_document. The whole document, decrypted, with the encryption kept for writing back.
tl::expected<OpenedDocument, EngineError> open_input_document(SharedBytes input,
                                                             const std::optional<std::string>& password,
                                                             std::string_view job, uint64_t max_pages,
                                                             bool password_provided);
// The same answers for a check that only walks the pages: a file in the plain form is read only
// as far as its page tree, Encrypt dictionary and ID reach (the rest stays unread).
tl::expected<OpenedDocument, EngineError> open_input_page_tree(SharedBytes input,
                                                              const std::optional<std::string>& password,
                                                              std::string_view job, uint64_t max_pages,
                                                              bool password_provided);
// The input size check, then open_input_document without the kept encryption: for jobs that
// unlock with their own password option (protect, unprotect) and the text jobs.
tl::expected<JobDocument, EngineError> open_job_document(SharedBytes input, const std::optional<std::string>& password,
                                                         std::string_view job, uint64_t max_input_bytes,
                                                         uint64_t max_pages, bool password_provided);

// The password errors of opening (also used by jobs that unlock documents their own way).
EngineError password_required_error(std::string_view job, const std::string& cipher);
EngineError wrong_password_error(std::string_view job, const std::string& cipher);

}  // namespace tesk::pdf

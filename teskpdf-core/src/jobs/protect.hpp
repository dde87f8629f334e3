// The protect and unprotect jobs: AES-256 encryption with open and permissions passwords and
// three permission switches, and writing an opened document back without encryption.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <tesk/json.hpp>
#include <tl/expected.hpp>

#include "jobs/job_types.hpp"
#include "jobs/jobopen.hpp"
#include "core/lib.hpp"
#include "core/model.hpp"
#include "core/model_text.hpp"
#include "core/crypto_handler.hpp"

namespace tesk::pdf {

inline constexpr uint64_t kProtectMinInputBytes = 8;
inline constexpr uint64_t kProtectMaxInputBytes = 314'572'800;  // 300 MiB
inline constexpr uint64_t kProtectMaxPages = 2'000;
inline constexpr LimitMessage kProtectTooLargeText =
    LimitMessage("Choose a valid PDF no larger than ").then(kProtectMaxInputBytes / kMessageMegabyte).then(" MB.");
inline constexpr std::string_view kProtectTooLarge = kProtectTooLargeText.view();
inline constexpr LimitMessage kProtectPasswordTooLongText =
    LimitMessage("The password must be at most ").then(kAes256PasswordMaxBytes).then(" UTF-8 bytes.");
inline constexpr std::string_view kProtectPasswordTooLong = kProtectPasswordTooLongText.view();
inline constexpr uint64_t kProtectMaxNextObjectNumber = 100'000;
inline constexpr uint64_t kSignedFieldMaxVisits = 20'000;
inline constexpr uint64_t kSignedFieldMaxDepth = 64;

tl::expected<JobOutcome, EngineError> protect_document(SharedBytes input, const json::Value& options,
                                                       const JobLimits& limits);
tl::expected<JobOutcome, EngineError> unprotect_document(SharedBytes input, const json::Value& options,
                                                         const JobLimits& limits);

// The refusal message for a password the job cannot use, or nothing.
std::optional<std::string> validate_password(std::string_view password);
// Signed (a catalog Perms, or a Sig field with a value), or the form-structure message.
tl::expected<bool, std::string> detect_signed_document(const Document& doc);
// The P value for the three switches (false means restricted).
int32_t permission_value(bool printing, bool copying, bool editing);

}  // namespace tesk::pdf

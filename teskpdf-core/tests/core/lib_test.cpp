// Engine error constructors: codes, exact messages, and the order of their details entries.
#include "core/lib.hpp"

#include <gtest/gtest.h>

namespace tesk::pdf {
namespace {

// Lists the keys in the object's iteration order, so a test can check the order of the entries
// separately from their values.
std::vector<std::string> keys(const json::Object& o) {
  std::vector<std::string> out;
  for (const auto& [k, v] : o) out.push_back(k);
  return out;
}

using Keys = std::vector<std::string>;

TEST(EngineErrors, CodeNamesInIndexOrder) {
  const char* names[] = {"INVALID_INPUT", "UNSUPPORTED", "DAMAGED", "PASSWORD_REQUIRED", "WRONG_PASSWORD",
                         "PERMISSION_DENIED", "ASSET_MISSING", "LIMIT_EXCEEDED", "CANCELLED", "INTERNAL"};
  // The index is cast straight to ErrorCode, so the test ties each name to its enumerator's
  // numeric value, and moving one breaks it. The loop covers this list only; a new code needs its
  // name added here too.
  for (size_t i = 0; i < std::size(names); ++i) {
    EXPECT_EQ(error_code_name(static_cast<ErrorCode>(i)), names[i]);
  }
}

TEST(EngineErrors, ConstructorsAndDetailsOrder) {
  // One row per constructor call. The keys field fixes the order of the details and the details
  // field their contents; what labels the row in a failure.
  struct Case {
    const char* what;
    EngineError error;
    ErrorCode code;
    std::string message;
    Keys keys;
    json::Object details;
  };
  // The size message says "Output" only for the exact limit name maxOutputBytes; another name,
  // even in different case, gives "Input". The name also appears twice in details, as the value of
  // "limit" and as the key of the maximum. Where there is a reason entry, it repeats the message.
  // The organise and compress constructors take no job name and fill in their own, while the
  // others pass on the one they are given.
  const Case cases[] = {
      {"job_error", job_error(ErrorCode::INVALID_INPUT, "inspect", "Bad input."), ErrorCode::INVALID_INPUT,
       "Bad input.", Keys{"job"}, json::Object{{"job", "inspect"}}},
      {"job_error_owned", job_error_owned(ErrorCode::DAMAGED, "search", std::string("Broken.")),
       ErrorCode::DAMAGED, "Broken.", Keys{"job"}, json::Object{{"job", "search"}}},
      {"password flag", job_error_with_password_flag(ErrorCode::DAMAGED, "fillForm", "No form.", true),
       ErrorCode::DAMAGED, "No form.", Keys{"job", "reason", "passwordProvided"},
       json::Object{{"job", "fillForm"}, {"reason", "No form."}, {"passwordProvided", true}}},
      {"organise", organise_unsupported_error("Cannot."), ErrorCode::UNSUPPORTED, "Cannot.", Keys{"job", "reason"},
       json::Object{{"job", "organisePages"}, {"reason", "Cannot."}}},
      {"organise text", organise_unsupported_error_from_text("Cannot."), ErrorCode::UNSUPPORTED, "Cannot.",
       Keys{"job", "reason"}, json::Object{{"job", "organisePages"}, {"reason", "Cannot."}}},
      {"compress", compress_damaged_error("Damaged.", false), ErrorCode::DAMAGED, "Damaged.",
       Keys{"job", "reason", "passwordProvided"},
       json::Object{{"job", "compress"}, {"reason", "Damaged."}, {"passwordProvided", false}}},
      {"input limit", limit_exceeded_error("compress", "maxInputBytes", 268435456, 300000000),
       ErrorCode::LIMIT_EXCEEDED, "Input PDF size (300000000 bytes) exceeds the limit of 268435456 bytes.",
       Keys{"job", "limit", "maxInputBytes", "actualBytes"},
       json::Object{{"job", "compress"}, {"limit", "maxInputBytes"}, {"maxInputBytes", 268435456},
                    {"actualBytes", 300000000}}},
      {"output limit", limit_exceeded_error("protect", "maxOutputBytes", 10, 11), ErrorCode::LIMIT_EXCEEDED,
       "Output PDF size (11 bytes) exceeds the limit of 10 bytes.", Keys{"job", "limit", "maxOutputBytes", "actualBytes"},
       json::Object{{"job", "protect"}, {"limit", "maxOutputBytes"}, {"maxOutputBytes", 10}, {"actualBytes", 11}}},
      {"other key", limit_exceeded_error("x", "MAXOUTPUTBYTES", 1, 2), ErrorCode::LIMIT_EXCEEDED,
       "Input PDF size (2 bytes) exceeds the limit of 1 bytes.", Keys{"job", "limit", "MAXOUTPUTBYTES", "actualBytes"},
       json::Object{{"job", "x"}, {"limit", "MAXOUTPUTBYTES"}, {"MAXOUTPUTBYTES", 1}, {"actualBytes", 2}}},
      {"pages", page_limit_error("organisePages", 10000, 12000), ErrorCode::LIMIT_EXCEEDED,
       "PDF page count (12000) exceeds the limit of 10000 pages.", Keys{"job", "limit", "maxPages", "actualPages"},
       json::Object{{"job", "organisePages"}, {"limit", "maxPages"}, {"maxPages", 10000}, {"actualPages", 12000}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.code, c.code) << c.what;
    EXPECT_EQ(c.error.message, c.message) << c.what;
    // Compared as a list, so a swapped pair fails here even if the contents are right.
    EXPECT_EQ(keys(c.error.details), c.keys) << c.what;
    EXPECT_EQ(c.error.details, c.details) << c.what;
    // None of these constructors marks its error as retryable or fills extra; a caller that wants
    // a retry goes through engine_error, as the last test does.
    EXPECT_FALSE(c.error.retryable) << c.what;
    EXPECT_FALSE(c.error.extra) << c.what;
  }
  // Numbers in details are unsigned JSON integers, not floats.
  const EngineError e = page_limit_error("x", 10000, 12000);
  // The expected details above are built from plain int literals, so the kind of number is asked
  // for directly here.
  EXPECT_TRUE(e.details.find("maxPages")->is_uint());
  EXPECT_EQ(e.details.find("actualPages")->as_uint(), 12000u);
}

TEST(EngineErrors, EngineErrorKeepsCallerDetails) {
  json::Object details{{"job", "open"}, {"encrypted", true}};
  // The general constructor passes its arguments through: retryable stays true, and no job, reason
  // or other entry is added to the details.
  const EngineError e = engine_error(ErrorCode::PASSWORD_REQUIRED, "A password is needed.", true, details);
  EXPECT_EQ(e.code, ErrorCode::PASSWORD_REQUIRED);
  EXPECT_TRUE(e.retryable);
  // Exactly the caller's two keys, in the caller's order. The parentheses around the braced list
  // keep its comma from splitting the macro's arguments.
  EXPECT_EQ(keys(e.details), (Keys{"job", "encrypted"}));
  EXPECT_EQ(e.message, "A password is needed.");
}

}  // namespace
}  // namespace tesk::pdf
